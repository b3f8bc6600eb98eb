#!/usr/bin/env bash
# The whole install through the window, under Xvfb, against the offline demo mirrors: the real
# installer started from a demo payload folder, its picker answered (KR_TEST_PICK_DIRECTORY),
# then the buttons a user presses clicked in turn (KR_TEST_AUTOCLICK): "确认配置" on the source
# page, "一键安装", the extension step's "开始安装" and "完成", and "启动程序" on completion.
# Checked from outside: the work directory is a git working copy at the branch tip with nothing
# changed, .venv holds a working interpreter, the launcher stand-in was started in the work
# directory, and the installer process ended by itself with status 0. Then the installer is
# started again from the installed folder (see the end).
#   gui_install_xvfb.sh BUILD_DIR
source "$(dirname "$0")/demo_xvfb_setup.sh" "${1:?build folder}"

clicks="确认配置,一键安装,开始安装,完成,启动程序"
started=$(date +%s.%N)
rc=0
run_installer_xvfb "$tmp/run.log" "$KR_DEMO_INSTALLER" KR_TEST_PICK_DIRECTORY="$target" KR_TEST_AUTOCLICK="$clicks" || rc=$?
ended=$(date +%s.%N)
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

# A second start from the installed folder, as a person starts the copy the install left there
# (in English this time): the picker takes the folder without warning that its contents will be
# overwritten (the test hook prints any warning as "picker: ..."), nothing in it moves or
# changes, and the window comes up with the English texts and the icon of the resources that
# the payload brought along.
[[ -x "$target/ossel_installer" && -f "$target/install_manifest.json" ]] ||
  fail "the installed folder holds no installer and manifest to start again"
snapshot() {  # every file of the install but the log and the settings, with size and time
  (cd "$target" && find . \( -path ./.log -o -path ./config/env.yml \) -prune -o -type f -printf '%p %s %T@\n' | LC_ALL=C sort)
}
snapshot >"$tmp/before_second_start"
second_rc=0
run_installer_xvfb "$tmp/second.log" "$target/ossel_installer" LANG=en_US.UTF-8 LC_ALL= LC_MESSAGES= \
  KR_TEST_PICK_DIRECTORY="$target" KR_TEST_FIRST_FRAME=main || second_rc=$?
second_fail() { cat "$tmp/second.log" >&2; fail "second start from the installed folder: $*"; }
[[ $second_rc -eq 0 ]] || second_fail "ended with status $second_rc"
if grep -q '^picker: ' "$tmp/second.log"; then second_fail "the picker warned: $(grep '^picker: ' "$tmp/second.log")"; fi
grep -q '^main_first_frame_realtime_ns=' "$tmp/second.log" || second_fail "the installer window never painted"
grep -qx 'main_window_title=Ossel Installer' "$tmp/second.log" || second_fail "not the English title"
grep -qx 'main_window_icon=present' "$tmp/second.log" || second_fail "no window icon"
snapshot >"$tmp/after_second_start"
diff "$tmp/before_second_start" "$tmp/after_second_start" >&2 || second_fail "files of the install changed"
[[ -z "$(git -C "$target" status --porcelain)" ]] || second_fail "git status not clean"

printf 'gui install: picker, source page, one-click, extension, launch in %.1f s; second start from the installed folder\n' "$(awk -v a="$started" -v b="$ended" 'BEGIN { print b - a }')"
