#!/usr/bin/env bash
# Builds the media fuzz targets (libFuzzer + ASan + UBSan) outside the main tree and runs each for a bounded
# time: the library's JSON request decoder, the binding's reply and camera-event readers, and the probe over
# arbitrary bytes in memory. Exits non-zero when a fuzzer finds a crash, a sanitizer report or a broken
# property; exits 0 with a "skipped" line when no suitable clang is installed.
#
#   FUZZ_CXX       clang++ to use (default: the newest clang++-NN found, then clang++)
#   FUZZ_SECONDS   time limit of each target's run (default 8)
#   FUZZ_RUNS      limit on the number of inputs per target (default 5000000)
#   FUZZ_OUT       build and work folder (default build-fuzz-media in the repository)
#   FUZZ_JOBS      compiler runs side by side (default: the number of cores)
#   FUZZ_BUILD_ONLY  when set: build the target(s), then stop
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${FUZZ_SECONDS:-8}"
runs="${FUZZ_RUNS:-5000000}"
out="${FUZZ_OUT:-$root/build-fuzz-media}"
mkdir -p "$out"

source "$root/scripts/fuzz-clang.sh"
if [[ -z "$cxx" ]]; then
    echo "fuzz-media: skipped: no clang++ here compiles std::expected with this C++ library" \
         "(clang 14 with libstdc++ 12 cannot; install clang-16 and libclang-rt-16-dev)"
    exit 0
fi

flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer "${concepts_flag[@]}"
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root/src" -I"$root/media")
settings=()
for f in settings normalize settings_json read_ipc read_store read_values unicode_text; do
    settings+=("$root/src/settings/$f.cpp")
done

echo "fuzz-media: building with $cxx"
# shellcheck disable=SC2046 # pkg-config prints several flags on purpose
fuzz_target "$out/fuzz_media_request" "${flags[@]}" $(pkg-config --cflags nlohmann_json 2>/dev/null) -- \
    "$root/media/fuzz/fuzz_request.cpp" "$root/media/request.cpp" "$root/media/reply.cpp" \
    "$root/src/base/utf8_repair.cpp" --
# shellcheck disable=SC2046
fuzz_target "$out/fuzz_media_reply" "${flags[@]}" $(pkg-config --cflags glib-2.0 icu-uc) -- \
    "$root/src/platform/linux/fuzz_media_reply.cpp" "$root/src/platform/linux/media_binding.cpp" \
    "$root/src/base/json_errors.cpp" "${settings[@]}" -- $(pkg-config --libs glib-2.0 icu-uc)
# shellcheck disable=SC2046
fuzz_target "$out/fuzz_media_probe" "${flags[@]}" $(pkg-config --cflags libavformat libavcodec libavutil) -- \
    "$root/media/fuzz/fuzz_probe.cpp" "$root/media/probe.cpp" -- $(pkg-config --libs libavformat libavcodec libavutil)
# shellcheck disable=SC2046
fuzz_target "$out/fuzz_media_cam" "${flags[@]}" $(pkg-config --cflags nlohmann_json glib-2.0 2>/dev/null) -- \
    "$root/media/fuzz/fuzz_cam_request.cpp" "$root/media/cam_look.cpp" "$root/media/request.cpp" \
    "$root/media/reply.cpp" "$root/src/base/utf8_repair.cpp" -- $(pkg-config --libs glib-2.0)
# shellcheck disable=SC2046
fuzz_target "$out/fuzz_rec_request" "${flags[@]}" $(pkg-config --cflags nlohmann_json 2>/dev/null) -- \
    "$root/media/fuzz/fuzz_rec_request.cpp" "$root/media/record_rules.cpp" "$root/media/request.cpp" \
    "$root/media/reply.cpp" "$root/src/base/utf8_repair.cpp" --
fuzz_build

# Seeds: the committed texts, and for the probe a few small media files made here when ffmpeg is present.
seeds="$root/media/fuzz/corpus"
mkdir -p "$out/probe-seeds"
if command -v ffmpeg > /dev/null 2>&1 && [[ ! -f "$out/probe-seeds/tiny.mp4" ]]; then
    ff=(ffmpeg -nostdin -hide_banner -v error -y)
    "${ff[@]}" -f lavfi -i testsrc=size=32x32:rate=5:duration=0.4 -f lavfi -i sine=duration=0.4 -c:v libx264 \
        -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$out/probe-seeds/tiny.mp4" || true
    "${ff[@]}" -f lavfi -i sine=duration=0.3 -c:a aac "$out/probe-seeds/tiny.m4a" || true
    "${ff[@]}" -f lavfi -i sine=duration=0.3 -c:a libmp3lame "$out/probe-seeds/tiny.mp3" || true
    "${ff[@]}" -f lavfi -i testsrc=size=32x32:rate=5:duration=0.4 -c:v mpeg4 "$out/probe-seeds/tiny.avi" || true
fi

if [[ -n "${FUZZ_BUILD_ONLY:-}" ]]; then exit 0; fi

run() { # name, seed folder
    local name="$1" corpus="$out/corpus-$1" log="$out/$1.log" status=0
    mkdir -p "$corpus"
    echo "fuzz-media: running $name for at most ${seconds}s / ${runs} inputs"
    ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
        "$out/$name" -max_total_time="$seconds" -runs="$runs" -max_len=16384 -timeout=10 \
        -rss_limit_mb=2048 -artifact_prefix="$out/$name-" -print_final_stats=1 -print_funcs=0 \
        "$corpus" "$2" > "$log" 2>&1 || status=$?
    if [[ $status -ne 0 ]]; then
        tail -n 60 "$log"
        echo "fuzz-media: $name failed (status $status); inputs are in $out"
        exit "$status"
    fi
    grep -E '^stat::number_of_executed_units' "$log" || true
}
run fuzz_media_request "$seeds/request"
run fuzz_media_reply "$seeds/reply"
run fuzz_media_probe "$out/probe-seeds"
run fuzz_media_cam "$seeds/cam"
run fuzz_rec_request "$seeds/request"
echo "fuzz-media: no failure found"
