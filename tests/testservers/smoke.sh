#!/usr/bin/env bash
# Smoke test of the local test services: brings them up in their own state folder, checks every
# path the demo's pages and benchmarks use (curl, nghttp, h2load), checks that a second up starts
# nothing, and brings them down again, also when a check fails.
# Usage: smoke.sh [STATE_DIR]
set -uo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
ts=$src/testservers
export HALYARD_TESTSERVERS_STATE=${1:-${TMPDIR:-/tmp}/halyard-testservers-smoke}
tmp=$(mktemp -d)
trap '"$ts/down" >/dev/null 2>&1 || true; rm -rf "$tmp"' EXIT
trap 'exit 1' INT TERM HUP
"$ts/down" >/dev/null 2>&1 # what an earlier, killed run may have left

passed=0 failed=0
pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }

# holds EXPR: a comparison of decimal numbers, e.g. "1.2 < 3"
holds() { awk "BEGIN { exit !($1) }"; }
now() { date +%s.%N; }

t0=$(now)
if ! "$ts/up" >"$tmp/up1" 2>"$tmp/up1.err"; then
  cat "$tmp/up1.err"
  echo "0 passed, 1 failed"
  exit 1
fi
echo "up took $(awk "BEGIN { print $(now) - $t0 }") s"
set -a
source "$tmp/up1"
set +a
for name in HTTPBIN_URL GOLANG_URL GOLANG_H1_URL TILES_URL TILES_H1_URL CA_FILE; do
  var=HALYARD_$name
  [[ -n ${!var:-} ]] && pass || fail "up printed no $var"
done
HB=$HALYARD_HTTPBIN_URL GO=$HALYARD_GOLANG_URL H1=$HALYARD_GOLANG_H1_URL

# fetch URL CURL_ARGS...: code, ver; the body in $tmp/body, the header block in $tmp/hdr
fetch() {
  local url=$1
  shift
  read -r code ver < <(curl -s --max-time 30 --cacert "$HALYARD_CA_FILE" -o "$tmp/body" -D "$tmp/hdr" \
    -w '%{http_code} %{http_version}\n' "$@" "$url" || echo "000 0")
}

# check NAME STATUS VERSION BODY_RE HEADER_RE URL CURL_ARGS...: one request and what must hold
# (an empty pattern is not checked; patterns are extended regular expressions, headers ignore case).
check() {
  local name=$1 status=$2 version=$3 body_re=$4 hdr_re=$5 url=$6
  shift 6
  fetch "$url" "$@"
  local why=""
  [[ $code == "$status" ]] || why+=" status $code, not $status;"
  [[ $ver == "$version" ]] || why+=" HTTP version $ver, not $version;"
  [[ -z $body_re ]] || grep -aqE -- "$body_re" "$tmp/body" || why+=" body lacks /$body_re/;"
  [[ -z $hdr_re ]] || grep -aqiE -- "$hdr_re" "$tmp/hdr" || why+=" headers lack /$hdr_re/;"
  if [[ -z $why ]]; then pass; else
    fail "$name:$why"
    head -c 300 "$tmp/body"
    echo
  fi
}

h2() { check "$1" "$2" 2 "$3" "$4" "$5" --http2 "${@:6}"; }
h1() { check "$1" "$2" 1.1 "$3" "$4" "$5" --http1.1 "${@:6}"; }

# size_is NAME BYTES: the last body's length
size_is() {
  local n
  n=$(stat -c %s "$tmp/body")
  [[ $n == "$2" ]] && pass || fail "$1: $n octets, not $2"
}

# jpeg_is NAME W H: the last body is a JPEG of W x H pixels
jpeg_is() {
  local dims
  dims=$(/usr/bin/python3 - "$tmp/body" <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
i = 2 if data[:2] == b"\xff\xd8" else len(data)
while i + 9 <= len(data):  # walk the segments to the frame header
    marker, size = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
    if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
        height, width = struct.unpack(">HH", data[i + 5:i + 9])
        print(f"{width}x{height}")
        break
    i += 2 + size
PY
)
  [[ $dims == "$2x$3" ]] && pass || fail "$1: not a $2 x $3 JPEG (${dims:-no frame header})"
}

