#!/bin/bash
# A program on the public interface alone prints, through the trace hooks, the frame lines
# `halyard fetch -v` prints for the same request (times masked), against nghttpd on loopback.
# Compared per direction in order, up to the response's end; acknowledgements and window
# updates are left out (when they go depends on timing), and so are the dates the server sends.
# usage: trace_frames.sh HALYARD TRACE_FRAMES
set -u
halyard=$1 program=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/harness.sh"
command -v nghttpd >/dev/null || { echo "nghttpd not installed: skipped"; exit 0; }
mkdir "$dir/htdocs"
head -c 40000 /dev/zero | tr '\0' 'x' >"$dir/htdocs/body.txt"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
nghttpd --no-tls -a 127.0.0.1 -d "$dir/htdocs" "$port" >/dev/null 2>&1 &
fakes+=($!)
for _ in $(seq 1 400); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1',$port),timeout=0.2).close()" 2>/dev/null && break
  sleep 0.05
done

# frames FILE: the frame blocks to compare, one a line ("|" for the block's line breaks).
frames() {
  python3 - "$1" <<'PY'
import re, sys
blocks, cur = [], None
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    line = line.rstrip("\n")
    if re.match(r"^\[ *[0-9.]+\] (send|recv) ", line):
        cur = [re.sub(r"^\[ *[0-9.]+\]", "[time]", line)]
        blocks.append(cur)
    elif cur is not None and line.startswith("          "):
        # the server's clock may pass a second between the two requests
        cur.append(re.sub(r"^( {10}date: ).*", r"\1[date]", line))
    else:
        cur = None
for direction in ("send", "recv"):
    for b in blocks:
        if f"] {direction} " not in b[0]:
            continue
        if "WINDOW_UPDATE" in b[0] or any(l.strip() == "; ACK" for l in b[1:]):
            continue
        print("|".join(b))
        if "stream_id=1>" in b[0] and any("END_STREAM" in l for l in b[1:2]):
            break
PY
}
url=http://127.0.0.1:$port/body.txt
timeout 30 "$halyard" fetch -s -v --http2-prior-knowledge -o /dev/null "$url" 2>"$dir/tool.txt" ||
  fail "halyard fetch -v $url failed: $(head -c 300 "$dir/tool.txt")"
timeout 30 "$program" "$url" >"$dir/program.txt" 2>"$dir/program.err" ||
  fail "trace_frames $url failed: $(cat "$dir/program.err")"
frames "$dir/tool.txt" >"$dir/tool.frames"
frames "$dir/program.txt" >"$dir/program.frames"
grep -q 'send HEADERS frame <length=[0-9]*, flags=0x05, stream_id=1>' "$dir/program.frames" &&
  grep -q '|          :path: /body.txt' "$dir/program.frames" &&
  grep -q 'recv DATA frame' "$dir/program.frames" || fail "trace_frames shows no request and answer"
diff "$dir/tool.frames" "$dir/program.frames" >"$dir/diff" ||
  fail "the frames differ (< halyard fetch -v, > trace_frames): $(head -c 1500 "$dir/diff")"
[ $failures = 0 ] && echo "trace_frames prints what fetch -v prints"
exit $((failures > 0))
