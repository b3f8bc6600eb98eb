#!/usr/bin/env bash
# Times the whole first installation (fetch_latest_code on an empty directory, checkout
# included) against `git clone --depth 1` with checkout, and the bare first fetch against
# `git clone --depth 1 --no-checkout`, all from a loopback HTTPS git server, in interleaved
# runs: on a generated repository (3000+ files, tens of MB, 300 commits) and on one of
# 20,000 small files (0 leaves it out); then an update with nothing new and an update with 10
# new commits. Medians with min and max, wall and CPU time.
# Last line: first_install_vs_git_clone=<ours / git's>, medians, on the generated repository.
# Needs a quiet machine.
#   bench/compare_git_clone.sh [build-dir] [runs] [small-files]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
. "$root/bench/git_compare_lib.sh"
build="${1:-$root/build}"
runs="${2:-3}"
small_files="${3:-20000}"
bin="$(bench_program "$build" git_clone_compare_bench)"
run_without_log "$bin" "$runs" "$small_files"
