#!/usr/bin/env bash
# Renders the app icon's PNG sizes from its SVG (run after editing the SVG; the PNGs are kept in
# the repository so a build needs no SVG renderer). Needs rsvg-convert (librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 24 32 48 64 128 256 512; do
  rsvg-convert -w "$size" -h "$size" com.fernstock.cadro.svg -o "com.fernstock.cadro-$size.png"
done
