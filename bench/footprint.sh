#!/usr/bin/env bash
# Idle footprint against the tray tools people run all day: ours, flameshot (its daemon) and CopyQ (its
# server), interleaved on one private desktop. Installs the two peers when they are missing.
#   bash bench/footprint.sh [rounds] [kr-desktop to measure, e.g. ~/.local/bin/kr-desktop] [another build...]
# Without a path it measures the installed copy when there is one, else the build tree's program. Several
# builds (before and after a change) are measured side by side, each named by its folder.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-4}
programs=("${@:2}")
if ((${#programs[@]} == 0)); then
  program=$HOME/.local/bin/kr-desktop
  [[ -x $program ]] || program=$PWD/build/bin/kr-desktop
  programs=("$program")
fi
missing=()
for p in flameshot copyq; do command -v "$p" >/dev/null || missing+=("$p"); done
if ((${#missing[@]})); then
  sudo=(); ((EUID == 0)) || sudo=(sudo)
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
[[ -x build/bench/footprint_bench && -x build/bench/engine_floor ]] || cmake --build build --target footprint_bench engine_floor
resolved=()
for p in "${programs[@]}"; do resolved+=("$(readlink -f "$p")"); done
echo "measuring ${resolved[*]} ($(nproc) cores)"
# Then the web engine's own floor on the same desktop, beside the peers' figures of this run.
exec bash scripts/test-session.sh bash -c 'build/bench/footprint_bench "$@" && build/bench/engine_floor' \
  footprint "$rounds" "${resolved[@]}"
