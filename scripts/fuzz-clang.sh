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

# fuzz_target BINARY FLAGS... -- SOURCES... -- LINK_FLAGS...
# Adds a fuzz target to the build file of this script ($out/fuzz.ninja). Each source becomes an object of its
# own, so the sources compile side by side and a source shared by several targets of one script compiles once.
# fuzz_build then brings every target up to date (only what changed is rebuilt).
fuzz_ninja_file="$out/fuzz.ninja"
fuzz_ninja_lines=()
declare -A fuzz_objects=()
fuzz_escape() { # a word for the shell, escaped for ninja
    local w
    w=$(printf '%q' "$1")
    w=${w//\$/\$\$}
    printf '%s' "$w"
}
fuzz_path() { # a path for ninja's build lines
    local p=${1//\$/\$\$}
    p=${p// /\$ }
    printf '%s' "${p//:/\$:}"
}
fuzz_target() {
    local binary="$1" flags=() sources=() links=() part=0 w s key obj objs=()
    shift
    for w in "$@"; do
        if [[ "$w" == "--" ]]; then part=$((part + 1)); continue; fi
        case $part in
            0) flags+=("$(fuzz_escape "$w")") ;;
            1) sources+=("$w") ;;
            *) links+=("$(fuzz_escape "$w")") ;;
        esac
    done
    for s in "${sources[@]}"; do
        key=$(printf '%s\n' "$s" "${flags[@]}" | md5sum | cut -c1-10)
        obj="$out/obj/$(basename "$s" .cpp)-$key.o"
        objs+=("$(fuzz_path "$obj")")
        [[ -z "${fuzz_objects[$obj]:-}" ]] || continue
        fuzz_objects[$obj]=1
        fuzz_ninja_lines+=("build $(fuzz_path "$obj"): cxx $(fuzz_path "$s")" "  flags = ${flags[*]}")
    done
    fuzz_ninja_lines+=("build $(fuzz_path "$binary"): link ${objs[*]}" "  flags = ${flags[*]}"
                       "  libs = ${links[*]}")
}
fuzz_build() { # builds every target added; on a failure shows the compiler's words and fails
    mkdir -p "$out/obj"
    # Shares the compiler cache with the other builds when there is one.
    local launcher=""
    command -v ccache > /dev/null && launcher="ccache "
    {
        echo "builddir = $(fuzz_path "$out")"
        echo "rule cxx"
        echo "  command = $launcher$(fuzz_escape "$cxx") \$flags -MD -MF \$out.d -c \$in -o \$out"
        echo "  depfile = \$out.d"
        echo "  deps = gcc"
        echo "rule link"
        echo "  command = $(fuzz_escape "$cxx") \$flags \$in \$libs -o \$out"
        printf '%s\n' "${fuzz_ninja_lines[@]}"
    } > "$fuzz_ninja_file"
    if ! ninja -C "$out" -f "$fuzz_ninja_file" -j "${FUZZ_JOBS:-$(nproc)}" > "$out/build.log" 2>&1; then
        cat "$out/build.log"
        return 1
    fi
}
