#!/usr/bin/env bash
# bench_tiles.sh [BUILD_DIR] [RUNS] [LATENCY_MS]: the 180-tile latency picture, timed three ways
# in one interleaved run against the local tile service (started here, on loopback, and stopped
# afterwards):
#   - the Latency page over HTTP/2 and over HTTP/1.1 (click to last tile painted),
#   - nghttp fetching the same 180 URLs on one connection: the wall time of the process, and
#     nghttp's own time from the end of its connect (TLS included) to the last byte, which
#     leaves out the set-up that the page's time includes (a bound that favours nghttp).
# Prints the medians and the ratios HTTP/1.1 / HTTP/2 and HTTP/2 / nghttp.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-5}
latency=${3:-30}
bench=$build/app/tiles/halyard-tiles-bench
[[ -x $bench ]] || { echo "build halyard-tiles-bench first (-DHALYARD_BUILD_APP=ON)" >&2; exit 1; }
command -v nghttp >/dev/null || { echo "nghttp missing (nghttp2-client)" >&2; exit 1; }

export HALYARD_TESTSERVERS_STATE=$build/tiles-bench-state
trap '"$root/testservers/down" >/dev/null 2>&1 || true' EXIT
set -a
eval "$("$root/testservers/up")"
set +a

now_ms() { echo $(($(date +%s%N) / 1000000)); }
median() { sort -n | awk '{v[NR]=$1} END {print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2)}'; }

h2=() h1=() ng=() nc=()
for ((r = 1; r <= runs; r++)); do
  out=$(nice -n 0 "$bench" --runs 1 --latency "$latency" 2>/dev/null)
  h2+=("$(awk '/^run http2 /{print $3}' <<<"$out")")
  h1+=("$(awk '/^run http1.1 /{print $3}' <<<"$out")")
  stamp=$(date +%Y%m%d%H%M%S%3N)
  urls=()
  for y in $(seq 0 11); do
    for x in $(seq 0 14); do
      urls+=("$HALYARD_TILES_URL/gophertiles?x=$x&y=$y&cachebust=$stamp&latency=$latency")
    done
  done
  start=$(now_ms)
  stats=$(nghttp -ns "${urls[@]}" 2>/dev/null)
  ng+=($(($(now_ms) - start)))
  # The last response's end, "+63.86ms" or "+1.02s", relative to the end of the connect.
  nc+=("$(awk '$2 ~ /^\+[0-9.]+(ms|s|us)$/ {v=$2; sub(/^\+/, "", v); u=v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
            t=(u=="s" ? v*1000 : (u=="us" ? v/1000 : v)); if (t > m) m=t} END {printf "%.0f", m}' <<<"$stats")")
  echo "run $r: HTTP/2 ${h2[-1]} ms, HTTP/1.1 ${h1[-1]} ms, nghttp ${ng[-1]} ms (${nc[-1]} ms after connect)" >&2
done

m2=$(printf '%s\n' "${h2[@]}" | median)
m1=$(printf '%s\n' "${h1[@]}" | median)
mn=$(printf '%s\n' "${ng[@]}" | median)
mc=$(printf '%s\n' "${nc[@]}" | median)
awk -v m2="$m2" -v m1="$m1" -v mn="$mn" -v mc="$mc" -v n="$runs" -v l="$latency" 'BEGIN {
  printf "180 tiles at %d ms, medians of %d: HTTP/2 %s ms, HTTP/1.1 %s ms, nghttp %s ms (%s ms after connect)\n", l, n, m2, m1, mn, mc
  printf "HTTP/1.1 / HTTP/2 = %.2f; HTTP/2 / nghttp = %.2f (%.2f against its time after connect; target <= 1.2)\n", m1 / m2, m2 / mn, m2 / (mc > 0 ? mc : 1)
}'
