#!/bin/sh
# Draws the program's icon in the sizes of the hicolor theme from quorvelapp.svg
# (rsvg-convert from librsvg2-bin); the PNGs are kept in the source tree.
set -eu
cd "$(dirname "$0")"
for size in 16 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" quorvelapp.svg -o "quorvelapp-$size.png"
done
