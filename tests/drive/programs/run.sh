#!/usr/bin/env bash
# Everyday programs in a share of the drive, through the real mount against kestrune-server: what they write
# (bytes, modes, times) reads back as written, in the drive, on the server once the uploads have settled, and
# after the drive restarts.
#
#   bash tests/drive/programs/run.sh            # build dir build/dev; ctest runs it as drive_programs
#   SEED=7 bash tests/drive/programs/run.sh     # the differential test's seed (printed on failure)
#
# Runs itself inside scripts/test-session. Needs root (FUSE), tar, rsync, git, sqlite3 and python3.
set -euo pipefail
root=$(cd "$(dirname "$0")/../../.." && pwd)
here=$root/tests/drive/programs
if [ -z "${KESTRUNE_TEST_ROOT:-}" ]; then
  exec bash "$root/scripts/test-session" bash "$0" "$@"
fi
bin=${BIN:-$root/build/dev/bin}
seed=${SEED:-$RANDOM}
W=$(mktemp -d "$KESTRUNE_TEST_ROOT/programs.XXXXXX")
# A home and XDG folders of its own: the app mounts below $HOME and keeps one instance per runtime folder.
export HOME=$W/home XDG_RUNTIME_DIR=$W/run XDG_DATA_HOME=$W/data XDG_CONFIG_HOME=$W/config XDG_CACHE_HOME=$W/cache
for d in "$HOME" "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"; do
  mkdir -p "$d"; chmod 700 "$d"
done
log() { printf '[programs %(%T)T] %s\n' -1 "$*" >&2; }

LOG_TTY=
source "$root/bench/chaos/world.sh"
finish() {
  set +e
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  if [ -n "${failed_cases:-}" ]; then
    log "app log (tail):"; tail -30 "$W/app.log" >&2
  fi
}
trap finish EXIT
world_start
D=$mnt/Projekte/programme
S=$share/programme
mkdir "$D"
log "drive at $mnt"

failed_cases=
case_name=
fail() { echo "FAIL [$case_name]: $*" >&2; failed_cases="$failed_cases $case_name"; }
check() {  # check DESCRIPTION COMMAND...: the command must succeed
  local what=$1; shift
  local out
  if ! out=$("$@" 2>&1); then fail "$what"; printf '%s\n' "$out" | head -30 | sed 's/^/    /' >&2; fi
}
check_quiet() {  # check_quiet DESCRIPTION COMMAND...: the command must succeed and print nothing
  local what=$1; shift
  local out
  out=$("$@" 2>&1) || { fail "$what (failed)"; printf '%s\n' "$out" | head -30 | sed 's/^/    /' >&2; return; }
  [ -z "$out" ] || { fail "$what"; printf '%s\n' "$out" | head -30 | sed 's/^/    /' >&2; }
}

# Until every unsent edit is on the server: each fsync waits for its file's upload.
settle() {
  find "$D" -type f -print0 | xargs -0 -r sync 2>/dev/null || true
  for _ in $(seq 120); do [ "$(pending)" = 0 ] && break; sleep 0.5; done
  [ "$(pending)" = 0 ] || fail "uploads did not settle ($(pending) pending)"
}
# The app stops (and with it the drive) and starts again; the drive mounts anew from its journal and store.
restart_drive() {
  kill "$app_pid"; wait "$app_pid" 2>/dev/null || true
  for _ in $(seq 100); do [ -z "$(current_mount)" ] && break; sleep 0.1; done
  start_app
  wait_mount 60 || { fail "the drive did not mount again"; exit 1; }
}

# ---- sources that never live on the drive ----
src=$W/src
mkdir -p "$src/tree/leer" "$src/tree/bin" "$src/tree/docs/tief/leer2"
python3 - "$src/tree" <<'PY'
import os, random, sys
r = random.Random(1)
root = sys.argv[1]
for i in range(40):
    folder = r.choice(["", "bin", "docs", "docs/tief"])
    path = os.path.join(root, folder, f"datei-{i}" + (".sh" if folder == "bin" else ".txt"))
    with open(path, "wb") as f:
        f.write(os.urandom(r.choice([0, 5, 4096, 70000])))
    os.chmod(path, 0o755 if folder == "bin" else r.choice([0o644, 0o600, 0o640]))
    t = 1_546_300_800 + r.randrange(365 * 86400)  # 2019
    os.utime(path, ns=(t * 10**9, t * 10**9 + r.choice([0, r.randrange(10**9)])))