echo "== request-inspection service $HB"
for m in DELETE PATCH POST PUT; do
  lower=${m,,}
  h2 "$m /$lower" 200 "\"url\": \"$HB/$lower\"" 'content-type: application/json' "$HB/$lower" -X "$m" --data-binary ''
  h2 "$m /anything" 200 "\"method\": \"$m\"" '' "$HB/anything" -X "$m" --data-binary ''
  h2 "$m /status/418" 418 'teapot|\-=\[' '' "$HB/status/418" -X "$m" --data-binary ''
done
h2 "GET /get" 200 '"User-Agent": "curl' '' "$HB/get?a=1"
h2 "GET /anything" 200 '"method": "GET"' '' "$HB/anything"
h2 "GET /status/418" 418 '' '' "$HB/status/418"
h2 "GET /status/200" 200 '' '' "$HB/status/200"
h2 "basic-auth challenge" 401 '' 'www-authenticate: Basic realm="Fake Realm"' "$HB/basic-auth/user/walnut"
h2 "basic-auth answer" 200 '"authenticated": true' '' "$HB/basic-auth/user/walnut" -u user:walnut
h2 "bearer challenge" 401 '' 'www-authenticate: Bearer' "$HB/bearer"
h2 "bearer answer" 200 '"token": "Cemfw91802"' '' "$HB/bearer" -H 'Authorization: Bearer Cemfw91802'
h2 "bearer, other scheme" 401 '' 'www-authenticate: Bearer' "$HB/bearer" -u user:walnut
h2 "/headers" 200 '"X-Halyard": "smoke"' '' "$HB/headers" -H 'X-Halyard: smoke'
h2 "/ip" 200 '"origin": "127.0.0.1"' '' "$HB/ip"
h2 "/user-agent" 200 '"user-agent": "halyard-smoke"' '' "$HB/user-agent" -A halyard-smoke
h2 "GET /response-headers" 200 '"freeform": "12345"' 'freeform: 12345' "$HB/response-headers?freeform=12345"
h2 "POST /response-headers" 200 '' 'freeform: 67890' "$HB/response-headers?freeform=67890" -X POST --data-binary ''
h2 "/gzip (raw)" 200 '' 'content-encoding: gzip' "$HB/gzip"
grep -q '"gzipped": true' <<<"$(gzip -dc <"$tmp/body")" && pass || fail "/gzip: body does not gunzip"
h2 "/deflate" 200 '"deflated": true' 'content-encoding: deflate' "$HB/deflate" --compressed
h2 "/deny" 200 'YOU SHOULDN.T BE HERE' '' "$HB/deny"
h2 "/encoding/utf8" 200 'Καλημέρα κόσμε' 'content-type: text/html; charset=utf-8' "$HB/encoding/utf8"
h2 "/html" 200 'Herman Melville' 'content-type: text/html' "$HB/html"
h2 "/json" 200 '"title": "Sample Slide Show"' 'content-type: application/json' "$HB/json"
h2 "/robots.txt" 200 'Disallow: /deny' '' "$HB/robots.txt"
h2 "/xml" 200 '<slideshow' 'content-type: application/xml' "$HB/xml"
h2 "/base64" 200 '^HTTPBIN is awesome$' '' "$HB/base64/$(printf 'HTTPBIN is awesome' | base64)"
h2 "/base64, bad" 200 'Incorrect Base64 data' '' "$HB/base64/a"
h2 "/bytes/10" 200 '' 'content-type: application/octet-stream' "$HB/bytes/10"
size_is "/bytes/10" 10
h2 "/delay/1" 200 '"url": ' '' "$HB/delay/1"
h2 "/links/10/5" 200 "href='/links/10/9'" '' "$HB/links/10/5"
h2 "/range/1024" 200 '^abcdefghijklmnopqrstuvwxyz' 'accept-ranges: bytes' "$HB/range/1024"
size_is "/range/1024" 1024
h2 "/range/1024, part" 206 '^klmn$' 'content-range: bytes 10-13/1024' "$HB/range/1024" -r 10-13
h2 "/stream-bytes/4096" 200 '' '' "$HB/stream-bytes/4096"
size_is "/stream-bytes/4096" 4096
h2 "/stream/10" 200 '"id": 9' '' "$HB/stream/10"
[[ $(wc -l <"$tmp/body") == 10 ]] && pass || fail "/stream/10: not 10 lines"
h2 "/uuid" 200 '"uuid": "[0-9a-f-]{36}"' '' "$HB/uuid"
h2 "/cookies" 200 '"cookies": \{\}' '' "$HB/cookies"
h2 "/cookies/set?" 302 '' 'set-cookie: freeform=qel_cookies' "$HB/cookies/set?freeform=qel_cookies"
h2 "/cookies/set?, followed" 200 '"freeform": "qel_cookies"' '' "$HB/cookies/set?freeform=qel_cookies" -L -c "$tmp/jar" -b "$tmp/jar"
h2 "/cookies/set/name/value" 302 '' 'set-cookie: qel_name=qel_value' "$HB/cookies/set/qel_name/qel_value"
h2 "/cookies/delete" 200 '"cookies": \{\}' '' "$HB/cookies/delete?freeform=" -L -c "$tmp/jar" -b "$tmp/jar"
h2 "/cookies, two crumbs" 200 '"b": "2"' '' "$HB/cookies" -H 'cookie: a=1' -H 'cookie: b=2'
h2 "/image/jpeg" 200 '' 'content-type: image/jpeg' "$HB/image/jpeg"
[[ $(od -An -tx1 -N2 "$tmp/body") == " ff d8" ]] && pass || fail "/image/jpeg is no JPEG"
h2 "/image/png" 200 'PNG' 'content-type: image/png' "$HB/image/png"
h2 "/image/svg" 200 '<svg' 'content-type: image/svg\+xml' "$HB/image/svg"
h2 "/image/webp" 200 'WEBP' 'content-type: image/webp' "$HB/image/webp"
h2 "/absolute-redirect/5" 302 '' "location: $HB/absolute-redirect/4" "$HB/absolute-redirect/5"
h2 "/absolute-redirect/5, followed" 200 "\"url\": \"$HB/get\"" '' "$HB/absolute-redirect/5" -L --max-redirs 5
h2 "/redirect-to" 307 '' 'location: https://example.invalid/x' "$HB/redirect-to?url=https://example.invalid/x&status_code=307"
h2 "/redirect/5" 302 '' 'location: /relative-redirect/4' "$HB/redirect/5"
h2 "/redirect/5, followed" 200 "\"url\": \"$HB/get\"" '' "$HB/redirect/5" -L --max-redirs 5
h2 "/relative-redirect/5" 302 '' 'location: /relative-redirect/4' "$HB/relative-redirect/5"
h1 "httpbin over HTTP/1.1" 200 '"url": ' '' "$HB/get"
head -c 300000 /dev/zero | tr '\0' 'x' >"$tmp/big"
h2 "POST of 300000 octets" 200 '"Content-Length": "300000"' '' "$HB/post" --data-binary @"$tmp/big" -H 'content-type: application/octet-stream'
[[ $(grep -o '"data": "x*"' "$tmp/body" | wc -c) == 300011 ]] && pass || fail "POST of 300000 octets: data not echoed"
# Slow requests on one connection run side by side: four /delay/2 in well under 4 x 2 s.
start=$(now)
codes=$(curl -s --http2 -Z --parallel-max 4 --max-time 30 --cacert "$HALYARD_CA_FILE" -w '%{http_code}\n' \
  -o /dev/null "$HB/delay/2" -o /dev/null "$HB/delay/2" -o /dev/null "$HB/delay/2" -o /dev/null "$HB/delay/2" 2>/dev/null)
