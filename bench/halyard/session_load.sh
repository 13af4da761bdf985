#!/usr/bin/env bash
# CPU per request of Session::get_async against the component alone (halyard load --delivery
# nosync), same URL, same count and concurrency, one connection each, in turn, R rounds.
#   bench/halyard/session_load.sh BUILD_DIR URL CAFILE [N] [M] [R]
set -euo pipefail
build=$1 url=$2 ca=$3 n=${4:-100000} m=${5:-100} rounds=${6:-3}
cpu_of() {  # command... -> CPU seconds (user + system) of the process
  /usr/bin/time -f '%U %S' "$@" 2>&1 >/dev/null | tail -n 1 | awk '{print $1 + $2}'
}
for r in $(seq "$rounds"); do
  load=$(cpu_of "$build/tools/halyard" load --delivery nosync --cacert "$ca" -n "$n" -m "$m" "$url")
  session=$(SSL_CERT_FILE=$ca cpu_of "$build/bench/halyard/session_load" "$url" "$n" "$m")
  chained=$(SSL_CERT_FILE=$ca cpu_of "$build/bench/halyard/session_load" "$url" "$n" "$m" callback)
  awk -v l="$load" -v s="$session" -v c="$chained" -v n="$n" 'BEGIN {
    printf "load %.2f us/req   get_async %.2f us/req (%+.1f%%)   callbacks %.2f us/req (%+.1f%%)\n",
           l / n * 1e6, s / n * 1e6, (s - l) / l * 100, c / n * 1e6, (c - l) / l * 100 }'
done
