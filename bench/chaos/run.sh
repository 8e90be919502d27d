#!/usr/bin/env bash
# Chaos run: a realistic workload on the mounted drive while kestrune-server fails about 1 request in 10
# (5xx answers, dropped connections, stalls, locked files), optionally with the server killed and restarted
# mid-run; afterwards every file the workload made is compared byte for byte between the server's share
# folder and a local mirror the same workload wrote to directly.
#
#   bash bench/chaos/run.sh                  # build dir build/dev, one run with faults
#   RESTART=1 bash bench/chaos/run.sh        # and kill -9 / restart the server in the middle
#   STALL_MS=30000 ROUNDS=3 SEED=7 bash bench/chaos/run.sh
#
# Prints `chaos: differences=N lost=N slowest_op_s=S slowest_step_s=S failed_ops=N mounted=yes|no` and exits
# non-zero when anything differs, a file operation kept its caller waiting longer than the client's 60 s idle
# time-out or the drive unmounted. A file operation's time is what the drive logs for every kernel request that
# took 5 s or more ("Langsame Dateioperation"); a step (a whole git clone, an rsync) may take longer, as it
# is made of many operations.
# Runs itself inside scripts/test-session (private D-Bus with a Secret Service, fresh HOME and XDG folders).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ -z "${KESTRUNE_TEST_ROOT:-}" ]; then
  exec bash "$root/scripts/test-session" bash "$0" "$@"
fi
bin=${BIN:-$root/build/dev/bin}
seed=${SEED:-$RANDOM}
rounds=${ROUNDS:-2}
stall_ms=${STALL_MS:-30000}
W=$KESTRUNE_TEST_ROOT/chaos
mkdir -p "$W"
log() { printf '[chaos %(%T)T] %s\n' -1 "$*" >&2; }

LOG_TTY=${LOG_TTY-1}
source "$root/bench/chaos/world.sh"
world_start
D="$mnt/Projekte/chaos"
M="$W/mirror"
mkdir -p "$D" "$M"
log "drive at $mnt, seed $seed"

