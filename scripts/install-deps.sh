#!/usr/bin/env bash
# Installs what the program and its tests need on Debian 12 (--run: the program alone), then the page packages.
# Run it as yourself: it calls sudo apt-get only when a package is missing, and names them first.
set -euo pipefail
cd "$(dirname "$0")/.."

# What building and running the program needs (scripts/run.sh installs only these: --run).
packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libdbusmenu-gtk3-dev
  libx11-dev libxext-dev libxtst-dev libxfixes-dev libxrandr-dev libxcomposite-dev libxi-dev
  libbrotli-dev nlohmann-json3-dev libcurl4-openssl-dev libsodium-dev libarchive-dev libsqlite3-dev libicu-dev
  fonts-noto-core fonts-noto-cjk
  libcld2-dev apertium apertium-eng-spa apertium-fr-es
  libxcb1-dev libxcb-shm0-dev libxcb-composite0-dev libxcb-render0-dev libxcb-res0-dev libxcb-randr0-dev
  libpng-dev libjpeg62-turbo-dev
  gsettings-desktop-schemas
  libxcb-xtest0-dev libxcb-xfixes0-dev libxcb-damage0-dev libxcb-xinput-dev
  zlib1g-dev
  libtesseract-dev tesseract-ocr tesseract-ocr-eng tesseract-ocr-chi-sim tesseract-ocr-chi-tra tesseract-ocr-jpn
  webp-pixbuf-loader heif-gdk-pixbuf
  libavformat-dev libavcodec-dev libswscale-dev libswresample-dev libavutil-dev libpulse-dev libavfilter-dev
  libsecret-1-dev gnome-keyring
  libgdk-pixbuf-2.0-dev libpixman-1-dev
  unrtf
  gstreamer1.0-libav
  # The web engine hands an MP4's text tracks on as WebVTT through webvttenc; without it such a video does not play.
  gstreamer1.0-plugins-bad
  libatspi2.0-dev at-spi2-core
  lld
  desktop-file-utils
)
# What the tests, benchmarks and fuzzers need besides.
if [[ ${1:-} != --run ]]; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev clang-16 libclang-rt-16-dev minisign
    xvfb xauth openbox dbus-daemon dbus-x11 x11-utils x11-xserver-utils xdotool imagemagick
    copyq scrot maim xcompmgr xclip xterm flameshot ffmpeg
    pulseaudio pulseaudio-utils simplescreenrecorder
    groff nettle-dev ccache
  )
fi
# The page tools need Node.js 20 (the machines come with it); Debian's own is used only where there is none.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "install-deps: installing missing Debian packages: ${missing[*]}"
  # Only root installs packages: anyone else is asked through sudo, and only now that something is missing.
  as_root=()
  if ((EUID != 0)); then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "install-deps: no sudo here; as root run: apt-get install --no-install-recommends ${missing[*]}" >&2
      exit 1
    fi
    as_root=(sudo)
  fi
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Page packages, exactly as locked.
if [ ! -d web/node_modules ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
  (cd web && npm ci --no-audit --no-fund --loglevel=error)
fi
