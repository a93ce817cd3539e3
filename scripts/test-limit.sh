#!/usr/bin/env bash
# Runs one test program with a time limit; ctest starts every test program through it. A test still running
# at the limit is stopped, after the state of its desktop is saved to $KR_ARTIFACTS/hung/<test>/: the window
# tree, the root window's properties, the process list, the stacks of the test's processes and the last screen.
# A note on the hang can then say why it hung from the artifacts alone.
#   test-limit.sh SECONDS PROGRAM [ARGS...]
#   KR_TEST_LIMIT=SECONDS overrides the limit; KR_TEST_LIMIT_FACTOR=N multiplies it (the sanitized builds are slower)
set -uo pipefail
limit=$(( ${KR_TEST_LIMIT:-$1} * ${KR_TEST_LIMIT_FACTOR:-1} ))
shift
# ctest's listing of the cases, at build time: no desktop, no limit.
for arg; do [[ $arg == --gtest_list_tests ]] && exec "$@"; done

"$@" &
test_pid=$!
trap 'kill -TERM "$test_pid" 2>/dev/null' TERM INT HUP
sleep "$limit" &
sleeper=$!
while :; do
  done_pid="" rc=0
  wait -n -p done_pid "$test_pid" "$sleeper" || rc=$?
  # A signal forwarded by the trap interrupts the wait without a process to show for it.
  [[ -n $done_pid ]] && break
done
if [[ $done_pid == "$test_pid" ]]; then
  kill "$sleeper" 2>/dev/null
  wait "$sleeper" 2>/dev/null
  exit "$rc"
fi

name=$(basename "$1")
for arg; do [[ $arg == --gtest_filter=* ]] && name=${arg#--gtest_filter=}; done
dir="${KR_ARTIFACTS:-${TMPDIR:-/tmp}}/hung/${name//[^A-Za-z0-9._-]/_}"
mkdir -p "$dir"
echo "*** test-limit: still running after ${limit} s; stopped. Its desktop's state is in $dir" >&2

# The test's processes, itself first.
descendants() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do
    echo "$child"
    descendants "$child"
  done
}
pids=("$test_pid" $(descendants "$test_pid"))
{
  echo "test: $* (pid $test_pid; its processes: ${pids[*]})"
  echo "stopped after ${limit} s at $(date -u +%FT%TZ); load: $(cat /proc/loadavg)"
} > "$dir/about.txt"
ps -eo pid,ppid,stat,etime,time,wchan:24,args --forest > "$dir/processes.txt" 2>&1
if [[ -n ${DISPLAY:-} ]]; then
  timeout 30 xwininfo -root -tree > "$dir/windows.txt" 2>&1
  timeout 30 xprop -root > "$dir/root-properties.txt" 2>&1
  timeout 60 import -window root "$dir/screen.png" > "$dir/screen.log" 2>&1 && rm -f "$dir/screen.log"
fi
# The stacks of the test and its first two helpers (a web process, a program it started), each bounded.
if command -v gdb >/dev/null; then
  for pid in "${pids[@]:0:3}"; do
    timeout 40 gdb -p "$pid" -batch -nx -ex "set pagination off" -ex "thread apply all bt" \
        > "$dir/stacks-$pid.txt" 2>&1
  done
fi

kill -TERM "${pids[@]}" 2>/dev/null
for _ in $(seq 100); do kill -0 "$test_pid" 2>/dev/null || break; sleep 0.1; done
kill -KILL "${pids[@]}" 2>/dev/null
wait "$test_pid" 2>/dev/null
exit 124
