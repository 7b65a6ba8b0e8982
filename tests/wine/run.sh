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

command -v wine >/dev/null || fail "wine is not installed (scripts/install-deps.sh installs it)"
for file in "$windows/zarmo-codex-installer.exe" "$windows/tests/fake_program.exe" \
            "$windows/tests/os_probe.exe" "$native/tests/wine_tests"; do
  [ -f "$file" ] || fail "missing $file: build the native and windows presets first"
done

export WINEPREFIX=$(realpath -m "${WINEPREFIX:-$root/build/wine-prefix}")
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=;mshtml="  # no Mono or Gecko install prompts
export LC_ALL=C.UTF-8                        # Wine converts arguments and environment by locale
export ZARMO_WINDOWS_BUILD=$windows

# One run at a time per prefix: the run ends the prefix's wineserver when it is done.
mkdir -p "$(dirname "$WINEPREFIX")"
exec 9>"$WINEPREFIX.lock"
flock 9

# A prefix counts as made only once wineboot has finished in it; a half-made one is made anew.
make_prefix() {
  rm -rf "$WINEPREFIX"
  echo "tests/wine/run.sh: creating the Wine prefix $WINEPREFIX (the first time takes a while)"
  timeout 600 wineboot -i >/dev/null 2>&1 && timeout 120 wineserver -w
}
if [ ! -f "$WINEPREFIX/.zarmo-ready" ]; then
  make_prefix || make_prefix || fail "cannot create the Wine prefix $WINEPREFIX"
  touch "$WINEPREFIX/.zarmo-ready"
fi

status=0
"$native/tests/wine_tests" "$@" || status=$?
wineserver -k >/dev/null 2>&1 || true
exit "$status"
