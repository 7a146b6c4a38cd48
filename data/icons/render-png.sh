#!/bin/sh
# Renders the icon's PNG sizes from the SVG (librsvg2-bin). The PNGs are
# committed; run this again after changing the SVG.
set -eu
cd "$(dirname "$0")"
for size in 48 128; do
  rsvg-convert -w "$size" -h "$size" org.trovix.Trovix.svg -o "org.trovix.Trovix-$size.png"
done
