#!/usr/bin/env bash
# Installs what is needed, builds the program and starts it (needs an X11 desktop session).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKR_TESTS=OFF -DKR_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target kr-desktop
exec build/bin/kr-desktop "$@"
