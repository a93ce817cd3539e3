#!/usr/bin/env bash
# Installs what is needed, builds the program, installs it for the user running it (PREFIX, default
# ~/.local) and starts the installed copy (needs an X11 desktop session). Installed, it has its
# applications-menu entry and can update itself.
# Run it as yourself: it asks for sudo only to install Debian packages that are missing, and names them.
# KR_RUN_INSTALL_ONLY=1: stop after the install (the test command checks the install this way).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/install-prefix.sh
if ((EUID == 0)) && [[ $(stat -c %U .) != root ]]; then
  # The build folder and the page packages would be root's files in someone else's checkout.
  owner=$(stat -c %U .)
  echo "run.sh: this checkout belongs to $owner: run it as $owner, without sudo (it asks for sudo only to install missing packages)" >&2
  exit 1
fi
PREFIX="${PREFIX:-$(kr_default_prefix)}"
bash scripts/install-deps.sh --run
# A folder of its own: the test command's build/ keeps its tests. Without debug information, the same objects
# as the test command's build, which the compiler cache then serves to both.
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKR_DEBUG_INFO=OFF -DKR_TESTS=OFF -DKR_BENCH=OFF \
  "${launcher[@]}" >/dev/null
# Everything the install takes: the program and its two libraries.
cmake --build build-run  # as many jobs as cores (CMAKE_BUILD_PARALLEL_LEVEL=N: N)
cmake --install build-run --prefix "$PREFIX" >/dev/null
# (The entry declares no file types: there is no MIME cache to bring up to date.)
if command -v gtk-update-icon-cache >/dev/null && [ -f "$PREFIX/share/icons/hicolor/index.theme" ]; then
  gtk-update-icon-cache -q "$PREFIX/share/icons/hicolor" || true
fi
echo "run.sh: installed into $PREFIX (scripts/uninstall.sh with the same PREFIX removes it)"
[[ ${KR_RUN_INSTALL_ONLY:-0} == 1 ]] && exit 0
exec "$PREFIX/bin/kr-desktop" "$@"
