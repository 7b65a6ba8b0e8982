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
  manifest_decode_fuzz http_request_fuzz sse_fuzz redactor_fuzz)

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j 2 --target "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# run TARGET MAX_LEN SEED_FOLDER...
run() {
  local target=$1 max_len=$2
  shift 2
  mkdir -p "$work/$target"
  echo "fuzzing $target for ${seconds}s"
  # A private working corpus keeps the seeds under tests/data unchanged.
  if ! "$build/fuzz/$target" "$work/$target" "$@" -max_total_time="$seconds" \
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

run normalize_url_fuzz 512 tests/data/url
# Deep enough to pass the TOML nesting bound many times over; the documents nested far past it are
# seeds here only, not round-trip cases.
run toml_roundtrip_fuzz 262144 tests/data/toml tests/data/toml-deep
# Request bodies are cut at 32 KiB by the server; the HTTP inputs reach past its header and body
# limits.
run request_decode_fuzz 32768 tests/data/request
run settings_decode_fuzz 16384 tests/data/settings
run model_list_fuzz 65536 tests/data/model_list
run manifest_decode_fuzz 16384 tests/data/manifest
run http_request_fuzz 40000 tests/data/http
# Past the reader's bound (256 bytes in the target) many times over.
run sse_fuzz 4096 tests/data/sse
run redactor_fuzz 4096 tests/data/redactor
echo "fuzz runs passed"
