#!/usr/bin/env bash
# Times the whole first installation (fetch_latest_code on an empty directory, checkout
# included) against `git clone --depth 1` with checkout, and the bare first fetch against
# `git clone --depth 1 --no-checkout`, all from a loopback HTTPS git server serving a
# generated repository (3000+ files, tens of MB, 300 commits), in interleaved runs; then an
# update with nothing new and an update with 10 new commits. Medians with min and max.
# Last line: first_install_vs_git_clone=<ours / git's>, medians. Needs a quiet machine.
#   bench/compare_git_clone.sh [build-dir] [runs]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
runs="${2:-3}"
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DKR_BUILD_GUI=OFF >/dev/null
fi
cmake --build "$build" -j2 --target git_clone_compare_bench >/dev/null
bin="$build/bin/git_clone_compare_bench"
[ -x "$bin" ] || bin="$(find "$build" -name git_clone_compare_bench -type f -perm -u+x | head -n1)"
"$bin" "$runs" 2> >(grep -v '^\[' >&2) | grep -v '^\[[0-9:.]*\] \['
