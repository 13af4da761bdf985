#!/bin/bash
# halyard fetch against curl with the same options: client certificates (both TLS providers,
# both protocols), the lowest TLS version, public-key pins, --resolve, proxies from the
# environment, and requests over Unix domain sockets. The CA, certificates and servers are the test's own, on 127.0.0.1.
# usage: fetch_tlsnet.sh HALYARD
set -u
halyard=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/harness.sh"
command -v curl >/dev/null && command -v openssl >/dev/null || { echo "curl or openssl missing: skipped"; exit 0; }

# --- a CA, a server certificate (localhost, 127.0.0.1, tlsnet.test), a client certificate
# with its key in clear and encrypted, and a key of another client.
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout ca.key -out ca.pem -subj "/CN=tlsnet CA" \
  -addext "basicConstraints=critical,CA:TRUE" 2>/dev/null
sign() {  # sign NAME SUBJECT EXTENSIONS
  openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$2" 2>/dev/null
  printf '%s\n' "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
sign server "/CN=localhost" "subjectAltName=DNS:localhost,DNS:tlsnet.test,IP:127.0.0.1"
sign client "/CN=halyard-client" "extendedKeyUsage=clientAuth"
openssl genrsa -out other.key 2048 2>/dev/null
openssl pkey -in client.key -aes256 -passout pass:secret -out client-enc.key
openssl pkey -in server.key -pubout -out server-pub.pem
pin=$(openssl pkey -in server.key -pubout -outform DER | openssl dgst -sha256 -binary | base64)
cd - >/dev/null

# start NAME ARGS...: tls_peer.py in the background; its port goes to $port
start() {
  local name=$1
  shift
  python3 "$here/tls_peer.py" --cert "$dir/server.pem" --key "$dir/server.key" \
    --port-file "$dir/$name.port" --lifetime 240 "$@" &
  fakes+=($!)
  for _ in $(seq 1 100); do [ -s "$dir/$name.port" ] && break; sleep 0.1; done
  port=$(cat "$dir/$name.port" 2>/dev/null)
}
start mtls --ca "$dir/ca.pem"
MTLS=$port
start tls12 --tls12
TLS12=$port
python3 -m http.server --bind 127.0.0.1 0 --directory "$dir" >"$dir/plain.log" 2>&1 &
fakes+=($!)
for _ in $(seq 1 100); do PLAIN=$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$dir/plain.log" | head -1); [ -n "$PLAIN" ] && break; sleep 0.1; done
[ -n "$MTLS" ] && [ -n "$TLS12" ] && [ -n "$PLAIN" ] || { fail "the test servers did not start"; exit 1; }
echo hello >"$dir/hello.txt"

# same STATUS PATTERN ARGS...: curl and halyard fetch both exit with STATUS and (for 0) print
# the same, matching PATTERN. Runs with the environment of the caller (env VAR=... same ...).
same() {
  local want=$1 pattern=$2
  shift 2
  local h c hs cs
  h=$(timeout 60 "$halyard" fetch -sS "$@" 2>"$dir/h.err"); hs=$?
  c=$(timeout 60 curl -sS "$@" 2>"$dir/c.err"); cs=$?
  if [ "$hs" != "$want" ] || [ "$cs" != "$want" ]; then
    fail "fetch/curl $* -> $hs/$cs (want $want): $(head -c 300 "$dir/h.err") / $(head -c 300 "$dir/c.err")"
  elif [ "$want" = 0 ] && { [ "$h" != "$c" ] || ! grep -qE -- "$pattern" <<<"$h"; }; then
    fail "fetch/curl $* printed '$h' / '$c' (want '$pattern')"
  fi
}
# own STATUS PATTERN ARGS...: halyard fetch alone (curl has no such failure), its message
# matching PATTERN.
own() {
  local want=$1 pattern=$2
  shift 2
  local out got
  out=$(timeout 60 "$halyard" fetch -sS "$@" 2>&1); got=$?
  [ "$got" = "$want" ] && grep -qE -- "$pattern" <<<"$out" ||
    fail "fetch $* -> $got (want $want, matching '$pattern'): $(head -c 300 <<<"$out")"
}

CA=(--cacert "$dir/ca.pem")
M=https://127.0.0.1:$MTLS/
C=$dir/client.pem
# client certificates: the key apart, in clear or encrypted; curl's CERT:PASSWORD form.
for p in openssl gnutls; do
  T=(--tls-provider "$p")
  own 0 "client=halyard-client" "${T[@]}" "${CA[@]}" --cert "$C" --key "$dir/client.key" "$M"
  own 0 "client=halyard-client" "${T[@]}" "${CA[@]}" --cert "$C" --key "$dir/client-enc.key" --pass secret "$M"
  own 58 "wrong password" "${T[@]}" "${CA[@]}" --cert "$C" --key "$dir/client-enc.key" --pass wrong "$M"
done
same 0 "client=halyard-client" "${CA[@]}" --cert "$C" --key "$dir/client.key" "$M"
same 0 "client=halyard-client" "${CA[@]}" --cert "$C:secret" --key "$dir/client-enc.key" "$M"
same 58 "" "${CA[@]}" --cert "$C" --key "$dir/client-enc.key" --pass wrong "$M"
same 58 "" "${CA[@]}" --cert "$C" --key "$dir/other.key" "$M"
same 58 "" "${CA[@]}" --cert "$dir/none.pem" "$M"
own 58 "encrypted and no password" "${CA[@]}" --cert "$C" --key "$dir/client-enc.key" "$M"

# the lowest TLS version; pins (hash, list, file; a mismatch even with -k)
S=https://127.0.0.1:$TLS12/
same 0 "client=none" "${CA[@]}" --tlsv1.2 "$S"
same 35 "" "${CA[@]}" --tlsv1.3 "$S"
own 35 "" --tls-provider gnutls "${CA[@]}" --tlsv1.3 "$S"
same 0 "client=none" "${CA[@]}" --pinnedpubkey "sha256//$pin" "$S"
same 0 "client=none" "${CA[@]}" --pinnedpubkey "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=;sha256//$pin" "$S"
same 0 "client=none" "${CA[@]}" --pinnedpubkey "$dir/server-pub.pem" "$S"
same 90 "" "${CA[@]}" --pinnedpubkey "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" "$S"
same 90 "" -k --pinnedpubkey "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" "$S"
own 90 "public key does not match" --tls-provider gnutls "${CA[@]}" --pinnedpubkey "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" "$S"
own 0 "client=none" --tls-provider gnutls "${CA[@]}" --pinnedpubkey "sha256//$pin" "$S"
own 43 "pinned public key 'sha256//abc'" "${CA[@]}" --pinnedpubkey "sha256//abc" "$S"
own 43 "pinned public key" "${CA[@]}" --pinnedpubkey "$dir/none.pem" "$S"

# --resolve: the name stays in the host field, SNI and the certificate check
same 0 "host=tlsnet.test:$TLS12" "${CA[@]}" --resolve "tlsnet.test:$TLS12:127.0.0.1" "https://tlsnet.test:$TLS12/"
same 0 "hello" --resolve "tlsnet.test:$PLAIN:127.0.0.1" "http://tlsnet.test:$PLAIN/hello.txt"
own 0 "host=tlsnet.test:$TLS12" --http1.1 "${CA[@]}" --resolve "tlsnet.test:$TLS12:[::1],127.0.0.1" "https://tlsnet.test:$TLS12/"
own 43 "resolve entry 'tlsnet.test:80'" --resolve "tlsnet.test:80" "http://tlsnet.test/"
own 43 "resolve entry" --resolve "tlsnet.test:80:not-an-address" "http://tlsnet.test/"

# proxies from the environment (nothing listens at port 1: using the proxy fails with 7)
P=http://127.0.0.1:1
H=http://127.0.0.1:$PLAIN/hello.txt
same 7 "" -x "$P" "$H"
# row STATUS PATTERN URL VAR=VALUE... [-- ARGS...]: same, with only these proxy variables set
row() {
  local want=$1 pattern=$2 url=$3
  shift 3
  (
    unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
    while [ $# -gt 0 ] && [ "$1" != -- ]; do export "$1"; shift; done
    [ $# -gt 0 ] && shift
    failures=0
    same "$want" "$pattern" "${CA[@]}" "$@" "$url"
    exit "$failures"
  ) || failures=$((failures + 1))
}
row 7 hello "$H" http_proxy=$P
row 0 hello "$H" HTTP_PROXY=$P
row 7 hello "$H" all_proxy=$P
row 7 hello "$H" ALL_PROXY=$P
row 0 hello "$H" https_proxy=$P
row 0 hello "$H" http_proxy=$P no_proxy=127.0.0.1
row 0 hello "$H" http_proxy=$P NO_PROXY=localhost,127.0.0.0/8
row 0 hello "$H" http_proxy=$P "no_proxy=*"
row 7 hello "$H" http_proxy=$P no_proxy=127.0.0.2,example.org
row 0 hello "$H" http_proxy=$P -- --noproxy 127.0.0.1
row 0 hello "$H" http_proxy=$P -- -x ""
row 0 hello "$H" no_proxy=127.0.0.1 -- -x "$P"
row 7 hello "$H" no_proxy=example.org -- -x "$P"
row 7 client=none "$S" https_proxy=$P
row 7 client=none "$S" HTTPS_PROXY=$P
row 0 client=none "$S" http_proxy=$P
row 7 client=none "$S" all_proxy=$P
row 0 client=none "$S" https_proxy=$P "no_proxy=example.org, 127.0.0.1"

# HTTP/2 with a client certificate required (hypercorn, the HTTP/2 component's handlers)
if [ -x /usr/bin/hypercorn ]; then
  hport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  (cd "$here" && exec timeout 240 /usr/bin/hypercorn --certfile "$dir/server.pem" --keyfile "$dir/server.key" \
     --ca-certs "$dir/ca.pem" --verify-mode CERT_REQUIRED --bind "127.0.0.1:$hport" tls_peer:app \
     >"$dir/hypercorn.log" 2>&1) &
  fakes+=($!)
  for _ in $(seq 1 100); do curl -sk -o /dev/null "https://127.0.0.1:$hport/" 2>/dev/null; [ $? = 56 ] || [ $? = 0 ] && break; sleep 0.1; done
  sleep 0.5
  H2=https://127.0.0.1:$hport/
  for p in openssl gnutls; do
    own 0 "http=2" --tls-provider "$p" "${CA[@]}" --cert "$C" --key "$dir/client-enc.key" --pass secret "$H2"
    # without a lowest version either provider reaches TLS 1.3
    own 0 "TLS.*: TLSv1.3" -v -o /dev/null --tls-provider "$p" "${CA[@]}" --cert "$C" --key "$dir/client.key" "$H2"
    own 90 "public key does not match" --tls-provider "$p" "${CA[@]}" --cert "$C" --key "$dir/client.key" \
      --pinnedpubkey "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" "$H2"
    own 0 "http=2 host=tlsnet.test:$hport" --tls-provider "$p" "${CA[@]}" --cert "$C" --key "$dir/client.key" \
      --tlsv1.3 --pinnedpubkey "sha256//$pin" --resolve "tlsnet.test:$hport:127.0.0.1" "https://tlsnet.test:$hport/"
  done
  same 0 "http=2" "${CA[@]}" --cert "$C" --key "$dir/client.key" "$H2"
fi

# Unix domain sockets: HTTP/1.1 in clear and over TLS (the URL's host names the server)
start unix-plain --unix "$dir/plain.sock" --plain
start unix-tls --unix "$dir/tls.sock"
same 0 "client=none host=localhost" --unix-socket "$dir/plain.sock" http://localhost/
same 0 "client=none host=localhost" --unix-socket "$dir/tls.sock" "${CA[@]}" https://localhost/
same 0 "host=tlsnet.test" --unix-socket "$dir/tls.sock" "${CA[@]}" https://tlsnet.test/x
same 60 "" --unix-socket "$dir/tls.sock" "${CA[@]}" https://other.test/
own 0 "client=none host=localhost" --tls-provider gnutls --unix-socket "$dir/tls.sock" "${CA[@]}" https://localhost/
same 7 "" --unix-socket "$dir/none.sock" http://localhost/
row 0 "client=none host=localhost" http://localhost/ http_proxy=$P -- --unix-socket "$dir/plain.sock"
# ... and HTTP/2 (hypercorn), in clear with prior knowledge and over TLS
if [ -x /usr/bin/hypercorn ]; then
  for mode in plain tls; do
    tlsargs=()
    [ $mode = tls ] && tlsargs=(--certfile "$dir/server.pem" --keyfile "$dir/server.key")
    (cd "$here" && exec timeout 240 /usr/bin/hypercorn "${tlsargs[@]}" --bind "unix:$dir/h2-$mode.sock" tls_peer:app \
       >"$dir/hypercorn-$mode.log" 2>&1) &
    fakes+=($!)
    for _ in $(seq 1 100); do [ -S "$dir/h2-$mode.sock" ] && break; sleep 0.1; done
  done
  # (the component's :authority keeps port 80 for http://, where curl leaves it out)
  own 0 "http=2 host=localhost(:80)?$" --unix-socket "$dir/h2-plain.sock" --http2-prior-knowledge http://localhost/
  same 0 "http=2 host=localhost" --unix-socket "$dir/h2-tls.sock" "${CA[@]}" https://localhost/
  own 0 "http=2 host=localhost" --tls-provider gnutls --unix-socket "$dir/h2-tls.sock" "${CA[@]}" https://localhost/
fi

echo "rows failed: $failures"; [ "$failures" = 0 ] && echo "fetch_tlsnet: all rows passed"
exit "$failures"
