#!/usr/bin/env bash
# Builds the envelope fuzz target (the web-service reply reader and query encoder;
# libFuzzer + ASan + UBSan) outside the main tree and runs it for a bounded time. Exits non-zero when the
# fuzzer finds a crash or a sanitizer report; exits 0 with a "skipped" line when no suitable clang is installed.
#
#   FUZZ_CXX       clang++ to use (default: the newest clang++-NN found, then clang++)
#   FUZZ_SECONDS   time limit of the run (default 20)
#   FUZZ_RUNS      limit on the number of inputs (default 2000000)
#   FUZZ_OUT       build and work folder (default build-fuzz-service in the repository)
#   FUZZ_JOBS      compiler runs side by side (default: the number of cores)
#   FUZZ_BUILD_ONLY  when set: build the target(s), then stop
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${FUZZ_SECONDS:-20}"
runs="${FUZZ_RUNS:-2000000}"
out="${FUZZ_OUT:-$root/build-fuzz-service}"
mkdir -p "$out"

source "$root/scripts/fuzz-clang.sh"
if [[ -z "$cxx" ]]; then
    echo "fuzz-service: skipped: no clang++ here compiles std::expected with this C++ library" \
         "(clang 14 with libstdc++ 12 cannot; install clang-16 and libclang-rt-16-dev)"
    exit 0
fi

sources=("$root/src/service/envelope.cpp" "$root/src/service/fuzz_envelope.cpp")

echo "fuzz-service: building with $cxx"
fuzz_target "$out/fuzz_envelope" -std=c++2b -O1 -g -fno-omit-frame-pointer "${concepts_flag[@]}" -DKR_FUZZ_MAIN \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/src" -- "${sources[@]}" --
fuzz_build
if [[ -n "${FUZZ_BUILD_ONLY:-}" ]]; then exit 0; fi

mkdir -p "$out/corpus"
echo "fuzz-service: running for at most ${seconds}s / ${runs} inputs"
log="$out/fuzz.log"
status=0
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}" \
UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
    "$out/fuzz_envelope" -max_total_time="$seconds" -runs="$runs" -max_len=65536 -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$out/" -print_final_stats=1 -print_funcs=0 \
    "$out/corpus" > "$log" 2>&1 || status=$?
if [[ $status -ne 0 ]]; then
    tail -n 60 "$log"
    echo "fuzz-service: the fuzzer failed (status $status); inputs are in $out"
    exit "$status"
fi
grep -E '^stat::number_of_executed_units' "$log" || true
echo "fuzz-service: no failure found"
