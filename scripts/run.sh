#!/usr/bin/env bash
# Builds the native program and starts it with its embedded settings; extra arguments are passed
# on (for example -preview or -no-browser).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh >&2
cmake --preset native >/dev/null
cmake --build --preset native --target zarmo-codex-installer >&2
exec build/native/zarmo-codex-installer "$@"
