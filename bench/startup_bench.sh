#!/usr/bin/env bash
# Start-up of the built program: the time from starting it (-no-browser, a throw-away Codex home)
# until it has printed its URL, and its resident memory (VmRSS) once idle a second later. Prints
# the program's file size (as built and stripped), then the median and best start-to-URL time and
# the median idle VmRSS of RUNS starts, with the part that is the program's own (anonymous memory:
# heap, stacks, written data); the rest is pages of the program and its libraries.
#
#   bench/startup_bench.sh [PROGRAM] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
program=${1:-$root/build/native/zarmo-codex-installer}
runs=${2:-20}
need curl python3 strip
if [ ! -x "$program" ]; then
  echo "no program at $program: build it with cmake --build --preset native" >&2
  exit 2
fi

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

strip -o "$dir/stripped" "$program"
python3 - "$program" "$runs" "$dir" <<'PY'
import http.client, os, statistics, subprocess, sys, time
program, runs, home = sys.argv[1], int(sys.argv[2]), sys.argv[3]
env = dict(os.environ, CODEX_HOME=os.path.join(home, "codex"))

def kib(path, field):
    with open(path) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0

startup, rss, anon = [], [], []
for _ in range(runs):
    start = time.perf_counter()
    child = subprocess.Popen([program, "-no-browser"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=env)
    child.stdout.readline()
    url = child.stdout.readline().decode().strip()
    startup.append((time.perf_counter() - start) * 1000)
    time.sleep(1)
    rss.append(kib("/proc/%d/status" % child.pid, "VmRSS") / 1024)
    anon.append(kib("/proc/%d/smaps_rollup" % child.pid, "Anonymous") / 1024)
    host, token = url[len("http://"):].split("/")[0], url.split("#", 1)[1]
    conn = http.client.HTTPConnection(host)
    conn.request("POST", "/api/quit", body="{}",
                 headers={"X-Installer-Token": token, "Content-Type": "application/json"})
    conn.getresponse().read()
    child.wait(timeout=10)

print("program file %.2f MiB, %.2f MiB stripped (%s)" % (os.path.getsize(program) / 1024 / 1024,
      os.path.getsize(os.path.join(home, "stripped")) / 1024 / 1024, program))
print("start to URL  %6.1f ms median  (best %.1f), %d starts" %
      (statistics.median(startup), min(startup), runs))
print("idle VmRSS    %6.1f MiB median (range %.1f to %.1f), of which %.1f MiB anonymous" %
      (statistics.median(rss), min(rss), max(rss), statistics.median(anon)))
PY
