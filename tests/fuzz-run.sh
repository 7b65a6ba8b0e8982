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
targets=(normalize_url_fuzz toml_roundtrip_fuzz request_decode_fuzz settings_decode_fuzz model_list_fuzz
  manifest_decode_fuzz http_request_fuzz)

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
# Deep enough to pass the TOML nesting bound many times over.
run toml_roundtrip_fuzz tests/data/toml 262144
# Request bodies are cut at 32 KiB by the server; the HTTP inputs reach past its header and body
# limits.
run request_decode_fuzz tests/data/request 32768
run settings_decode_fuzz tests/data/settings 16384
run model_list_fuzz tests/data/model_list 65536
run manifest_decode_fuzz tests/data/manifest 16384
run http_request_fuzz tests/data/http 40000
echo "fuzz runs passed"
