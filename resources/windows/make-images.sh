#!/usr/bin/env bash
# The Windows window's pictures, drawn into OUT_DIR at build time with ImageMagick: the program's
# icon from the hicolor PNGs, the button glyphs (the same shapes the Linux window paints, on a
# 32 x 32 canvas scaled to 16 x 16 and 32 x 32), and the about box's two JPEG pictures as
# bitmaps, which a dialog shows without a decoder.
# Usage: make-images.sh SOURCE_DIR OUT_DIR
set -euo pipefail
src=$1
out=$2
mkdir -p "$out"
magick() { convert "$@"; }

# A glyph: ImageMagick draw commands in a 32 x 32 space, saved as an icon of two sizes.
glyph() {
  local name=$1
  shift
  magick -size 32x32 xc:none -strokewidth 2 "$@" -define icon:auto-resize=32,16 "$out/$name.ico"
}
disc() {  # colour, darker colour, letter
  glyph "$1" -fill "$2" -stroke "$3" -draw "circle 16,16 16,3" \
    -stroke none -fill white -font DejaVu-Sans-Bold -pointsize 22 -gravity center \
    -annotate +0+1 "$4"
}

glyph start -fill 'rgb(40,170,60)' -stroke 'rgb(0,110,0)' -draw "polygon 8,4 28,16 8,28"
glyph stop -fill 'rgb(210,40,40)' -stroke 'rgb(130,0,0)' -draw "roundrectangle 6,6 26,26 3,3"
disc help 'rgb(40,100,200)' 'rgb(28,70,140)' '?'
disc about 'rgb(0,140,140)' 'rgb(0,98,98)' 'i'
disc settings 'rgb(110,110,110)' 'rgb(70,70,70)' '≡'
glyph home -fill none -stroke 'rgb(150,50,20)' -strokewidth 3 -draw "polyline 2,16 16,3 30,16" \
  -stroke 'rgb(90,70,40)' -strokewidth 2 -fill 'rgb(235,200,120)' -draw "rectangle 7,15 25,29" \
  -fill 'rgb(120,80,40)' -draw "rectangle 14,20 19,29"
glyph clear -fill white -stroke 'rgb(90,90,90)' -draw "rectangle 7,3 25,29" \
  -draw "line 11,9 21,9" -draw "line 11,14 21,14" -draw "line 11,19 21,19" -draw "line 11,24 21,24" \
  -stroke 'rgb(200,30,30)' -strokewidth 4 -draw "line 4,28 28,4"

# The program's icon: the sizes Windows asks for, from the same drawings as on Linux.
magick "$src/icons/quorvelapp-16.png" "$src/icons/quorvelapp-24.png" "$src/icons/quorvelapp-32.png" \
  "$src/icons/quorvelapp-48.png" "$src/icons/quorvelapp-256.png" "$out/quorvelapp.ico"

for picture in product emblem; do
  magick "$src/about/$picture.jpg" -type TrueColor "BMP3:$out/$picture.bmp"
done
