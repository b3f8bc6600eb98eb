# Set-up shared by the window-driven runs under Xvfb against the offline demo mirrors; sourced by
# gui_install_xvfb.sh and gui_close_xvfb.sh with the build folder as its argument:
#   source "$(dirname "$0")/demo_xvfb_setup.sh" "$1"
# It starts the demo (stopped, and the scratch folder removed, when the script exits) and leaves:
#   build    the build folder (absolute)
#   tmp      a scratch folder; state: the demo's state folder inside it
#   target   an empty folder for the install
#   KR_DEMO_INSTALLER and the demo's other variables (KR_EXTRA_CA_FILE exported)
#   run_installer_xvfb LOG INSTALLER [NAME=VALUE...]
#            runs INSTALLER from $tmp on a virtual display with those variables, its output in LOG,
#            bounded inside the test's own limit so that a hang leaves the output to read
#   fail MESSAGE
#            says what failed with the installer's output ($tmp/run.log) and the tail of the
#            install's log file, and ends the script with status 1
set -euo pipefail
build="$(cd "${1:?build folder}" && pwd)"
command -v xvfb-run >/dev/null || { echo "xvfb-run is required" >&2; exit 1; }

tmp="$(mktemp -d)"
state="$tmp/demo"
cleanup() {
  "$build/bin/kr_demo_mirrors" stop "$state" >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT
"$build/bin/kr_demo_mirrors" start "$state" >"$tmp/demo.env"
# shellcheck disable=SC1091
source "$tmp/demo.env"
export KR_EXTRA_CA_FILE
target="$tmp/install"
mkdir -p "$target"

# A desktop session has a session bus; without one, Qt's accessibility bridge waits for one.
session=()
command -v dbus-run-session >/dev/null && session=(dbus-run-session --)

run_installer_xvfb() {
  local log="$1" installer="$2"
  shift 2
  (cd "$tmp" && env "$@" QT_QPA_PLATFORM=xcb timeout -k 5 150 xvfb-run -a -s "-screen 0 1280x900x24" \
    "${session[@]}" "$installer" >"$log" 2>&1)
}

fail() {
  echo "FAIL: $*" >&2
  echo "--- installer output" >&2
  cat "$tmp/run.log" >&2
  [[ -f "$target/.log/log.txt" ]] && { echo "--- log file (tail)" >&2; tail -n 60 "$target/.log/log.txt" >&2; }
  exit 1
}
