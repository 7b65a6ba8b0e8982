#!/usr/bin/env bash
# Four attacks on the connection cap from a local program without the token, each for SECONDS,
# while a client with the token asks for the state every half second on a new connection; prints
# that client's median and slowest reply and how many it missed. Every attacker's connection is
# reopened whenever the server closes it.
#   kept-alive:    140 connections each sending a tokenless GET /favicon.ico every half second with
#                  the next request line already sent;
#   silent:        3,000 connections that never send a byte;
#   partial-head:  2,000 connections each sending `GET / HTTP/1.1` and its Host line, then one
#                  more header line every half second, never ending the head;
#   trickled-body: 2,000 connections each sending a tokenless POST's head with Content-Length
#                  100,000,000, then 100 bytes of its body every half second.
#
#   bench/connection_attack.sh [PROGRAM] [SECONDS]
#
# A PROGRAM ending in .exe (build/windows/zarmo-codex-installer.exe) runs under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/common.sh"
program=${1:-$root/build/native/zarmo-codex-installer}
seconds=${2:-15}
need python3 curl
ulimit -n "$(ulimit -Hn)"

dir=$(mktemp -d)
trap 'stop_program; rm -rf "$dir"' EXIT
start_program "$program" "$dir"

python3 - "$HOST" "$TOKEN" "$seconds" <<'PY'
import errno, selectors, socket, statistics, sys, threading, time

host, token, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
address = (host.split(":")[0], int(host.split(":")[1]))
favicon = f"GET /favicon.ico HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
line = b"GET /favicon.ico HTTP/1.1\r\n"
head = f"GET / HTTP/1.1\r\nHost: {host}\r\n".encode()
post = (f"POST /api/install HTTP/1.1\r\nHost: {host}\r\nContent-Type: application/json\r\n"
        f"Content-Length: 100000000\r\n\r\n").encode()
trickle = b" " * 100

# What a connection sends every half second: its first bytes, then the next.
def next_bytes(kind, sent):
    if kind == "kept-alive":
        return (favicon[len(line):] if sent else favicon) + line
    if kind == "partial-head":
        return b"X-Pad: 0\r\n" if sent else head
    return trickle if sent else post + trickle

def page_request():
    start = time.monotonic()
    try:
        with socket.create_connection(address, timeout=90) as s:
            s.sendall(f"GET /api/state HTTP/1.1\r\nHost: {host}\r\nX-Installer-Token: {token}\r\n"
                      f"Connection: close\r\n\r\n".encode())
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
        ok = reply.startswith(b"HTTP/1.1 200")
    except OSError:
        ok = False
    return time.monotonic() - start, ok

def attack(kind, count, stop):
    sel = selectors.DefaultSelector()
    def open_one():
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(address)
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return
        sel.register(s, selectors.EVENT_READ, {"sent": False})
    for _ in range(count):
        open_one()
    next_send = time.monotonic()
    while not stop.is_set():
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                s.close()
                open_one()
        if kind != "silent" and time.monotonic() >= next_send:
            next_send += 0.5
            for key in list(sel.get_map().values()):
                s = key.fileobj
                try:
                    s.send(next_bytes(kind, key.data["sent"]))
                    key.data["sent"] = True
                except (BlockingIOError, OSError):
                    pass
    for key in list(sel.get_map().values()):
        key.fileobj.close()

for kind, count in (("kept-alive", 140), ("silent", 3000), ("partial-head", 2000),
                    ("trickled-body", 2000)):
    stop = threading.Event()
    attacker = threading.Thread(target=attack, args=(kind, count, stop))
    attacker.start()
    time.sleep(2)
    times, missed, end = [], 0, time.monotonic() + seconds
    while time.monotonic() < end:
        took, ok = page_request()
        times.append(took)
        missed += not ok
        time.sleep(0.5)
    stop.set()
    attacker.join()
    print(f"{kind:13} {count:5} connections: page state median {statistics.median(times)*1000:7.0f} ms, "
          f"slowest {max(times)*1000:7.0f} ms, {missed} of {len(times)} not answered")
    time.sleep(2)
PY
