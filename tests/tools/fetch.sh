#!/bin/bash
# halyard fetch as a user runs it: exit statuses against a misbehaving fake server and the
# local test services, the -i/-w/-O/-o output forms, several URLs on one connection, -v.
# usage: fetch.sh HALYARD [SERVICES_ENV_FILE]   (service cases are skipped without the file)
set -u
halyard=$1
envfile=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/harness.sh"

# expect STATUS PATTERN ARGS...: halyard fetch ARGS exits with STATUS and its output (stdout
# and stderr) matches the extended regular expression PATTERN.
expect() {
  local want=$1 pattern=$2
  shift 2
  local out got
  out=$(cd "$dir" && timeout 60 "$halyard" fetch "$@" 2>&1)
  got=$?
  if [ "$got" != "$want" ] || ! grep -qE -- "$pattern" <<<"$out"; then
    fail "fetch $* -> status $got (want $want, output matching '$pattern'), output:"
    head -c 600 <<<"$out"; echo
  elif [ "$want" = 2 ] && ! [[ "$out" =~ ^"halyard fetch: "[^$'\n']*$'\n'"try 'halyard fetch --help'"$ ]]; then
    fail "fetch $*: bad usage must give one message line and the --help hint, got:"
    head -c 600 <<<"$out"; echo
  fi
}

# fake MODE: starts tests/tools/fake_h2.py MODE and sets $port.
fake() {
  # (a file of its own: one of a mode started before holds that mode's old port)
  python3 "$here/fake_h2.py" "$1" >"$dir/port.$1.new" &
  fakes+=($!)
  for _ in $(seq 1 400); do [ -s "$dir/port.$1.new" ] && break; sleep 0.05; done
  mv "$dir/port.$1.new" "$dir/port.$1"
  port=$(cat "$dir/port.$1")
}

# --- command line
expect 2 "no URL given" -s
expect 2 "unknown option --bogus" --bogus http://127.0.0.1/
expect 2 "option -o needs a value" http://127.0.0.1/ -o
expect 0 "^usage: halyard fetch .*" -h
expect 0 "--connect-timeout SECONDS" http://127.0.0.1/ --help
expect 2 'unsupported protocol "ftp"' ftp://127.0.0.1/x
expect 2 "has no file name" -O http://127.0.0.1/
expect 2 "needs a number of seconds" -m soon http://127.0.0.1/
expect 2 "-d cannot be sent with GET" -X GET -d x http://127.0.0.1/
expect 2 "-T: cannot read $dir/none" -T "$dir/none" http://127.0.0.1/
expect 2 "-T and -d cannot be combined" -T "$here/fetch.sh" -d x http://127.0.0.1/

# --- failures, each with its own status and one line on standard error
free=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
expect 7 "^halyard fetch: \(7\) Failed to connect: .*refused" "http://127.0.0.1:$free/"
# A name that does not resolve, in the platform's words, over both protocols, as curl.
for url in https://no-such-host.invalid/ http://no-such-host.invalid/; do
  curl -s -o /dev/null "$url"; [ $? = 6 ] || fail "curl does not give 6 for $url"
  expect 6 "^halyard fetch: \(6\) Could not resolve host: no-such-host\.invalid$" "$url"
done
# Nothing of the caller's goes out as lines of its own, over either protocol, and before any
# connect (the port is closed: a connect would give 7): a URL with a CR, LF or space is
# malformed (3, as curl), a CR or LF in the method gives 27, a CR or LF in a header 43 (-H
# lines split at CR LF are fields of their own, as curl sends them: a CR left over is refused).
# (curl 7.88 sends such a method or header as given; its status is compared for URLs.)
while IFS='|' read -r status option value path; do
  value=$(printf '%bx' "$value") path=$(printf '%bx' "$path")
  args=("${option:-}" "${value%x}")
  [ -n "$option" ] || args=()
  for proto in --http1.1 --http2-prior-knowledge; do
    expect "$status" "^halyard fetch: \($status\) (URL using bad/illegal format|The method holds a CR or LF|The header \"[^\"]*\" holds a CR, LF or NUL|Bearer token refused)" \
      "${args[@]}" $proto "http://127.0.0.1:$free${path%x}"
  done
  if [ "$status" = 3 ]; then
    curl -s -o /dev/null "http://127.0.0.1:$free${path%x}"
    [ $? = 3 ] || fail "curl does not refuse the URL path '${path%x}' as malformed"
  fi
