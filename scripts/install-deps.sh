#!/usr/bin/env bash
# Installs everything the program and its tests need on Debian 12 (run as root), then the page packages.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  libx11-dev libxext-dev libxtst-dev libxfixes-dev libxrandr-dev libxcomposite-dev libxi-dev
  libbrotli-dev nlohmann-json3-dev libcurl4-openssl-dev libsodium-dev libarchive-dev libsqlite3-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang-16 libclang-rt-16-dev minisign
  xvfb xauth openbox dbus-daemon dbus-x11 x11-utils x11-xserver-utils xdotool imagemagick
  libxcb-xfixes0-dev copyq
  fonts-noto-core fonts-noto-cjk
  libcld2-dev apertium apertium-eng-spa apertium-fr-es
  libxcb1-dev libxcb-shm0-dev libxcb-composite0-dev libxcb-render0-dev libxcb-res0-dev libxcb-randr0-dev
  libpng-dev libjpeg62-turbo-dev scrot maim xcompmgr
  xclip
  gsettings-desktop-schemas
  libxcb-xtest0-dev
  zlib1g-dev flameshot
  libtesseract-dev tesseract-ocr tesseract-ocr-eng tesseract-ocr-chi-sim tesseract-ocr-chi-tra tesseract-ocr-jpn
  webp-pixbuf-loader heif-gdk-pixbuf
  libavformat-dev libavcodec-dev libswscale-dev libswresample-dev libavutil-dev libpulse-dev ffmpeg
  libavfilter-dev
  libxcb-damage0-dev libxcb-xinput-dev libxcb-xfixes0-dev libxcb-randr0-dev libxcb-shm0-dev libxcb-xtest0-dev pulseaudio pulseaudio-utils
  libsecret-1-dev gnome-keyring
  libgdk-pixbuf-2.0-dev libpixman-1-dev
  unrtf
  simplescreenrecorder
  gstreamer1.0-libav
  # The web engine hands an MP4's text tracks on as WebVTT through webvttenc; without it such a video does not play.
  gstreamer1.0-plugins-bad
  groff nettle-dev
  libatspi2.0-dev at-spi2-core
  lld
)
# The page tools need Node.js 20 (the machines come with it); Debian's own is used only where there is none.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Page packages, exactly as locked.
if [ ! -d web/node_modules ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
  (cd web && npm ci --no-audit --no-fund --loglevel=error)
fi
