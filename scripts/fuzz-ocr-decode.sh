#!/usr/bin/env bash
# Builds the fuzz target of the image decoding in front of text recognition (libFuzzer + ASan + UBSan)
# outside the main tree and runs it for a bounded time. Exits non-zero when the fuzzer finds a crash or a
# sanitizer report; exits 0 with a "skipped" line when no suitable clang is installed.
#
#   FUZZ_CXX, FUZZ_RUNS   as in fuzz-settings.sh
#   FUZZ_SECONDS          time limit of the run (default 30)
#   FUZZ_OUT              build and work folder (default build-fuzz-ocr in the repository)
#   FUZZ_JOBS             compiler runs side by side (default: the number of cores)
#   FUZZ_BUILD_ONLY       when set: build the target, then stop
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${FUZZ_SECONDS:-30}"
runs="${FUZZ_RUNS:-5000000}"
out="${FUZZ_OUT:-$root/build-fuzz-ocr}"
mkdir -p "$out"

source "$root/scripts/fuzz-clang.sh"
if [[ -z "$cxx" ]]; then
    echo "fuzz-ocr-decode: skipped: no clang++ here compiles std::expected with this C++ library"
    exit 0
fi

echo "fuzz-ocr-decode: building with $cxx"
# shellcheck disable=SC2046 # pkg-config prints several flags on purpose
fuzz_target "$out/fuzz_ocr_decode" -std=c++2b -O1 -g -fno-omit-frame-pointer "${concepts_flag[@]}" \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/src" $(pkg-config --cflags gdk-pixbuf-2.0 libpng) -- \
    "$root/src/ocr/fuzz_decode.cpp" "$root/src/ocr/decode.cpp" "$root/src/image/decode.cpp" -- \
    $(pkg-config --libs gdk-pixbuf-2.0 libpng)
fuzz_build
if [[ -n "${FUZZ_BUILD_ONLY:-}" ]]; then exit 0; fi

mkdir -p "$out/corpus"
echo "fuzz-ocr-decode: running for at most ${seconds}s / ${runs} inputs"
log="$out/fuzz.log"
status=0
# The pixbuf loaders are system libraries without instrumentation: leaks inside them are theirs, so leak
# checking is left to the unit tests under ASan. The BMP loader asks for a buffer as large as a header field
# says (up to 4 GiB) with a failing-soft allocation before any size is known: the malloc limit sits above
# that, and a refused allocation returns null as it would outside the fuzzer.
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:allocator_may_return_null=1}" \
UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
    "$out/fuzz_ocr_decode" -max_total_time="$seconds" -runs="$runs" -max_len=65536 -timeout=10 \
    -rss_limit_mb=2048 -malloc_limit_mb=4200 -artifact_prefix="$out/" -print_final_stats=1 -print_funcs=0 \
    "$out/corpus" "$root/src/ocr/fuzz_corpus" > "$log" 2>&1 || status=$?
if [[ $status -ne 0 ]]; then
    tail -n 60 "$log"
    echo "fuzz-ocr-decode: the fuzzer failed (status $status); inputs are in $out"
    exit "$status"
fi
grep -E '^stat::number_of_executed_units' "$log" || true
echo "fuzz-ocr-decode: no failure found"
