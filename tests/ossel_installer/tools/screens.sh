#!/usr/bin/env bash
# Screenshots of the picker, the source page, quick mode and the wizard in Chinese and
# English, light and dark, taken under Xvfb.
#   tests/ossel_installer/tools/screens.sh [OUT_DIR] [BUILD_DIR]   (OUT_DIR: docs/screenshots)
set -euo pipefail
root="$(cd "$(dirname "$0")/../../.." && pwd)"
out="${1:-$root/docs/screenshots}"
build="${2:-${KR_BUILD_DIR:-$root/build}}"
tool="$build/bin/kr_screens"
[[ -x "$tool" ]] || { echo "missing $tool: build the target kr_screens first" >&2; exit 1; }
command -v xvfb-run >/dev/null || { echo "xvfb-run is required" >&2; exit 1; }
session=()
command -v dbus-run-session >/dev/null && session=(dbus-run-session --)
for lang in zh en; do
  for theme in light dark; do
    QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x900x24" "${session[@]}" "$tool" "$out" "$lang" "$theme" 2>/dev/null
  done
done
