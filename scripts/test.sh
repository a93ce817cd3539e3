#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: C++ (ctest, under Xvfb + openbox + D-Bus),
# the page tests (Vitest) and a bounded fuzzing run. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKR_DEBUG_INFO=OFF >/dev/null
cmake --build build -j"$jobs"

echo "== page tests"
(cd web && npm test --silent)

echo "== native tests"
export KR_ARTIFACTS="$PWD/build/artifacts"
mkdir -p "$KR_ARTIFACTS"
# A test that fails is run once more: a few desktop tests still lose a race with the window manager or WebKit
# on a loaded machine. A fault that fails twice fails the run.
bash scripts/test-session.sh ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300 --repeat until-pass:2

bash scripts/fuzz-all.sh
