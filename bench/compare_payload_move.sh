#!/usr/bin/env bash
# Moves a 1 GiB payload of 64 files with the installer's routine and on the same
# data runs `cp` followed by `sha256sum` of the copies. On one volume the routine
# hashes each file where it lies and renames it into place; it is also timed with
# the copying path forced (one pass that copies and hashes, as across volumes).
# Runs are interleaved; the medians are compared.
#   bench/compare_payload_move.sh [build_dir] [runs]
# Last line: payload_move_vs_cp_sha256sum=<our time / their time>, on one volume
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
runs="${2:-3}"
tool="$build/bin/payload_move_tool"
[[ -x "$tool" ]] || { echo "missing $tool (build the project first)" >&2; exit 1; }

data="$(mktemp -d /tmp/kr_bench_payload.XXXXXX)"
trap 'rm -rf "$data"' EXIT
pristine="$data/pristine"
mkdir -p "$pristine/assets"

echo "generating 64 x 16 MiB of random data in $data ..."
for i in $(seq -w 1 64); do
  head -c $((16 * 1048576)) /dev/urandom > "$pristine/assets/part_$i.bin"
done
(
  cd "$pristine"
  printf '{"files": [' > install_manifest.json
  first=1
  sha256sum assets/*.bin | while read -r hash path; do
    size=$(stat -c %s "$path")
    [[ $first -eq 1 ]] || printf ',' >> install_manifest.json
    first=0
    printf '{"path": "%s", "size": %s, "sha256": "%s"}' "$path" "$size" "$hash" >> install_manifest.json
  done
  printf ']}' >> install_manifest.json
)

now() { date +%s.%N; }
ours=()
copying=()
theirs=()
# ours: a fresh installer folder (prepared untimed), moved into a new work directory
time_ours() {
  rm -rf "$data/installer" "$data/work_ours"
  cp -r "$pristine" "$data/installer"
  sync
  local t0 t1
  t0=$(now)
  "$tool" "$data/installer" "$data/work_ours" "$@" > "$data/tool.out"
  t1=$(now)
  echo "$t1 - $t0" | bc -l
  rm -rf "$data/installer" "$data/work_ours"
  sync
}
for r in $(seq 1 "$runs"); do
  rm -rf "$data/work_theirs"
  ours+=("$(time_ours)")
  cat "$data/tool.out"
  copying+=("$(time_ours --copy)")
  cat "$data/tool.out"

  # theirs: cp of the same payload, then sha256sum of the copies
  t0=$(now)
  cp -r "$pristine" "$data/work_theirs"
  (cd "$data/work_theirs" && sha256sum assets/*.bin >/dev/null)
  t1=$(now)
  theirs+=("$(echo "$t1 - $t0" | bc -l)")
  rm -rf "$data/work_theirs"
  sync
  printf 'run %d: ours %.3f s, ours copying %.3f s, cp+sha256sum %.3f s\n' "$r" "${ours[-1]}" "${copying[-1]}" "${theirs[-1]}"
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
m_ours=$(median "${ours[@]}")
m_copying=$(median "${copying[@]}")
m_theirs=$(median "${theirs[@]}")
printf 'median ours %.3f s, median ours copying %.3f s, median cp+sha256sum %.3f s\n' "$m_ours" "$m_copying" "$m_theirs"
printf 'payload_move_copying_vs_cp_sha256sum=%.3f\n' "$(echo "$m_copying / $m_theirs" | bc -l)"
printf 'payload_move_vs_cp_sha256sum=%.3f\n' "$(echo "$m_ours / $m_theirs" | bc -l)"
