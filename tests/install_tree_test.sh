#!/usr/bin/env bash
# The install tree: the program in a folder of its own with the release marker, a link in <prefix>/bin, the
# desktop entry and the icon. The prefix has a space in it, as a home folder may.
set -euo pipefail
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/my home/.local"
mkdir -p "$prefix/bin" "$prefix/share/other-app"
echo "another program" > "$prefix/bin/other-tool"
echo "precious" > "$prefix/share/other-app/data.db"
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }
tree="$prefix/lib/corvane-capture"
[ -x "$tree/bin/kr-desktop" ] && [ ! -L "$tree/bin/kr-desktop" ] || fail "no program in $tree/bin"
[ -d "$tree/lib/corvane" ] || fail "no library folder"
version="$(sed -n 's/^project(corvane_capture VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")"
[ "$(cat "$tree/corvane-capture.release")" = "net.velmor.corvanetools $version" ] || fail "marker: $(cat "$tree/corvane-capture.release")"
[ -L "$prefix/bin/kr-desktop" ] || fail "bin/kr-desktop is not a link"
[ "$(readlink -f "$prefix/bin/kr-desktop")" = "$(readlink -f "$tree/bin/kr-desktop")" ] || fail "link points elsewhere"
[ "$(cat "$prefix/bin/other-tool")" = "another program" ] || fail "other files changed"
[ "$(cat "$prefix/share/other-app/data.db")" = "precious" ] || fail "other files changed"

entry="$prefix/share/applications/net.velmor.corvanetools.desktop"
[ -f "$entry" ] || fail "no desktop entry"
for line in "Type=Application" "Name=Corvane Capture" "Icon=net.velmor.corvanetools" "StartupWMClass=Kr-desktop" \
            "Exec=\"$prefix/bin/kr-desktop\""; do
  grep -qxF "$line" "$entry" || fail "desktop entry lacks: $line"
done
grep -q '^Categories=.*Utility;' "$entry" || fail "desktop entry lacks Categories"
[ -f "$prefix/share/icons/hicolor/128x128/apps/net.velmor.corvanetools.png" ] || fail "no icon"

# A second install over the first (what run.sh does on every start) leaves one link, not an error.
cmake --install "$build" --prefix "$prefix" >/dev/null
[ -L "$prefix/bin/kr-desktop" ] || fail "second install broke the link"
echo "install tree ok"