done <<'EOF'
3|||/e\r\nX-Inj: 3
3|||/e\nX-Inj: 3
3|||/e x
27|-X|GE\r\nT|/
27|-X|GET\n|/
43|-H|X-A: 1\rX-Inj: 2|/
43|-H|X\rInj: 2|/
43|-A|agent/1\r\nX-Inj: 2|/
43|-b|c=1\r\nX-Inj: 2|/
43|--oauth2-bearer|tok\r\nX-Inj: 2|/
EOF
fake rst;     expect 92 "^halyard fetch: \(92\) HTTP/2 stream 1 was reset: internal error$" "http://127.0.0.1:$port/" --http2-prior-knowledge
# -T against a server that keeps its window at 0: nothing is sent, the time limit ends it
head -c 3000000 /dev/urandom >"$dir/upload3m.bin"
fake window0; expect 28 "^halyard fetch: \(28\) Operation timed out after 1000 milliseconds" -m 1 -T "$dir/upload3m.bin" "http://127.0.0.1:$port/" --http2-prior-knowledge
fake goaway;  expect 16 "^halyard fetch: \(16\) .*GOAWAY protocol error \(fake says no\)$" "http://127.0.0.1:$port/" --http2-prior-knowledge
# -v shows the payloads as nghttp does: the GOAWAY's last stream, code and debug text, the
# reset's code, the PING's data.
expect 16 "^          \(last_stream_id=[0-9]+, error_code=PROTOCOL_ERROR\(0x01\), opaque_data\(12\)=\[fake says no\]\)$" -v "http://127.0.0.1:$port/" --http2-prior-knowledge
fake rst;       expect 92 "^          \(error_code=INTERNAL_ERROR\(0x02\)\)$" -v "http://127.0.0.1:$port/" --http2-prior-knowledge
fake pingfirst; expect 16 "^          \(opaque_data=[0-9a-f]{16}\)$" -v "http://127.0.0.1:$port/" --http2-prior-knowledge
fake close;   expect 56 "^halyard fetch: \(56\) The connection closed before the response arrived: " "http://127.0.0.1:$port/" --http2-prior-knowledge
fake hang;    expect 28 "^halyard fetch: \(28\) Operation timed out after 500 milliseconds" -m 0.5 "http://127.0.0.1:$port/" --http2-prior-knowledge
fake garbage; expect 35 "^halyard fetch: \(35\) TLS handshake failed" "https://127.0.0.1:$port/"
# One broken rule at a time: each request ends at once, with its cause and curl's status
# (also one the client had not written yet when the rule broke).
while IFS='|' read -r mode status pattern; do
  fake "$mode"
  start=$(date +%s%N)
  expect "$status" "^halyard fetch: \($status\) $pattern" -o /dev/null "http://127.0.0.1:$port/" --http2-prior-knowledge
  [ $(( ($(date +%s%N) - start) / 1000000 )) -lt 3000 ] || fail "fetch against '$mode' took over 3 s"
done <<'EOF'
short|92|HTTP/2 stream 1 reset by the client \(PROTOCOL_ERROR\): Malformed response: the body is 4 octets, content-length said 10\.$
cut|18|The connection was cut after 4 of 10 octets of the body\.$
nostreams|56|The server accepts no streams
bigframe|16|HTTP/2 protocol error FRAME_SIZE_ERROR: Frame size greater than MaxFrameSize
bigheaders|16|HTTP/2 protocol error ENHANCE_YOUR_CALM
pingfirst|16|HTTP/2 protocol error PROTOCOL_ERROR: The server's first frame was PING, not SETTINGS\.$
http1|52|the server does not speak HTTP/2 \(it answered in HTTP/1\.1\)$
EOF
# Cleartext without prior knowledge is HTTP/1.1, as with curl; -v says why.
python3 "$here/fake_h1.py" >"$dir/port.h1" &
fakes+=($!)
for _ in $(seq 1 400); do [ -s "$dir/port.h1" ] && break; sleep 0.05; done
read -r h1port h1port2 <"$dir/port.h1"
# A malformed URL fails alone; the next one is fetched (curl's -w lines).
want=$(curl -s -o /dev/null -o /dev/null -w '%{http_code} %{exitcode};' "http://127.0.0.1:$h1port/e x" "http://127.0.0.1:$h1port/echo")
got=$(timeout 20 "$halyard" fetch -s -o /dev/null -o /dev/null -w '%{http_code} %{exitcode};' "http://127.0.0.1:$h1port/e x" "http://127.0.0.1:$h1port/echo")
[ "$want" = "000 3;200 0;" ] && [ "$got" = "$want" ] || fail "a malformed URL before a good one: '$got', curl '$want'"
# -H Host: the caller's, as curl sends it, to the URL's server and after a redirect within
# it; a redirect to another host names that host.
while read -r path; do
  want=$(curl -s --http1.1 -L -H 'Host: example.test:99' "http://127.0.0.1:$h1port$path" | grep '^Host:')
  got=$(timeout 20 "$halyard" fetch -s --http1.1 -L -H 'Host: example.test:99' "http://127.0.0.1:$h1port$path" | grep '^Host:')
  [ -n "$want" ] && [ "$got" = "$want" ] || fail "--http1.1 -H Host, $path: '$got', curl '$want'"
