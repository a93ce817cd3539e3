#!/usr/bin/env bash
# Runs every bounded fuzzing run of the test command. All targets are built first, side by side; then the
# fuzzers run, as many at a time as there are cores (each fuzzer is one process on one core, so each still
# gets its whole time limit). Every script's output is printed in one piece when it ends. Exits non-zero when
# any run fails.
#
#   FUZZ_PARALLEL   fuzzing runs at a time (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."

# Script, its time limit ("" = the script's own default), what it fuzzes.
runs=(
  "fuzz-settings.sh||the settings readers"
  "fuzz-update.sh|30|the updater's readers and unpacker"
  "fuzz-bridge.sh|30|the translation bridge"
  "fuzz-ocr-decode.sh||the image decoding of text recognition"
  "fuzz-media.sh||the media request decoder, reply readers and probe"
  "fuzz-service.sh||the web-service reply reader"
  "fuzz-subtitles.sh||the subtitle decoder"
  "fuzz-readers.sh|8|the image decoders, the media server's request reader and the service path rule"
  "fuzz-pin-index.sh|15|the pins index reader"
)
logs=$(mktemp -d /tmp/kr-fuzz.XXXXXX)
trap 'rm -rf "$logs"' EXIT

start() { # index, extra environment...
  local script seconds what
  IFS='|' read -r script seconds what <<< "${runs[$1]}"
  shift
  env ${seconds:+FUZZ_SECONDS=$seconds} "$@" bash "scripts/$script" > "$logs/$script.log" 2>&1
}

echo "== building the fuzz targets"
# The scripts build side by side, each with a share of the cores, which keeps the compilers' memory in bounds.
jobs=$(( ($(nproc) + 1) / 2 ))
pids=()
for i in "${!runs[@]}"; do
  start "$i" FUZZ_BUILD_ONLY=1 FUZZ_JOBS="$jobs" &
  pids+=($!)
done
failed=0
for i in "${!runs[@]}"; do
  if ! wait "${pids[$i]}"; then
    IFS='|' read -r script _ <<< "${runs[$i]}"
    cat "$logs/$script.log"
    echo "$script: the build failed"
    failed=1
  fi
done
((failed == 0)) || exit 1

parallel="${FUZZ_PARALLEL:-$(nproc)}"
declare -A index_of
running=0
report() { # pid, status
  local i=${index_of[$1]} script what
  IFS='|' read -r script _ what <<< "${runs[$i]}"
  echo "== fuzzing $what"
  cat "$logs/$script.log"
  if [[ $2 -ne 0 ]]; then failed=1; fi
}
for i in "${!runs[@]}"; do
  if ((running >= parallel)); then
    status=0; wait -n -p done_pid || status=$?
    report "$done_pid" "$status"
    running=$((running - 1))
  fi
  start "$i" &
  index_of[$!]=$i
  running=$((running + 1))
done
while ((running > 0)); do
  status=0; wait -n -p done_pid || status=$?
  report "$done_pid" "$status"
  running=$((running - 1))
done
exit "$failed"
