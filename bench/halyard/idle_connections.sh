#!/usr/bin/env bash
# N idle connections from one halyard::Session to the local Go server (HTTP/2 over TLS): the
# process's threads and memory while they sit idle, then one more call over each of them.
#   bench/halyard/idle_connections.sh BUILD_DIR [N] [IO_THREADS]
# N 10000 by default; IO_THREADS 0 (the default) is one per core. Uses the services named by
# HALYARD_TESTSERVERS_ENV (an env file written by testservers/up) when it is set; otherwise
# starts them in BUILD_DIR/idle-connections-testservers and stops them afterwards. The
# program's exit status is the script's (2: the open-file limit cannot hold N connections).
# IDLE_CONNECTIONS_TIMEOUT (seconds, default 1800) bounds the whole run.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: idle_connections.sh BUILD_DIR [N] [IO_THREADS]" >&2; exit 2; }
build=$1 n=${2:-10000} io=${3:-0}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
program=$build/bench/halyard/idle_connections
[ -x "$program" ] || { echo "idle_connections.sh: no $program (ninja -C $build idle_connections)" >&2; exit 1; }

# One socket per connection here and in the Go server, which inherits the limit.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || echo "idle_connections.sh: could not raise the open-file limit ($(ulimit -n))" >&2

env_file=${HALYARD_TESTSERVERS_ENV:-}
started=""
cleanup() {
  if [ -n "$started" ]; then
    HALYARD_TESTSERVERS_STATE=$started "$root/testservers/down" || true
  fi
}
trap cleanup EXIT
if [ -z "$env_file" ]; then
  started=$(cd "$build" && pwd)/idle-connections-testservers
  export HALYARD_TESTSERVERS_STATE=$started
  "$root/testservers/up" >/dev/null
  env_file=$started/env
fi
[ -f "$env_file" ] || { echo "idle_connections.sh: no env file $env_file" >&2; exit 1; }
value() { sed -n "s/^$1=//p" "$env_file" | head -n 1; }
url=$(value HALYARD_GOLANG_URL) ca=$(value HALYARD_CA_FILE)
[ -n "$url" ] && [ -n "$ca" ] || { echo "idle_connections.sh: $env_file names no Go server or CA" >&2; exit 1; }

echo "idle_connections: $n connections to $url/reqinfo, io_threads $io, open-file limit $(ulimit -n)"
status=0
SSL_CERT_FILE=$ca timeout --kill-after=10 "${IDLE_CONNECTIONS_TIMEOUT:-1800}" \
  "$program" "$url/reqinfo" "$n" "$io" || status=$?
[ "$status" -ne 124 ] || echo "idle_connections.sh: the run took longer than ${IDLE_CONNECTIONS_TIMEOUT:-1800} s" >&2
exit "$status"