done <<EOF
/echo
/to/302?/echo
/to/302?http://localhost:$h1port2/echo
EOF
expect 0 "^\* using HTTP/1.1 for http:// \(use --http2-prior-knowledge for HTTP/2\)$" -v "http://127.0.0.1:$h1port/echo"
expect 0 "^1.1 200$" -s -o /dev/null -w '%{http_version} %{http_code}\n' "http://127.0.0.1:$h1port/echo"
# Over HTTP/1.1 too, -m limits the whole transfer (a byte a second does not keep it alive)
# and bodies stream to their destination with -i and -f (flat memory for 200 MB).
start=$(date +%s%N)
expect 28 "^halyard fetch: \(28\) Operation timed out after 2000 milliseconds with [12] bytes received$" -s -S -m 2 -o /dev/null "http://127.0.0.1:$h1port/trickle"
[ $(( ($(date +%s%N) - start) / 1000000 )) -lt 4000 ] || fail "-m 2 over HTTP/1.1 took too long"
# A failed exchange ends its connection: the next URL of the server gets a new one, not the
# rest of the broken answer.
out=$(timeout 20 "$halyard" fetch -s --compressed -o /dev/null -o /dev/null -w '%{exitcode} %{num_connects}\n' "http://127.0.0.1:$h1port/badgzip" "http://127.0.0.1:$h1port/echo")
[ "$out" = $'61 1\n0 1' ] || fail "the URL after a failed exchange: '$out'"
# --retry: curl's warnings; a 5xx answer is tried again for idempotent methods only (its body
# is not written), a refused connection always. --retry-delay keeps the rows quick.
out=$(timeout 20 "$halyard" fetch --retry 2 --retry-delay 0.1 -w '%{http_code}\n' "http://127.0.0.1:$h1port/flaky?get" 2>"$dir/err")
[ $? = 0 ] && [ "$out" = $'ok\n200' ] &&
  [ "$(cat "$dir/err")" = "Warning: Problem : HTTP error. Will retry in 1 seconds. 2 retries left.
Warning: Problem : HTTP error. Will retry in 1 seconds. 1 retries left." ] ||
  fail "--retry 2 against two 503s: '$out' / '$(cat "$dir/err")'"
expect 0 "^busy$" --retry 1 --retry-delay 0.1 -d x "http://127.0.0.1:$h1port/flaky?post"
expect 0 "^ok$" -s --retry 2 --retry-delay 0.1 --retry-all-errors -d x "http://127.0.0.1:$h1port/flaky?postall"
expect 0 "^busy$" -s --retry 2 --retry-delay 1 --retry-max-time 1.5 "http://127.0.0.1:$h1port/flaky?maxtime"
expect 7 "^Warning: Problem : connection refused. Will retry in 1 seconds. 1 retries left.$" --retry 1 --retry-delay 0.1 "http://127.0.0.1:$free/"
expect 7 "^Warning: Problem : connection refused. Will retry in 1 seconds. 1 retries left.$" --retry 1 --retry-delay 0.1 --http2-prior-knowledge "http://127.0.0.1:$free/"
# A server that comes up while fetch waits to retry: the retry connects anew.
late=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
(sleep 0.3; exec timeout 20 python3 -m http.server --bind 127.0.0.1 "$late" >/dev/null 2>&1) &
fakes+=($!)
expect 0 "^200$" -s --retry 10 --retry-delay 0.5 -o /dev/null -w '%{http_code}\n' "http://127.0.0.1:$late/"
# ... over HTTP/2 too: each refused try waits its turn, and the one after the server is up gets in.
if command -v nghttpd >/dev/null; then
  late2=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  (sleep 0.5; exec timeout 20 nghttpd --no-tls -d "$here" -a 127.0.0.1 "$late2" >/dev/null 2>&1) &
  fakes+=($!)
  expect 0 "^200 2$" -s --http2-prior-knowledge --retry 10 --retry-delay 0.2 -o /dev/null -w '%{http_code} %{http_version}\n' "http://127.0.0.1:$late2/fetch.sh"
fi
for opt in -i -f; do
  rss=$( { /usr/bin/time -f '%M' "$halyard" fetch -s $opt "http://127.0.0.1:$h1port/big?200000000" >/dev/null; } 2>&1 | tail -n 1)
  [ "$rss" -lt 60000 ] || fail "fetch $opt of 200 MB over HTTP/1.1 held ${rss} KB"
done
# A server that processes one stream per connection and then ends it: every URL completes.
fake goawayeach
out=$(timeout 30 "$halyard" fetch --http2-prior-knowledge -s -w '%{http_code}\n' -o /dev/null "http://127.0.0.1:$port/a" \
  "http://127.0.0.1:$port/b" "http://127.0.0.1:$port/c" 2>&1)
[ $? = 0 ] && [ "$out" = $'200\n200\n200' ] || fail "fetch a b c, one stream per connection: '$out'"
# A hop -L queues while the server ends the connection (GOAWAY, then the 307): the server
# never saw the hop, which goes on a new connection, as with curl (a race: three tries).
w='%{http_code} %{num_redirects} %{num_connects} %{exitcode}'
fake goawayhop
want=$(curl --http2-prior-knowledge -s -L -o /dev/null -w "$w" "http://127.0.0.1:$port/first")
[ "$want" = "200 1 2 0" ] || fail "curl -L after GOAWAY gives '$want'"
for _ in 1 2 3; do
  fake goawayhop
  expect 0 "^$want\$" -s -L -o /dev/null -w "$w" --http2-prior-knowledge "http://127.0.0.1:$port/first"
done
# A server ending the connection with GOAWAY NO_ERROR: the requests it did not process arrive
# over a new connection, the one it kept but left unanswered fails alone. Each connection
# counts for the transfer it was made for (curl's num_connects).
fake drain
out=$(timeout 30 "$halyard" fetch --http2-prior-knowledge -s -S -w '%{http_code} %{num_connects}\n' \
  "http://127.0.0.1:$port/a" "http://127.0.0.1:$port/b" "http://127.0.0.1:$port/c" 2>"$dir/err")
[ $? = 56 ] && [ "$out" = $'000 1\n200 1\n200 0' ] &&
  [ "$(cat "$dir/err")" = "halyard fetch: (56) The server ended the connection (GOAWAY) before the response arrived." ] ||
  fail "fetch after GOAWAY NO_ERROR: '$out' / '$(cat "$dir/err")'"
out=$(timeout 30 "$halyard" fetch --http2-prior-knowledge -s -m 0.3 "http://127.0.0.1:$(cat "$dir/port.hang")/" 2>&1)
[ $? = 28 ] && [ -z "$out" ] || fail "-s must keep a failure quiet (status 28, no output): '$out'"

# Cleartext HTTP/2 to an IPv6 literal (nghttpd on ::1).
if command -v nghttpd >/dev/null; then
  mkdir -p "$dir/htdocs" && printf 'hello over h2c' >"$dir/htdocs/hello.txt"
  p6=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET6); s.bind(("::1",0)); print(s.getsockname()[1])')
  nghttpd --no-tls -a ::1 -d "$dir/htdocs" "$p6" >/dev/null 2>&1 &
  fakes+=($!)
  for _ in $(seq 1 400); do
    python3 -c "import socket; socket.create_connection(('::1',$p6),timeout=0.2).close()" 2>/dev/null && break
    sleep 0.05
  done
  expect 0 "^hello over h2c 200\$" -w ' %{http_code}\n' "http://[::1]:$p6/hello.txt" --http2-prior-knowledge
  # h2load's traffic line: every octet received, of which the header blocks and the bodies.
  traffic_adds_up() {
    local t h d
    read -r t h d < <(sed -nE 's/^traffic: .* \(([0-9]+)\) total, .* \(([0-9]+)\) headers \(space savings [0-9.]+%\), .* \(([0-9]+)\) data$/\1 \2 \3/p' <<<"$1")
    [ "$d" = "$2" ] && [ "$h" -gt 0 ] && [ "$t" -gt $((h + d)) ]
  }
  # halyard load: every request counted once, in each delivery mode, over two connections.
  for d in nosync async sync; do
    out=$(timeout 60 "$halyard" load -n 40 -c 2 -m 8 --delivery $d "http://[::1]:$p6/hello.txt" 2>&1)
    grep -q '^requests: 40 total, 40 started, 40 done, 40 succeeded, 0 failed, 0 errored' <<<"$out" &&
      grep -q '^status codes: 40 2xx, 0 3xx, 0 4xx, 0 5xx$' <<<"$out" &&
      traffic_adds_up "$out" 560 &&
      grep -qE '^finished in [0-9.]+s, [0-9.]+ req/s' <<<"$out" &&
      grep -qE '^time for request percentiles: p50 ' <<<"$out" || fail "load --delivery $d: $out"
  done
  # A server dropping a connection that has done its share is no failure of the run.
  fake idle
  out=$(timeout 60 "$halyard" load -n 2 -c 2 -m 1 "http://127.0.0.1:$port/" 2>&1)
  [ $? = 0 ] && grep -q '^requests: 2 total, 2 started, 2 done, 2 succeeded' <<<"$out" &&
    ! grep -q 'halyard load:' <<<"$out" || fail "load with an idle connection dropped: $out"
  out=$(timeout 60 "$halyard" load -n 10 -m 4 "http://[::1]:$p6/missing" 2>&1)
  grep -q '^status codes: 0 2xx, 0 3xx, 10 4xx, 0 5xx$' <<<"$out" || fail "load counts 404s: $out"
  out=$(timeout 30 "$halyard" load -n 5 "http://127.0.0.1:$free/" 2>&1)
  [ $? = 1 ] && grep -q 'halyard load: Failed to connect' <<<"$out" || fail "load without a server: $out"
