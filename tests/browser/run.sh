#!/usr/bin/env bash
# Runs the browser tests (the files given, or all): the page in headless Chromium against both faces of the page, the
# native program and the Windows exe under Wine (WINEPREFIX as in tests/wine/run.sh). Builds
# nothing; fails when a program, a fake outside program, node, Chromium or Wine is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
export ZARMO_PROGRAM=${ZARMO_PROGRAM:-$root/build/native/zarmo-codex-installer}
export ZARMO_FAKE_PROGRAM=${ZARMO_FAKE_PROGRAM:-$root/build/native/tests/fake_program}
export ZARMO_WINDOWS_PROGRAM=${ZARMO_WINDOWS_PROGRAM:-$root/build/windows/zarmo-codex-installer.exe}
export ZARMO_WINDOWS_FAKE_PROGRAM=${ZARMO_WINDOWS_FAKE_PROGRAM:-$root/build/windows/tests/fake_program.exe}
export ZARMO_CHROMIUM=${ZARMO_CHROMIUM:-/usr/bin/chromium}

missing=0
for need in "$ZARMO_PROGRAM" "$ZARMO_FAKE_PROGRAM" "$ZARMO_CHROMIUM"; do
  if [ ! -x "$need" ]; then
    echo "browser tests: missing $need" >&2
    missing=1
  fi
done
for need in "$ZARMO_WINDOWS_PROGRAM" "$ZARMO_WINDOWS_FAKE_PROGRAM"; do
  if [ ! -f "$need" ]; then
    echo "browser tests: missing $need (build the windows preset)" >&2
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

. "$root/tests/wine/prefix.sh"
# One wineserver for the whole run, so that each start of the exe finds it running. It must not
# hold the prefix's lock or this script's output open.
wineserver -p 9>&- >/dev/null 2>&1
# Wine's services (services.exe, winedevice.exe, ...) start with the first Windows program and
# keep its standard streams for as long as the server lives. Started here with none of this
# script's streams, they cannot hold a test's output open, which would keep node waiting for ever.
wine cmd.exe /c exit 9>&- </dev/null >/dev/null 2>&1 || true
status=0
# The files named on the command line, or every test file.
if [ "$#" -gt 0 ]; then files=("$@"); else files=(./*.test.mjs); fi
node --test --test-concurrency=1 "${files[@]}" || status=$?
wineserver -k >/dev/null 2>&1 || true
exit "$status"
