#!/usr/bin/env bash
# bench/compare.sh: halyard fetch and load side by side with curl, h2load and nghttp, in one
# interleaved run (the tools alternate within every round), on loopback only.
#
#   bench/compare.sh [HALYARD] [ROUNDS]      (defaults: build/tools/halyard, 5)
#
# Starts nghttpd (TLS, the local test certificate) on a free port and the local test services
# (testservers/up, in a state folder of its own), then per round:
#   load    20,000 GETs of a 100-octet file, 1 connection, 100 streams: halyard load
#           (--delivery nosync and async) and h2load; req/s and CPU per request (user + system
#           of the whole process, measured the same way for both)
#   10MiB   halyard fetch -o FILE and curl --http2 -o FILE; throughput, and halyard's peak RSS
#   get     one small GET as a whole process: halyard fetch and curl --http2; wall time
#   tiles   180 tiles at 30 ms server latency: halyard fetch (HTTP/2, all URLs on one
#           connection), halyard fetch --http1.1 (the HTTP/1.1 twin), nghttp -n; wall time
# and prints the medians and one ratio line per workload. Everything is stopped at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
halyard=$(realpath "${1:-$root/build/tools/halyard}")
rounds=${2:-5}
for tool in nghttpd h2load curl nghttp python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "compare.sh: missing $tool (scripts/setup)" >&2; exit 1; }
done
[ -x "$halyard" ] || { echo "compare.sh: no halyard at $halyard (build it first)" >&2; exit 1; }

