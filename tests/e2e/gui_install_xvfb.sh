#!/usr/bin/env bash
# The whole install through the window, under Xvfb, against the offline demo mirrors: the real
# installer started from a demo payload folder, its picker answered (KR_TEST_PICK_DIRECTORY),
# then the buttons a user presses clicked in turn (KR_TEST_AUTOCLICK): "确认配置" on the source
# page, "一键安装", the extension step's "开始安装" and "完成", and "启动程序" on completion.
# Checked from outside: the work directory is a git working copy at the branch tip with nothing
# changed, .venv holds a working interpreter, the launcher stand-in was started in the work
# directory, and the installer process ended by itself with status 0.
#   gui_install_xvfb.sh BUILD_DIR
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

session=()
command -v dbus-run-session >/dev/null && session=(dbus-run-session --)
clicks="确认配置,一键安装,开始安装,完成,启动程序"
started=$(date +%s.%N)
rc=0
# Bounded inside the test's own limit, so that a hang leaves the output to read.
(cd "$tmp" && KR_TEST_PICK_DIRECTORY="$target" KR_TEST_AUTOCLICK="$clicks" QT_QPA_PLATFORM=xcb \
  timeout -k 5 150 xvfb-run -a -s "-screen 0 1280x900x24" "${session[@]}" "$KR_DEMO_INSTALLER" \
  >"$tmp/run.log" 2>&1) || rc=$?
ended=$(date +%s.%N)

fail() {
  echo "FAIL: $*" >&2
  echo "--- installer output" >&2
  cat "$tmp/run.log" >&2
  [[ -f "$target/.log/log.txt" ]] && { echo "--- log file (tail)" >&2; tail -n 40 "$target/.log/log.txt" >&2; }
  exit 1
}
[[ $rc -eq 0 ]] || fail "the installer ended with status $rc"
for label in ${clicks//,/ }; do
  grep -qx "autoclick: $label" "$tmp/run.log" || fail "\"$label\" was never clicked"
done

# The extension step ran its own install before "完成" was pressed.
grep -q -- "--group gamepad" "$target/.log/log.txt" || fail "the gamepad extension was not installed"

# A git working copy at the branch tip, nothing changed, nothing broken.
tip="$(git --git-dir="$state/repos/Ossel.git" rev-parse refs/heads/main)"
head="$(git -C "$target" rev-parse HEAD)" || fail "no git working copy"
[[ "$head" == "$tip" ]] || fail "HEAD $head is not the branch tip $tip"
status="$(git -C "$target" status --porcelain)"
[[ -z "$status" ]] || fail "git status not clean: $status"
git -C "$target" fsck --no-progress >/dev/null 2>&1 || fail "git fsck"

# A working interpreter inside .venv.
prefix="$("$target/.venv/bin/python" -c 'import sys; print(sys.prefix)')" || fail ".venv interpreter does not run"
[[ "$prefix" == "$target/.venv" ]] || fail ".venv interpreter reports prefix $prefix"

# "启动程序" started the launcher stand-in in the work directory (it leaves a marker and ends).
marker="$target/Korvane-Launcher.started"
for _ in $(seq 1 50); do [[ -f "$marker" ]] && break; sleep 0.1; done
[[ -f "$marker" ]] || fail "the launcher was not started"
[[ "$(head -n1 "$marker")" == "$target" ]] || fail "the launcher ran in $(head -n1 "$marker")"

printf 'gui install: picker, source page, one-click, extension, launch in %.1f s\n' "$(awk -v a="$started" -v b="$ended" 'BEGIN { print b - a }')"
