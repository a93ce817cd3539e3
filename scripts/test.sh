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
# Desktop tests run one at a time on their display (RUN_SERIAL). KR_TEST_SHARDS=N deals the tests out to N
# private desktops that run side by side, sharing the cores. The cases of one executable stay together and in
# their order (a case may find what an earlier one left); each executable goes to the shard with the fewest
# cases so far. Each shard has its own ctest folder. Two desktops halve the serial part on a 2-core machine.
shards=${KR_TEST_SHARDS:-2}
for ((s = 1; s <= shards; s++)); do
  mkdir -p "build/ctest-shard-$s"
  printf 'subdirs("%s")\n' "$PWD/build" > "build/ctest-shard-$s/CTestTestfile.cmake"
done
ctest --test-dir build -N -V | awk -v n="$shards" '
  /^[0-9]+: Test command: / {
    num = $1; sub(":", "", num); exe = $4
    if (!(exe in shard)) { best = 1; for (s = 2; s <= n; s++) if (count[s] < count[best]) best = s; shard[exe] = best }
    count[shard[exe]]++; list[shard[exe]] = list[shard[exe]] "," num
  }
  END { for (s = 1; s <= n; s++) print "0,0,0" list[s] > ("build/ctest-shard-" s "/tests") }'
pids=()
for ((s = 1; s <= shards; s++)); do
  dir="build/ctest-shard-$s"
  bash scripts/test-session.sh ctest --test-dir "$dir" -I "$PWD/$dir/tests" --output-on-failure \
      -j"$(( (jobs + shards - 1) / shards ))" --timeout 300 --repeat until-pass:2 > "$dir/ctest.log" 2>&1 &
  pids+=($!)
done
failed=0
for ((s = 1; s <= shards; s++)); do
  wait "${pids[s - 1]}" || failed=1
  echo "-- shard $s of $shards"
  cat "build/ctest-shard-$s/ctest.log"
done
((failed == 0)) || { echo "native tests failed"; exit 1; }

bash scripts/fuzz-all.sh