took=$(awk "BEGIN { print $(now) - $start }")
[[ $(grep -c 200 <<<"$codes") == 4 ]] && holds "$took < 7" && pass ||
  fail "four /delay/2 side by side: codes $(echo $codes), $took s"

echo "== HTTP/2 test server $GO and its HTTP/1.1 twin $H1"
h2 "/" 200 'You are using HTTP/2.0' 'content-type: text/html' "$GO/"
h2 "/reqinfo" 200 'Protocol: HTTP/2.0' 'content-type: text/plain' "$GO/reqinfo" -H 'X-Halyard: smoke'
grep -aq '^X-Halyard: smoke$' "$tmp/body" && pass || fail "/reqinfo: request header missing"
grep -aq '^Method: GET$' "$tmp/body" && grep -aq '^RemoteAddr: 127.0.0.1:' "$tmp/body" && pass ||
  fail "/reqinfo: method or remote address missing"
h1 "twin /reqinfo" 200 'Protocol: HTTP/1.1' '' "$H1/reqinfo"
check "twin answers HTTP/1.1 to an h2 offer" 200 1.1 'Protocol: HTTP/1.1' '' "$H1/reqinfo" --http2
# A client offering only h2 still gets its handshake with the twin, and then HTTP/1.1.
out=$(printf 'GET /reqinfo HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' |
  timeout 20 openssl s_client -quiet -connect "${H1#https://}" -alpn h2 -CAfile "$HALYARD_CA_FILE" 2>&1)
