#!/usr/bin/env bash
# The install route a new user takes, as the test command checks it: scripts/run.sh configures its own build
# folder (build-run: tests and benchmarks off), builds and installs into a temporary prefix; then, with that
# build folder moved out of reach, the installed copy starts on a private desktop and must have both its
# libraries, loaded from its own folder: they are what makes platform_info report record and videoConvert
# (the media library) and localTranslate (the translation bridge) true. Its menu, read over D-Bus as a panel
# reads it, must offer recording and conversion, which it shows only when the program's own capabilities say
# record and videoConvert.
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
# English menu texts, whatever language the machine has.
LANG=C.UTF-8 LANGUAGE= LC_ALL= "$tree/../../bin/kr-desktop" > "$KR_TEST_WORKDIR/installed.log" 2>&1 &
pid=$!
trap "kill $pid 2>/dev/null; wait $pid 2>/dev/null" EXIT
up="" menu=""
for ((i = 0; i < 1200; i++)); do
  kill -0 $pid 2>/dev/null || { cat "$KR_TEST_WORKDIR/installed.log"; echo "the installed copy ended" >&2; exit 1; }
  maps="$(cat /proc/$pid/maps 2>/dev/null || true)"
  if grep -qF "$tree/lib/corvane/libcvmedia.so" <<<"$maps" && grep -qF "$tree/lib/corvane/libcvbridge.so" <<<"$maps" &&
     xdotool search --pid $pid >/dev/null 2>&1; then
    [[ -n $up ]] || echo "installed copy: up, with libcvmedia.so and libcvbridge.so from $tree/lib/corvane"
    up=1
    # Its menu, as a panel reads it, has the rows that the media capabilities bring (record, videoConvert).
    # The menu is made again when the library has loaded, so it is read until it has them.
    bus() { gdbus call --session --dest "$1" --object-path "$2" --method "$3" "${@:4}"; }
    menu="no menu found on the session bus"
    for name in $(bus org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.ListNames | grep -o ":[0-9.]*"); do
      owner=$(bus org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID "$name" \
              2>/dev/null | grep -o "[0-9]*" | tail -n1)
      [[ $owner == "$pid" ]] || continue
      layout=$(bus "$name" /org/ayatana/NotificationItem/main/Menu com.canonical.dbusmenu.GetLayout -- 0 -1 [] 2>/dev/null) ||
        continue
      if grep -q "Start Screen Recording" <<<"$layout" && grep -q "Convert Video" <<<"$layout"; then
        echo "installed copy: its menu offers screen recording and video conversion"
        exit 0
      fi
      menu="its menu lacks screen recording or video conversion: $layout"
    done
  fi
  sleep 0.1
done
cat "$KR_TEST_WORKDIR/installed.log"
[[ -z $up ]] || echo "installed copy: $menu" >&2
echo "installed copy: after 120 s, libraries mapped from its folder:" >&2
awk '"'"'/libcv[a-z]*\.so/ { sub(/^([^ ]+ +){5}/, ""); print "  " $0 }'"'"' <<<"$maps" | sort -u >&2
exit 1
'
bash scripts/test-session.sh bash -c "$check" check "$tree"
echo "install route ok: $((SECONDS - start)) s ($built s to configure, build and install)"
