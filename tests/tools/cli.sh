#!/bin/bash
# The tool's command line: help, usage errors (status 2) and bad input (one clear line
# naming the file and case, status 1, never a crash).
set -u
halyard=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

# expect STATUS PATTERN COMMAND...: runs the command, checks its exit status and that its
# output (stdout and stderr) matches PATTERN.
expect() {
  local want=$1 pattern=$2
  shift 2
  local out
  out=$("$@" 2>&1)
  local got=$?
  if [ "$got" != "$want" ] || ! grep -qE -- "$pattern" <<<"$out"; then
    echo "FAIL: $* -> status $got (want $want), output:"
    echo "$out" | head -5
    failures=$((failures + 1))
  fi
}

story() {  # story FILE WIRE: one case with the given wire and headers :method GET
  printf '{"cases":[{"seqno":0,"wire":"%s","headers":[{":method":"GET"}]}]}' "$2" >"$dir/$1"
}

expect 0 "hpack" "$halyard" --help
expect 2 "usage" "$halyard"
expect 2 "unknown command" "$halyard" nosuch
expect 2 "missing subcommand" "$halyard" hpack
expect 2 "unknown option --bogus" "$halyard" hpack inflate --bogus x.json
expect 2 "non-negative number" "$halyard" hpack inflate --repeat many x.json
expect 2 "never, always or ifsmaller" "$halyard" hpack deflate --huffman sometimes x.json
expect 0 "usage: halyard hpack" "$halyard" hpack --help

story good.json 82
story odd.json 828
story mismatch.json 83
story badindex.json 80
story cut.json 8241
story nothex.json zz
printf 'not json' >"$dir/notjson.json"
printf '{"cases":[{"seqno":0,"headers":[]}]}' >"$dir/nowire.json"
printf '{"cases":[{"seqno":0,"wire":"82","headers":[{":method":1}]}]}' >"$dir/badheader.json"

expect 0 "good.json: ok" "$halyard" hpack inflate "$dir/good.json"
expect 1 "odd.json: seqno 0: wire has an odd number of hex digits" "$halyard" hpack inflate "$dir/odd.json"
expect 1 "mismatch.json: seqno 0: header 0: expected \":method: GET\", got \":method: POST\"" "$halyard" hpack inflate "$dir/mismatch.json"
expect 1 "badindex.json: seqno 0: HPACK: invalid index 0" "$halyard" hpack inflate "$dir/badindex.json"
expect 1 "cut.json: seqno 0: HPACK: header block ends inside a representation" "$halyard" hpack inflate "$dir/cut.json"
expect 1 "nothex.json: seqno 0: wire holds a character that is not a hex digit" "$halyard" hpack inflate "$dir/nothex.json"
expect 1 "notjson.json: not valid JSON" "$halyard" hpack inflate "$dir/notjson.json"
expect 1 "nowire.json: seqno 0: missing field \"wire\"" "$halyard" hpack inflate "$dir/nowire.json"
expect 1 "badheader.json: seqno 0: a header is not an object with one text value" "$halyard" hpack inflate "$dir/badheader.json"
expect 1 "missing.json: cannot be read" "$halyard" hpack inflate "$dir/missing.json"
# one bad story does not stop the others
expect 1 "good.json: ok" "$halyard" hpack inflate "$dir/odd.json" "$dir/good.json"
expect 0 "MB/s" "$halyard" hpack inflate --repeat 3 "$dir/good.json"
expect 0 '":method": "GET"' "$halyard" hpack inflate --print "$dir/good.json"
expect 0 '"wire": "82"' "$halyard" hpack deflate "$dir/good.json"
expect 0 '"wire": "3fe17f82"' "$halyard" hpack deflate --table-size 16384 "$dir/good.json"
expect 2 "only into a folder" "$halyard" hpack deflate "$dir/good.json" "$dir/good.json"

# halyard frames
printf '000000 04 00 00000000\n000001 01 00 00000001 88\n000003 09 04 00000001 5c0135\n000005 00 01 00000001 68656c6c6f\n' >"$dir/cont.hex"
expect 0 "headers stream=1" "$halyard" frames --hex "$dir/cont.hex"
out=$("$halyard" frames --hex "$dir/cont.hex")
if [ "$(grep -c '^headers' <<<"$out")" != 1 ] || ! grep -q '^  content-length: 5$' <<<"$out" \
   || ! grep -q '^response stream=1 status=200 body=5$' <<<"$out"; then
  echo "FAIL: joined headers not reported once"; echo "$out"; failures=$((failures + 1))
fi
if [ "$("$halyard" frames --hex --chunk 1 "$dir/cont.hex")" != "$out" ]; then
  echo "FAIL: --chunk 1 changes the output"; failures=$((failures + 1))
fi
printf '004001 00 00 00000001' >"$dir/big.hex"
expect 3 "^error h2erFRAME_SIZE_ERROR h2errGO_AWAY stream=0: Frame size greater than MaxFrameSize: 16384$" "$halyard" frames --hex "$dir/big.hex"
printf '000008 06 00 00000000 0102030405060708  000000 04 00 00000000' >"$dir/ping.hex"
expect 0 "^ping$" "$halyard" frames --hex "$dir/ping.hex"
printf 'PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00' >"$dir/client.bin"
expect 0 "^settings " "$halyard" frames --client "$dir/client.bin"
expect 1 "does not start with the client connection preface" "$halyard" frames --client "$dir/ping.hex"
printf '000004 08 00 00000000 00000000' >"$dir/wu0.hex"
expect 3 "h2erPROTOCOL_ERROR h2errGO_AWAY stream=0: WINDOW UPDATE FRAME" "$halyard" frames --hex "$dir/wu0.hex"
printf '000001 01 05 00000002 88' >"$dir/even.hex"
expect 3 "Received Stream Identifier is Even" "$halyard" frames --hex "$dir/even.hex"
printf '000002 01 05 00000001 82 ff' >"$dir/hpack.hex"
expect 3 "error h2erCOMPRESSION_ERROR" "$halyard" frames --hex "$dir/hpack.hex"
printf '000001 01 04 00000001 88  000002 00 01 00000003 6869  000002 00 01 00000001 6869' >"$dir/reset.hex"
expect 0 "^reset stream=3 h2erPROTOCOL_ERROR: Malformed response: DATA before the response headers.$" "$halyard" frames --hex "$dir/reset.hex"
expect 0 "^response stream=1 status=200 body=2$" "$halyard" frames --hex "$dir/reset.hex"
# A body shorter than its content-length is no complete response.
printf '000000 04 00 00000000  000004 01 04 00000001 885c0131  000000 00 01 00000001' >"$dir/short.hex"
expect 0 "^reset stream=1 h2erPROTOCOL_ERROR: Malformed response: the body is 0 octets, content-length said 1.$" "$halyard" frames --hex "$dir/short.hex"
printf '000005 00 01 00000001 6869' >"$dir/cut.hex"
expect 1 "input ends inside a frame" "$halyard" frames --hex "$dir/cut.hex"
printf 'zz' >"$dir/nothex.hex"
expect 1 "not hex text" "$halyard" frames --hex "$dir/nothex.hex"
expect 1 "cannot be read" "$halyard" frames "$dir/none.bin"
expect 2 "exactly one capture file" "$halyard" frames
expect 2 "above 0" "$halyard" frames --chunk 0 "$dir/cut.hex"

if [ $failures -eq 0 ]; then echo "all command-line checks passed"; fi
exit $((failures > 0))