fi

if [ -z "$envfile" ] || [ ! -s "$envfile" ]; then
  echo "test services not available: service cases skipped"
  exit $((failures > 0))
fi
set -a; source "$envfile"; set +a
HB=$HALYARD_HTTPBIN_URL GO=$HALYARD_GOLANG_URL CA=(--cacert "$HALYARD_CA_FILE")

# --- the services
# OpenSSL's reason, as curl words it
expect 60 "^halyard fetch: \(60\) SSL certificate problem: unable to get local issuer certificate$" "$HB/get"
expect 0 '"url": "https://127.0.0.1:[0-9]+/get"' -k "$HB/get"
# --cacert: that file alone is trusted, as with curl
other=$dir/other-ca.pem
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$dir/other.key" -out "$other" -subj /CN=other -days 1 2>/dev/null
expect 60 "\(60\) SSL certificate problem: unable to get local issuer certificate$" --cacert "$other" "$HB/get"
expect 0 '"url": "https://localhost:[0-9]+/get"' --cacert "$HALYARD_CA_FILE" "https://localhost:${HB##*:}/get"
# A CA file that cannot be used (missing, or holding no certificate) is curl's 77, on both
# protocols and with both providers; with -k it is not read, as with curl.
: >"$dir/empty-ca.pem"
for ca in "$dir/none.pem" "$dir/empty-ca.pem"; do
  curl -s -o /dev/null --cacert "$ca" "$HB/get"; [ $? = 77 ] || fail "curl does not give 77 for --cacert $ca"
  curl -s -o /dev/null -k --cacert "$ca" "$HB/get" || fail "curl -k fails for --cacert $ca"
  for p in --http2 --http1.1 "--tls-provider gnutls"; do
    expect 77 "^halyard fetch: \(77\) error setting certificate file: $ca\$" $p --cacert "$ca" "$HB/get"
    expect 0 '"url": ' $p -k --cacert "$ca" "$HB/get"
  done
done
expect 0 $'^HTTP/2 200\r$' -i "${CA[@]}" "$HB/get"
expect 0 $'^content-type: application/json\r$' -i "${CA[@]}" "$HB/get"
expect 0 $'^HTTP/2 200\r$' -I "${CA[@]}" "$HB/get"
expect 22 "^halyard fetch: \(22\) The requested URL returned error: 404$" -f "${CA[@]}" "$HB/status/404"
expect 0 "^404 0 1 0 $HB/status/404\$" -w '%{http_code} %{size_download} %{num_connects} %{num_redirects} %{url}\n' "${CA[@]}" "$HB/status/404"
expect 0 "^200 12 1 0 [0-9.]+ [0-9.]+ [0-9.]+ [0-9.]+\$" -o /dev/null -w '%{http_code} %{size_download} %{num_connects} %{num_redirects} %{time_connect} %{time_appconnect} %{time_starttransfer} %{time_total}\n' "${CA[@]}" "$HB/bytes/12"
expect 0 '"gzipped": true' --compressed "${CA[@]}" "$HB/gzip"
expect 0 '"deflated": true' --compressed "${CA[@]}" "$HB/deflate"
expect 0 '"authenticated": true' -u user:pw "${CA[@]}" "$HB/basic-auth/user/pw"
expect 0 '^401$' -s -o /dev/null -w '%{http_code}\n' -u user:wrong "${CA[@]}" "$HB/basic-auth/user/pw"
expect 0 '"token": "tok"' --oauth2-bearer tok "${CA[@]}" "$HB/bearer"
expect 0 '"a": "1"' -d a=1 -d b=2 "${CA[@]}" "$HB/post"
expect 0 '"X-Test": "yes"' -H 'X-Test: yes' -A agent/7 "${CA[@]}" "$HB/headers"
expect 0 '"User-Agent": "agent/7"' -A agent/7 "${CA[@]}" "$HB/headers"
expect 0 '"c": "1"' -b 'c=1; d=2' "${CA[@]}" "$HB/cookies"
# The cookie jar, against curl: -c writes the cookies the server set (the same lines as curl's
# file), -b FILE sends them back, they go from one URL to the next only with -b FILE or -c,
# and a file that does not parse ends the run before anything is sent.
cookie_lines() { grep -v '^# ' "$1" | grep . | sort; }
curl -s "${CA[@]}" -o /dev/null -c "$dir/jar.curl" "$HB/cookies/set?a=1&b=two"
expect 0 '' -s "${CA[@]}" -o /dev/null -c "$dir/jar.ours" "$HB/cookies/set?a=1&b=two"
[ -n "$(cookie_lines "$dir/jar.curl")" ] && [ "$(cookie_lines "$dir/jar.ours")" = "$(cookie_lines "$dir/jar.curl")" ] ||
  fail "-c FILE: '$(cat "$dir/jar.ours")', curl '$(cat "$dir/jar.curl")'"
