#!/usr/bin/env bash
# Closing the installer window during an install, under Xvfb, against the offline demo mirrors.
# The window is driven as a person would (KR_TEST_AUTOCLICK): "确认配置", "自定义安装", the code
# step's "开始安装", the environment step's "开始安装" clicked twice in a row (the second click
# must change nothing), then, while the environment step's `uv sync` runs, the window is closed
# and the question answered "中止安装并关闭". Checked from outside: the second click met a
# disabled button and started nothing (one interpreter install, one `uv venv`); the `uv sync`
# child is gone; the environment is not marked synced but recorded as interrupted for the next
# start; the installer ended by itself with status 0 and without the forced end of the process.
#   gui_close_xvfb.sh BUILD_DIR
source "$(dirname "$0")/demo_xvfb_setup.sh" "${1:?build folder}"

# The stand-in uv keeps its records here; a plain sync sleeps long enough to be interrupted.
uv_state="$tmp/uv_state"
mkdir -p "$uv_state"
echo 600000 >"$uv_state/sync_sleep_ms"
close_now="$tmp/close-now"

clicks="确认配置,自定义安装,开始安装,开始安装,@again,@file:$close_now,@close,中止安装并关闭"
rc=0
run_installer_xvfb "$tmp/run.log" "$KR_DEMO_INSTALLER" FAKE_UV_STATE_DIR="$uv_state" KR_TEST_PICK_DIRECTORY="$target" \
  KR_TEST_AUTOCLICK="$clicks" &
runner=$!

# The `uv sync` of the environment step: a plain sync (not a check) among the installer's children.
sync_pid=""
for _ in $(seq 1 1200); do
  sync_pid="$(ps -eo pid=,args= | awk -v uv="$target/.install/uv/uv" '$2 == uv && $3 == "sync" && !/--check/ { print $1; exit }')"
  [[ -n "$sync_pid" ]] && break
  kill -0 "$runner" 2>/dev/null || break
  sleep 0.1
done
[[ -n "$sync_pid" ]] || { wait "$runner" || true; fail "the environment step's uv sync never started"; }
touch "$close_now"
wait "$runner" || rc=$?

[[ $rc -eq 0 ]] || fail "the installer ended with status $rc"
for label in 确认配置 自定义安装 开始安装 @close 中止安装并关闭; do
  grep -q "^autoclick: $label" "$tmp/run.log" || fail "\"$label\" was never clicked"
done
grep -q "^autoclick: @again .*(disabled)" "$tmp/run.log" || fail "the second click met an enabled button"
# The child is gone with the window, not minutes later.
for _ in $(seq 1 50); do kill -0 "$sync_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$sync_pid" 2>/dev/null; then fail "uv sync (pid $sync_pid) still runs after the window closed"; fi
# One environment run only: the second click restarted nothing.
venvs="$(grep -c $'^args\tvenv' "$uv_state/calls.log" || true)"
[[ "$venvs" == 1 ]] || fail "uv venv ran $venvs times"
# Not synced, and recorded as interrupted for the next start.
[[ ! -e "$uv_state/in_sync" ]] || fail "the interrupted environment is marked synced"
grep -qx "运行环境" "$target/.install/interrupted_installs" 2>/dev/null || fail "the interrupted step was not recorded"
grep -q "退出时仍有任务在运行" "$target/.log/log.txt" && fail "the process was ended with work still running"
echo "gui close: double click ignored, uv sync ended with the window, step left not done"
