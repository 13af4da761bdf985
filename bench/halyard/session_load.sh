#!/usr/bin/env bash
# CPU per request of the C++ interface against the component alone and against nghttp2's own
# programs, same URL, same count, one connection each, in turn, R rounds:
#   load       halyard load --delivery nosync (the component through Submit), M streams
#   get_async  Session::get_async, M calls in flight (futures)
#   callbacks  Session::send with a callback that sends the next call, M in flight
#   h2load     h2load -c 1 -m M
#   nghttp     nghttp -n -m N (nghttp2's client; the server's stream limit bounds what is in flight)
# and the ratios the targets are stated in: callbacks / load, get_async / nghttp, load / h2load.
#   bench/halyard/session_load.sh BUILD_DIR URL CAFILE [N] [M] [R]
set -euo pipefail
build=$1 url=$2 ca=$3 n=${4:-100000} m=${5:-100} rounds=${6:-3}
cpu_of() {  # command... -> CPU seconds (user + system) of the process, to the millisecond
  local TIMEFORMAT='%3U %3S' t
  t=$( { time "$@" >/dev/null 2>&1; } 2>&1 ) || { echo "session_load.sh: failed: $*" >&2; exit 1; }
  awk '{print $1 + $2}' <<<"$t"
}
for r in $(seq "$rounds"); do
  load=$(cpu_of "$build/tools/halyard" load --delivery nosync --cacert "$ca" -n "$n" -m "$m" "$url")
  session=$(SSL_CERT_FILE=$ca cpu_of "$build/bench/halyard/session_load" "$url" "$n" "$m")
  chained=$(SSL_CERT_FILE=$ca cpu_of "$build/bench/halyard/session_load" "$url" "$n" "$m" callback)
  h2load=$(cpu_of h2load -c 1 -m "$m" -n "$n" "$url")
  nghttp=$(cpu_of nghttp -n -m "$n" "$url")
  awk -v l="$load" -v s="$session" -v c="$chained" -v h="$h2load" -v g="$nghttp" -v n="$n" 'BEGIN {
    f = 1e6 / n
    printf "us/req: load %.2f  get_async %.2f  callbacks %.2f  h2load %.2f  nghttp %.2f", l*f, s*f, c*f, h*f, g*f
    printf "   callbacks/load %.2fx  get_async/nghttp %.2fx  load/h2load %.2fx\n", c/l, s/g, l/h }'
done
