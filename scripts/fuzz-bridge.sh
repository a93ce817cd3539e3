#!/usr/bin/env bash
# Builds the translation bridge's fuzz target (mode-line reader and cv_translate, libFuzzer + ASan + UBSan)
# and runs it for a bounded time. Exits non-zero on a crash or sanitizer report; exits 0 with a "skipped" line
# when no suitable clang is installed.
#
#   FUZZ_SECONDS   time limit of the run (default 30)
#   FUZZ_OUT       build and work folder (default build-fuzz-bridge in the repository)
#   FUZZ_JOBS      compiler runs side by side (default: the number of cores)
#   FUZZ_BUILD_ONLY  when set: build the target(s), then stop
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${FUZZ_SECONDS:-30}"
out="${FUZZ_OUT:-$root/build-fuzz-bridge}"
mkdir -p "$out"

source "$root/scripts/fuzz-clang.sh"
if [[ -z "$cxx" ]]; then
    echo "fuzz-bridge: skipped: no clang++ here compiles std::expected with this C++ library"
    exit 0
fi

sources=()
for f in reply languages modes pipeline detect translate packages prepare exports fuzz_bridge; do
    sources+=("$root/bridge/$f.cpp")
done
sources+=("$root/src/base/utf8_repair.cpp")
echo "fuzz-bridge: building with $cxx"
# shellcheck disable=SC2046 # pkg-config prints several flags on purpose
fuzz_target "$out/fuzz_bridge" -std=c++2b -O1 -g -fno-omit-frame-pointer "${concepts_flag[@]}" \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -pthread \
    -I"$root/bridge" -I"$root/src" $(pkg-config --cflags icu-uc gtk+-3.0) -- "${sources[@]}" -- \
    $(pkg-config --libs icu-uc gtk+-3.0) -lcld2
fuzz_build
if [[ -n "${FUZZ_BUILD_ONLY:-}" ]]; then exit 0; fi

mkdir -p "$out/corpus"
echo "fuzz-bridge: running for at most ${seconds}s"
log="$out/fuzz.log"
status=0
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}" \
UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
    "$out/fuzz_bridge" -max_total_time="$seconds" -max_len=4096 -timeout=20 -rss_limit_mb=2048 \
    -artifact_prefix="$out/" -print_final_stats=1 -print_funcs=0 \
    "$out/corpus" "$root/bridge/fuzz_corpus" > "$log" 2>&1 || status=$?
if [[ $status -ne 0 ]]; then
    tail -n 60 "$log"
    echo "fuzz-bridge: the fuzzer failed (status $status); inputs are in $out"
    exit "$status"
fi
grep -E '^stat::number_of_executed_units' "$log" || true
echo "fuzz-bridge: no failure found"
