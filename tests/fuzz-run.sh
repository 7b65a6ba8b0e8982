#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang 16) and runs each one briefly from its seed
# corpus under tests/data. Any crash, sanitizer report or broken property fails the run.
#   FUZZ_SECONDS   time per target (default 25)
#   FUZZ_BUILD     build folder (default build/fuzz, the preset's)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

seconds=${FUZZ_SECONDS:-25}
build=${FUZZ_BUILD:-build/fuzz}
targets=(normalize_url_fuzz toml_roundtrip_fuzz)

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j 2 --target "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() {
  local target=$1 seeds=$2 max_len=$3
  mkdir -p "$work/$target"
  echo "fuzzing $target for ${seconds}s"
  # A private working corpus keeps the seeds under tests/data unchanged.
  if ! "$build/fuzz/$target" "$work/$target" "$seeds" -max_total_time="$seconds" \
      -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$work/" >"$work/$target.log" 2>&1; then
    tail -n 60 "$work/$target.log"
    echo "FAIL: $target found a fault; reproducer:" "$work"/crash-* "$work"/leak-* "$work"/timeout-* 2>/dev/null || true
    for artifact in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
      [ -f "$artifact" ] && { echo "--- $artifact (base64)"; base64 "$artifact"; }
    done
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "$work/$target.log" || true
}

run normalize_url_fuzz tests/data/url 512
run toml_roundtrip_fuzz tests/data/toml 4096
echo "fuzz runs passed"