PY
find "$src/tree" -type d -exec chmod 0755 {} +
tar -C "$src" --format=gnu -cf "$src/tree.tar" tree

# ---- tar: old dates, executables, empty folders ----
case_name=tar
mkdir "$D/tar"
check "tar -x" tar -C "$D/tar" -xpf "$src/tree.tar"
check "tar -d in the drive" tar -C "$D/tar" -df "$src/tree.tar"
check "find -newer lists nothing older" test -z "$(find "$D/tar" -type f -newer "$src/tree.tar")"

# ---- cp -a and rsync -a ----
case_name=cp-a
check "cp -a" cp -a "$src/tree" "$D/cp"
check "cp -a copy alike (modes, times)" python3 "$here/compare.py" "$src/tree" "$D/cp" --modes --times=ns
case_name=rsync
check "rsync -a" rsync -a "$src/tree/" "$D/rsync/"
# Folder times are the drive's own while it runs; the server keeps none, so they are left out.
check_quiet "second rsync has nothing to do" rsync -a --omit-dir-times --itemize-changes "$src/tree/" "$D/rsync/"

# ---- git: executables, status, commit, gc, fsck ----
case_name=git
export GIT_AUTHOR_DATE=2024-01-01T10:00:00Z GIT_COMMITTER_DATE=2024-01-01T10:00:00Z
git init -q "$src/repo"
(
  cd "$src/repo"
  cp -a "$src/tree/." .
  git add . && git -c user.name=c -c user.email=c@x commit -qm eins
)
check "git clone" git clone -q "$src/repo" "$D/repo"
check_quiet "git status after clone" git -C "$D/repo" status --porcelain
check "git commit" bash -c "cd '$D/repo' && echo neu >neu.txt && chmod +x bin/datei-*.sh && git add -A && git -c user.name=c -c user.email=c@x commit -qm zwei"
check_quiet "git status after commit" git -C "$D/repo" status --porcelain
check "git gc" git -C "$D/repo" gc -q --prune=now
check "git fsck in the drive" git -C "$D/repo" fsck --full --no-progress

# ---- SQLite, WAL and rollback journal ----
case_name=sqlite
for mode in wal delete; do
  check "sqlite $mode" sqlite3 "$D/$mode.sqlite" "PRAGMA journal_mode=$mode; CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT);" \
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) INSERT INTO t(v) SELECT printf('%0200d', i) FROM n;"
  for i in $(seq 5); do
    sqlite3 "$D/$mode.sqlite" "BEGIN; UPDATE t SET v = v || '$i' WHERE k % 7 = $i; INSERT INTO t(v) VALUES ('x$i'); COMMIT;"
  done
  check_quiet "sqlite $mode integrity in the drive" bash -c "test \"\$(sqlite3 '$D/$mode.sqlite' 'PRAGMA integrity_check; SELECT count(*) FROM t;' | tr '\n' ' ')\" = 'ok 1005 '"
done

# ---- an editor's save, and a rewrite while the upload runs ----
case_name=editor
python3 - "$D" <<'PY'
import os, sys
d = sys.argv[1]
with open(os.path.join(d, "brief.txt"), "w") as f:
    f.write("erste Fassung\n")
for i in range(3):
    tmp = os.path.join(d, ".brief.txt.swp")
    with open(tmp, "w") as f:
        f.write(f"Fassung {i}\n" * 1000)
        f.flush()
        os.fsync(f.fileno())
    os.chmod(tmp, 0o640)
    os.rename(tmp, os.path.join(d, "brief.txt"))
    os.utime(os.path.join(d, "brief.txt"), ns=(1_600_000_000_123_456_789, 1_600_000_000_123_456_789))
