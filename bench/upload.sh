#!/usr/bin/env bash
# bench/upload.sh: peak resident size and time of halyard fetch uploads next to curl's, on the
# same files against the local Go test server's /crc32 (which reads the body and answers its
# length and CRC-32, so every run is also checked for a byte-exact upload):
#
#   bench/upload.sh [HALYARD] [ROUNDS] [BIG_MiB]    (defaults: build/tools/halyard, 3, 1024)
#
#   --data-binary @60MiB   halyard fetch -X PUT --data-binary @FILE  vs  curl --http2 (same)
#   -T BIG_MiB             halyard fetch -T FILE                     vs  curl --http2 -T FILE
#
# Brings the local services up with testservers/up in a state folder of its own and down
# again; prints the medians of ROUNDS runs (peak RSS from /usr/bin/time -f %M, wall time).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
halyard=$(realpath "${1:-$root/build/tools/halyard}")
rounds=${2:-3}
big_mib=${3:-1024}
for tool in curl python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "upload.sh: missing $tool (scripts/setup)" >&2; exit 1; }
done
[ -x "$halyard" ] || { echo "upload.sh: no halyard at $halyard (build it first)" >&2; exit 1; }

work=$(mktemp -d)
export HALYARD_TESTSERVERS_STATE=$work/state
cleanup() {
  "$root/testservers/down" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
set -a
eval "$("$root/testservers/up" 2>"$work/up.log")"
set +a
head -c $((60 * 1048576)) /dev/urandom >"$work/60m.bin"
# The big file: one random MiB repeated (quick to make, still a real file on disk).
head -c 1048576 /dev/urandom >"$work/1m.bin"
for _ in $(seq 1 "$big_mib"); do cat "$work/1m.bin"; done >"$work/big.bin"

python3 - "$halyard" "$rounds" "$HALYARD_GOLANG_URL/crc32" "$HALYARD_CA_FILE" "$work" "$big_mib" <<'PY'
import os, re, statistics as st, subprocess, sys, zlib
halyard, rounds, url, ca, work, big_mib = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6]

def crc_of(path):
    c = 0
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            c = zlib.crc32(chunk, c)
    return c

files = {"60m": os.path.join(work, "60m.bin"), "big": os.path.join(work, "big.bin")}
expect = {k: (os.path.getsize(p), crc_of(p)) for k, p in files.items()}
runs = [
    ("--data-binary @60MiB", "60m",
     {"halyard": [halyard, "fetch", "-s", "--cacert", ca, "-X", "PUT", "--data-binary", "@" + files["60m"], url],
      "curl": ["curl", "-s", "--http2", "--cacert", ca, "-X", "PUT", "--data-binary", "@" + files["60m"], url]}),
    ("-T %sMiB" % big_mib, "big",
     {"halyard": [halyard, "fetch", "-s", "--cacert", ca, "-T", files["big"], url],
      "curl": ["curl", "-s", "--http2", "--cacert", ca, "-T", files["big"], url]}),
]
print("%-22s %-8s %14s %10s" % ("upload", "client", "peak RSS MiB", "wall s"))
for name, key, cmds in runs:
    size, crc = expect[key]
    for client in ("halyard", "curl"):
        rss, wall = [], []
        for _ in range(rounds):
            p = subprocess.run(["/usr/bin/time", "-f", "TIME %M %e"] + cmds[client],
                               capture_output=True, text=True, timeout=1800)
            m = re.search(r"bytes=(\d+), CRC32=([0-9a-f]+)", p.stdout)
            if p.returncode != 0 or not m or int(m.group(1)) != size or int(m.group(2), 16) != crc:
                sys.exit("upload.sh: %s %s failed or arrived wrong: %s %s" % (client, name, p.stdout[-200:], p.stderr[-300:]))
            t = re.search(r"TIME (\d+) ([0-9.]+)", p.stderr)
            rss.append(int(t.group(1)) / 1024)
            wall.append(float(t.group(2)))
        print("%-22s %-8s %14.1f %10.2f" % (name, client, st.median(rss), st.median(wall)))
PY
