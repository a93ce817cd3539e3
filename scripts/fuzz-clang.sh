#!/usr/bin/env bash
# Sourced by the fuzz scripts: finds a clang++ that can build the core with libFuzzer and sets
#   cxx             the compiler ("" when none fits; the caller then skips with a line saying so)
#   concepts_flag   extra flags that compiler needs
# and points the sanitizers at a matching symboliser. Needs $out (the caller's work folder).
# FUZZ_CXX picks the compiler (default: the newest clang++-NN found, then clang++).

# The core uses std::expected. libstdc++ 12 offers it only when __cpp_concepts >= 202002L; clang 16 to 18
# implement what it needs (conditionally trivial special members) but still report 201907L, so the macro is
# raised for them. Remove that flag once the clang in use reports 202002L itself. clang 15 and older cannot
# compile libstdc++'s std::expected at all.
probe="$out/expected_probe.cpp"
cat > "$probe" <<'CPP'
#include <expected>
#include <string>
int main() {
    std::expected<int, std::string> e = std::unexpected(std::string("x"));
    return e.has_value() ? 1 : 0;
}
CPP

candidates=()
if [[ -n "${FUZZ_CXX:-}" ]]; then
    candidates=("$FUZZ_CXX")
else
    for v in 21 20 19 18 17 16; do candidates+=("clang++-$v"); done
    candidates+=(clang++)
fi

cxx=""
concepts_flag=()
for c in "${candidates[@]}"; do
    command -v "$c" > /dev/null 2>&1 || continue
    if "$c" -std=c++2b -fsyntax-only "$probe" 2> /dev/null; then
        cxx="$c"; concepts_flag=(); break
    fi
    if "$c" -std=c++2b -Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L \
        -fsyntax-only "$probe" 2> /dev/null; then
        cxx="$c"; concepts_flag=(-Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L); break
    fi
done

if [[ -n "$cxx" ]]; then
    # Symbolised stacks in reports, when the matching symboliser is installed.
    for symbolizer in "${cxx/clang++/llvm-symbolizer}" llvm-symbolizer; do
        if command -v "$symbolizer" > /dev/null 2>&1; then
            export ASAN_SYMBOLIZER_PATH
            ASAN_SYMBOLIZER_PATH="$(command -v "$symbolizer")"
            break
        fi
    done
fi