head -1 "$dir/jar.ours" | grep -qx '# Netscape HTTP Cookie File' || fail "-c FILE: no Netscape header line"
printf '#HttpOnly_127.0.0.1\tFALSE\t/\tFALSE\t0\tho\t3\n' >>"$dir/jar.curl"
want=$(curl -s "${CA[@]}" -b "$dir/jar.curl" "$HB/cookies")
got=$(timeout 30 "$halyard" fetch -s "${CA[@]}" -b "$dir/jar.curl" "$HB/cookies")
grep -q '"ho": "3"' <<<"$want" && [ "$got" = "$want" ] || fail "-b FILE: '$got', curl '$want'"
for jar in "-c $dir/jar.both" "-b $dir/none.txt -c $dir/jar.both" ""; do
  want=$(curl -s "${CA[@]}" $jar -o /dev/null "$HB/cookies/set?k=1" "$HB/cookies")
  got=$(timeout 30 "$halyard" fetch -s "${CA[@]}" $jar -o /dev/null "$HB/cookies/set?k=1" "$HB/cookies")
  [ "$got" = "$want" ] || fail "fetch ${jar:-without a jar}, two URLs: '$got', curl '$want'"
done
printf '127.0.0.1\tFALSE\t/\tFALSE\t0\tok\t1\n127.0.0.1\tMAYBE\t/\tFALSE\t0\tn\tv\n' >"$dir/bad.cookies"
expect 2 "^halyard fetch: -b: The cookie file $dir/bad.cookies does not parse: line 2: the include-subdomains field is \"MAYBE\", not TRUE or FALSE$" \
  -b "$dir/bad.cookies" "http://127.0.0.1:$free/"
# --compressed asks for every coding (as a curl built with brotli and zstd, which names them
# "deflate, gzip, br, zstd") and decodes them; without it nothing is asked for, as with curl.
expect 0 '"Accept-Encoding": "gzip, deflate, br, zstd"' --compressed "${CA[@]}" "$HB/headers"
expect 0 '"brotli": true' --compressed "${CA[@]}" "$HB/brotli"
for opt in "" --compressed; do
  want=$(curl -s -A same "${CA[@]}" $opt "$HB/brotli" | grep -av Accept-Encoding | md5sum)
  got=$(timeout 30 "$halyard" fetch -s -A same "${CA[@]}" $opt "$HB/brotli" | grep -av Accept-Encoding | md5sum)
  [ "$got" = "$want" ] || fail "fetch ${opt:-without --compressed} /brotli differs from curl's body"
done
expect 0 '"method": "PATCH"|"url": ".*/patch"' -X PATCH -d x "${CA[@]}" "$HB/patch"
expect 0 "^200 1 $HB/get\$" -s -o /dev/null -L -w '%{http_code} %{num_redirects} %{url_effective}\n' "${CA[@]}" "$HB/redirect-to?url=/get&status_code=307"
expect 0 "^301\$" -s -o /dev/null -w '%{http_code}\n' "${CA[@]}" "$HB/redirect-to?url=/get&status_code=301"
# Every hop counts, also the same-server 302s the connection follows by itself, as curl counts
# them; the variables curl has, with its figures.
w='%{num_redirects} %{url_effective} %{http_version} %{remote_ip} %{remote_port} %{size_upload} %{size_header}'
want=$(curl -s "${CA[@]}" -o /dev/null -L -w "$w" "$HB/redirect/3")
[[ "$want" == "3 $HB/get 2 127.0.0.1 ${HB##*:} 0 "* ]] || fail "curl -L /redirect/3 gives: $want"
expect 0 "^$want\$" -s -o /dev/null -L -w "$w" "${CA[@]}" "$HB/redirect/3"
# size_header sums the heads of every hop, also those the connection followed without a body.
for path in relative-redirect/3 absolute-redirect/2; do
  want=$(curl -s "${CA[@]}" -o /dev/null -L -w '%{size_header} %{num_redirects}' "$HB/$path")
  expect 0 "^$want\$" -s -o /dev/null -L -w '%{size_header} %{num_redirects}' "${CA[@]}" "$HB/$path"
