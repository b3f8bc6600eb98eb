#!/usr/bin/env bash
# Downloads a 1 GiB file from a loopback server (lighttpd on 127.0.0.1 and a free
# port) with the installer's download_file and with `curl -o`, interleaved, several
# runs each; compares the median throughputs and reports peak memory.
#   bench/compare_download.sh [build_dir] [runs]
# Last line: download_vs_curl=<our throughput / curl's>
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
runs="${2:-5}"
tool="$build/bin/download_tool"
[[ -x "$tool" ]] || { echo "missing $tool (build the project first)" >&2; exit 1; }
command -v lighttpd >/dev/null || { echo "lighttpd is not installed" >&2; exit 1; }

data="$(mktemp -d /tmp/kr_bench_download.XXXXXX)"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$data"
}
trap cleanup EXIT
mkdir -p "$data/www" "$data/out"
echo "generating 1 GiB of random data in $data ..."
head -c $((1024 * 1048576)) /dev/urandom > "$data/www/big.bin"
head -c $((64 * 1048576)) /dev/urandom > "$data/www/small.bin"

port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
cat > "$data/lighttpd.conf" <<CONF
server.document-root = "$data/www"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$data/lighttpd.err"
mimetype.assign = (".bin" => "application/octet-stream")
CONF
lighttpd -D -f "$data/lighttpd.conf" &
server_pid=$!
for _ in $(seq 1 100); do
  curl -s --noproxy '*' -o /dev/null "http://127.0.0.1:$port/small.bin" && break
  sleep 0.1
done
url="http://127.0.0.1:$port/big.bin"
size=$(stat -c %s "$data/www/big.bin")

now() { date +%s.%N; }
ours=()
theirs=()
ours_rss=()
curl_rss=()
for r in $(seq 1 "$runs"); do
  sync
  t0=$(now)
  /usr/bin/time -f '%M' -o "$data/rss" "$tool" "$url" "$data/out/ours.bin" > "$data/tool.out" 2> "$data/tool.err"
  t1=$(now)
  [[ "$(stat -c %s "$data/out/ours.bin")" == "$size" ]] || { echo "incomplete download" >&2; exit 1; }
  ours+=("$(echo "$size / 1048576 / ($t1 - $t0)" | bc -l)")
  ours_rss+=("$(cat "$data/rss")")
  rm -f "$data/out/ours.bin"
  sync

  t0=$(now)
  /usr/bin/time -f '%M' -o "$data/rss" curl -s --noproxy '*' -o "$data/out/curl.bin" "$url"
  t1=$(now)
  theirs+=("$(echo "$size / 1048576 / ($t1 - $t0)" | bc -l)")
  curl_rss+=("$(cat "$data/rss")")
  rm -f "$data/out/curl.bin"
  printf 'run %d: ours %.0f MB/s (peak %s KiB), curl %.0f MB/s (peak %s KiB)\n' "$r" "${ours[-1]}" "${ours_rss[-1]}" \
    "${theirs[-1]}" "${curl_rss[-1]}"
done

# peak memory does not grow with the file: the same tool on a 64 MiB file
/usr/bin/time -f '%M' -o "$data/rss" "$tool" "http://127.0.0.1:$port/small.bin" "$data/out/small.bin" > /dev/null 2>&1
printf 'peak memory of download_file: %s KiB for 64 MiB, %s KiB for 1 GiB\n' "$(cat "$data/rss")" "${ours_rss[0]}"

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
m_ours=$(median "${ours[@]}")
m_theirs=$(median "${theirs[@]}")
printf 'median ours %.0f MB/s, median curl %.0f MB/s\n' "$m_ours" "$m_theirs"
printf 'download_vs_curl=%.3f\n' "$(echo "$m_ours / $m_theirs" | bc -l)"
