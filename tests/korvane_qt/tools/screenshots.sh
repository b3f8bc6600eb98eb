#!/usr/bin/env bash
# Screenshots of the kit gallery in the light and the dark theme, for review (never committed).
#   tests/korvane_qt/tools/screenshots.sh OUT_DIR [build-dir]
# Runs build/bin/kr_gallery under xvfb-run once per theme; PNGs land in OUT_DIR as <theme>_<nn>_<view>.png.
# Xvfb has no compositing manager: the translucent margins of tooltips and the dimming mask of
# message boxes show as black or grey there instead of the window beneath.
set -euo pipefail
out="${1:?usage: screenshots.sh OUT_DIR [build-dir]}"
root="$(cd "$(dirname "$0")/../../.." && pwd)"
build="${2:-${KR_BUILD_DIR:-$root/build}}"
gallery="$build/bin/kr_gallery"
[[ -x "$gallery" ]] || { echo "missing $gallery: build the target kr_gallery first" >&2; exit 1; }
mkdir -p "$out"
for theme in light dark; do
  QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x900x24" "$gallery" --theme "$theme" --shots "$out"
done