done
expect 47 "\(47\) Maximum \(2\) redirects followed$" -o /dev/null -L --max-redirs 2 "${CA[@]}" "$HB/redirect/3"
want=$(curl -s "${CA[@]}" -o /dev/null -d a=1 -w "$w" "$HB/post")
expect 0 "^$want\$" -s -o /dev/null -d a=1 -w "$w" "${CA[@]}" "$HB/post"
expect 0 "^[0-9]+ [0-9]+$" -s -o /dev/null -w '%{speed_download} %{size_download}' "${CA[@]}" "$HB/bytes/1000"
printf '%%{http_code} from @file\\n' >"$dir/format"
expect 0 "^200 from @file\$" -s -o /dev/null -w "@$dir/format" "${CA[@]}" "$HB/get"
expect 0 '"Content-Type": "application/json"' --json '{"a":' --json ' 1}' "${CA[@]}" "$HB/post"
expect 0 '^    "a": 1$' --json '{"a":' --json ' 1}' "${CA[@]}" "$HB/post"
expect 0 '"Accept": "application/json"' --json '{}' "${CA[@]}" "$HB/post"
expect 2 "--json and -d cannot be combined" --json '{}' -d a=1 http://127.0.0.1/
# Query parameters, forms and credentials: what httpbin echoes (its args, form, files, json
# and authenticated fields) is curl's.
echoed() { python3 -c 'import json,sys; d=json.load(sys.stdin); [d.pop(k,None) for k in ("headers","origin","url")]; print(json.dumps(d,sort_keys=True))'; }
printf 'line 1\nline 2\n' >"$dir/part.txt"
while IFS='|' read -r name path args; do
  eval "set -- $args"
  want=$(curl -s "${CA[@]}" "$@" "$HB$path" | echoed)
  got=$(cd "$dir" && timeout 30 "$halyard" fetch -s "${CA[@]}" "$@" "$HB$path" | echoed)
  [ -n "$want" ] && [ "$got" = "$want" ] || fail "$name: '$got', curl '$want'"
done <<'ROWS'
-G -d|/get|-G -d a=1 -d 'b=2&c'
-G --data-urlencode|/get?k=v|-G --data-urlencode 'x=a b&c' --data-urlencode '=d e' --data-urlencode "f@$dir/part.txt"
--data-urlencode|/post|--data-urlencode 'name=ü & ß' -d raw=1
-F values and files|/post|-F a=1 -F "f=@$dir/part.txt;type=text/plain" -F "g=<$dir/part.txt" -F "h=@$dir/part.txt;filename=other.txt"
-F over HTTP/1.1|/post|--http1.1 -F a=1 -F "f=@$dir/part.txt;type=text/plain"
-u Basic|/basic-auth/u/p|-u u:p
--digest MD5|/digest-auth/auth/u/p/MD5|--digest -u u:p
--digest SHA-256|/digest-auth/auth/u/p/SHA-256|--digest -u u:p
--oauth2-bearer|/bearer|--oauth2-bearer t0ken
ROWS
expect 0 "^401$" -s -o /dev/null -w '%{http_code}' -u u:x "${CA[@]}" "$HB/basic-auth/u/p"
expect 0 "^401$" -s -o /dev/null -w '%{http_code}' --digest -u u:x "${CA[@]}" "$HB/digest-auth/auth/u/p/MD5"
expect 0 '"X-B": "2"' -H $'X-A: 1\r\nX-B: 2' "${CA[@]}" "$HB/headers"
expect 43 "holds a CR, LF or NUL" -H $'X-A: 1\rX-B: 2' "${CA[@]}" "$HB/headers"
expect 26 "Failed to open/read local data from file $dir/none" -F "f=@$dir/none" "${CA[@]}" "$HB/post"
expect 2 "-F cannot be combined with -d" -F a=1 -d b=2 "$HB/post"
expect 2 "-F needs 'name=value'" -F novalue "$HB/post"

# Three URLs: one connection, streams 1, 3 and 5, answers in URL order although the first
# is the slowest.
out=$(timeout 60 "$halyard" fetch -v "${CA[@]}" -w '<%{url} %{num_connects} %{time_connect}>\n' \
      "$HB/delay/1" "$HB/base64/QQ==" "$HB/base64/Qg==" 2>"$dir/err")
[ "$(grep -c '^\* Connected to' "$dir/err")" = 1 ] || fail "3 URLs did not share one connection"
grep -q 'send HEADERS frame <length=[0-9]*, flags=0x05, stream_id=5>' "$dir/err" ||
  fail "-v shows no HEADERS on stream 5"
for want in 'send SETTINGS frame' 'recv SETTINGS frame <length=[0-9]*, flags=0x01' \
            'recv DATA frame' '^          :status: 200$' '^          :path: /delay/1$' \
            '^\* TLS: TLSv1.3, cipher .*, ALPN h2$' '^\* Certificate verification: ok$' \
            '^          \[SETTINGS_MAX_CONCURRENT_STREAMS\(0x03\):[0-9]+\]$' '^          \(niv=[0-9]+\)$' \
            '^          \(window_size_increment=[0-9]+\)$' '^          ; END_STREAM \| END_HEADERS$'; do
  grep -qE "$want" "$dir/err" || fail "-v shows no line matching '$want'"
done
# curl's figures: the connection is made for the first transfer alone (1 0 0, and no connect
# time for the others).
[ "$(grep -o '<[^>]*>' <<<"$out" | sed 's/ 0\.0*>/ zero>/; s/ [0-9.]*>/ time>/' | tr '\n' ' ')" = \
  "<$HB/delay/1 1 time> <$HB/base64/QQ== 0 zero> <$HB/base64/Qg== 0 zero> " ] ||
  fail "-w lines not in URL order, or not curl's connects and times: $out"
