#!/usr/bin/env bash
# downloadFile against nginx: writes a file of random bytes (150 MiB, or SIZE_MIB), serves it with
# nginx and runs download_bench on its URL, which prints downloadFile beside `curl -o` plus
# `sha256sum` and `openssl dgst -sha256` on the same bytes.
#
#   bench/download_bench.sh [DOWNLOAD_BENCH] [SIZE_MIB]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
bench=${1:-$root/build/native/bench/download_bench}
mib=${2:-150}
need nginx curl python3 openssl sha256sum
if [ ! -x "$bench" ]; then
  echo "no benchmark at $bench: build it with cmake --build --preset native --target download_bench" >&2
  exit 2
fi

dir=$(mktemp -d)
trap '[ -f "$dir/nginx.pid" ] && kill "$(cat "$dir/nginx.pid")" 2>/dev/null; rm -rf "$dir"' EXIT
mkdir -p "$dir/www"
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$dir/www/setup.msi"
digest=$(sha256sum "$dir/www/setup.msi" | cut -d' ' -f1)
start_nginx "$dir" 1 /setup.msi "application/octet-stream"
sleep 0.5
"$bench" "http://127.0.0.1:$NGINX_PORT/setup.msi" "$digest" "$((mib * 1024 * 1024))"
