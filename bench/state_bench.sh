#!/usr/bin/env bash
# /api/state of the real program against nginx serving the same bytes, with the same wrk load, in
# one run. Prints both figures and the ratios; the goal is at least 0.5 of nginx's requests per
# second and a p99 no worse than twice nginx's.
#
#   bench/state_bench.sh [PROGRAM] [CONNECTIONS] [SECONDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
program=${1:-$root/build/native/zarmo-codex-installer}
connections=${2:-64}
seconds=${3:-10}
need wrk nginx curl awk

dir=$(mktemp -d)
trap 'stop_program; [ -f "$dir/nginx.pid" ] && kill "$(cat "$dir/nginx.pid")" 2>/dev/null; rm -rf "$dir"' EXIT
start_program "$program" "$dir"

# The same bytes from nginx, under the same path and content type.
mkdir -p "$dir/www/api" "$dir/logs"
curl -s -H "Host: $HOST" -H "X-Installer-Token: $TOKEN" "http://$HOST/api/state" >"$dir/www/api/state"
start_nginx "$dir" auto /api/state "application/json; charset=utf-8"
sleep 0.5

# wrk's requests per second and its 99th percentile in milliseconds.
measure() {
  local out
  out=$(wrk -t2 -c"$connections" -d"${seconds}s" --latency "$@")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}' <<<"$out")
  echo "$rps $p99"
}

read -r program_rps program_p99 < <(measure -H "Host: $HOST" -H "X-Installer-Token: $TOKEN" "http://$HOST/api/state")
read -r nginx_rps nginx_p99 < <(measure "http://127.0.0.1:$NGINX_PORT/api/state")

printf 'connections %s, %s s each, %s bytes per reply\n' "$connections" "$seconds" "$(wc -c <"$dir/www/api/state")"
printf 'program  %10.0f req/s   p99 %7.2f ms\n' "$program_rps" "$program_p99"
printf 'nginx    %10.0f req/s   p99 %7.2f ms\n' "$nginx_rps" "$nginx_p99"
awk -v a="$program_rps" -v b="$nginx_rps" -v c="$program_p99" -v d="$nginx_p99" 'BEGIN {
  printf "ratio    %10.2f of nginx req/s (goal >= 0.5), p99 %.2fx nginx (goal <= 2)\n", a / b, c / d }'
