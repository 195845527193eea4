#!/usr/bin/env bash
# Draws the about box's two pictures with ImageMagick (Debian's imagemagick, fonts-dejavu-core).
set -euo pipefail
cd "$(dirname "$0")"
convert -size 130x60 gradient:'#1d4f91-#4aa3df' -font DejaVu-Sans-Bold -pointsize 24 -fill white \
  -gravity center -annotate +0-4 'Quorvel' -font DejaVu-Sans -pointsize 10 \
  -annotate +0+18 'mail relay gateway' -quality 90 product.jpg
convert -size 80x80 xc:'#f4efe0' -fill '#fffbe8' -stroke '#28406e' -strokewidth 2 \
  -draw 'rectangle 10,22 70,62' -fill none -draw 'polyline 10,22 40,46 70,22' \
  -stroke '#1f7a32' -fill '#2faa45' -strokewidth 1 \
  -draw 'polygon 36,56 58,56 58,50 72,62 58,74 58,68 36,68' -quality 90 emblem.jpg
