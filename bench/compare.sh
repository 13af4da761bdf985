#!/usr/bin/env bash
# bench/compare.sh: halyard fetch and load side by side with curl, h2load and nghttp, in one
# interleaved run (the tools alternate within every round), on loopback only.
#
#   bench/compare.sh [HALYARD] [ROUNDS]      (defaults: build/tools/halyard, 5)
#   bench/compare.sh --scale [HALYARD] [PNG] (default PNG: docs/scale.png)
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
#   upload  100 MiB to the Go test server's /crc32: halyard fetch and curl --http2, with
#           --data-binary @FILE and with -T FILE; throughput and peak RSS
#   500c    50,000 GETs over 500 connections, 10 streams each, on as many threads as cores
#           (-t, the same for both): halyard load and h2load; req/s, CPU per request and peak
#           RSS per connection
# and prints the medians and one ratio line per workload. Everything is stopped at the end.
#
# --scale runs halyard load and h2load once each at 1, 10, 100, 500, 1,000, 5,000 and 10,000
# connections (10 streams; 200 requests per connection, 20 beyond 1,000; -t as many threads as
# cores, at most one per connection, the same for both) and draws requests
# per second, CPU per request and peak RSS per connection against the number of connections,
# both programs on one chart (gnuplot), into PNG; the figures are printed as a table too. The
# open-file limit is raised first (to 65,536, or the hard limit); counts it cannot hold are
# skipped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
scale=""
if [ "${1:-}" = "--scale" ]; then
  scale=1
  shift
  png=$(realpath -m "${2:-$root/docs/scale.png}")
  command -v gnuplot >/dev/null || { echo "compare.sh: missing gnuplot (scripts/setup)" >&2; exit 1; }
fi
halyard=$(realpath "${1:-$root/build/tools/halyard}")
rounds=${2:-5}
cores=$(nproc)
[ -n "$scale" ] && rounds=1
# Every connection is a socket in both programs and in nghttpd, which inherits the limit; halyard
# load also holds its reader thread's wake-up handle per connection. Raised as far as allowed.
[ -n "$scale" ] && { ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true; }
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
head -c $((100 * 1024 * 1024)) /dev/urandom >"$work/100m.bin"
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

# cpurss CMD...: as cpu, and the peak resident size (KiB) in $peakrss.
cpurss() {
  cpu /usr/bin/time -f "%M" -o "$work/rss" "$@"
  read -r peakrss <"$work/rss"
}

if [ -n "$scale" ]; then
  data=$work/scale.dat
  echo "# connections halyard_rps halyard_us_per_req halyard_kib_per_conn h2load_rps h2load_us_per_req h2load_kib_per_conn" >"$data"
  for c in 1 10 100 500 1000 5000 10000; do
    if [ "$(ulimit -n)" != unlimited ] && [ $((c + 64)) -gt "$(ulimit -n)" ]; then
      echo "scale: $c connections skipped: the open-file limit is $(ulimit -n)" >&2
      continue
    fi
    echo "scale: $c connections" >&2
    sn=$((c * (c > 1000 ? 20 : 200)))
    t=$((c < cores ? c : cores))
    cpurss "$halyard" load -n $sn -c $c -t $t -m 10 --cacert "$ca" "$base/small.bin"
    hr=$(reqs) hc=$(awk "BEGIN { print $cpuused / $sn * 1e6 }") hm=$((peakrss / c))
    cpurss h2load -n $sn -c $c -t $t -m 10 "$base/small.bin"
    gr=$(reqs) gc=$(awk "BEGIN { print $cpuused / $sn * 1e6 }") gm=$((peakrss / c))
    echo "$c $hr $hc $hm $gr $gc $gm" >>"$data"
  done
  column -t "$data"
  gnuplot <<GNUPLOT
set terminal pngcairo size 1500,450 font "DejaVu Sans,11"
set output "$png"
set multiplot layout 1,3 title "halyard load and h2load: 10 streams, 200 requests per connection (20 beyond 1,000), loopback ($(nproc) cores)"
set logscale x
set xlabel "connections"
set key top left
set grid
set title "requests per second"
plot "$data" using 1:2 with linespoints lw 2 title "halyard load", "" using 1:5 with linespoints lw 2 title "h2load"
set title "CPU per request (us)"
plot "$data" using 1:3 with linespoints lw 2 title "halyard load", "" using 1:6 with linespoints lw 2 title "h2load"
set title "peak RSS per connection (KiB)"
set logscale y
plot "$data" using 1:4 with linespoints lw 2 title "halyard load", "" using 1:7 with linespoints lw 2 title "h2load"
unset multiplot
GNUPLOT
  echo "plot: $png"
  exit 0
fi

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

  for how in data T; do
    if [ $how = data ]; then args=(-X PUT --data-binary "@$work/100m.bin"); else args=(-T "$work/100m.bin"); fi
    rss "$halyard" fetch -s --cacert "$ca" "${args[@]}" "$HALYARD_GOLANG_URL/crc32"
    record "up.$how.rss" "$peakrss"
    timed "up.$how.halyard" "$halyard" fetch -s --cacert "$ca" "${args[@]}" "$HALYARD_GOLANG_URL/crc32"
    rss curl -s --http2 --cacert "$ca" "${args[@]}" "$HALYARD_GOLANG_URL/crc32"
    record "up.$how.curlrss" "$peakrss"
    timed "up.$how.curl" curl -s --http2 --cacert "$ca" "${args[@]}" "$HALYARD_GOLANG_URL/crc32"
  done

  cpurss h2load -n 50000 -c 500 -t $cores -m 10 "$base/small.bin"
  record c500.h2load.rps "$(reqs)"; record c500.h2load.cpu "$(awk "BEGIN { print $cpuused / 50000 * 1e6 }")"
  record c500.h2load.mem "$((peakrss / 500))"
  cpurss "$halyard" load -n 50000 -c 500 -t $cores -m 10 --cacert "$ca" "$base/small.bin"
  record c500.load.rps "$(reqs)"; record c500.load.cpu "$(awk "BEGIN { print $cpuused / 50000 * 1e6 }")"
  record c500.load.mem "$((peakrss / 500))"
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
for how in data T; do
  f=$(median up.$how.halyard) c=$(median up.$how.curl)
  printf 'upload 100MiB %-4s halyard %7.1f MiB/s %6.1f MiB RSS | curl %7.1f MiB/s %6.1f MiB RSS | ratio throughput %s, RSS %s\n' \
    "$how" "$(awk "BEGIN { print 100 / $f }")" "$(awk "BEGIN { print $(median up.$how.rss) / 1024 }")" \
    "$(awk "BEGIN { print 100 / $c }")" "$(awk "BEGIN { print $(median up.$how.curlrss) / 1024 }")" \
    "$(ratio "$c" "$f")" "$(ratio "$(median up.$how.rss)" "$(median up.$how.curlrss)")"
done
rps=$(median c500.load.rps) c=$(median c500.load.cpu) m=$(median c500.load.mem)
grps=$(median c500.h2load.rps) gc=$(median c500.h2load.cpu) gm=$(median c500.h2load.mem)
printf '500 conns x 10  halyard %9.0f req/s %6.1f us cpu/req %4s KiB/conn | h2load %9.0f req/s %6.1f us cpu/req %4s KiB/conn | ratio req/s %s, cpu/req %s, memory %s\n' \
  "$rps" "$c" "$m" "$grps" "$gc" "$gm" "$(ratio "$rps" "$grps")" "$(ratio "$c" "$gc")" "$(ratio "$m" "$gm")"
