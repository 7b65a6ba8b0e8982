#!/usr/bin/env bash
# Installs every build and test dependency from Debian's packages (and playwright-core from npm for
# the browser tests). Idempotent: quick when everything is already there.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libboost-dev nlohmann-json3-dev libtomlplusplus-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64
  clang-16 libclang-rt-16-dev
  chromium fonts-wqy-zenhei
  openssl curl strace procps
  ccache zip unzip osslsigncode python3
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
# Node.js may come from Debian or from elsewhere (with its own npm): only the commands matter.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  missing+=(nodejs npm)
fi
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# playwright-core for the browser tests (never a downloaded browser: they drive /usr/bin/chromium).
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$root/tests/browser/package.json" ] && [ ! -d "$root/tests/browser/node_modules/playwright-core" ]; then
  (cd "$root/tests/browser" && npm ci --no-audit --no-fund --loglevel=error)
fi
