#!/usr/bin/env bash
# Start-up cost of the real installer against a bare Qt window, under Xvfb.
#   bench/startup.sh [build-dir] [runs]
# Each run measures wall time from just before exec to the end of a window's first paint, and
# the process's peak memory (maximum resident set):
#   picker  ossel_installer until the directory picker's first frame (KR_TEST_FIRST_FRAME=picker)
#   main    ossel_installer with the directory given by the test hook (KR_TEST_PICK_DIRECTORY, a
#           fresh empty directory each run, an installer folder without payload) until the
#           installer window's first frame (KR_TEST_FIRST_FRAME=main); includes the picker
#   text    the reference: a bare Qt window with one label of Chinese text (kr_startup_probe
#           text, linked with Qt alone), which pays for the font database and the CJK fallback font
#           as the installer does
#   bare    a bare Qt window without text (kr_startup_probe bare), for information
# Each run also records the CPU time (user + system) that the process and its children used until
# they ended (the installer and the probes end right after their first frame), because on a shared
# machine the wall times move with the load; the load average is printed before and after.
# With KR_STARTUP_BASELINE=<another build dir>, each round also starts that build's installer (main,
# as above) right after this one, so two builds are compared under the same load.
# Prints the medians and, last, startup_vs_bare_qt=<main / text>.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-${KR_BUILD_DIR:-$root/build}}" && pwd)"
runs="${2:-15}"
probe="$build/bin/kr_startup_probe"
installer="$build/bin/ossel_installer"
for f in "$probe" "$installer"; do
  [[ -x "$f" ]] || { echo "missing $f: build the targets kr_startup_probe and ossel_installer first" >&2; exit 1; }
done
command -v xvfb-run >/dev/null || { echo "xvfb-run is required" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is required (package time)" >&2; exit 1; }

baseline=""
if [[ -n "${KR_STARTUP_BASELINE:-}" ]]; then
  baseline="$(cd "$KR_STARTUP_BASELINE" && pwd)"
  [[ -x "$baseline/bin/ossel_installer" ]] || { echo "missing $baseline/bin/ossel_installer" >&2; exit 1; }
fi

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# An installer folder without payload: the picker's move finishes at once.
installer_folder() {  # installer_folder BUILD_DIR FOLDER
  mkdir -p "$2"
  cp -l "$1/bin/ossel_installer" "$2/ossel_installer" 2>/dev/null || cp "$1/bin/ossel_installer" "$2/ossel_installer"
  cp -r "$1/bin/resources" "$2/resources"
}
installer_folder "$build" "$tmp/installer"
[[ -z "$baseline" ]] || installer_folder "$baseline" "$tmp/baseline"

inner="$tmp/inner.sh"
cat >"$inner" <<'INNER'
set -euo pipefail
probe="$1"; installer="$2"; runs="$3"; tmp="$4"; baseline="${5:-}"
# children_cpu_us FILE: the children's user + system time of a "times" output, in microseconds
children_cpu_us() {
  sed -n 2p "$1" | awk '{
    t = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); t += p[1] * 60 + p[2] }
    printf "%d", t * 1000000
  }'
}
# once NAME COMMAND...: prints "NAME <elapsed us> <peak KiB> <cpu us>" for one start
once() {
  local name="$1"; shift
  local start end
  start=$(date +%s%N)
  times >"$tmp/times0"
  /usr/bin/time -f "%M" -o "$tmp/rss" "$@" >"$tmp/out" 2>/dev/null || true
  times >"$tmp/times1"
  end=$(sed -n 's/^[a-z]*_*first_frame_realtime_ns=//p' "$tmp/out" | head -1)
  [[ -n "$end" ]] || { echo "$name printed no frame time" >&2; exit 1; }
  echo "$name $(( (end - start) / 1000 )) $(tail -1 "$tmp/rss") $(( $(children_cpu_us "$tmp/times1") - $(children_cpu_us "$tmp/times0") ))"
}
main_run() {  # main_run NAME INSTALLER
  local dir
  dir="$(mktemp -d "$tmp/target.XXXXXX")"
  (cd "$tmp" && KR_TEST_PICK_DIRECTORY="$dir" KR_TEST_FIRST_FRAME=main once "$1" "$2")
  rm -rf "$dir"
}
# warm the page cache
"$probe" text >/dev/null 2>&1 || true
KR_TEST_FIRST_FRAME=picker "$installer" >/dev/null 2>&1 || true
for ((i = 0; i < runs; i++)); do
  once bare "$probe" bare
  once text "$probe" text
  KR_TEST_FIRST_FRAME=picker once picker "$installer"
  main_run main "$installer"
  [[ -z "$baseline" ]] || main_run baseline "$baseline"
done
INNER

# A desktop session has a session bus; without one, the first widget text that reaches the
# accessibility bridge makes Qt try to auto-launch a bus and wait for it.
session=()
if command -v dbus-run-session >/dev/null; then
  session=(dbus-run-session --)
fi
# Chinese texts everywhere, as in the reference (an English locale would spare the installer
# the CJK font and flatter it).
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
samples="$(LANG=zh_CN.UTF-8 LC_ALL= LC_MESSAGES= QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1280x900x24" "${session[@]}" \
  bash "$inner" "$probe" "$tmp/installer/ossel_installer" "$runs" "$tmp" "${baseline:+$tmp/baseline/ossel_installer}" 2>/dev/null)"
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"
median() {  # median of column $2 of the samples named $1
  grep "^$1 " <<<"$samples" | awk -v c="$2" '{print $c}' | sort -n |
    awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'
}
printf 'load_average_before=%s after=%s\n' "${load_before// /,}" "${load_after// /,}"
awk -v n="$runs" -v with_baseline="${baseline:+1}" \
  -v bare="$(median bare 2)" -v text="$(median text 2)" -v picker="$(median picker 2)" -v main="$(median main 2)" \
  -v bare_m="$(median bare 3)" -v text_m="$(median text 3)" -v picker_m="$(median picker 3)" -v main_m="$(median main 3)" \
  -v bare_c="$(median bare 4)" -v text_c="$(median text 4)" -v picker_c="$(median picker 4)" -v main_c="$(median main 4)" \
  -v base="$(median baseline 2)" -v base_m="$(median baseline 3)" -v base_c="$(median baseline 4)" 'BEGIN {
  printf "runs=%d\n", n
  printf "bare_qt_first_frame_ms=%.1f peak_rss_mib=%.1f cpu_ms=%.1f\n", bare / 1000, bare_m / 1024, bare_c / 1000
  printf "bare_qt_with_chinese_text_first_frame_ms=%.1f peak_rss_mib=%.1f cpu_ms=%.1f\n", text / 1000, text_m / 1024, text_c / 1000
  printf "picker_first_frame_ms=%.1f peak_rss_mib=%.1f cpu_ms=%.1f\n", picker / 1000, picker_m / 1024, picker_c / 1000
  printf "main_window_first_frame_ms=%.1f peak_rss_mib=%.1f cpu_ms=%.1f\n", main / 1000, main_m / 1024, main_c / 1000
  if (with_baseline) {
    printf "baseline_main_window_first_frame_ms=%.1f peak_rss_mib=%.1f cpu_ms=%.1f\n", base / 1000, base_m / 1024, base_c / 1000
    printf "baseline_startup_vs_bare_qt=%.2f baseline_cpu_vs_bare_qt=%.2f\n", base / text, base_c / text_c
  }
  printf "picker_vs_bare_qt=%.2f\n", picker / text
  printf "cpu_startup_vs_bare_qt=%.2f\n", main_c / text_c
  printf "startup_vs_bare_qt=%.2f\n", main / text
}'
