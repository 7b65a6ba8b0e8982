# Shared by the benchmark scripts: starts the built program and stops it again, and serves files
# from nginx.

PROGRAM_PID= HOST= TOKEN= NGINX_PORT=

need() {
  local missing=()
  for tool in "$@"; do command -v "$tool" >/dev/null || missing+=("$tool"); done
  if ((${#missing[@]})); then
    echo "missing: ${missing[*]} (Debian: apt-get install wrk nginx-light curl python3)" >&2
    exit 2
  fi
}

# start_program PROGRAM WORKDIR: sets PROGRAM_PID, HOST and TOKEN. A PROGRAM ending in .exe is the
# Windows build, run under Wine in the prefix of tests/wine (made on first use). Needs `root`.
start_program() {
  local program=$1 dir=$2
  if [ ! -f "$program" ]; then
    echo "no program at $program: build it with cmake --build --preset native (or windows)" >&2
    exit 2
  fi
  mkfifo "$dir/out"
  if [[ $program == *.exe ]]; then
    # Holds the prefix's lock until the script ends.
    . "$root/tests/wine/prefix.sh"
    CODEX_HOME="Z:$(tr / '\\' <<<"$dir/codex")" wine "$program" -no-browser >"$dir/out" 2>"$dir/err" &
  else
    CODEX_HOME="$dir/codex" "$program" -no-browser >"$dir/out" 2>"$dir/err" &
  fi
  PROGRAM_PID=$!
  exec 3<"$dir/out"
  local first url
  read -r -t 30 first <&3
  read -r -t 30 url <&3
  HOST=${url#http://}
  HOST=${HOST%%/*}
  TOKEN=${url#*#}
}

stop_program() {
  [ -n "$PROGRAM_PID" ] || return 0
  curl -s -o /dev/null -X POST -H "Host: $HOST" -H "X-Installer-Token: $TOKEN" \
    -H 'Content-Type: application/json' --data '{}' "http://$HOST/api/quit" || true
  wait "$PROGRAM_PID" 2>/dev/null || true
}

# start_nginx WORKDIR WORKERS PATH CONTENT_TYPE: serves WORKDIR/www (PATH with CONTENT_TYPE) on a
# free loopback port and sets NGINX_PORT; WORKDIR/nginx.pid names the master to stop.
start_nginx() {
  local dir=$1 workers=$2 path=$3 type=$4
  # nginx's worker runs as another user: let it through the private folder to www/ only.
  chmod o+x "$dir"
  mkdir -p "$dir/logs"
  NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  cat >"$dir/nginx.conf" <<CONF
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $dir/www;
    location = $path { default_type "$type"; }
  }
}
CONF
  nginx -p "$dir" -c "$dir/nginx.conf"
}