st = os.stat(os.path.join(d, "brief.txt"))
assert st.st_mtime_ns == 1_600_000_000_123_456_789, st.st_mtime_ns
assert st.st_mode & 0o777 == 0o640, oct(st.st_mode)
PY
[ $? -eq 0 ] || fail "editor save reads back"
control /_control/faults '{"faults":[{"method":"PUT","delayMs":1500,"count":1}]}'
head -c 3000000 /dev/urandom >"$W/erste"; head -c 2000000 /dev/urandom >"$W/zweite"
cp "$W/erste" "$D/neu-geschrieben.bin"
sleep 0.8  # its upload waits in the server now
cp "$W/zweite" "$D/neu-geschrieben.bin"
check "rewrite reads back" cmp "$W/zweite" "$D/neu-geschrieben.bin"

# ---- random operations against a local folder ----
case_name=differential
mkdir "$D/zufall" "$W/zufall"
check "differential (seed $seed)" python3 "$here/differential.py" "$seed" 150 "$D/zufall" "$W/zufall" "$W/zufall.json"

# ---- after the uploads settle: the server's copies ----
case_name=settled
settle
control /_control/faults '{"faults":[]}'
case_name=tar
check "tar -d after the uploads" tar -C "$D/tar" -df "$src/tree.tar"
check "server copy of the tar tree" python3 "$here/compare.py" "$src/tree" "$S/tar/tree" --times=s
case_name=cp-a
check "server copy of the cp -a tree" python3 "$here/compare.py" "$src/tree" "$S/cp" --times=s
check "cp -a copy after the uploads" python3 "$here/compare.py" "$src/tree" "$D/cp" --modes --times=ns
case_name=rsync
check_quiet "rsync after the uploads" rsync -a --omit-dir-times --itemize-changes "$src/tree/" "$D/rsync/"
case_name=git
check "server copy of the repository" git -C "$S/repo" fsck --full --no-progress
check "server copy at the same HEAD" test "$(git -C "$S/repo" rev-parse HEAD)" = "$(git -C "$D/repo" rev-parse HEAD)"
check_quiet "git status after the uploads" git -C "$D/repo" status --porcelain
case_name=sqlite
for mode in wal delete; do
  check_quiet "server copy of sqlite $mode" bash -c "test \"\$(sqlite3 '$S/$mode.sqlite' 'PRAGMA integrity_check; SELECT count(*) FROM t;' | tr '\n' ' ')\" = 'ok 1005 '"
done
case_name=editor
check "server copy of the rewritten file" cmp "$W/zweite" "$S/neu-geschrieben.bin"
check "server time of the editor's save" test "$(stat -c %Y "$S/brief.txt")" = 1600000000
case_name=differential
check "differential after the uploads (seed $seed)" python3 "$here/differential.py" "$seed" 0 "$D/zufall" "$W/zufall" "$W/zufall.json"

# ---- after a restart of the drive ----
restart_drive
case_name=tar
check "tar -d after a restart" tar -C "$D/tar" -df "$src/tree.tar"
case_name=cp-a
check "cp -a copy after a restart" python3 "$here/compare.py" "$src/tree" "$D/cp" --modes --times=ns
case_name=rsync
check_quiet "rsync after a restart" rsync -a --omit-dir-times --itemize-changes "$src/tree/" "$D/rsync/"
case_name=git
check_quiet "git status after a restart" git -C "$D/repo" status --porcelain
check "git fsck after a restart" git -C "$D/repo" fsck --full --no-progress
case_name=differential
if ! out=$(python3 "$here/differential.py" "$seed" 0 "$D/zufall" "$W/zufall" "$W/zufall.json" 2>&1); then
  fail "differential after a restart (seed $seed)"; printf '%s\n' "$out" | head -30 | sed 's/^/    /' >&2
fi

if [ -n "$failed_cases" ]; then
  echo "drive_programs: failed:$(tr ' ' '\n' <<<"$failed_cases" | sort -u | tr '\n' ' ') (differential seed $seed)" >&2
  exit 1
fi
echo "drive_programs: all cases passed (differential seed $seed)"
