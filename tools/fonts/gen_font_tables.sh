#!/usr/bin/env bash
# Regenerates ksvlib/image/KSVImage_FontData.cpp, the glyphs of the four
# built-in bitmap fonts. Needs the Debian packages libfreetype-dev and
# fonts-dejavu-core (neither is needed to build or test the library).
set -euo pipefail
cd "$(dirname "$0")/../.."
fonts=${DEJAVU_DIR:-/usr/share/fonts/truetype/dejavu}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
g++ -std=c++17 -O2 tools/fonts/gen_font_tables.cpp $(pkg-config --cflags --libs freetype2) -o "$tmp/gen"
"$tmp/gen" "$fonts" ksvlib/image/KSVImage_FontData.cpp
echo "wrote ksvlib/image/KSVImage_FontData.cpp"
