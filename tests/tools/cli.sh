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

if [ $failures -eq 0 ]; then echo "all command-line checks passed"; fi
exit $((failures > 0))
