#!/usr/bin/env bash
# Crash consistency: kill -9 of the drive process and of the app at random moments of a write workload,
# many times. After every kill: the drive's metadata database and journal of unsent edits open and pass
# SQLite's integrity check, the app's kill leaves no mount behind (the drive ends with it), the restarted
# drive mounts and answers. At the end every file whose writer had closed it before a kill is compared
# with the server. (The helper's kill -9 rounds live in tests/helper, HelperServiceTest.Killed…)
#
#   ITERATIONS=40 bash bench/chaos/crash.sh
#
# Prints `crash: drive_kills=N app_kills=N db_failures=N stale_mounts=N remount_failures=N lost=N`.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${KESTRUNE_TEST_ROOT:-}" ]; then
  exec bash "$root/scripts/test-session" bash "$0" "$@"
fi
bin=${BIN:-$root/build/dev/bin}
iterations=${ITERATIONS:-30}
W=$KESTRUNE_TEST_ROOT/crash
mkdir -p "$W"
log() { printf '[crash %(%T)T] %s\n' -1 "$*" >&2; }
source "$root/bench/chaos/world.sh"
world_start
log "drive at $mnt"

drive_pid() { pgrep -P "$app_pid" -f kestrune-fileprovider | head -1; }
data_dir=$(ls -d "$XDG_DATA_HOME"/Kestrune/kestrune-* | head -1)

db_failures=0 stale=0 remount_failures=0 drive_kills=0 app_kills=0
check_databases() {
  local db
  for db in "$data_dir/metadata.sqlite" "$data_dir/unsent-edits.sqlite"; do
    [ -f "$db" ] || continue
    # A copy, so the check neither waits for nor disturbs the drive's own connection.
    rm -rf "$W/dbcheck"; mkdir -p "$W/dbcheck"
    cp "$db" "$W/dbcheck/"; [ -f "$db-wal" ] && cp "$db-wal" "$W/dbcheck/"
    local copy=$W/dbcheck/$(basename "$db")
    case $db in *unsent-edits*) { echo "== $(date +%T.%N)"; sqlite3 "$copy" 'SELECT key, name, copy FROM edits' 2>&1; } >>"$W/journal" ;; esac
    local result
    result=$(sqlite3 "$copy" 'PRAGMA integrity_check;' 2>&1 || true)
    if [ "$result" != ok ]; then
      db_failures=$((db_failures + 1)); log "$(basename "$db"): $result"
    fi
  done
}

# The writer: files written whole and closed, one after another; each closed one is noted with its sum.
writer() {
  local round=$1 i=0
  # Not -p: without the drive there is no Projekte, and nothing is written into the bare folder.
  mkdir "$mnt/Projekte/crash" 2>/dev/null || true
  while :; do
    i=$((i + 1))
    local name="r$round-$i.bin"
    head -c $(( (RANDOM % 64 + 1) * 4096 )) /dev/urandom >"$W/next" || return 0
    cp "$W/next" "$mnt/Projekte/crash/$name" 2>/dev/null || return 0
    echo "$name $(sha256sum <"$W/next" | cut -c1-64)" >>"$W/closed"
    echo "$(date +%T.%N) $name $(stat -c '%d:%i' "$mnt/Projekte/crash/$name" 2>&1) $(findmnt -rn -o ID,TARGET -T "$mnt/Projekte/crash" 2>&1 | head -1)" >>"$W/written"
  done
}

: >"$W/closed"
for it in $(seq "$iterations"); do
  writer "$it" &
  wpid=$!
  sleep "0.$(( RANDOM % 9 + 1 ))$(( RANDOM % 10 ))"
  if [ $((it % 3)) -ne 0 ]; then
    pid=$(drive_pid)
    [ -n "$pid" ] && echo "$(date +%T.%N) drive kill $it after $(wc -l <"$W/closed") closed files" >>"$W/kills"
    [ -n "$pid" ] && kill -9 "$pid" && drive_kills=$((drive_kills + 1)) && wait_dead "$pid"
    kill "$wpid" 2>/dev/null || true; wait "$wpid" 2>/dev/null || true
    check_databases
    # The app restarts the drive after its back-off; a stale mount is cleared first.
    wait_mount 60 || { remount_failures=$((remount_failures + 1)); log "no remount after drive kill $it"; }
  else
    echo "app kill $it after $(wc -l <"$W/closed") closed files" >>"$W/kills"
    kill -9 "$app_pid"; app_kills=$((app_kills + 1))
    kill "$wpid" 2>/dev/null || true; wait "$wpid" 2>/dev/null || true
    # The drive gets SIGTERM when the app dies and unmounts.
    for _ in $(seq 50); do [ -z "$(current_mount)" ] && break; sleep 0.2; done
    if [ -n "$(current_mount)" ]; then
      stale=$((stale + 1)); log "mount left behind after app kill $it"
      fusermount3 -u -z "$(current_mount)" 2>/dev/null || true
    fi
    check_databases
    start_app
    wait_mount 60 || { remount_failures=$((remount_failures + 1)); log "no remount after app kill $it"; }
  fi
done

# Let the journal send what is left, then compare what was closed before a kill.
find "$mnt/Projekte/crash" -type f -print0 | timeout 600 xargs -0 -r sync 2>/dev/null || true
for _ in $(seq 120); do [ "$(pending)" = 0 ] && break; sleep 1; done
log "pending uploads at the end: $(pending)"
lost=0
while read -r name sum; do
  f=$share/crash/$name
  if [ ! -f "$f" ] || [ "$(sha256sum <"$f" | cut -c1-64)" != "$sum" ]; then
    lost=$((lost + 1))
    on_drive=absent
    [ -f "$mnt/Projekte/crash/$name" ] && on_drive="$(sha256sum <"$mnt/Projekte/crash/$name" | cut -c1-64)"
    echo "$name: server $( [ -f "$f" ] && echo "holds other contents" || echo "lacks it"), drive $( [ "$on_drive" = "$sum" ] && echo "holds it" || echo "$on_drive")" >>"$W/lost"
  fi
done <"$W/closed"
[ -f "$W/lost" ] && { log "lost or older on the server:"; head -20 "$W/lost" >&2; cat "$W/kills" >&2; }
echo "crash: iterations=$iterations drive_kills=$drive_kills app_kills=$app_kills db_failures=$db_failures" \
     "stale_mounts=$stale remount_failures=$remount_failures closed_files=$(wc -l <"$W/closed") lost=$lost"
kill "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null || true
kill "$server_pid" 2>/dev/null || true
keep=${KEEP:-$root/build/crash/$(date +%Y%m%d-%H%M%S)}
mkdir -p "$keep"
cp "$W"/{app.log,server.log,closed,kills,lost,written,journal} "$keep"/ 2>/dev/null || true
(cd "$W/server/shares" && find . | sort) >"$keep/server-files" 2>/dev/null || true
log "logs in $keep"
[ $db_failures -eq 0 ] && [ $stale -eq 0 ] && [ $remount_failures -eq 0 ] && [ $lost -eq 0 ]
