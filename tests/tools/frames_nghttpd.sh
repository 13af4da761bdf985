#!/bin/bash
# halyard frames over a byte stream captured from a real server (nghttpd, cleartext, on
# 127.0.0.1): its HPACK blocks, SETTINGS and DATA must read back to complete responses.
set -u
halyard=$1
here=$(cd "$(dirname "$0")" && pwd)
dir=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir "$dir/htdocs"
head -c 50000 /dev/zero | tr '\0' 'x' >"$dir/htdocs/big.txt"
printf 'hello' >"$dir/htdocs/small.txt"

# a free port on 127.0.0.1, then the server, then wait (bounded) until it accepts
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
nghttpd --no-tls -a 127.0.0.1 -d "$dir/htdocs" "$port" >"$dir/server.log" 2>&1 &
server=$!
for _ in $(seq 1 400); do
  if python3 -c "import socket; socket.create_connection(('127.0.0.1',$port),timeout=0.2).close()" 2>/dev/null; then
    break
  fi
  sleep 0.05
done

python3 "$here/h2_capture.py" "$port" "$dir/capture.bin" /big.txt /small.txt /missing || exit 1
out=$("$halyard" frames --request 1 --request 3 --request 5 "$dir/capture.bin")
status=$?
echo "$out"
failures=0
[ $status -eq 0 ] || { echo "FAIL: exit status $status"; failures=1; }
for want in '^response stream=1 status=200 body=50000$' '^response stream=3 status=200 body=5$' \
            '^response stream=5 status=404 ' '^settings '; do
  grep -qE "$want" <<<"$out" || { echo "FAIL: no line matching $want"; failures=1; }
done
if [ "$("$halyard" frames --chunk 7 --request 1 --request 3 --request 5 "$dir/capture.bin")" != "$out" ]; then
  echo "FAIL: --chunk 7 changes the output"; failures=1
fi
[ $failures -eq 0 ] && echo "real server stream read back"
exit $failures
