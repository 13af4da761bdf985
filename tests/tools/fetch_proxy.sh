#!/bin/bash
# halyard fetch through real proxies on loopback (squid CONNECT, danted SOCKS 4 and 5,
# microsocks SOCKS 5 with a password), and the --trace-file and --limit-rate intercepts.
# usage: fetch_proxy.sh HALYARD SERVICES_ENV_FILE
set -u
halyard=$1
envfile=$2
[ -s "$envfile" ] || { echo "test services not available: skipped"; exit 0; }
set -a; source "$envfile"; set +a
source "$(cd "$(dirname "$0")" && pwd)/harness.sh"
chmod 755 "$dir"
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# waits (bounded) until something listens on 127.0.0.1:$1
listening() {
  for _ in $(seq 1 400); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1',$1),timeout=0.2).close()" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
URL=$HALYARD_HTTPBIN_URL/get
H1=$HALYARD_GOLANG_H1_URL/reqinfo  # an HTTP/1.1-only server: the same options over HTTP/1.1
CA=(--cacert "$HALYARD_CA_FILE")

# expect STATUS PATTERN ARGS...
expect() {
  local want=$1 pattern=$2
  shift 2
  local out got
  out=$(timeout 60 "$halyard" fetch "$@" 2>&1)
  got=$?
  if [ "$got" != "$want" ] || ! grep -qE -- "$pattern" <<<"$out"; then
    fail "fetch $* -> status $got (want $want, output matching '$pattern'): $(head -c 300 <<<"$out")"
  fi
}

if [ -x /usr/bin/microsocks ]; then
  p=$(freeport)
  /usr/bin/microsocks -i 127.0.0.1 -p "$p" -u user -P secret >/dev/null 2>&1 &
  fakes+=($!)
  if listening "$p"; then
    expect 0 '"url": ' --socks5-hostname "127.0.0.1:$p" --proxy-user user:secret "${CA[@]}" "$URL"
    expect 0 '"url": ' -x "socks5h://user:secret@127.0.0.1:$p" "${CA[@]}" "$URL"
    expect 7 "^halyard fetch: \(7\) .*socks" -x "socks5h://user:wrong@127.0.0.1:$p" "${CA[@]}" "$URL"
    expect 0 'Protocol: HTTP/1.1' -x "socks5h://user:secret@127.0.0.1:$p" "${CA[@]}" "$H1"
    expect 7 "^halyard fetch: \(7\) .*socks" -x "socks5h://user:wrong@127.0.0.1:$p" "${CA[@]}" "$H1"
  else
    fail "microsocks did not start"
  fi
fi

if [ -x /usr/sbin/danted ]; then
  p=$(freeport)
  cat >"$dir/danted.conf" <<EOF
logoutput: $dir/danted.log
internal: 127.0.0.1 port = $p
external: 127.0.0.1
clientmethod: none
socksmethod: none
$( [ "$(id -u)" = 0 ] && printf 'user.privileged: root\nuser.unprivileged: nobody\n')
client pass {
  from: 127.0.0.1/32 to: 0.0.0.0/0
}
socks pass {
  from: 127.0.0.1/32 to: 127.0.0.1/32
  command: connect
}
socks block {
  from: 0.0.0.0/0 to: 0.0.0.0/0
}
EOF
  /usr/sbin/danted -f "$dir/danted.conf" -p "$dir/danted.pid" >/dev/null 2>&1 &
  fakes+=($!)
  if listening "$p"; then
    expect 0 '"url": ' --socks4 "127.0.0.1:$p" "${CA[@]}" "$URL"
    expect 0 '"url": ' --socks5-hostname "127.0.0.1:$p" "${CA[@]}" "$URL"
    expect 0 'Protocol: HTTP/1.1' --socks4 "127.0.0.1:$p" "${CA[@]}" "$H1"
    expect 0 '^1.1 200$' -o /dev/null -w '%{http_version} %{http_code}\n' --http1.1 --socks5-hostname "127.0.0.1:$p" "${CA[@]}" "$URL"
  else
    fail "danted did not start"
  fi
fi

if [ -x /usr/sbin/squid ]; then
  p=$(freeport)
  mkdir -p "$dir/squid"
  cat >"$dir/squid/squid.conf" <<EOF
http_port 127.0.0.1:$p
pid_filename $dir/squid/squid.pid
cache_log /dev/null
access_log none
cache deny all
cache_mem 4 MB
coredump_dir $dir/squid
icp_port 0
htcp_port 0
pinger_enable off
dns_nameservers 127.0.0.1
shutdown_lifetime 0 seconds
acl from_lo src 127.0.0.1/32
acl to_lo dst 127.0.0.1/32 ::1
http_access deny !from_lo
http_access deny !to_lo
http_access allow all
EOF
  [ "$(id -u)" = 0 ] && chown -R proxy "$dir/squid" 2>/dev/null
  /usr/sbin/squid -N -n "halyardfetch$p" -f "$dir/squid/squid.conf" >/dev/null 2>&1 &
  fakes+=($!)
  if listening "$p"; then
    expect 0 '"url": ' -x "http://127.0.0.1:$p" "${CA[@]}" "$URL"
    expect 0 'Protocol: HTTP/2.0' -x "127.0.0.1:$p" "${CA[@]}" "$HALYARD_GOLANG_URL/reqinfo"
    expect 0 'Protocol: HTTP/1.1' -x "127.0.0.1:$p" "${CA[@]}" "$H1"
  else
    fail "squid did not start"
  fi
fi

# --trace-file: the raw octets of the connection in the log intercept's form.
expect 0 '"url": ' --trace-file "$dir/trace.log" "${CA[@]}" "$URL"
grep -q '^Stat Connected\.' "$dir/trace.log" && grep -q 'PRI \* HTTP/2\.0' "$dir/trace.log" ||
  fail "--trace-file log lacks the connect line or the preface"
expect 0 'Protocol: HTTP/1.1' --trace-file "$dir/trace1.log" "${CA[@]}" "$H1"
grep -q '^Stat Connected\.' "$dir/trace1.log" && grep -q 'GET /reqinfo HTTP/1\.1' "$dir/trace1.log" ||
  fail "--trace-file log over HTTP/1.1 lacks the connect line or the request"
# --limit-rate: the throttler is in the chain and the body arrives whole, on both protocols
# (20000 octets at 40k a second take about half a second).
expect 0 '^200 20000$' -s -o /dev/null -w '%{http_code} %{size_download}\n' --limit-rate 200k "${CA[@]}" "$HALYARD_HTTPBIN_URL/bytes/20000"
start=$(date +%s%N)
expect 0 '^1.1 200 20000$' -s -o /dev/null -w '%{http_version} %{http_code} %{size_download}\n' --http1.1 --limit-rate 40k "${CA[@]}" "$HALYARD_HTTPBIN_URL/bytes/20000"
[ $(( ($(date +%s%N) - start) / 1000000 )) -ge 350 ] || fail "--limit-rate 40k over HTTP/1.1 did not slow 20000 octets down"
expect 2 "--limit-rate needs" --limit-rate fast "$URL"

exit $((failures > 0))
