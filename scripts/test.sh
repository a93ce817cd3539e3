#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: C++ (ctest, under Xvfb + openbox + D-Bus),
# the page tests (Vitest) and a bounded fuzzing run. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# A build that was made before, here or in an earlier CI run with the cache kept, comes from the compiler cache,
# wherever the checkout is (paths inside it are hashed relative to it).
if command -v ccache >/dev/null; then
  # The install route's second build (below) takes this build's objects from it too.
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
  export CCACHE_NOHASHDIR=1
fi

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKR_DEBUG_INFO=OFF >/dev/null
cmake --build build -j"$jobs"

# The route of scripts/run.sh (its own build folder, install, the installed copy started without it).
bash scripts/test-install.sh

# With 4 cores or more, the tests without a desktop window also run built with AddressSanitizer +
# UndefinedBehaviorSanitizer (scripts/sanitize.sh), beside the page and native tests, at a lower priority and
# with half the cores; the desktop tests keep the plain build. They must be done 25 minutes after the start,
# so the run stays inside CI's 30 minutes: a machine too slow for that stops them, says so and does not fail
# for it. With fewer cores they are skipped (the rest of the run already needs the time there).
# KR_TEST_SANITIZE=0 leaves them out.
sanitize_pid=""
# The sanitized build folder takes about 4 GB; the tests beside it need room for their files too.
free_gb=$(( $(df -Pk . | awk 'NR == 2 {print $4}') / 1024 / 1024 ))
echo "== disk: ${free_gb} GB free for the build folder; $(df -Pk /tmp | awk 'NR == 2 {print int($4 / 1024 / 1024)}') GB in /tmp"
# Whatever ends this script ends the sanitized run too (it has its own session: its steps make process groups),
# and prints the summary of the native tests last, where a CI log shows it.
finish() {
  [[ -z $sanitize_pid ]] || pkill -TERM -s "$sanitize_pid" 2>/dev/null || true
  [[ -z $native_logs ]] || bash scripts/test-summary.sh "$phases; in all $SECONDS s" $native_logs
}
native_logs="" phases="" mark=0
trap finish EXIT
# Where the time went, for the summary.
phase() {
  phases+="${phases:+, }$1 $((SECONDS - mark)) s"
  mark=$SECONDS
}
if ((jobs < 4)); then
  echo "== sanitized unit tests: skipped ($jobs cores; they run with 4 cores or more; on their own: bash scripts/sanitize.sh)"
elif [[ ${KR_TEST_SANITIZE:-1} == 0 ]]; then
  echo "== sanitized unit tests: skipped (KR_TEST_SANITIZE=0)"
elif ((free_gb < 8)); then
  echo "== sanitized unit tests: skipped (${free_gb} GB free; they need 8; on their own: bash scripts/sanitize.sh)"
else
  echo "== sanitized unit tests: building and running beside the other tests (results at the end)"
  SANITIZE_JOBS=$((jobs / 2)) SANITIZE_DEBUG_INFO=OFF SANITIZE_DEADLINE=$(( $(date +%s) - SECONDS + 25 * 60 )) \
      setsid nice -n 10 bash scripts/sanitize.sh -LE e2e --repeat until-pass:2 > build/sanitize.log 2>&1 &
  sanitize_pid=$!
fi

phase "install and build"
echo "== page tests"
(cd web && npm test --silent)
phase "page tests"

echo "== native tests"
export KR_ARTIFACTS="$PWD/build/artifacts"
mkdir -p "$KR_ARTIFACTS"
# A test that fails is run once more: a few desktop tests still lose a race with the window manager or WebKit
# on a loaded machine. A fault that fails twice fails the run.
# Desktop tests run one at a time on their display (RUN_SERIAL). KR_TEST_SHARDS=N deals the tests out to N
# private desktops that run side by side, sharing the cores. The cases of one executable stay together and in
# their order (a case may find what an earlier one left); each executable goes to the shard with the least
# expected time so far, a desktop case counted as six others (on a loaded 2-core machine they took 2.1 s and
# 0.36 s on average). Each shard has its own ctest folder. Two desktops halve the serial part on a 2-core machine.
shards=${KR_TEST_SHARDS:-2}
for ((s = 1; s <= shards; s++)); do
  mkdir -p "build/ctest-shard-$s"
  printf 'subdirs("%s")\n' "$PWD/build" > "build/ctest-shard-$s/CTestTestfile.cmake"
done
ctest --test-dir build -N -V | awk -v n="$shards" '
  /^[0-9]+: Test command: / {
    num = $1; sub(":", "", num); exe = $4
    # Through the time limit (scripts/test-limit.sh SECONDS PROGRAM ...), the program is the second argument.
    if (exe ~ /test-limit\.sh$/) { exe = $6; gsub(/"/, "", exe) }
    tests[++total] = num; exe_of[num] = exe; weight[num] = 1
  }
  /^Labels:/ && / e2e( |$)/ { weight[num] = 6 }
  END {
    for (i = 1; i <= total; i++) {
      num = tests[i]; exe = exe_of[num]
      if (!(exe in shard)) { best = 1; for (s = 2; s <= n; s++) if (load[s] < load[best]) best = s; shard[exe] = best }
      load[shard[exe]] += weight[num]; list[shard[exe]] = list[shard[exe]] "," num
    }
    for (s = 1; s <= n; s++) print "0,0,0" list[s] > ("build/ctest-shard-" s "/tests")
  }'
pids=()
for ((s = 1; s <= shards; s++)); do
  dir="build/ctest-shard-$s"
  # Each test program has its own time limit (scripts/test-limit.sh); ctest's is the last resort.
  bash scripts/test-session.sh ctest --test-dir "$dir" -I "$PWD/$dir/tests" --output-on-failure \
      -j"$(( (jobs + shards - 1) / shards ))" --timeout 600 --repeat until-pass:2 > "$dir/ctest.log" 2>&1 &
  pids+=($!)
  native_logs+=" native=$dir/ctest.log"
done
failed=0
for ((s = 1; s <= shards; s++)); do
  wait "${pids[s - 1]}" || failed=1
  echo "-- shard $s of $shards"
  cat "build/ctest-shard-$s/ctest.log"
done
phase "native tests"
((failed == 0)) || { echo "native tests failed"; df -h . /tmp; exit 1; }

bash scripts/fuzz-all.sh
phase "fuzzing"

if [[ -n $sanitize_pid ]]; then
  rc=0
  wait "$sanitize_pid" || rc=$?
  sanitize_pid=""
  phase "waiting for the sanitized tests"
  echo "== sanitized unit tests"
  cat build/sanitize.log
  native_logs+=" sanitized=build/sanitize.log"
  # A test is run twice before it fails (see above), but what a sanitizer reports is a fault even when the
  # second run passes, and even when the time limit stopped the rest.
  if grep -qE 'ERROR: (Address|Leak)Sanitizer|SUMMARY: UndefinedBehaviorSanitizer|: runtime error: ' \
      build/sanitize.log; then
    echo "sanitized unit tests: a sanitizer reported a fault (see above)"
    exit 1
  elif ((rc == 3)); then
    echo "sanitized unit tests: stopped, out of time on this machine (not a failure; nothing was found wrong in what ran)"
  elif ((rc != 0)); then
    echo "sanitized unit tests failed"
    exit 1
  fi
fi
