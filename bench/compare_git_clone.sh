#!/usr/bin/env bash
# Times the first fetch of a branch tip through the isolated fetch against
# `git clone --depth 1 --no-checkout`, both from a loopback HTTPS git server serving a
# generated repository (3000+ files, tens of MB, 300 commits), and counts the objects of an
# incremental fetch of 10 new commits. Last line: first_install_vs_git_clone=<ours / git's>.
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
