#!/usr/bin/env bash
# Moves a 1 GiB payload of 64 files with the installer's routine and on the same
# data runs `cp` followed by `sha256sum` of the copies. On one volume the routine
# hashes each file where it lies and renames it into place; it is also timed with
# the copying path forced (one pass that copies and hashes, as across volumes).
# Runs are interleaved; the medians are compared, wall time and CPU time (user +
# system) alike.
#   bench/compare_payload_move.sh [build_dir] [runs] [baseline_tool]
# baseline_tool: another build of payload_move_tool (an earlier version), run
# interleaved with this one on the same data, for a before/after comparison.
# Last line: payload_move_vs_cp_sha256sum=<our time / their time>, on one volume
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
runs="${2:-3}"
baseline="${3:-}"
tool="$build/bin/payload_move_tool"
[[ -x "$tool" ]] || { echo "missing $tool (build the project first)" >&2; exit 1; }
[[ -z "$baseline" || -x "$baseline" ]] || { echo "missing $baseline" >&2; exit 1; }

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

# "wall cpu" of a command, in seconds (cpu = user + system of it and its children)
measure() {
  /usr/bin/time -f '%e %U %S' -o "$data/time.out" "$@" > "$data/cmd.out"
  awk '{printf "%s %.2f\n", $1, $2 + $3}' "$data/time.out"
}
# a fresh installer folder (prepared untimed), moved into a new work directory
time_tool() {
  local bin="$1"
  shift
  rm -rf "$data/installer" "$data/work_ours"
  cp -r "$pristine" "$data/installer"
  sync
  measure "$bin" "$data/installer" "$data/work_ours" "$@"
  rm -rf "$data/installer" "$data/work_ours"
  sync
}
time_theirs() {
  rm -rf "$data/work_theirs"
  measure bash -c "cp -r '$pristine' '$data/work_theirs' && cd '$data/work_theirs' && sha256sum assets/*.bin >/dev/null"
  rm -rf "$data/work_theirs"
  sync
}

declare -A wall cpu
kinds=(ours copying theirs)
[[ -n "$baseline" ]] && kinds=(before ours before_copying copying theirs)
for r in $(seq 1 "$runs"); do
  line="run $r ($(cut -d' ' -f1-3 /proc/loadavg)):"
  for kind in "${kinds[@]}"; do
    case "$kind" in
      ours) m=$(time_tool "$tool") ;;
      copying) m=$(time_tool "$tool" --copy) ;;
      before) m=$(time_tool "$baseline") ;;
      before_copying) m=$(time_tool "$baseline" --copy) ;;
      theirs) m=$(time_theirs) ;;
    esac
    wall[$kind]+="${m% *} "
    cpu[$kind]+="${m#* } "
    line+=" $kind ${m% *} s (cpu ${m#* } s),"
  done
  echo "${line%,}"
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
declare -A mw mc
for kind in "${kinds[@]}"; do
  # shellcheck disable=SC2086
  mw[$kind]=$(median ${wall[$kind]})
  # shellcheck disable=SC2086
  mc[$kind]=$(median ${cpu[$kind]})
  printf 'median %-15s %.3f s wall, %.2f s cpu\n' "$kind" "${mw[$kind]}" "${mc[$kind]}"
done
ratio() { echo "${mw[$1]} / ${mw[theirs]}" | bc -l; }
if [[ -n "$baseline" ]]; then
  printf 'before_payload_move_copying_vs_cp_sha256sum=%.3f\n' "$(ratio before_copying)"
  printf 'before_payload_move_vs_cp_sha256sum=%.3f\n' "$(ratio before)"
fi
printf 'payload_move_copying_vs_cp_sha256sum=%.3f\n' "$(ratio copying)"
printf 'payload_move_vs_cp_sha256sum=%.3f\n' "$(ratio ours)"
