#!/usr/bin/env bash
# Starts the desktop the tests need — Xvfb with openbox and a D-Bus session bus — runs the given command inside
# it, and stops everything it started, whatever happens. The tests get a private HOME and XDG folders.
set -euo pipefail

pids=()
workdir=$(mktemp -d /tmp/kr-test.XXXXXX)
cleanup() {
  local rc=$?
  # What a test started and left behind (one that crashed skips its own clean-up) carries this session's folder
  # in its environment.
  local e p
  for e in /proc/[0-9]*/environ; do
    p=${e#/proc/}; p=${p%/environ}
    grep -qzx "KR_TEST_WORKDIR=$workdir" "$e" 2>/dev/null && kill "$p" 2>/dev/null
  done
  for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$workdir"
  exit $rc
}
trap cleanup EXIT INT TERM

# Xvfb picks a free display itself and writes its number to us, so sessions started side by side never race
# for the same one. Every wait below is for a condition, with room for a machine so busy that a start takes
# half a minute. An Xvfb that does not come up is started again: with many desktops starting on a busy
# machine, one now and then gave no display at all.
xvfb_up() {
  local xvfb
  exec 8<> <(:)
  Xvfb -displayfd 8 -screen 0 1920x1080x24 -nolisten tcp >"$workdir/xvfb.log" 2>&1 &
  xvfb=$!
  display=""
  read -r -t 120 display <&8 || true
  exec 8>&-
  if [ -n "$display" ]; then
    export DISPLAY=":${display}"
    for _ in $(seq 600); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
    if xdpyinfo >/dev/null 2>&1; then
      pids+=("$xvfb")
      return 0
    fi
  fi
  echo "Xvfb did not start (display \"$display\"):"; cat "$workdir/xvfb.log"
  kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null
  return 1
}
xvfb_up || xvfb_up || xvfb_up || exit 1

# A session bus without service activation: nothing starts behind a test's back (a Secret Service lookup with
# no keyring running then fails at once instead of waiting for a prompt).
cat >"$workdir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$workdir/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-daemon --config-file="$workdir/bus.conf" --nofork --nopidfile >"$workdir/dbus.log" 2>&1 &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$workdir/bus"
for _ in $(seq 1200); do [ -S "$workdir/bus" ] && break; sleep 0.05; done

# The accessibility bus, which the paste-back and scrolling checks look for: a bus daemon of our own, named to
# clients through AT_SPI_BUS_ADDRESS, since the session bus starts nothing.
sed -e 's#<type>session</type>#<type>accessibility</type>#' -e "s#unix:path=$workdir/bus#unix:path=$workdir/a11y#" \
    "$workdir/bus.conf" >"$workdir/a11y.conf"
dbus-daemon --config-file="$workdir/a11y.conf" --nofork --nopidfile >"$workdir/a11y.log" 2>&1 &
pids+=($!)
export AT_SPI_BUS_ADDRESS="unix:path=$workdir/a11y"
for _ in $(seq 1200); do [ -S "$workdir/a11y" ] && break; sleep 0.05; done
# The registry on that bus: programs with accessibility announce their events only to listeners it knows.
if [ -x /usr/libexec/at-spi2-registryd ]; then
  /usr/libexec/at-spi2-registryd >"$workdir/registryd.log" 2>&1 &
  pids+=($!)
fi

# openbox, kept running: a window manager lost mid-run would fail every later desktop test for a cause of its
# own. Each exit is written down, reported after the run with openbox's log, and openbox is started again.
wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; }
keep_wm() {
  local wm="" rc
  trap '[ -z "$wm" ] || { kill "$wm"; wait "$wm"; } 2>/dev/null; exit 0' TERM
  while :; do
    openbox --sm-disable >>"$workdir/openbox.log" 2>&1 &
    wm=$!
    rc=0; wait "$wm" || rc=$?
    echo "openbox (pid $wm) exited with status $rc at $(date +%T); started again" >>"$workdir/wm-exits"
    sleep 0.5
  done
}
keep_wm &
pids+=($!)
for _ in $(seq 1200); do wm_up && break; sleep 0.1; done
wm_up || { echo "openbox did not start"; cat "$workdir/openbox.log"; exit 1; }

export HOME="$workdir/home" XDG_CONFIG_HOME="$workdir/home/.config" XDG_DATA_HOME="$workdir/home/.local/share"
export XDG_CACHE_HOME="$workdir/home/.cache" XDG_RUNTIME_DIR="$workdir/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 KR_TEST_WORKDIR="$workdir"

# The Secret Service: gnome-keyring's secrets component in the foreground (its PID is ours to stop), its login
# keyring created and unlocked with a throw-away password read from standard input.
secrets_up() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true"
}
if command -v gnome-keyring-daemon >/dev/null 2>&1; then
  mkdir -p -m 700 "$workdir/keyring"
  gnome-keyring-daemon --foreground --unlock --components=secrets --control-directory="$workdir/keyring" \
      < <(printf 'kr-test-%s' "$RANDOM$RANDOM") >"$workdir/keyring.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1200); do secrets_up && break; sleep 0.05; done
  if secrets_up; then
    export KR_TEST_KEYRING=1
  else
    echo "gnome-keyring-daemon did not come up; the Secret Service tests are skipped"; cat "$workdir/keyring.log"
  fi
fi

rc=0; "$@" || rc=$?
if [ -s "$workdir/wm-exits" ]; then
  echo "-- the window manager exited during the run:"; cat "$workdir/wm-exits"
  echo "-- openbox's log:"; tail -n 50 "$workdir/openbox.log"
fi
exit $rc