# ---- faults: about 1 in 10 requests ----
faults_on() {
  control /_control/faults "{\"seed\":$seed,\"faults\":[
    {\"status\":503,\"oneIn\":40},
    {\"status\":500,\"oneIn\":40},
    {\"dropAfterBytes\":0,\"oneIn\":40},
    {\"dropAnswer\":true,\"oneIn\":80},
    {\"delayMs\":$stall_ms,\"oneIn\":40}]}"
}
faults_off() { control /_control/faults '{"faults":[]}'; control /_control/locks '{"locks":[]}'; }

# ---- the workload: every step runs on the drive and on the mirror ----
# Steps also run in background subshells (parallel writers), so what they record goes to files.
mkdir -p "$W/retry"
: >"$W/durations"
: >"$W/failed"
timed() {  # timed NAME COMMAND...: runs, records the duration; a failure is recorded, not fatal
  local name=$1; shift
  local t0=$(date +%s%N) status=0
  "$@" >>"$W/ops.log" 2>&1 || status=$?
  local ms=$(( ($(date +%s%N) - t0) / 1000000 ))
  echo "$ms $name" >>"$W/durations"
  if [ $status -ne 0 ]; then
    echo "$name" >>"$W/failed"; log "op $name failed ($status) after ${ms} ms"
  fi
  return $status
}
# both NAME 'shell text using $T': once with T=drive, once with T=mirror. Steps are idempotent: one that
# failed on the drive (an error the user saw, not a silent loss) is run again once the faults are off, as
# the user would, and only a second failure counts.
both() {
  local name=$1 text=$2
  timed "$name" env T="$D" bash -ec "$text" || printf '%s' "$text" >"$W/retry/$name"
  env T="$M" bash -ec "$text" >>"$W/ops.log" 2>&1
}

# Sources that never live on the drive.
src=$W/src
mkdir -p "$src/tree"
python3 - "$src/tree" "$seed" <<'PY'
import os, random, sys
r = random.Random(int(sys.argv[2]))
for d in range(6):
    for f in range(15):
        p = os.path.join(sys.argv[1], f"ordner-{d}", f"datei-{f}.bin")
        os.makedirs(os.path.dirname(p), exist_ok=True)
        open(p, "wb").write(os.urandom(r.choice([0, 10, 4096, 70000, 300000])))
PY
tar -C "$src" -cf "$src/tree.tar" tree
# Fixed dates and one pack thread: the drive's and the mirror's repositories then match byte for byte.
export GIT_AUTHOR_DATE=2024-01-01T10:00:00Z GIT_COMMITTER_DATE=2024-01-01T10:00:00Z
export GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=pack.threads GIT_CONFIG_VALUE_0=1
git init -q "$src/repo"
( cd "$src/repo" && for i in 1 2 3; do seq $((i * 100)) >"f$i.txt"; git add .; git -c user.name=c -c user.email=c@x commit -qm "c$i"; done )

round() {
  local r=$1
  both "editor-temp-rename-$r" 'for i in 1 2 3; do printf "Fassung %s %s\n" '"$r"' $i >"$T/brief-'"$r"'.txt.tmp"; mv "$T/brief-'"$r"'.txt.tmp" "$T/brief-'"$r"'.txt"; done'
  both "editor-backup-rename-$r" 'printf "alt\n" >"$T/notiz-'"$r"'.txt"; mv "$T/notiz-'"$r"'.txt" "$T/notiz-'"$r"'.txt~"; printf "neu %s\n" '"$r"' >"$T/notiz-'"$r"'.txt"; rm "$T/notiz-'"$r"'.txt~"'
  both "editor-in-place-$r" 'printf "%08d\n" $(seq 2000) >"$T/tabelle-'"$r"'.txt"; printf "geändert" | dd of="$T/tabelle-'"$r"'.txt" bs=1 seek=100 conv=notrunc status=none; : >"$T/leer-'"$r"'.txt"'
  both "tar-$r" 'mkdir -p "$T/tar-'"$r"'"; tar -C "$T/tar-'"$r"'" -xf '"$src"'/tree.tar'
  both "rsync-in-$r" 'rsync -a --delete '"$src"'/tree/ "$T/rsync-'"$r"'/"'
  timed "rsync-out-$r" rsync -a "$D/rsync-$r/" "$W/out-$r/" || true
  timed "rsync-out-compare-$r" diff -r "$src/tree" "$W/out-$r" || true
  both "git-$r" 'rm -rf "$T/repo-'"$r"'"; git clone -q '"$src"'/repo "$T/repo-'"$r"'"; cd "$T/repo-'"$r"'"; echo hier >neu.txt; git add neu.txt; git -c user.name=c -c user.email=c@x commit -qm neu; git checkout -q HEAD~2; git checkout -q -; git status --porcelain >/dev/null; git gc -q --prune=now'
  both "sqlite-$r" 'rm -f "$T/daten-'"$r"'.sqlite"; sqlite3 "$T/daten-'"$r"'.sqlite" "PRAGMA journal_mode=DELETE; CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT);"; for i in $(seq 20); do sqlite3 "$T/daten-'"$r"'.sqlite" "BEGIN; INSERT INTO t(v) VALUES (printf('\''%0300d'\'', $i)); COMMIT;"; done; test "$(sqlite3 "$T/daten-'"$r"'.sqlite" "PRAGMA integrity_check")" = ok'
  # Parallel writers, each on files of its own.
  local pids=()
  for w in 1 2 3 4; do
    both "writer-$w-$r" 'mkdir -p "$T/parallel-'"$r"'"; for i in $(seq 10); do head -c $((i * 3000)) /dev/zero | tr "\0" "'"$w"'" >"$T/parallel-'"$r"'/w'"$w"'-$i"; done' &
    pids+=($!)
  done
  wait "${pids[@]}"
  # A lock on one of the files for a moment, as another user's editor would hold it.
  # The upload meets 423 until the lock goes and must then go through.
  both "before-lock-$r" 'printf "vor der Sperre\n" >"$T/gesperrt-'"$r"'.txt"'
  sync "$D/gesperrt-$r.txt" 2>/dev/null || true
  control /_control/locks "{\"locks\":[\"Projekte/chaos/gesperrt-$r.txt\"]}" || true
  both "locked-write-$r" 'printf "während der Sperre\n" >>"$T/gesperrt-'"$r"'.txt"'
  sleep 3
  control /_control/locks '{"locks":[]}' || true
}

faults_on
for r in $(seq "$rounds"); do
  if [ -n "${RESTART:-}" ] && [ "$r" -eq $(( (rounds + 1) / 2 )) ]; then
    ( sleep $(( RANDOM % 8 + 2 )); log "kill -9 server"; kill -9 "$server_pid"; sleep 3 ) &
    killer=$!
    round "$r"
    wait "$killer"
    start_server
    faults_on
  else
    round "$r"
  fi
  log "round $r done"
done
faults_off
failed_first=$(wc -l <"$W/failed")
for f in "$W"/retry/*; do
  [ -f "$f" ] || continue
  timed "retry-$(basename "$f")" env T="$D" bash -ec "$(cat "$f")" || true
done
failed_after_retry=$(( $(wc -l <"$W/failed") - failed_first ))

# ---- settle ----
# The journal sends what is left; each fsync waits for a file's upload.
settle_start=$(date +%s)
find "$D" -type f -print0 | timeout 600 xargs -0 -r sync 2>>"$W/ops.log" || log "fsync after the run failed"
for _ in $(seq 120); do [ "$(pending)" = 0 ] && break; sleep 1; done
log "settled in $(( $(date +%s) - settle_start )) s, pending=$(pending)"

# ---- compare ----
differences=0
lost=0
# A git index holds inode numbers and change times, which differ between any two copies; git writes into
# .git/config what it found the file system able to do (the drive makes no symbolic links).
while IFS= read -r -d '' f; do
  rel=${f#"$M"/}
  case $rel in */.git/index | */.git/config) continue ;; esac
  if [ ! -e "$share/chaos/$rel" ]; then
    lost=$((lost + 1)); echo "missing on server: $rel" >>"$W/report"
  elif ! cmp -s "$f" "$share/chaos/$rel"; then
    differences=$((differences + 1)); echo "differs: $rel" >>"$W/report"
  fi
done < <(find "$M" -type f -print0)
while IFS= read -r -d '' f; do
  rel=${f#"$share/chaos"/}
  case $rel in */.git/index | */.git/config) continue ;; esac
  [ -e "$M/$rel" ] || { differences=$((differences + 1)); echo "only on server: $rel" >>"$W/report"; }
done < <(find "$share/chaos" -type f -print0)
for repo in "$share"/chaos/repo-*; do
  [ -d "$repo" ] && ! git -C "$repo" fsck --strict --no-progress >>"$W/ops.log" 2>&1 && {
    differences=$((differences + 1)); echo "git fsck fails: $repo" >>"$W/report"; }
done
mounted=no
[ "$(current_mount)" = "$mnt" ] && timeout 10 ls "$D" >/dev/null 2>&1 && mounted=yes
[ -f "$W/report" ] && head -40 "$W/report" >&2
[ -s "$W/failed" ] && { log "failed operations:"; sort "$W/failed" | tr '\n' ' ' >&2; echo >&2; }
read -r slowest_step slowest_step_name < <(sort -n "$W/durations" | tail -1)
slowest=0 slowest_name=none
while IFS= read -r line; do
  ms=${line##*, }; ms=${ms% ms*}
  [[ $ms =~ ^[0-9]+$ ]] && [ "$ms" -gt "$slowest" ] && { slowest=$ms; slowest_name=$(sed 's/.*Dateioperation: \([a-z]*\).*/\1/' <<<"$line"); }
done < <(grep -a 'Langsame Dateioperation' "$W/app.log" || true)
echo "chaos: seed=$seed rounds=$rounds restart=${RESTART:-0} differences=$differences lost=$lost" \
     "slowest_op_s=$((slowest / 1000)) slowest_op=$slowest_name" \
     "slowest_step_s=$((slowest_step / 1000)) slowest_step=$slowest_step_name" \
     "failed_ops=$failed_first failed_after_retry=$failed_after_retry mounted=$mounted"
kill "$app_pid" 2>/dev/null; wait "$app_pid" 2>/dev/null || true
kill "$server_pid" 2>/dev/null || true
# The session's folder goes away: keep what explains a failure.
keep=${KEEP:-$root/build/chaos/$(date +%Y%m%d-%H%M%S)}
mkdir -p "$keep"
cp "$W"/{ops.log,app.log,server.log,failed,durations} "$keep"/ 2>/dev/null || true
[ -f "$W/report" ] && cp "$W/report" "$keep"/
log "logs in $keep"
[ $differences -eq 0 ] && [ $lost -eq 0 ] && [ $slowest -le 60000 ] && [ $mounted = yes ] &&
  [ $failed_after_retry -eq 0 ]
