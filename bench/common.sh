# Shared by the benchmark scripts: starts the built program and stops it again.

PROGRAM_PID= HOST= TOKEN=

need() {
  local missing=()
  for tool in "$@"; do command -v "$tool" >/dev/null || missing+=("$tool"); done
  if ((${#missing[@]})); then
    echo "missing: ${missing[*]} (Debian: apt-get install wrk nginx-light curl python3)" >&2
    exit 2
  fi
}

# start_program PROGRAM WORKDIR: sets PROGRAM_PID, HOST and TOKEN.
start_program() {
  local program=$1 dir=$2
  if [ ! -x "$program" ]; then
    echo "no program at $program: build it with cmake --build --preset native" >&2
    exit 2
  fi
  mkfifo "$dir/out"
  CODEX_HOME="$dir/codex" "$program" -no-browser >"$dir/out" 2>"$dir/err" &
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
