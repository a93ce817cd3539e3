#!/usr/bin/env bash
# Removes what scripts/run.sh installed into PREFIX (default ~/.local, as for run.sh): the program's folder,
# the bin/ link, the applications-menu entry, the icons, and this user's autostart entry when it starts that
# copy. The user's data stays; the script says where it is.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/install-prefix.sh
PREFIX="${PREFIX:-$(kr_default_prefix)}"
tree="$PREFIX/lib/corvane-capture"
id=net.velmor.corvanetools

# The folder goes only when its marker proves it is the program's own.
if [[ -d $tree ]]; then
  if [[ $(head -n1 "$tree/corvane-capture.release" 2>/dev/null) != "$id "* ]]; then
    echo "uninstall: $tree has no release marker of Corvane Capture; left alone" >&2
    exit 1
  fi
  # An update's staging folders left by a crash sit beside it.
  rm -rf -- "$tree" "$PREFIX/lib/.corvane-capture.update-"*
fi
link="$PREFIX/bin/kr-desktop"
if [[ -L $link && $(readlink "$link") == ../lib/corvane-capture/* ]]; then
  rm -f -- "$link"
fi
rm -f -- "$PREFIX/share/applications/$id.desktop" "$PREFIX/share/icons/hicolor/"*"/apps/$id.png"
# Where earlier versions put the media library.
rm -f -- "$PREFIX/lib/corvane/libcvmedia.so"
rmdir -- "$PREFIX/lib/corvane" 2>/dev/null || true

# The program finds its folders from HOME and the XDG variables, and so does this.
home="$HOME"
config="${XDG_CONFIG_HOME:-$home/.config}"
autostart="$config/autostart/Corvane Tools.desktop"
if [[ -f $autostart ]] && grep -qF "$tree/bin/kr-desktop" "$autostart"; then
  rm -f -- "$autostart"
fi
if command -v gtk-update-icon-cache >/dev/null && [[ -f $PREFIX/share/icons/hicolor/index.theme ]]; then
  gtk-update-icon-cache -q "$PREFIX/share/icons/hicolor" || true
fi

echo "uninstall: Corvane Capture removed from $PREFIX"
echo "uninstall: your data was kept: settings, clipboard history and pins in ${XDG_DATA_HOME:-$home/.local/share}/$id,"
echo "  cached pictures in ${XDG_CACHE_HOME:-$home/.cache}/$id, the account's sign-in in the keyring"
echo "  (Secret Service), and your screenshots and recordings in your Pictures and Videos folders."
echo "  Delete them yourself if you no longer want them."
