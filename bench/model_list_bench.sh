#!/usr/bin/env bash
# /api/models of the real program end to end against a short Python script doing the same work:
# fetch a 2 MiB model list from nginx, parse it, drop duplicates, sort. Both fetch the same bytes
# from the same server; each figure is the median of RUNS requests after two warm-up rounds. The
# goal: the program in at most half of Python's time.
#
#   bench/model_list_bench.sh [PROGRAM] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
program=${1:-$root/build/native/zarmo-codex-installer}
runs=${2:-30}
need nginx curl python3

dir=$(mktemp -d)
trap 'stop_program; [ -f "$dir/nginx.pid" ] && kill "$(cat "$dir/nginx.pid")" 2>/dev/null; rm -rf "$dir"' EXIT
start_program "$program" "$dir"


# Just under 2 MiB: entries shaped like a real provider's, about one ID in five repeated.
mkdir -p "$dir/www/v1" "$dir/logs"
python3 - "$dir/www/v1/models" <<'PY'
import json, random, sys
random.seed(7)
limit = 2 * 1024 * 1024
parts, size = [], len('{"object":"list","data":[]}')
while True:
    entry = json.dumps({"id": "vendor/model-%d" % random.randrange(40000), "object": "model",
                        "created": 1700000000, "owned_by": "provider"}, separators=(",", ":"))
    if size + len(entry) + 1 > limit:
        break
    parts.append(entry)
    size += len(entry) + 1
with open(sys.argv[1], "w") as f:
    f.write('{"object":"list","data":[' + ",".join(parts) + "]}")
PY

start_nginx "$dir" 1 /v1/models "application/json"
sleep 0.5

python3 - "$HOST" "$TOKEN" "http://127.0.0.1:$NGINX_PORT/v1" "$runs" "$dir/www/v1/models" <<'PY'
import http.client, json, statistics, sys, time
host, token, base, runs, path = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
port = int(base.split(":")[2].split("/")[0])

def python_models():
    # The work the program does, in plain Python: fetch, parse, keep 1..256-byte IDs once, sort.
    conn = http.client.HTTPConnection("127.0.0.1", port)
    conn.request("GET", "/v1/models", headers={"Authorization": "Bearer sk-bench", "Accept": "application/json"})
    reply = conn.getresponse()
    body = reply.read()
    conn.close()
    if reply.status != 200:
        sys.exit("nginx answered %d" % reply.status)
    ids = {e["id"] for e in json.loads(body)["data"] if 1 <= len(e["id"].encode()) <= 256}
    return sorted(ids)

program = http.client.HTTPConnection(host)
request = json.dumps({"providerName": "bench", "baseURL": base, "key": "sk-bench"})
def program_models():
    program.request("POST", "/api/models", body=request,
                    headers={"X-Installer-Token": token, "Content-Type": "application/json"})
    reply = program.getresponse()
    body = reply.read()
    if reply.status != 200:
        sys.exit("program answered %d: %s" % (reply.status, body[:200]))
    return json.loads(body)["models"] if program_models.check else None
program_models.check = True

expected = python_models()
if program_models() != expected:
    sys.exit("the program's list differs from Python's")
program_models.check = False

def median_ms(work):
    for _ in range(2):
        work()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        work()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times), min(times)

# Alternate the two so that load from elsewhere on the machine falls on both alike.
prog, py = [], []
for _ in range(3):
    prog.append(median_ms(program_models))
    py.append(median_ms(python_models))
prog_med = statistics.median(m for m, _ in prog)
py_med = statistics.median(m for m, _ in py)
size = len(open(path, "rb").read())
print("model list of %d bytes, %d distinct IDs, %d runs x 3" % (size, len(expected), runs))
print("program  /api/models end to end  %7.1f ms median  (best %.1f)" % (prog_med, min(b for _, b in prog)))
print("python   fetch+parse+dedupe+sort %7.1f ms median  (best %.1f)" % (py_med, min(b for _, b in py)))
print("ratio    %.2f of Python's time (goal <= 0.5)" % (prog_med / py_med))
PY
