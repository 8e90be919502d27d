#!/usr/bin/env bash
# run.sh — builds the tunnel benchmark in an optimised tree and runs it inside the test session (test CA,
# private D-Bus and folders). It starts its own sink, reference server, socat, and an sshd on a free port
# with throw-away keys (needs openssh-server, openssh-client and socat from scripts/setup).
# KESTRUNE_BENCH_RUNS (3), KESTRUNE_BENCH_MIB (1024), KESTRUNE_BENCH_TRIPS (2000), KESTRUNE_BENCH_IDLE (1000).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KESTRUNE_BENCH_BUILD:-$root/build/release-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_BUILD_TESTS=ON >/dev/null
nice -n 10 cmake --build "$build" -j2 --target bench_tunnel kestrune-server
exec bash "$root/scripts/test-session" env KESTRUNE_BINARY_DIR="$build" "$build/bench/tunnel/bench_tunnel"
