#!/bin/bash
# halyard fetch -L on both protocols (credentials stay with the first server, other schemes
# and endless chains fail) and, over HTTP/1.1, answers that are not HTTP or end early: each
# row is a fault, the exit status and the message, against the fake servers in this folder.
# usage: fetch_redirects.sh HALYARD
set -u
halyard=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/harness.sh"
python=/usr/bin/python3  # the system one carries the h2 package
[ -x "$python" ] || python=python3

# expect STATUS PATTERN ARGS...: halyard fetch ARGS exits with STATUS and its output (stdout
# and stderr) matches the extended regular expression PATTERN.
expect() {
  local want=$1 pattern=$2
  shift 2
  local out got
  out=$(timeout 20 "$halyard" fetch -sS "$@" 2>&1)
  got=$?
  if [ "$got" != "$want" ] || ! grep -qE -- "$pattern" <<<"$out"; then
    fail "fetch $* -> status $got (want $want, output matching '$pattern'), output:"
    head -c 600 <<<"$out"; echo
  fi
}
# refuse PATTERN ARGS...: exits 0 and nothing in the output matches PATTERN.
refuse() {
  local pattern=$1
  shift
  local out
  out=$(timeout 20 "$halyard" fetch -sS "$@" 2>&1)
  if [ $? != 0 ] || grep -qiE -- "$pattern" <<<"$out"; then
    fail "fetch $*: must succeed without '$pattern', output:"
    head -c 600 <<<"$out"; echo
  fi
}

# start SCRIPT: runs a fake server script and sets $a and $b to its two ports.
# Each start has a file of its own: a file written by an earlier start of the same script
# could otherwise be read before the new server has emptied it.
starts=0
start() {
  starts=$((starts + 1))
  local ports="$dir/ports.$starts"
  "$python" "$here/$1" >"$ports" &
  fakes+=($!)
  for _ in $(seq 1 400); do [ -s "$ports" ] && break; sleep 0.05; done
  read -r a b <"$ports"
}

creds=(-H 'Authorization: Bearer TOK' -H 'Cookie: x=9' -b y=1)
for proto in http1 h2; do
  if [ $proto = http1 ]; then start fake_h1.py; opt=--http1.1; else start fake_h2_redirect.py; opt=--http2-prior-knowledge; fi
  A=http://127.0.0.1:$a B=http://127.0.0.1:$b
  # Credentials: kept on the first server, dropped on another port, kept when trusted.
  expect 0 "[Aa]uthorization: Bearer TOK" $opt -L "${creds[@]}" "$A/to/301?/echo"
  refuse "authorization|cookie" $opt -L "${creds[@]}" "$A/to/302?$B/echo"
  refuse "authorization|cookie" $opt -L -u me:pw "$A/to/307?$B/echo"
  expect 0 "[Cc]ookie: .*y=1" $opt --location-trusted "${creds[@]}" "$A/to/302?$B/echo"
  # Other schemes and endless chains.
  expect 1 '^halyard fetch: \(1\) Unsupported protocol "ftp" in the redirect to ftp://' \
    $opt -L "$A/to/302?ftp://127.0.0.1:$b/file"
  expect 47 "^halyard fetch: \(47\) Maximum \(2\) redirects followed$" $opt -L --max-redirs 2 "$A/loop"
  expect 47 "^halyard fetch: \(47\) Maximum \(20\) redirects followed$" $opt -L "$A/loop"
done
expect 2 "--max-redirs needs a number" --max-redirs many http://127.0.0.1/

# HTTP/1.1 answers that are not HTTP, or that end before they are whole.
start fake_h1.py
A=http://127.0.0.1:$a
while IFS='|' read -r path status pattern; do
  expect "$status" "^[0-9]*halyard fetch: \($status\) $pattern" --http1.1 -f -w '%{http_code}' "$A/$path"
done <<'EOF'
garbage|8|Weird server reply: Invalid status line "this is not http at all"
badcode|8|Weird server reply: Invalid status line "HTTP/1.1 abc OK"
twolen|8|Weird server reply: Conflicting Content-Length values: 5 and 6
neglen|8|Weird server reply: Invalid Content-Length: "-1"
empty|52|Empty reply from server$
cut|18|Transfer closed with 90 bytes remaining to read$
reset|56|Recv failure: Connection reset by peer$
longstatus|100|Too large response headers
EOF
expect 61 "\(61\) Error while processing content unencoding: ZLib Error" --http1.1 --compressed "$A/badgzip"
free=$("$python" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
expect 7 "^halyard fetch: \(7\) Failed to connect: Connection refused$" --http1.1 "http://127.0.0.1:$free/"

[ $failures = 0 ] && echo "fetch redirects and HTTP/1.1 faults: all passed"
exit $((failures > 0))