grep -aq '^Protocol: HTTP/1.1' <<<"$out" && pass || fail "twin with an h2-only offer: $(head -c 300 <<<"$out")"
h2 "/file/gopher.png" 200 'PNG' 'last-modified: ' "$GO/file/gopher.png"
png_size=$(stat -c %s "$tmp/body")
h2 "/file/gopher.png, If-Modified-Since" 304 '' '' "$GO/file/gopher.png" -H 'If-Modified-Since: Mon, 01 Jan 2024 12:00:00 GMT'
h2 "/file/gopher.png, range" 206 '' "content-range: bytes 0-9/$png_size" "$GO/file/gopher.png" -r 0-9
size_is "/file/gopher.png, range" 10
h2 "/file/go.src.tar.gz" 200 '' 'content-type: application/(x-)?gzip' "$GO/file/go.src.tar.gz"
size=$(stat -c %s "$tmp/body")
((size > 9000000 && size < 12000000)) && grep -q go/README <<<"$(tar -tzf "$tmp/body")" && pass ||
  fail "/file/go.src.tar.gz: $size octets or not a tar.gz"
sum=$(sha256sum <"$tmp/body")
h1 "twin /file/go.src.tar.gz" 200 '' '' "$H1/file/go.src.tar.gz"
[[ $(sha256sum <"$tmp/body") == "$sum" ]] && pass || fail "the archive differs between the two ports"
h2 "/redirect" 302 '' 'location: /[[:space:]]*$' "$GO/redirect"
h2 "/goroutines" 200 '^goroutine [0-9]+ \[' '' "$GO/goroutines"
h2 "PUT /crc32" 200 '^bytes=3, CRC32=352441c2$' '' "$GO/crc32" -X PUT --data-binary abc
h2 "GET /crc32" 400 'PUT required' '' "$GO/crc32"
h2 "PUT /ECHO" 200 '^HELLO, ÉCHO$' '' "$GO/ECHO" -X PUT --data-binary 'hello, écho'
h1 "twin PUT /ECHO" 200 '^HELLO$' '' "$H1/ECHO" -X PUT --data-binary 'hello'
h2 "/gophertiles" 200 'x=14&amp;y=11' '' "$GO/gophertiles?latency=30"
h2 "/gophertiles tile" 200 '' 'content-type: image/jpeg' "$GO/gophertiles?x=14&y=11&cachebust=20240101120000000&latency=0"
jpeg_is "/gophertiles tile" 32 32
h2 "/gophertiles bad tile" 400 '' '' "$GO/gophertiles?x=15&y=0&latency=0"
took=$(curl -s --http2 --max-time 30 --cacert "$HALYARD_CA_FILE" -o /dev/null -w '%{time_starttransfer}' \
  "$GO/gophertiles?x=0&y=0&cachebust=1&latency=200")
holds "$took >= 0.2" && pass || fail "latency=200 answered after $took s"
h2 "h_01.jpg" 200 '' 'content-type: image/jpeg' "$GO/demo/img/http_test/h_01.jpg"
jpeg_is "h_01.jpg" 100 100
h1 "twin h_100.jpg" 200 '' 'content-type: image/jpeg' "$HALYARD_TILES_H1_URL/demo/img/http_test/h_100.jpg"
jpeg_is "h_100.jpg" 100 100
h2 "h_1.jpg" 404 '' '' "$GO/demo/img/http_test/h_1.jpg"
h2 "h_101.jpg" 404 '' '' "$GO/demo/img/http_test/h_101.jpg"

