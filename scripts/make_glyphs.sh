#!/usr/bin/env bash
# Regenerates the map's built-in glyph ranges (data/glyphs/*.pbf) from Debian's Open Sans Bold with
# fontnik's build-glyphs. Run by hand when the font changes; the build uses the committed files and
# needs neither the font nor fontnik.
#
#   bash scripts/make_glyphs.sh            (as root it installs fonts-open-sans when missing)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
font=/usr/share/fonts/truetype/open-sans/OpenSans-Bold.ttf
fontnik_version=0.7.7
ranges=(0-255 256-511 8192-8447)
out="$root/data/glyphs"

if [[ ! -f "$font" ]]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends fonts-open-sans
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# fontnik is a generator only: installed in a scratch folder, never a dependency of the project.
npm install --prefix "$work" --no-audit --no-fund --no-save "fontnik@$fontnik_version" >/dev/null
mkdir "$work/ranges"
# build-glyphs writes every range of the Basic Multilingual Plane; three of them are kept.
"$work/node_modules/.bin/build-glyphs" "$font" "$work/ranges"

mkdir -p "$out"
for range in "${ranges[@]}"; do
  cp "$work/ranges/$range.pbf" "$out/$range.pbf"
done
cp /usr/share/common-licenses/Apache-2.0 "$out/LICENSE"
font_version=$(dpkg-query -W -f='${Version}' fonts-open-sans)
cat >"$out/README.md" <<NOTE
# Built-in map glyphs

The glyph ranges ${ranges[*]} of the font stack "Open Sans Bold", in the
protocol-buffer glyph format of vector map renderers (8-bit signed distance fields with a 3-pixel
border). They are compiled into the program and served at /static/glyphs/{fontstack}/{range}.pbf.

- Font: Open Sans Bold (OpenSans-Bold.ttf of Debian's fonts-open-sans $font_version).
  Digitized data copyright (c) 2010-2011, Google Corporation. Licensed under the Apache License,
  Version 2.0 (LICENSE beside this file).
- Made with fontnik $fontnik_version (build-glyphs) by scripts/make_glyphs.sh.
NOTE
echo "Glyph ranges written to $out"