want=$(curl -s "${CA[@]}" -o /dev/null -o /dev/null -o /dev/null -w '%{num_connects} ' "$HB/get" "$HB/get" "$HB/get")
[ "$want" = "1 0 0 " ] || fail "curl's num_connects for three URLs on one connection: $want"
[ "$(grep -o 'AB\|A<\|B<' <<<"$out" | tr -d '\n')" = "A<B<" ] || fail "bodies not in URL order: $out"

# -o and -O belong to the URLs in order; the rest goes to standard output.
out=$(cd "$dir" && timeout 60 "$halyard" fetch "${CA[@]}" -o first.txt -O "$HB/base64/Zmlyc3Q=" "$HB/bytes/100" "$HB/base64/dGhpcmQ=")
[ "$out" = third ] || fail "third URL should go to standard output, got '$out'"
[ "$(cat "$dir/first.txt")" = first ] || fail "-o did not get the first URL's body"
[ "$(stat -c %s "$dir/100" 2>/dev/null)" = 100 ] || fail "-O did not save 100 octets under the name 100"
(cd "$dir" && timeout 60 "$halyard" fetch "${CA[@]}" -o empty.txt "$HB/bytes/0")
[ -f "$dir/empty.txt" ] && [ ! -s "$dir/empty.txt" ] || fail "an empty body must still leave an empty file"
expect 23 "^halyard fetch: \(23\) Failed to open the file $dir/no/such/dir/x" -o "$dir/no/such/dir/x" "${CA[@]}" "$HB/bytes/0"
(cd "$dir" && timeout 60 "$halyard" fetch -i "${CA[@]}" -o withheaders.txt "$HB/base64/eA==")
grep -q $'^HTTP/2 200\r$' "$dir/withheaders.txt" && [ "$(tail -c 1 "$dir/withheaders.txt")" = x ] ||
  fail "-i with -o puts the headers and then the body into the file"

# -D: every hop's head to its file (the redirect's and the answer's), the body alone on
# standard output.
out=$(timeout 60 "$halyard" fetch -s -L -D "$dir/heads.txt" "${CA[@]}" "$HB/redirect/1")
[ "$(grep -c $'^HTTP/2 [0-9]*\r$' "$dir/heads.txt")" = 2 ] && grep -q '"url": ' <<<"$out" &&
  ! grep -q '^HTTP/' <<<"$out" || fail "-D with -L: '$out' / $(head -c 300 "$dir/heads.txt")"
# A 10 MB download streams to its file byte for byte.
# Uploads arrive byte for byte (the server's CRC-32), streamed with -T (into the folder URL
# under the file's name) and from memory with --data-binary.
crc=$(python3 -c 'import sys, zlib; print("%x" % zlib.crc32(open(sys.argv[1], "rb").read()))' "$dir/upload3m.bin")
expect 0 "^bytes=3000000, CRC32=0*$crc\$" -T "$dir/upload3m.bin" "${CA[@]}" "$GO/crc32"
expect 0 "^bytes=3000000, CRC32=0*$crc\$" -X PUT --data-binary "@$dir/upload3m.bin" "${CA[@]}" "$GO/crc32"
expect 0 '"url": "https://127.0.0.1:[0-9]+/anything/upload3m.bin"' -T "$dir/upload3m.bin" "${CA[@]}" "$HB/anything/"
timeout 120 "$halyard" fetch -s "${CA[@]}" -o "$dir/big.h2" "$GO/file/go.src.tar.gz" || fail "10 MB download"
curl -s --http2 "${CA[@]}" -o "$dir/big.curl" "$GO/file/go.src.tar.gz"
cmp -s "$dir/big.h2" "$dir/big.curl" || fail "10 MB download differs from curl's"

# An upload per request.
head -c 100000 /dev/urandom >"$dir/upload.bin"
out=$(timeout 60 "$halyard" load -n 6 -m 3 -d "$dir/upload.bin" "${CA[@]}" "$HB/post" 2>&1)
grep -q '^status codes: 6 2xx' <<<"$out" || fail "load -d: $out"

# The second TLS provider.
expect 0 '"url": ' --tls-provider gnutls "${CA[@]}" "$HB/get"
expect 60 "\(60\) SSL certificate problem: .*NOT trusted" --tls-provider gnutls "$HB/get"
expect 0 "Protocol: HTTP/1.1" --tls-provider gnutls "${CA[@]}" "$HALYARD_GOLANG_H1_URL/reqinfo"
expect 60 "\(60\) SSL certificate problem: .*NOT trusted" --tls-provider gnutls "$HALYARD_GOLANG_H1_URL/reqinfo"

# --http1.1: the HTTP/1.1 client, same options.
expect 0 "Protocol: HTTP/1.1" --http1.1 "${CA[@]}" "$HALYARD_GOLANG_H1_URL/reqinfo"
expect 0 $'^HTTP/1.1 200 OK\r$' --http1.1 -i "${CA[@]}" "$HALYARD_GOLANG_H1_URL/reqinfo"
expect 22 "returned error: 404" --http1.1 -f "${CA[@]}" "$HB/status/404"
# A kept-alive connection is made once, as curl counts it.
w='%{num_connects} %{http_version} %{remote_ip} %{remote_port} %{url_effective};'
want=$(curl -s --http1.1 "${CA[@]}" -o /dev/null -o /dev/null -w "$w" "$HALYARD_GOLANG_H1_URL/reqinfo" "$HALYARD_GOLANG_H1_URL/reqinfo")
expect 0 "^$want\$" -s --http1.1 -o /dev/null -o /dev/null -w "$w" "${CA[@]}" "$HALYARD_GOLANG_H1_URL/reqinfo" "$HALYARD_GOLANG_H1_URL/reqinfo"
expect 60 "\(60\) SSL certificate problem: unable to get local issuer certificate$" --http1.1 "$HB/get"
# One kept-alive connection per server across the URLs, as curl: three URLs on one server
# connect once; a URL of another server between them gets its own connection.
H1=$HALYARD_GOLANG_H1_URL/reqinfo
for urls in "$H1 $H1 $H1" "$H1 $HB/get $H1"; do
  want=$(curl -s --http1.1 "${CA[@]}" -o /dev/null -o /dev/null -o /dev/null -w '%{num_connects} ' $urls)
  got=$(timeout 30 "$halyard" fetch -s --http1.1 "${CA[@]}" -o /dev/null -o /dev/null -o /dev/null -w '%{num_connects} ' $urls)
  [ "$got" = "$want" ] && [ "$want" != "1 1 1 " ] || fail "--http1.1 num_connects for $urls: '$got', curl '$want'"
