#!/usr/bin/env bash
# Compression bombs against the real program: a provider whose every reply is a small body that
# decodes to 512 MiB (gzip, deflate, br, zstd, and gzip as a transfer coding) is asked by
# /api/check and /api/models, twice each. Prints each answer and the program's peak resident
# memory (VmHWM) before and after; the goal is a peak well under 64 MiB.
#
#   bench/decoding_bomb_bench.sh [PROGRAM]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
program=${1:-$root/build/native/zarmo-codex-installer}
need curl python3

dir=$(mktemp -d)
trap 'stop_program; [ -n "${SERVER_PID:-}" ] && kill "$SERVER_PID" 2>/dev/null; rm -rf "$dir"' EXIT
start_program "$program" "$dir"
peak() { awk '/VmHWM/ { printf "%.1f MiB", $2 / 1024 }' "/proc/$PROGRAM_PID/status"; }
echo "program peak at start: $(peak)"

python3 - "$dir/port" "$root/tests/data/bombs" <<'PY' &
import http.server, socketserver, sys, zlib
port_file, fixtures = sys.argv[1], sys.argv[2]
def packed(wbits, head):
    c = zlib.compressobj(9, zlib.DEFLATED, wbits)
    block = b"a" * (1 << 20)
    return c.compress(head) + b"".join(c.compress(block) for _ in range(512)) + c.flush()
head = b"event: response.created\ndata: "
bombs = {
    "gzip": ({"Content-Encoding": "gzip"}, packed(31, head)),
    "deflate": ({"Content-Encoding": "deflate"}, packed(15, head)),
    "br": ({"Content-Encoding": "br"}, open(fixtures + "/zeros-512m.br", "rb").read()),
    "zstd": ({"Content-Encoding": "zstd"}, open(fixtures + "/zeros-512m.zst", "rb").read()),
    "te-gzip": ({"Transfer-Encoding": "gzip, chunked"}, packed(31, head)),
}
class Bomb(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def reply(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        headers, body = bombs[self.path.split("/")[1]]
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        for name, value in headers.items():
            self.send_header(name, value)
        if "Transfer-Encoding" in headers:
            body = b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n"
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass
    do_GET = do_POST = reply
    def log_message(self, *args):
        pass
server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Bomb)
open(port_file + ".tmp", "w").write(str(server.server_address[1]))
import os; os.rename(port_file + ".tmp", port_file)
server.serve_forever()
PY
SERVER_PID=$!
for _ in $(seq 300); do [ -s "$dir/port" ] && break; sleep 0.1; done
port=$(cat "$dir/port")

for round in 1 2; do
  for coding in gzip deflate br zstd te-gzip; do
    body="{\"providerName\":\"bomb\",\"baseURL\":\"http://127.0.0.1:$port/$coding/v1\",\"model\":\"m\",\"key\":\"sk-bench-0123456789\"}"
    for route in check models; do
      answer=$(curl -s -X POST -H "Host: $HOST" -H "X-Installer-Token: $TOKEN" \
        -H 'Content-Type: application/json' --data "$body" "http://$HOST/api/$route")
      printf '%-8s %-7s %s\n' "$coding" "$route" "$(printf '%s' "$answer" | cut -c1-150)"
    done
  done
  echo "program peak after round $round: $(peak)"
done
