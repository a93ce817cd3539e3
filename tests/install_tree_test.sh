#!/usr/bin/env bash
# The install tree: the program and both its libraries in a folder of its own with the release marker, a link
# in <prefix>/bin, the desktop entry and the icons, all listed in install_manifest.txt; then the uninstall
# command, which removes exactly that and keeps the user's data. The prefix has a space in it, as a home
# folder may.
set -euo pipefail
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/my home/.local"
mkdir -p "$prefix/bin" "$prefix/share/other-app"
echo "another program" > "$prefix/bin/other-tool"
echo "precious" > "$prefix/share/other-app/data.db"
# Where earlier versions put the media library: the install takes it away.
mkdir -p "$prefix/lib/corvane" && echo old > "$prefix/lib/corvane/libcvmedia.so"
(cd "$prefix" && find . -type f -o -type l | sort) > "$work/before"
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "FAIL: $*" >&2; exit 1; }
tree="$prefix/lib/corvane-capture"
[ -x "$tree/bin/kr-desktop" ] && [ ! -L "$tree/bin/kr-desktop" ] || fail "no program in $tree/bin"
for lib in libcvmedia.so libcvbridge.so libkr-web.so; do
  [ -f "$tree/lib/corvane/$lib" ] || fail "no $lib in the program's folder"
done
[ ! -e "$prefix/lib/corvane" ] || fail "a library folder outside the program's folder: $(ls "$prefix/lib/corvane")"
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
for line in "Categories=Utility;" "Name[zh_CN]=Corvane Capture" "Name[ja]=Corvane Capture"; do
  grep -qxF "$line" "$entry" || fail "desktop entry lacks: $line"
done
grep -q '^Comment\[zh_CN\]=.' "$entry" && grep -q '^Comment\[ja\]=.' "$entry" || fail "desktop entry lacks translated comments"
report="$(desktop-file-validate "$entry" 2>&1)" && [ -z "$report" ] || fail "desktop-file-validate: $report"
for size in 16 22 24 32 48 64 128 256; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/net.velmor.corvanetools.png"
  [ "$(identify -format '%wx%h' "$icon" 2>/dev/null)" = "${size}x${size}" ] || fail "no ${size}x${size} icon"
done

# The manifest lists every file the install added, the link and the entry included.
(cd "$prefix" && find . -type f -o -type l | sort) > "$work/after"
comm -13 "$work/before" "$work/after" | sed "s|^\.|$prefix|" > "$work/added"
sort "$build/install_manifest.txt" | diff - "$work/added" >&2 || fail "install_manifest.txt is not what the install added"

# A second install over the first (what run.sh does on every start) leaves one link, not an error.
cmake --install "$build" --prefix "$prefix" >/dev/null
[ -L "$prefix/bin/kr-desktop" ] || fail "second install broke the link"

# Uninstall, with this copy's autostart entry (as the program writes it) and the user's data present.
home="$work/home"
mkdir -p "$home/.config/autostart" "$home/.local/share/net.velmor.corvanetools"
echo '{"settings":{}}' > "$home/.local/share/net.velmor.corvanetools/settings.json"
uninstall() { env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME HOME="$home" PREFIX="$prefix" \
                bash "$(dirname "$0")/../scripts/uninstall.sh"; }
autostart="$home/.config/autostart/Corvane Tools.desktop"
# Another copy's autostart entry is not this uninstall's to remove.
printf '[Desktop Entry]\nType=Application\nExec=/opt/other/lib/corvane-capture/bin/kr-desktop --autostart\n' > "$autostart"
out="$(uninstall)" || fail "uninstall failed"
[ -f "$autostart" ] || fail "another copy's autostart entry was removed"
cmake --install "$build" --prefix "$prefix" >/dev/null
printf '[Desktop Entry]\nType=Application\nExec="%s" --autostart\n' "$tree/bin/kr-desktop" > "$autostart"
out="$(uninstall)" || fail "uninstall failed"
[ ! -e "$autostart" ] || fail "this copy's autostart entry stayed"
(cd "$prefix" && find . -type f -o -type l | sort) > "$work/left"
grep -v '^./lib/corvane/libcvmedia.so$' "$work/before" | diff - "$work/left" >&2 || fail "uninstall left or took other files"
[ -f "$home/.local/share/net.velmor.corvanetools/settings.json" ] || fail "the user's data was removed"
grep -qF "$home/.local/share/net.velmor.corvanetools" <<<"$out" || fail "uninstall does not say where the data is: $out"
echo "install tree ok"
