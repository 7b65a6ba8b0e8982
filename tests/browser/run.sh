#!/usr/bin/env bash
# Runs the browser tests: the page in headless Chromium against the built program. Builds nothing;
# fails when the program, the fake outside program, node or Chromium is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
export ZARMO_PROGRAM=${ZARMO_PROGRAM:-$root/build/native/zarmo-codex-installer}
export ZARMO_FAKE_PROGRAM=${ZARMO_FAKE_PROGRAM:-$root/build/native/tests/fake_program}
export ZARMO_CHROMIUM=${ZARMO_CHROMIUM:-/usr/bin/chromium}

missing=0
for need in "$ZARMO_PROGRAM" "$ZARMO_FAKE_PROGRAM" "$ZARMO_CHROMIUM"; do
  if [ ! -x "$need" ]; then
    echo "browser tests: missing $need" >&2
    missing=1
  fi
done
for tool in node npm; do
  if ! command -v "$tool" >/dev/null; then
    echo "browser tests: missing $tool" >&2
    missing=1
  fi
done
[ "$missing" -eq 0 ] || exit 1

cd "$here"
if [ ! -d node_modules/playwright-core ]; then
  # playwright-core alone: it never downloads a browser; the tests drive Debian's Chromium.
  npm ci --no-audit --no-fund
fi
mkdir -p artifacts
exec node --test --test-concurrency=1 ./*.test.mjs