done
# -v: the connection note, then the request and the response heads, as curl prints them.
timeout 30 "$halyard" fetch -v --http1.1 "${CA[@]}" -o /dev/null -o /dev/null "$H1" "$H1" 2>"$dir/err" >/dev/null
[ "$(grep -cE '^\* Connected to 127\.0\.0\.1 \(127\.0\.0\.1\) port [0-9]+$' "$dir/err")" = 1 ] &&
  [ "$(grep -c '^\* Re-using existing connection with host 127.0.0.1$' "$dir/err")" = 1 ] &&
  [ "$(grep -c $'^> GET /reqinfo HTTP/1.1\r$' "$dir/err")" = 2 ] &&
  [ "$(grep -c $'^> Host: 127.0.0.1:[0-9]*\r$' "$dir/err")" = 2 ] &&
  [ "$(grep -c $'^< HTTP/1.1 200 OK\r$' "$dir/err")" = 2 ] &&
  [ "$(grep -c $'^< Content-Length: [0-9]*\r$' "$dir/err")" = 2 ] &&
  [ "$(grep -c $'^[<>] \r$' "$dir/err")" = 4 ] || fail "--http1.1 -v: $(head -c 800 "$dir/err")"


# Without --http1.1: ALPN chooses, as with curl (the twin picks http/1.1, the other server
# h2); curl's figures for the same -w format, URL by URL.
w='%{http_version} %{num_connects} %{http_code} %{url_effective} %{size_header};'
want=$(curl -s "${CA[@]}" -o /dev/null -o /dev/null -o /dev/null -w "$w" "$H1" "$H1" "$GO/reqinfo")
expect 0 "^$want\$" -s -o /dev/null -o /dev/null -o /dev/null -w "$w" "${CA[@]}" "$H1" "$H1" "$GO/reqinfo"
# (--http2-prior-knowledge is for http://: over TLS ALPN still chooses, as with curl.)
want=$(curl -s --http2-prior-knowledge "${CA[@]}" -o /dev/null -w "$w" "$H1")
expect 0 "^$want\$" -s --http2-prior-knowledge -o /dev/null -w "$w" "${CA[@]}" "$H1"
# The HTTP/2 attempt on the twin is made once, whatever the number of its URLs.
timeout 30 "$halyard" fetch -v "${CA[@]}" -o /dev/null -o /dev/null -o /dev/null "$H1" "$H1" "$GO/reqinfo" 2>"$dir/err" >/dev/null
[ "$(grep -c '^\* ALPN: server accepted http/1.1, using HTTP/1.1$' "$dir/err")" = 1 ] &&
  grep -q '^\* ALPN: server accepted h2$' "$dir/err" || fail "-v does not say which protocol: $(head -c 800 "$dir/err")"
# -L from an HTTP/2 server to the HTTP/1.1-only one and on within it: curl's figures.
w='%{http_version} %{num_redirects} %{num_connects} %{url_effective} %{http_code}'
u="$HB/redirect-to?url=$HALYARD_GOLANG_H1_URL/redirect&status_code=302"
want=$(curl -s -L "${CA[@]}" -o /dev/null -w "$w" "$u")
expect 0 "^$want\$" -s -L -o /dev/null -w "$w" "${CA[@]}" "$u"
# Servers at once (-Z is accepted for habit): the twin's answer does not wait for a slow one
# of another server (it ends before the slow one), unless --parallel-max 1 starts one server
# at a time.
for opt in -Z "--parallel-max 1"; do
  read -r s t < <(timeout 30 "$halyard" fetch -s $opt "${CA[@]}" -o /dev/null -o /dev/null \
    -w '%{time_total} ' "$HB/delay/1" "$H1"; echo)
  if [ "$opt" = -Z ]; then cmp='t < s'; else cmp='t >= s && s >= 1'; fi
  awk -v s="$s" -v t="$t" "BEGIN { exit !($cmp) }" ||
    fail "fetch $opt: the twin's transfer ended at $t s, the slow one at $s s"
done
expect 2 "--parallel-max needs a number from 1 to 300" --parallel-max 0 "$H1"
# Over HTTP/1.1: -L's hops and the effective URL as curl has them; the caller's cookies go
# out with those the server set.
w='%{num_redirects} %{url_effective} %{http_code} %{num_connects}'
want=$(curl -s --http1.1 "${CA[@]}" -o /dev/null -L -w "$w" "$HB/redirect/2")
expect 0 "^$want\$" -s --http1.1 -o /dev/null -L -w "$w" "${CA[@]}" "$HB/redirect/2"
out=$(timeout 30 "$halyard" fetch -s --http1.1 -L -b x=9 -H 'Cookie: y=8' "${CA[@]}" "$HB/cookies/set?a=1")
grep -q '"a": "1"' <<<"$out" && grep -q '"x": "9"' <<<"$out" && grep -q '"y": "8"' <<<"$out" ||
  fail "--http1.1 -b with the server's cookies: $out"

exit $((failures > 0))