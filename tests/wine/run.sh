#!/usr/bin/env bash
# Tests the Windows build under Wine: checks that the Windows exes are built, prepares a private
# Wine prefix, and runs the native wine_tests (GoogleTest), which start the exes through `wine`
# with the Windows fake programs first on Wine's PATH (WINEPATH).
#
# Build folders: ZARMO_NATIVE_BUILD (default build/native), ZARMO_WINDOWS_BUILD (default
# build/windows). The prefix: WINEPREFIX (default build/wine-prefix), made on first use.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
native=$(realpath -m "${ZARMO_NATIVE_BUILD:-$root/build/native}")
windows=$(realpath -m "${ZARMO_WINDOWS_BUILD:-$root/build/windows}")

fail() { echo "tests/wine/run.sh: $*" >&2; exit 1; }

for file in "$windows/zarmo-codex-installer.exe" "$windows/tests/fake_program.exe" \
            "$windows/tests/os_probe.exe" "$native/tests/wine_tests"; do
  [ -f "$file" ] || fail "missing $file: build the native and windows presets first"
done

export ZARMO_WINDOWS_BUILD=$windows
. "$root/tests/wine/prefix.sh"

status=0
"$native/tests/wine_tests" "$@" || status=$?
wineserver -k >/dev/null 2>&1 || true
exit "$status"
