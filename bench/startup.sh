#!/usr/bin/env bash
# Start-up cost of the window frame against a bare Qt window, under Xvfb.
#   bench/startup.sh [build-dir] [runs]
# Uses build/bin/kr_startup_probe (built with the tests from tests/korvane_qt/tools). Each run
# measures wall time from just before exec to the end of the window's first paint: (a) a bare
# QWidget, (b) the installer frame with its style sheets, icons and two small pages, and for
# reference a bare QWidget with one line of Chinese text (the first text pays for the font
# database and the CJK fallback font, which (a) never loads).
# Prints the medians and, last, startup_vs_bare_qt=<(b)/(a)>.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${KR_BUILD_DIR:-$root/build}}"
runs="${2:-15}"
probe="$build/bin/kr_startup_probe"
if [[ ! -x "$probe" ]]; then
  echo "missing $probe: build the target kr_startup_probe first" >&2
  exit 1
fi
command -v xvfb-run >/dev/null || { echo "xvfb-run is required" >&2; exit 1; }

inner="$(mktemp)"
trap 'rm -f "$inner"' EXIT
cat >"$inner" <<'INNER'
set -euo pipefail
probe="$1"; runs="$2"
once() {  # prints elapsed ms for one start of the probe in the given mode
  local start end
  start=$(date +%s%N)
  end=$("$probe" "$1" 2>/dev/null | sed -n 's/^first_frame_realtime_ns=//p')
  [[ -n "$end" ]] || { echo "probe $1 printed no frame time" >&2; exit 1; }
  echo $(( (end - start) / 1000 ))
}
"$probe" bare >/dev/null 2>&1; "$probe" frame >/dev/null 2>&1   # warm the page cache
for ((i = 0; i < runs; i++)); do
  echo "bare $(once bare)"
  echo "text $(once text)"
  echo "frame $(once frame)"
done
INNER

# A desktop session has a session bus; without one, the first widget text that reaches the
# accessibility bridge makes Qt try to auto-launch a bus and wait for it. Give the runs a bus
# as a desktop would (the bare window never asks for it, so it would skew the comparison).
session=()
if command -v dbus-run-session >/dev/null; then
  session=(dbus-run-session --)
fi
samples="$(QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x900x24" "${session[@]}" bash "$inner" "$probe" "$runs")"
median() { grep "^$1 " <<<"$samples" | awk '{print $2}' | sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
bare_us="$(median bare)"
frame_us="$(median frame)"
text_us="$(median text)"
awk -v b="$bare_us" -v f="$frame_us" -v t="$text_us" -v n="$runs" 'BEGIN {
  printf "runs=%d\nbare_qt_first_frame_ms=%.1f\nbare_qt_with_text_first_frame_ms=%.1f\nframe_first_frame_ms=%.1f\n", n, b / 1000, t / 1000, f / 1000
  printf "startup_vs_bare_qt_with_text=%.2f\n", f / t
  printf "startup_vs_bare_qt=%.2f\n", f / b
}'
