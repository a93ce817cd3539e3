#!/usr/bin/env bash
# Builds the native tests with AddressSanitizer + UndefinedBehaviorSanitizer in their own build folder and
# runs them on a private desktop. Leaks inside GTK, fontconfig, GLib's type system and the web engine that
# live for the whole process are suppressed (scripts/sanitize/lsan.supp), as is one type check the web engine
# trips in the shared-pointer code the program shares with it (scripts/sanitize/ubsan.supp); everything else
# fails the run.
#   SANITIZE_OUT         build folder (default build-sanitize)
#   SANITIZE_JOBS        build and test parallelism (default nproc)
#   SANITIZE_DEBUG_INFO  ON (default) or OFF: without -g the build is about a third cheaper; reports keep
#                        function names, not lines
#   SANITIZE_DEADLINE    a time (seconds since the epoch) by which the script must be done: a build or run that
#                        would go past it is stopped and the script exits 3 ("out of time", nothing found)
#   ctest arguments may follow, e.g. -R settings, or -LE e2e for the tests without a desktop window
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${SANITIZE_OUT:-$root/build-sanitize}"
jobs="${SANITIZE_JOBS:-$(nproc)}"
debug_info="${SANITIZE_DEBUG_INFO:-ON}"
deadline="${SANITIZE_DEADLINE:-}"

# Runs a step within what is left before the deadline; exits 3 when the deadline stops it.
within_deadline() { # what, command...
  local what=$1
  shift
  if [[ -z $deadline ]]; then
    "$@"
    return
  fi
  local left=$((deadline - $(date +%s)))
  if ((left < 60)); then
    echo "sanitize: $what skipped: ${left} s left before the time limit"
    exit 3
  fi
  local rc=0
  timeout --kill-after=30 "$left" "$@" || rc=$?
  if ((rc == 124 || rc == 137)); then
    echo "sanitize: $what stopped by the time limit after ${left} s (this machine is too slow for it)"
    exit 3
  fi
  return "$rc"
}

web=ON
# The page bundle does not change with the sanitizers: reuse one that is already built.
[ -f "$root/web/dist/index.html" ] && web=OFF
launcher=()
# Shares the compiler cache with the other builds when there is one.
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

cmake -S "$root" -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKR_SANITIZE=ON -DKR_BENCH=OFF -DKR_WEB="$web" \
    -DKR_DEBUG_INFO="$debug_info" "${launcher[@]}" >/dev/null
start=$(date +%s)
within_deadline "the sanitized build" cmake --build "$out" -j"$jobs"
echo "sanitize: build took $(( $(date +%s) - start )) s"

supp="$root/scripts/sanitize"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="suppressions=$supp/ubsan.supp:print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
# GLib's slice allocator hides frees from the leak checker.
export G_SLICE=always-malloc G_DEBUG=gc-friendly
# The sanitized programs are a few times slower: each test's time limit (scripts/test-limit.sh) is three times its own.
export KR_TEST_LIMIT_FACTOR=3
export KR_ARTIFACTS="$out/artifacts"
mkdir -p "$KR_ARTIFACTS"
start=$(date +%s)
within_deadline "the sanitized tests" \
    bash "$root/scripts/test-session.sh" ctest --test-dir "$out" --output-on-failure -j"$jobs" --timeout 1200 "$@"
echo "sanitize: tests took $(( $(date +%s) - start )) s"
