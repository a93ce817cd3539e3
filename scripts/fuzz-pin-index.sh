#!/usr/bin/env bash
# Builds the pins index fuzz target (libFuzzer + ASan + UBSan) outside the main tree and runs it for a bounded
# time. Exits non-zero when the fuzzer finds a crash, a sanitizer report or a broken round trip; exits 0 with a
# "skipped" line when no suitable clang is installed.
#
#   FUZZ_CXX, FUZZ_RUNS   as in fuzz-settings.sh
#   FUZZ_SECONDS          time limit of the run (default 15)
#   FUZZ_OUT              build and work folder (default build-fuzz-pin-index in the repository)
#   FUZZ_JOBS             compiler runs side by side (default: the number of cores)
#   FUZZ_BUILD_ONLY       when set: build the target, then stop
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${FUZZ_SECONDS:-15}"
runs="${FUZZ_RUNS:-5000000}"
out="${FUZZ_OUT:-$root/build-fuzz-pin-index}"
mkdir -p "$out"

source "$root/scripts/fuzz-clang.sh"
if [[ -z "$cxx" ]]; then
    echo "fuzz-pin-index: skipped: no clang++ here compiles std::expected with this C++ library"
    exit 0
fi

# The reader and writer of the index, and the settings code the pin records share.
sources=("$root/src/pin/fuzz_pin_index.cpp" "$root/src/pin/pin_index.cpp" "$root/src/base/json_errors.cpp"
         "$root/src/base/atomic_file.cpp" "$root/src/base/unique_file.cpp"
         "$root/src/base/app_paths.cpp")
for f in settings normalize unicode_text settings_json read_values read_ipc read_store; do
    sources+=("$root/src/settings/$f.cpp")
done

echo "fuzz-pin-index: building with $cxx"
# shellcheck disable=SC2046 # pkg-config prints several flags on purpose
fuzz_target "$out/fuzz_pin_index" -std=c++2b -O1 -g -fno-omit-frame-pointer "${concepts_flag[@]}" \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/src" $(pkg-config --cflags icu-uc) -- "${sources[@]}" -- $(pkg-config --libs icu-uc)
fuzz_build
if [[ -n "${FUZZ_BUILD_ONLY:-}" ]]; then exit 0; fi

mkdir -p "$out/corpus"
echo "fuzz-pin-index: running for at most ${seconds}s / ${runs} inputs"
log="$out/fuzz.log"
status=0
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}" \
UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
    "$out/fuzz_pin_index" -max_total_time="$seconds" -runs="$runs" -max_len=1048576 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$out/" -print_final_stats=1 -print_funcs=0 \
    "$out/corpus" "$root/src/pin/fuzz_corpus" > "$log" 2>&1 || status=$?
if [[ $status -ne 0 ]]; then
    tail -n 60 "$log"
    echo "fuzz-pin-index: the fuzzer failed (status $status); inputs are in $out"
    exit "$status"
fi
grep -E '^stat::number_of_executed_units' "$log" || true
echo "fuzz-pin-index: no failure found"
