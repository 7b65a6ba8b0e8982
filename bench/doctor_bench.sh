#!/usr/bin/env bash
# GET /api/doctor on a large Codex home: 2,000 session files over 100 days, the newest of them
# 200 MiB (a long session full of tool output). Prints the reply's time (median and worst of 10
# runs) and the program's peak memory (VmHWM) afterwards; the goals are <= 300 ms and <= 64 MiB.
#
#   bench/doctor_bench.sh [PROGRAM]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
program=${1:-$root/build/native/zarmo-codex-installer}
need curl python3 awk

dir=$(mktemp -d)
trap 'stop_program; rm -rf "$dir"' EXIT

python3 - "$dir/codex" <<'PY'
import json, os, sys
home = sys.argv[1]
def line(record): return json.dumps(record, separators=(",", ":")) + "\n"
settings = line({"timestamp": "2026-01-01T00:00:00.000Z", "type": "event_msg", "payload": {"type": "thread_settings_applied",
                 "thread_settings": {"model": "gpt-5.5", "model_provider_id": "zarmo_installer"}}})
def failure(time): return line({"timestamp": time, "type": "event_msg", "payload": {"type": "task_complete",
    "error": {"message": "unexpected status 401 Unauthorized: Incorrect API key provided, url: https://relay.example/v1/responses",
              "codex_error_info": {"http_connection_failed": {"http_status_code": 401}}}}})
tool = line({"timestamp": "2026-01-01T00:00:00.000Z", "type": "response_item", "payload": {"type": "function_call_output",
             "output": "x" * 64 * 1024}})
for index in range(2000):
    day = index // 20
    month, date = 1 + day // 28, 1 + day % 28
    folder = os.path.join(home, "sessions", "2026", f"{month:02d}", f"{date:02d}")
    os.makedirs(folder, exist_ok=True)
    time = f"2026-{month:02d}-{date:02d}T{index % 20:02d}:00:00.000Z"
    name = os.path.join(folder, f"rollout-2026-{month:02d}-{date:02d}T{index % 20:02d}-00-00-{index:08d}.jsonl")
    with open(name, "w") as out:
        out.write(settings)
        if index == 1999:  # the newest: 200 MiB
            for _ in range(200 * 16):
                out.write(tool)
        out.write(failure(time))
PY
start_program "$program" "$dir"

times=()
for _ in $(seq 10); do
  times+=("$(curl -s -o /dev/null -w '%{time_total}' -H "Host: $HOST" -H "X-Installer-Token: $TOKEN" "http://$HOST/api/doctor")")
done
peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$PROGRAM_PID/status")
printf '%s\n' "${times[@]}" | sort -n | awk -v peak="$peak" '{ t[NR] = $1 * 1000 } END {
  printf "doctor on 2,000 session files (newest 200 MiB): median %.1f ms, worst %.1f ms (goal <= 300); peak memory %.1f MiB (goal <= 64)\n",
    t[int((NR + 1) / 2)], t[NR], peak / 1024 }'
