#!/usr/bin/env bash
# The install route a new user takes, as the test command checks it: scripts/run.sh configures its own build
# folder (build-run: tests and benchmarks off), builds and installs into a temporary prefix; then, with that
# build folder moved out of reach, the installed copy starts on a private desktop and must have both its
# libraries, loaded from its own folder: they are what makes platform_info report record and videoConvert
# (the media library) and localTranslate (the translation bridge) true.
# Prints what the route cost in time. Exits non-zero when any step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS
# As the test command sets them: objects compiled for its build come from the compiler cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}" CCACHE_NOHASHDIR=1
work="$(mktemp -d)"
prefix="$work/my home/.local"
away="build-run.out-of-reach.$$"
cleanup() {
  [[ -d $away ]] && mv "$away" build-run
  rm -rf "$work"
}
trap cleanup EXIT

KR_RUN_INSTALL_ONLY=1 PREFIX="$prefix" bash scripts/run.sh > "$work/run.log" 2>&1 || {
  cat "$work/run.log"
  echo "install route: scripts/run.sh failed" >&2
  exit 1
}
built=$((SECONDS - start))

mv build-run "$away"
tree="$prefix/lib/corvane-capture"
# On the desktop: start the copy, wait (generously: a loaded CI machine) until both libraries are mapped from
# its own folder and its first window is up (the set-up hook has run), then stop it.
check='
tree="$1"
"$tree/../../bin/kr-desktop" > "$KR_TEST_WORKDIR/installed.log" 2>&1 &
pid=$!
trap "kill $pid 2>/dev/null; wait $pid 2>/dev/null" EXIT
for ((i = 0; i < 1200; i++)); do
  kill -0 $pid 2>/dev/null || { cat "$KR_TEST_WORKDIR/installed.log"; echo "the installed copy ended" >&2; exit 1; }
  maps="$(cat /proc/$pid/maps 2>/dev/null || true)"
  if grep -qF "$tree/lib/corvane/libcvmedia.so" <<<"$maps" && grep -qF "$tree/lib/corvane/libcvbridge.so" <<<"$maps" &&
     xdotool search --pid $pid >/dev/null 2>&1; then
    echo "installed copy: up, with libcvmedia.so and libcvbridge.so from $tree/lib/corvane"
    exit 0
  fi
  sleep 0.1
done
cat "$KR_TEST_WORKDIR/installed.log"
echo "installed copy: after 120 s, libraries mapped from its folder:" >&2
awk '"'"'/libcv[a-z]*\.so/ { sub(/^([^ ]+ +){5}/, ""); print "  " $0 }'"'"' <<<"$maps" | sort -u >&2
exit 1
'
bash scripts/test-session.sh bash -c "$check" check "$tree"
echo "install route ok: $((SECONDS - start)) s ($built s to configure, build and install)"
