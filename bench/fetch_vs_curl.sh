#!/usr/bin/env bash
# bench/fetch_vs_curl.sh: halyard fetch against curl --http2 on the two fetch workloads of
# compare.sh, with more rounds and the CPU time of each process, for work on the download path:
#
#   bench/fetch_vs_curl.sh [HALYARD] [ROUNDS]     (defaults: build/tools/halyard, 15)
#
# Starts nghttpd (TLS, a throwaway CA made here) on a free loopback port and runs, in every
# round and in alternating order, `fetch -s --cacert CA -o FILE` of a 10 MiB file and a single
# GET of a 100-octet file to standard output, each next to the same curl --http2 command. Prints
# medians of wall and CPU (user + system) time, the ratios from the same rounds, and halyard's
# peak resident size for the 10 MiB download. A round starts only once the machine has been
# idle for a moment (other work on a shared machine decides the figures otherwise), and a round
# that was disturbed anyway is run again (for at most 20 minutes); QUIET=0 measures regardless.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
halyard=$(realpath "${1:-$root/build/tools/halyard}")
rounds=${2:-15}
for tool in nghttpd curl openssl python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "fetch_vs_curl.sh: missing $tool (scripts/setup)" >&2; exit 1; }
done
[ -x "$halyard" ] || { echo "fetch_vs_curl.sh: no halyard at $halyard (build it first)" >&2; exit 1; }

work=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=bench-ca -days 1 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >san.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 \
  -extfile san.ext 2>/dev/null
mkdir htdocs
head -c 100 /dev/urandom >htdocs/small.bin
head -c $((10 * 1024 * 1024)) /dev/urandom >htdocs/10m.bin
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
nghttpd -a 127.0.0.1 -d htdocs "$port" server.key server.pem >nghttpd.log 2>&1 &
server=$!
for _ in $(seq 1 100); do
  curl -s --http2 --cacert ca.pem -o /dev/null "https://127.0.0.1:$port/small.bin" && break
  sleep 0.1
done

python3 - "$halyard" "$rounds" "https://127.0.0.1:$port" <<'EOF'
import os, statistics as st, subprocess, sys, time
halyard, rounds, base = sys.argv[1], int(sys.argv[2]), sys.argv[3]
runs = {
    "10MiB": {"curl": ["curl", "-s", "--http2", "--cacert", "ca.pem", "-o", "c.bin", base + "/10m.bin"],
              "halyard": [halyard, "fetch", "-s", "--cacert", "ca.pem", "-o", "h.bin", base + "/10m.bin"]},
    "GET": {"curl": ["curl", "-s", "--http2", "--cacert", "ca.pem", base + "/small.bin"],
            "halyard": [halyard, "fetch", "-s", "--cacert", "ca.pem", base + "/small.bin"]},
}
quiet = os.environ.get("QUIET", "1") != "0"
def cpu_idle(seconds):
    def sample():
        v = list(map(int, open("/proc/stat").readline().split()[1:]))
        return v[3] + v[4], sum(v)
    a = sample(); time.sleep(seconds); b = sample()
    return (b[0] - a[0]) / max(1, b[1] - a[1])
def run(cmd):
    t = time.perf_counter()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    if status != 0:
        sys.exit("fetch_vs_curl.sh: failed: " + " ".join(cmd))
    return time.perf_counter() - t, ru.ru_utime + ru.ru_stime
res = {w: {t: [] for t in r} for w, r in runs.items()}
i = dropped = 0
deadline = time.time() + 20 * 60  # a machine that is never quiet: report what there is
while i < rounds and time.time() < deadline:
    if quiet and cpu_idle(0.3) < 0.9:
        continue
    got = {w: {t: run(r[t]) for t in (["curl", "halyard"] if i % 2 == 0 else ["halyard", "curl"])}
           for w, r in runs.items()}
    if quiet and cpu_idle(0.1) < 0.8:
        dropped += 1
        continue
    for w in runs:
        for t in got[w]:
            res[w][t].append(got[w][t])
    i += 1
    if open("h.bin", "rb").read() != open("htdocs/10m.bin", "rb").read():
        sys.exit("fetch_vs_curl.sh: the 10 MiB download differs")
if i == 0:
    sys.exit("fetch_vs_curl.sh: the machine was never quiet (QUIET=0 measures regardless)")
rounds = i
med = lambda xs: st.median(xs)
# Peak resident size from /usr/bin/time (a child of this process would count its own pages).
subprocess.run(["/usr/bin/time", "-f", "%M", "-o", "rss.txt"] + runs["10MiB"]["halyard"], check=True)
rss = int(open("rss.txt").read().split()[-1])
print("medians of %d rounds (%d cores, %s%s):" % (rounds, os.cpu_count(), os.uname().release,
      ", only quiet rounds, %d dropped" % dropped if quiet else ""))
for w in runs:
    c, h = res[w]["curl"], res[w]["halyard"]
    ratio = med([c[i][0] / h[i][0] for i in range(rounds)])
    line = "%-6s halyard %6.1f ms wall %6.1f ms cpu | curl %6.1f ms wall %6.1f ms cpu | " % (
        w, med([x[0] for x in h]) * 1e3, med([x[1] for x in h]) * 1e3,
        med([x[0] for x in c]) * 1e3, med([x[1] for x in c]) * 1e3)
    if w == "10MiB":
        line += "ratio throughput %.2f | halyard peak RSS %.1f MiB" % (ratio, rss / 1024)
    else:
        line += "ratio wall time %.2f" % (1 / ratio)
    print(line)
EOF
