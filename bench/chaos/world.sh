# Sourced by the chaos and crash runs: a kestrune-server with its control endpoints on, the signed-in app
# (`kestrune run --no-tray`) keeping the drive mounted. Expects $bin, $W and log(); sets $port, $server_pid,
# $app_pid, $mnt, $share and KESTRUNE_EXTRA_CA_FILE.

server_pid=
app_pid=
mnt=

start_server() {
  "$(dirname "$bin")/server/kestrune-server" --config "$W/server/config.json" >>"$W/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    curl -sf --cacert "$KESTRUNE_EXTRA_CA_FILE" "https://localhost:$port/api/info" >/dev/null && return 0
    sleep 0.2
  done
  log "server did not start"; exit 1
}

control() {  # control PATH JSON
  curl -sf --cacert "$KESTRUNE_EXTRA_CA_FILE" -X POST --data-binary "$2" "https://localhost:$port$1" >/dev/null
}

# The drive's mount folder below $HOME, empty when nothing is mounted there.
current_mount() {
  local m
  m=$(findmnt -rn -o TARGET 2>/dev/null | grep "^$HOME/" | head -1 || true)
  printf '%b' "$m"  # findmnt writes blanks as \x20
}

wait_mount() {  # wait_mount SECONDS: until the drive is mounted and answers
  # Its listing must show a share: a dead mount taken away between the two looks lists the bare folder.
  local until=$(( $(date +%s) + $1 ))
  while [ "$(date +%s)" -lt $until ]; do
    mnt=$(current_mount)
    if [ -n "$mnt" ] && timeout 10 ls "$mnt" 2>/dev/null | grep -qx Projekte; then
      return 0
    fi
    sleep 0.2
  done
  return 1
}

# Until process PID has ended (gone, or a zombie): a killed drive answers on its mount while it dies.
wait_dead() {
  local state
  for _ in $(seq 600); do
    state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null || true)
    [ -z "$state" ] || [ "$state" = Z ] && return 0
    sleep 0.05
  done
}

# With LOG_TTY=1 the app runs on a pseudo-terminal (script), so it and its drive write their log lines to
# it (they log to syslog only otherwise) and they land in app.log.
start_app() {
  if [ -n "${LOG_TTY:-}" ]; then
    script -qafec "$bin/kestrune run --no-tray" "$W/app.log" >/dev/null 2>&1 </dev/null &
    local wrapper=$!
    for _ in $(seq 50); do
      app_pid=$(pgrep -P "$wrapper" -x kestrune | head -1 || true)
      [ -n "$app_pid" ] && return 0
      sleep 0.1
    done
    log "app did not start"; exit 1
  fi
  "$bin/kestrune" run --no-tray >>"$W/app.log" 2>&1 &
  app_pid=$!
}

world_start() {
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$(dirname "$bin")/server/kestrune-server" --demo "$W/server" >/dev/null 2>&1 &
  local demo=$!
  for _ in $(seq 100); do [ -f "$W/server/server.pem" ] && break; sleep 0.1; done
  sleep 0.5
  kill "$demo" 2>/dev/null; wait "$demo" 2>/dev/null || true
  python3 - "$W/server/config.json" "$port" <<'PY'
import json, sys
c = json.load(open(sys.argv[1])); c["listen"]["port"] = int(sys.argv[2]); c["control"] = True; c["tunnels"] = {}
json.dump(c, open(sys.argv[1], "w"))
PY
  export KESTRUNE_EXTRA_CA_FILE=$W/server/ca.pem
  start_server
  share=$W/server/shares/Projekte
  printf 'anna-pw' | "$bin/kestrune" login --server "https://localhost:$port" --user anna >"$W/login.log" 2>&1
  start_app
  wait_mount 60 || { log "drive did not mount"; cat "$W/login.log" "$W/app.log" >&2; exit 1; }
}

# The drive's count of unsent edits, from its control socket's status reply.
pending() {
  local sock
  sock=$(ls "$XDG_RUNTIME_DIR"/kestrune/*.sock 2>/dev/null | head -1)
  [ -n "$sock" ] || { echo unknown; return 0; }
  python3 - "$sock" <<'PY' 2>/dev/null || echo unknown
import json, socket, sys
s = socket.socket(socket.AF_UNIX); s.settimeout(10); s.connect(sys.argv[1])
s.sendall(b'{"op":"status"}\n'); data = b""
while not data.endswith(b"\n"):
    chunk = s.recv(65536)
    if not chunk: break
    data += chunk
print(json.loads(data).get("sync", {}).get("pendingUploads", 0))
PY
}
