#!/usr/bin/env bash
# Starts many model-list requests at once against a provider that never answers, and prints the
# program's thread count and resident memory while they wait, how many were refused at once, and
# how long a state reply and a local route (restore) take meanwhile. The count stays at the
# server's bound (1 I/O thread + 4 local + 4 provider threads) plus whatever the provider lane's
# HTTP client uses, however many requests arrive.
#
#   bench/thread_bound.sh [PROGRAM] [REQUESTS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
program=${1:-$root/build/native/zarmo-codex-installer}
requests=${2:-300}
need python3 curl

dir=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  stop_program
  rm -rf "$dir"
}
trap cleanup EXIT

# The slow provider: accepts every connection and never answers within the bench.
python3 - "$dir/provider_port" <<'PY' &
import socket, sys, threading, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(4096)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
held = []
while True:
    c, _ = s.accept(); held.append(c)
PY
pids+=($!)
for _ in $(seq 100); do [ -s "$dir/provider_port" ] && break; sleep 0.1; done
provider="http://127.0.0.1:$(cat "$dir/provider_port")/v1"

start_program "$program" "$dir"
status() { awk '/^(Threads|VmRSS):/ {printf "%s %s %s  ", $1, $2, $3}' "/proc/$PROGRAM_PID/status"; echo; }
printf 'at rest:           '; status

body="{\"baseURL\":\"$provider\",\"key\":\"sk-bench-0123456789\",\"model\":\"m\"}"
for i in $(seq "$requests"); do
  curl -s -o /dev/null -w '%{http_code}\n' -m 120 -X POST -H "Host: $HOST" -H "X-Installer-Token: $TOKEN" \
    -H 'Content-Type: application/json' --data "$body" "http://$HOST/api/models" >"$dir/code.$i" &
  pids+=($!)
done
sleep 3
printf '%5s slow requests: ' "$requests"; status
start=$(date +%s%N)
code=$(curl -s -o /dev/null -w '%{http_code}' -H "Host: $HOST" -H "X-Installer-Token: $TOKEN" "http://$HOST/api/state")
printf 'state reply meanwhile: %s in %d ms\n' "$code" $((($(date +%s%N) - start) / 1000000))
printf 'refused at once: %s of %s\n' "$(cat "$dir"/code.* 2>/dev/null | grep -c '^503$' || true)" "$requests"
start=$(date +%s%N)
code=$(curl -s -o /dev/null -w '%{http_code}' -m 120 -X POST -H "Host: $HOST" -H "X-Installer-Token: $TOKEN" \
  -H 'Content-Type: application/json' --data '{}' "http://$HOST/api/restore")
printf 'restore meanwhile: %s in %d ms\n' "$code" $((($(date +%s%N) - start) / 1000000))
