#!/usr/bin/env bash
# Idle footprint against the tray tools people run all day: ours, flameshot (its daemon) and CopyQ (its
# server), interleaved on one private desktop. Installs the two peers when they are missing.
#   bash bench/footprint.sh [rounds] [kr-desktop to measure, e.g. ~/.local/bin/kr-desktop]
# Without a path it measures the installed copy when there is one, else the build tree's program.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-4}
program=${2:-}
if [[ -z $program ]]; then
  program=$HOME/.local/bin/kr-desktop
  [[ -x $program ]] || program=$PWD/build/bin/kr-desktop
fi
missing=()
for p in flameshot copyq; do command -v "$p" >/dev/null || missing+=("$p"); done
if ((${#missing[@]})); then
  sudo=(); ((EUID == 0)) || sudo=(sudo)
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
[[ -x build/bench/footprint_bench ]] || cmake --build build --target footprint_bench
echo "measuring $program ($(nproc) cores)"
exec bash scripts/test-session.sh build/bench/footprint_bench "$rounds" "$(readlink -f "$program")"
