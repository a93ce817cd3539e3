#!/usr/bin/env bash
# Makes the applications-menu icons at the usual hicolor sizes from the program's artwork (128 x 128, the only
# one there is: the 256 size is an enlargement of it) with ImageMagick's convert (package imagemagick).
# Run after the artwork changes, and commit the results.
set -euo pipefail
cd "$(dirname "$0")"
art=../web/src/assets/128x128.png
for size in 16 22 24 32 48 64 128 256; do
  /usr/bin/convert "$art" -filter Lanczos -resize "${size}x${size}" -strip "PNG32:icons/${size}x${size}.png"
done
