#!/usr/bin/env bash
# Recording cost at 1920x1080 30 fps with system sound and microphone: our recorder (through the library's C
# interface, dlopened as the program does), the `ffmpeg -f x11grab` peer and the simplescreenrecorder peer on
# the same animated screen, HEVC and its ffmpeg peer, a static screen (damage skipping), and 2 s segments.
# Each run starts its own Xvfb and PulseAudio; the screen is animated by a separate process, so CPU is the
# recording process's own. KR_REC_HOGS=N runs N busy processes beside every run (a loaded machine).
# Usage: bash bench/record_bench.sh [seconds, default 60; the long run is 600] [build dir]
set -euo pipefail
secs="${1:-60}"
bin="${2:-build}/bench/record_bench"
for mode in "" ffmpeg ssr hevc ffmpeg-hevc static segments; do
  echo "== ${mode:-recorder} (${secs} s)"
  "$bin" "$secs" $mode 2>/dev/null
done