# loads NAME COUNT H2LOAD_ARGS...: every request of one h2load client answered 2xx
loads() {
  local name=$1 count=$2 out
  shift 2
  out=$(timeout 60 h2load -c 1 "$@" 2>&1)
  grep -q "status codes: $count 2xx" <<<"$out" && pass || fail "$name: $(grep -E 'status codes|requests:' <<<"$out")"
}
for y in $(seq 0 11); do for x in $(seq 0 14); do
  echo "$GO/gophertiles?x=$x&y=$y&cachebust=20240101120000000&latency=0"
done; done >"$tmp/gophertiles"
for n in $(seq 1 100); do printf '%s/demo/img/http_test/h_%02d.jpg\n' "$GO" "$n"; done >"$tmp/perf"
loads "180 gophertiles on one connection" 180 -n 180 -m 180 -i "$tmp/gophertiles"
loads "100 tiles on one connection" 100 -n 100 -m 100 -i "$tmp/perf"
sed "s|^$GO|$H1|" "$tmp/perf" >"$tmp/perf1"
loads "100 tiles one after another over HTTP/1.1" 100 --h1 -n 100 -m 1 -i "$tmp/perf1"

# Server push: the page's three resources are promised on its stream.
nghttp -v "$GO/serverpush" >"$tmp/push" 2>&1
promised=$(grep -ac 'recv PUSH_PROMISE' "$tmp/push")
[[ $promised == 3 ]] && grep -aq 'recv (stream_id=[0-9]*) :path: /serverpush/static/gopher.png' "$tmp/push" && pass ||
  fail "/serverpush: $promised push promises"
h1 "twin /serverpush" 200 'without push' '' "$H1/serverpush"

# Clock stream: one line a second, each in a DATA frame of its own.
timeout 5 nghttp -v "$GO/clockstream" >"$tmp/clock" 2>&1
mapfile -t at < <(grep -a 'recv DATA frame <length=[1-9]' "$tmp/clock" | sed 's/^\[ *\([0-9.]*\)\].*/\1/')
lines=$(grep -acE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+ ' "$tmp/clock")
if ((${#at[@]} >= 3 && lines == ${#at[@]})) && holds "${at[2]} - ${at[0]} >= 1.5"; then pass; else
  fail "/clockstream: ${#at[@]} DATA frames at ${at[*]:-none}, $lines time lines"
fi

echo "== up and down"
"$ts/up" >"$tmp/up2" 2>"$tmp/up2.err" && cmp -s "$tmp/up1" "$tmp/up2" && grep -q "starting nothing" "$tmp/up2.err" &&
  pass || fail "a second up did not print the same lines or started something: $(cat "$tmp/up2.err")"
pids=$(sed -n 's/^HALYARD_TESTSERVERS_PIDS="\(.*\)"$/\1/p' "$HALYARD_TESTSERVERS_STATE/env")
[[ $(wc -w <<<"$pids") == 2 ]] && pass || fail "env file records '$pids'"
# Every listening socket of those processes is on loopback.
listening=$(ss -ltnpH | grep -E "pid=($(sed 's/:[0-9]*//g; s/ /|/g' <<<"$pids")),")
[[ $(wc -l <<<"$listening") == 3 ]] && ! awk '{print $4}' <<<"$listening" | grep -vqE '^(127\.0\.0\.1|\[::1\]):' && pass ||
  fail "listening sockets: $listening"
for addr in 0.0.0.0:0 "[::]:0" localhost:0; do
  out=$(timeout 10 "$HALYARD_TESTSERVERS_STATE/go/h2demo" -addr "$addr" -cert x -key y 2>&1)
  grep -q 'refusing' <<<"$out" && pass ||
    fail "the Go server took $addr"
done
out=$(timeout 20 /usr/bin/python3 "$ts/httpbin_asgi.py" --host 0.0.0.0 --cert x --key y 2>&1)
grep -q 'refusing' <<<"$out" && pass ||
  fail "httpbin took 0.0.0.0"
"$ts/down" 2>/dev/null
gone=1
for entry in $pids; do
  stat=$(cat "/proc/${entry%%:*}/stat" 2>/dev/null) && [[ ${stat##*) } != Z* ]] && gone=0
done
((gone)) && [[ ! -e $HALYARD_TESTSERVERS_STATE/env ]] && pass || fail "down left processes or the env file"

echo "$passed passed, $failed failed"
((failed == 0))
