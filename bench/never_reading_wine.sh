#!/usr/bin/env bash
# The Windows exe under Wine against a burst of 300 clients that send 100 pipelined requests each
# and never read the replies, while a good client asks for the state every half second: runs the
# Wine test that stages this RUNS times, each with BUSY busy loops beside it, and prints per run
# the longest client lifetime (from its connect), how many were held past the test's margin, and
# the good client's slowest reply and unanswered requests. Needs the native and windows builds.
#
#   bench/never_reading_wine.sh [RUNS] [BUSY]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
busy=${2:-0}

for ((run = 1; run <= runs; ++run)); do
  loops=()
  for ((i = 0; i < busy; ++i)); do
    (while :; do :; done) &
    loops+=($!)
  done
  line=$("$root/tests/wine/run.sh" --gtest_filter='WineServer.ClientsThatNeverRead*' 2>&1 |
         grep 'never-reading clients:' || echo "run $run printed no result")
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
  echo "run $run (busy loops: $busy): $line"
done
