#!/usr/bin/env bash
# Installs what is needed, builds the program, installs it for this user (PREFIX, default ~/.local) and
# starts the installed copy (needs an X11 desktop session). Installed, it has its applications-menu entry
# and can update itself.
set -euo pipefail
cd "$(dirname "$0")/.."
PREFIX="${PREFIX:-$HOME/.local}"
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKR_DEBUG_INFO=ON -DKR_TESTS=OFF -DKR_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target kr-desktop
cmake --install build --prefix "$PREFIX" >/dev/null
if command -v update-desktop-database >/dev/null; then
  update-desktop-database -q "$PREFIX/share/applications" || true
fi
if command -v gtk-update-icon-cache >/dev/null && [ -f "$PREFIX/share/icons/hicolor/index.theme" ]; then
  gtk-update-icon-cache -q "$PREFIX/share/icons/hicolor" || true
fi
exec "$PREFIX/bin/kr-desktop" "$@"
