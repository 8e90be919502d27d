#!/usr/bin/env bash
# Runs every libFuzzer target for a fixed number of executions from its committed seed corpus and prints
# one line per target: `fuzz NAME: executions=N findings=K seconds=S`. Findings (crash-, leak-, timeout-,
# oom- files) are kept under build/fuzz/findings/NAME for the regression test they must become.
#
#   bash bench/fuzz/run.sh                    # 10 million executions per target
#   RUNS=200000 bash bench/fuzz/run.sh        # fewer
#   SECONDS_PER_TARGET=90 bash bench/fuzz/run.sh   # a time budget instead (executions are still printed)
#   MAX_SECONDS=600 bash bench/fuzz/run.sh    # 10 million executions, but at most 10 minutes per target
#   bash bench/fuzz/run.sh fuzz_hosts_file    # only the named targets
#   SMOKE=1 bash bench/fuzz/run.sh            # each target once over its corpus, then 3 s: the CI check
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

# target name → seed corpus folder under fuzz/corpus
declare -A corpus=(
  [fuzz_server_records]=server-records
  [fuzz_domain_control]=domain-control
  [fuzz_helper_request]=helper-request
  [fuzz_update_manifest]=update-manifest
  [fuzz_hosts_file]=hosts-file
  [fuzz_archive_entries]=archive-entries
  [fuzz_tunnel_icon]=tunnel-icon
  [fuzz_server_request]=server-request
  [fuzz_websocket_frames]=websocket-frames
)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_server_records fuzz_domain_control fuzz_helper_request fuzz_update_manifest fuzz_hosts_file
           fuzz_archive_entries fuzz_tunnel_icon fuzz_server_request fuzz_websocket_frames)
fi

cmake --preset fuzz >/dev/null
nice -n 10 cmake --build --preset fuzz -j"${JOBS:-2}" --target "${targets[@]}" >/dev/null

runs=${RUNS:-10000000}
failed=0
for t in "${targets[@]}"; do
  seeds="fuzz/corpus/${corpus[$t]}"
  work=$(mktemp -d)
  findings="build/fuzz/findings/$t"
  mkdir -p "$findings"
  limit=(-runs="$runs")
  if [ -n "${SMOKE:-}" ]; then
    limit=(-max_total_time=3)
  elif [ -n "${SECONDS_PER_TARGET:-}" ]; then
    limit=(-max_total_time="$SECONDS_PER_TARGET")
  elif [ -n "${MAX_SECONDS:-}" ]; then
    limit+=(-max_total_time="$MAX_SECONDS")
  fi
  # libFuzzer's slow-unit files are reports, not findings.
  count() { find "$findings" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l; }
  before=$(count)
  start=$(date +%s)
  log="$work/log"
  # The working corpus grows in the scratch folder; the committed seeds stay as they are.
  set +e
  nice -n 10 "build/fuzz/fuzz/$t" "${limit[@]}" -rss_limit_mb=2048 -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "$seeds" >"$log" 2>&1
  status=$?
  set -e
  seconds=$(( $(date +%s) - start ))
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  found=$(( $(count) - before ))
  echo "fuzz $t: executions=${executions:-0} findings=$found seconds=$seconds"
  if [ $status -ne 0 ] || [ "$found" -ne 0 ]; then
    failed=1
    grep -m5 -E "ERROR|SUMMARY|==[0-9]+==" "$log" >&2 || tail -20 "$log" >&2
  fi
  rm -rf "$work"
done
exit $failed
