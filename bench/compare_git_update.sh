#!/usr/bin/env bash
# Times an update that rewrites every file of a 20,000-file repository (fetch_latest_code)
# against `git fetch` + `git reset --hard` of the same commits on a `git clone --depth 1`, and
# an update with nothing new in a working copy holding a 30,000-file .venv/ against the same
# without it, all over a loopback HTTPS git server, in interleaved runs. Medians with min and
# max, wall and CPU time. Last line: update_vs_git_fetch_reset=<ours / git's>, medians. Needs
# a quiet machine.
#   bench/compare_git_update.sh [build-dir] [runs] [files] [venv-files]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/git_compare_lib.sh"
build="${1:-$root/build}"
runs="${2:-5}"
files="${3:-20000}"
venv_files="${4:-30000}"
bin="$(bench_program "$build" git_update_compare_bench)"
run_without_log "$bin" "$runs" "$files" "$venv_files"
