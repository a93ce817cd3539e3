#!/usr/bin/env bash
# Builds the subtitle decoder's fuzz target (libFuzzer + ASan + UBSan) outside the main tree and runs it for a
# bounded time. Exits non-zero on a crash, a sanitizer report or a broken property; exits 0 with a "skipped"
# line when no suitable clang is installed.
#
#   FUZZ_CXX, FUZZ_SECONDS (default 10), FUZZ_RUNS (default 5000000), FUZZ_OUT (default build-fuzz-subtitles)
#   FUZZ_JOBS, FUZZ_BUILD_ONLY as in fuzz-settings.sh
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${FUZZ_SECONDS:-10}"
runs="${FUZZ_RUNS:-5000000}"
out="${FUZZ_OUT:-$root/build-fuzz-subtitles}"
mkdir -p "$out/corpus" "$out/seeds"

source "$root/scripts/fuzz-clang.sh"
if [[ -z "$cxx" ]]; then
    echo "fuzz-subtitles: skipped: no suitable clang++ (install clang-16 and libclang-rt-16-dev)"
    exit 0
fi
# shellcheck disable=SC2046 # pkg-config prints several flags on purpose
fuzz_target "$out/fuzz_subtitles" -std=c++2b -O1 -g -fno-omit-frame-pointer "${concepts_flag[@]}" \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root/src" $(pkg-config --cflags glib-2.0 icu-i18n) -- \
    "$root/src/video/fuzz_subtitles.cpp" "$root/src/video/subtitle_text.cpp" -- $(pkg-config --libs glib-2.0 icu-i18n)
fuzz_build
printf '1\n00:00:01,000 --> 00:00:02,000\nhello\n' > "$out/seeds/plain.srt"
printf '\xef\xbb\xbfWEBVTT\n' > "$out/seeds/bom.vtt"
printf '\xff\xfeh\x00i\x00=\xd8' > "$out/seeds/le.srt"
printf '\xfe\xff\x00h\xd8\x3d\xde\x00' > "$out/seeds/be.srt"
if [[ -n "${FUZZ_BUILD_ONLY:-}" ]]; then exit 0; fi
status=0
"$out/fuzz_subtitles" -max_total_time="$seconds" -runs="$runs" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$out/fuzz_subtitles-" -print_final_stats=1 "$out/corpus" "$out/seeds" \
    > "$out/fuzz.log" 2>&1 || status=$?
if [[ $status -ne 0 ]]; then
    tail -n 60 "$out/fuzz.log"
    echo "fuzz-subtitles: failed (status $status); inputs are in $out"
    exit "$status"
fi
grep -E '^stat::number_of_executed_units' "$out/fuzz.log" || true
echo "fuzz-subtitles: no failure found"
