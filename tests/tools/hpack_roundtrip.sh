#!/bin/bash
# deflate -> inflate over the raw stories for every Huffman strategy and table size.
set -u
halyard=$1
raw=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
for huffman in never always ifsmaller; do
  for size in 4096 256 0; do
    rm -f "$out"/*.json
    if ! "$halyard" hpack deflate --huffman $huffman --table-size $size -o "$out" "$raw"/*.json; then
      echo "deflate failed: --huffman $huffman --table-size $size"
      status=1
      continue
    fi
    bad=$("$halyard" hpack inflate "$out"/*.json | grep -v ': ok$')
    count=$(ls "$out"/*.json | wc -l)
    if [ -n "$bad" ] || [ "$count" -eq 0 ]; then
      echo "round trip failed: --huffman $huffman --table-size $size"
      echo "$bad" | head -5
      status=1
    else
      echo "ok: --huffman $huffman --table-size $size ($count stories)"
    fi
  done
done
exit $status
