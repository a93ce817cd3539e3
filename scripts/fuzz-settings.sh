#!/usr/bin/env bash
# Builds the settings fuzz target (both settings readers, libFuzzer + ASan + UBSan) outside the main tree and
# runs it for a bounded time. Exits non-zero when the fuzzer finds a crash, a sanitizer report or a broken
# round trip; exits 0 with a "skipped" line when no suitable clang is installed.
#
#   FUZZ_CXX       clang++ to use (default: the newest clang++-NN found, then clang++)
#   FUZZ_SECONDS   time limit of the run (default 60)
#   FUZZ_RUNS      limit on the number of inputs (default 5000000)
#   FUZZ_OUT       build and work folder (default build-fuzz-settings in the repository)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${FUZZ_SECONDS:-60}"
runs="${FUZZ_RUNS:-5000000}"
out="${FUZZ_OUT:-$root/build-fuzz-settings}"
mkdir -p "$out"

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

if [[ -z "$cxx" ]]; then
    echo "fuzz-settings: skipped: no clang++ here compiles std::expected with this C++ library" \
         "(clang 14 with libstdc++ 12 cannot; install clang-16 and libclang-rt-16-dev)"
    exit 0
fi

# The record, its normalisation, both JSON forms and both readers: what the fuzz target exercises.
sources=("$root/src/base/json_errors.cpp")
for f in settings normalize settings_json read_ipc read_store read_values unicode_text fuzz_settings; do
    sources+=("$root/src/settings/$f.cpp")
done

echo "fuzz-settings: building with $cxx"
# shellcheck disable=SC2046 # pkg-config prints several flags on purpose
"$cxx" -std=c++2b -O1 -g -fno-omit-frame-pointer "${concepts_flag[@]}" \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/src" $(pkg-config --cflags icu-uc) "${sources[@]}" $(pkg-config --libs icu-uc) \
    -o "$out/fuzz_settings"

# Symbolised stacks in reports, when the matching symboliser is installed.
for symbolizer in "${cxx/clang++/llvm-symbolizer}" llvm-symbolizer; do
    if command -v "$symbolizer" > /dev/null 2>&1; then
        export ASAN_SYMBOLIZER_PATH
        ASAN_SYMBOLIZER_PATH="$(command -v "$symbolizer")"
        break
    fi
done

# New inputs go to a work corpus in the build folder; the committed seeds are only read.
mkdir -p "$out/corpus"
echo "fuzz-settings: running for at most ${seconds}s / ${runs} inputs"
# The fuzzer's progress lines go to a log; on a failure its end is shown.
log="$out/fuzz.log"
status=0
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}" \
UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
    "$out/fuzz_settings" -max_total_time="$seconds" -runs="$runs" -max_len=8192 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$out/" -print_final_stats=1 -print_funcs=0 \
    "$out/corpus" "$root/src/settings/fuzz_corpus" > "$log" 2>&1 || status=$?
if [[ $status -ne 0 ]]; then
    tail -n 60 "$log"
    echo "fuzz-settings: the fuzzer failed (status $status); inputs are in $out"
    exit "$status"
fi
grep -E '^stat::number_of_executed_units' "$log" || true
echo "fuzz-settings: no failure found"