work=$(mktemp -d)
state=$work/testservers
server=""
cleanup() {
  # nghttpd ends by the signal: its status must not end the clean-up (set -e) before the rest.
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  HALYARD_TESTSERVERS_STATE=$state "$root/testservers/down" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

echo "starting the test services and nghttpd ..." >&2
set -a
eval "$(HALYARD_TESTSERVERS_STATE=$state "$root/testservers/up" 2>"$work/up.log")"
set +a
ca=$HALYARD_CA_FILE
certs=$(dirname "$ca")
mkdir -p "$work/htdocs"
head -c 100 /dev/urandom >"$work/htdocs/small.bin"
head -c $((10 * 1024 * 1024)) /dev/urandom >"$work/htdocs/10m.bin"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
nghttpd -a 127.0.0.1 -d "$work/htdocs" "$port" "$certs/server.key" "$certs/server.pem" \
  >"$work/nghttpd.log" 2>&1 &
server=$!
for _ in $(seq 1 100); do
  curl -s --http2 --cacert "$ca" -o /dev/null "https://127.0.0.1:$port/small.bin" && break
  sleep 0.1
done
base=https://127.0.0.1:$port
tiles=()
tiles1=()
for y in $(seq 0 11); do
  for x in $(seq 0 14); do
    tiles+=("$HALYARD_TILES_URL/gophertiles?x=$x&y=$y&latency=30")
    tiles1+=("$HALYARD_TILES_H1_URL/gophertiles?x=$x&y=$y&latency=30")
  done
done

# Each measurement appends one number to $work/NAME.
record() { echo "$2" >>"$work/$1"; }
now() { date +%s.%N; }
# timed NAME CMD...: wall seconds of CMD into NAME (CMD must succeed)
timed() {
  local name=$1
  shift
  local t0 t1
  t0=$(now)
  "$@" >/dev/null 2>"$work/last.err" || { echo "compare.sh: failed: $*" >&2; cat "$work/last.err" >&2; exit 1; }
  t1=$(now)
  record "$name" "$(awk "BEGIN { print $t1 - $t0 }")"
}
# cpu CMD...: runs CMD, records its user+system seconds in $cpuused, stdout in $work/out.
# Timed by the shell, to the millisecond: /usr/bin/time rounds to 10 ms, a fifth of what
# h2load spends on the 20,000 requests.
cpu() {
  local TIMEFORMAT='%3U %3S'
  { time "$@" >"$work/out" 2>"$work/last.err"; } 2>"$work/time" ||
    { echo "compare.sh: failed: $*" >&2; cat "$work/last.err" >&2; exit 1; }
  read -r user sys <"$work/time"
  cpuused=$(awk "BEGIN { print $user + $sys }")
}
# rss CMD...: runs CMD, records its peak resident size (KiB) in $peakrss.
rss() {
  /usr/bin/time -f "%M" -o "$work/time" "$@" >"$work/out" 2>"$work/last.err" ||
    { echo "compare.sh: failed: $*" >&2; cat "$work/last.err" >&2; exit 1; }
  read -r peakrss <"$work/time"
}
n=20000
reqs() { sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' "$work/out"; }

for r in $(seq 1 "$rounds"); do
  echo "round $r of $rounds" >&2
  cpu h2load -n $n -c 1 -m 100 "$base/small.bin"
  record h2load.rps "$(reqs)"; record h2load.cpu "$(awk "BEGIN { print $cpuused / $n * 1e6 }")"
  for d in nosync async; do
    cpu "$halyard" load -n $n -c 1 -m 100 --cacert "$ca" --delivery $d "$base/small.bin"
    record "load.$d.rps" "$(reqs)"; record "load.$d.cpu" "$(awk "BEGIN { print $cpuused / $n * 1e6 }")"
  done

  timed curl.10m curl -s --http2 --cacert "$ca" -o "$work/c.bin" "$base/10m.bin"
  rss "$halyard" fetch -s --cacert "$ca" -o "$work/h.bin" "$base/10m.bin"
  record fetch.rss "$peakrss"
  timed fetch.10m "$halyard" fetch -s --cacert "$ca" -o "$work/h.bin" "$base/10m.bin"
  cmp -s "$work/h.bin" "$work/htdocs/10m.bin" || { echo "compare.sh: 10 MiB download differs" >&2; exit 1; }

  timed curl.get curl -s --http2 --cacert "$ca" "$base/small.bin"
  timed fetch.get "$halyard" fetch -s --cacert "$ca" "$base/small.bin"

  timed tiles.h2 "$halyard" fetch -s --cacert "$ca" "${tiles[@]}"
  timed tiles.h1 "$halyard" fetch -s --http1.1 --cacert "$ca" "${tiles1[@]}"
  timed tiles.nghttp nghttp -n "${tiles[@]}"
done

median() { sort -g "$work/$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { awk "BEGIN { printf \"%.2f\", $1 / $2 }"; }
mib=10.0
h2rps=$(median h2load.rps) h2cpu=$(median h2load.cpu)
echo
echo "medians of $rounds rounds ($(nproc) cores, $(uname -r)):"
for d in nosync async; do
  rps=$(median load.$d.rps) c=$(median load.$d.cpu)
  printf 'load %-6s  halyard %9.0f req/s %6.1f us cpu/req | h2load %9.0f req/s %6.1f us cpu/req | ratio req/s %s, cpu/req %s\n' \
    $d "$rps" "$c" "$h2rps" "$h2cpu" "$(ratio "$rps" "$h2rps")" "$(ratio "$c" "$h2cpu")"
done
f=$(median fetch.10m) c=$(median curl.10m)
printf '10MiB download  halyard %7.1f MiB/s | curl %7.1f MiB/s | ratio throughput %s | halyard peak RSS %s MiB\n' \
  "$(awk "BEGIN { print $mib / $f }")" "$(awk "BEGIN { print $mib / $c }")" "$(ratio "$c" "$f")" \
  "$(awk "BEGIN { printf \"%.1f\", $(median fetch.rss) / 1024 }")"
f=$(median fetch.get) c=$(median curl.get)
printf 'single GET      halyard %7.1f ms | curl %7.1f ms | ratio wall time %s\n' \
  "$(awk "BEGIN { print $f * 1000 }")" "$(awk "BEGIN { print $c * 1000 }")" "$(ratio "$f" "$c")"
h2=$(median tiles.h2) h1=$(median tiles.h1) ng=$(median tiles.nghttp)
printf '180 tiles 30ms  halyard h2 %7.1f ms | halyard --http1.1 %7.1f ms | nghttp %7.1f ms | ratio h1/h2 %s, h2/nghttp %s\n' \
  "$(awk "BEGIN { print $h2 * 1000 }")" "$(awk "BEGIN { print $h1 * 1000 }")" \
  "$(awk "BEGIN { print $ng * 1000 }")" "$(ratio "$h1" "$h2")" "$(ratio "$h2" "$ng")"
