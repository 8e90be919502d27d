#!/usr/bin/env bash
# ThreadSanitizer run (nightly; too slow for every CI run): builds the `tsan` preset (clang) and runs the
# suites whose code has real threads — the reference server (worker io_contexts; the suites start the
# TSan-built kestrune-server), the credential store's worker (access), the drive's kernel notifier
# (drive), the metadata store and the caches under concurrent callers (store, extension) — inside the
# test session. Prints `tsan SUITE: reports=N status=S` per suite and the reports' first lines.
#
#   bash bench/tsan/run.sh                     # all of them
#   bash bench/tsan/run.sh store_tests         # some
#   GTEST_FILTER='Concurrency*' bash bench/tsan/run.sh store_tests
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
suites=("$@")
[ ${#suites[@]} -eq 0 ] && suites=(store_tests extension_tests access_tests server_tests drive_tests)

cmake --preset tsan >/dev/null
nice -n 10 cmake --build --preset tsan -j"${JOBS:-2}" --target "${suites[@]}" kestrune-server kestrune-fileprovider

export TSAN_OPTIONS="suppressions=$root/bench/tsan/suppressions.txt halt_on_error=0 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
failed=0
for s in "${suites[@]}"; do
  log=build/tsan/tsan-$s.log
  status=0
  # The drive's suite mounts: the binaries it starts are found through KESTRUNE_BINARY_DIR.
  KESTRUNE_BINARY_DIR=$root/build/tsan nice -n 10 bash scripts/test-session \
    build/tsan/tests/$s --gtest_filter="${GTEST_FILTER:-*}" >"$log" 2>&1 || status=$?
  reports=$(grep -c '^WARNING: ThreadSanitizer' "$log" || true)
  echo "tsan $s: reports=$reports status=$status"
  grep -A12 '^WARNING: ThreadSanitizer' "$log" | grep -E 'WARNING|#[0-3] ' | head -40 || true
  [ "$reports" -eq 0 ] && [ $status -eq 0 ] || failed=1
done
exit $failed
