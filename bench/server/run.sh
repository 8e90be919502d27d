#!/usr/bin/env bash
# Download and upload of one 1 GiB file over HTTPS: kestrune-server against nginx (TLS, WebDAV PUT) serving
# the same file from the same disk in the same run, curl as the client of both. Prints one line per figure:
#   bench NAME: ours=MB/s peer=MB/s ratio=ours/peer   (medians of RUNS runs, default 3)
# Builds the release preset first when its server binary is missing. Usage: bench/server/run.sh [SIZE_MIB]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
size_mib=${1:-1024}
runs=${RUNS:-3}
build=${KESTRUNE_BENCH_BUILD:-$root/build/release}
server=$build/server/kestrune-server
if [ ! -x "$server" ]; then
  (cd "$root" && cmake --preset release >/dev/null && cmake --build "$build" --target kestrune-server -j2)
fi

T=$(mktemp -d /tmp/kestrune-bench.XXXXXX)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -f "$T/nginx.pid" ] && kill "$(cat "$T/nginx.pid")" 2>/dev/null || true
  rm -rf "$T"
}
trap cleanup EXIT

bash "$root/scripts/make-test-pki" "$T/pki"
mkdir -p "$T/data/Bench" "$T/upload" "$T/nginx-tmp"
head -c "$((size_mib * 1024 * 1024))" /dev/urandom > "$T/data/Bench/gross.bin"

cat > "$T/server.json" <<JSON
{"listen": {"address": "127.0.0.1", "port": 0},
 "tls": {"certificate": "pki/server.pem", "key": "pki/server.key"},
 "users": [{"name": "bench", "password": "bench-pw"}],
 "shares": [{"name": "Bench", "path": "data/Bench", "readOnly": false, "users": ["bench"]},
            {"name": "Upload", "path": "upload", "readOnly": false, "users": ["bench"]}]}
JSON
"$server" --config "$T/server.json" > "$T/server.out" 2> "$T/server.err" &
server_pid=$!
for _ in $(seq 100); do grep -q listening "$T/server.out" && break; sleep 0.1; done
ours_port=$(sed -n 's/.*:\([0-9]*\)$/\1/p' "$T/server.out")
[ -n "$ours_port" ] || { cat "$T/server.err"; exit 1; }

peer_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'bench:%s\n' "$(openssl passwd -apr1 bench-pw)" > "$T/htpasswd"
# As root, nginx's workers would switch to an unprivileged user that cannot reach the temporary folder.
nginx_user=""
[ "$(id -u)" -eq 0 ] && nginx_user="user root;"
cat > "$T/nginx.conf" <<CONF
$nginx_user
worker_processes 2;
pid $T/nginx.pid;
error_log $T/nginx-error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $T/nginx-tmp;
  proxy_temp_path $T/nginx-tmp; fastcgi_temp_path $T/nginx-tmp; uwsgi_temp_path $T/nginx-tmp; scgi_temp_path $T/nginx-tmp;
  sendfile on;
  server {
    listen 127.0.0.1:$peer_port ssl;
    ssl_certificate $T/pki/server.pem;
    ssl_certificate_key $T/pki/server.key;
    auth_basic "bench"; auth_basic_user_file $T/htpasswd;
    client_max_body_size 0;
    location /Bench/ { root $T/data; }
    location /Upload/ { alias $T/upload/; dav_methods PUT; }
  }
}
CONF
nginx -c "$T/nginx.conf" -e "$T/nginx-error.log"
for _ in $(seq 50); do [ -f "$T/nginx.pid" ] && break; sleep 0.1; done

curl_common=(-s -S --fail --cacert "$T/pki/ca.pem" -u bench:bench-pw)
# One transfer's speed in MB/s (10^6 bytes per second).
speed() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1e6 }'; }
download() { speed "$(curl "${curl_common[@]}" -o /dev/null -w '%{speed_download}' "$1")"; }
upload() { speed "$(curl "${curl_common[@]}" -T "$T/data/Bench/gross.bin" -o /dev/null -w '%{speed_upload}' "$1")"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ours_url=https://localhost:$ours_port
peer_url=https://localhost:$peer_port
declare -a od pd ou pu
cat "$T/data/Bench/gross.bin" > /dev/null  # both read from the page cache
for i in $(seq "$runs"); do
  od+=("$(download "$ours_url/api/files/Bench/gross.bin")")
  pd+=("$(download "$peer_url/Bench/gross.bin")")
  ou+=("$(upload "$ours_url/api/files/Upload/gross-$i.bin")")
  pu+=("$(upload "$peer_url/Upload/peer-$i.bin")")
  rm -f "$T/upload/"*.bin
done
echo "runs (MB/s): download ours=${od[*]} peer=${pd[*]}; upload ours=${ou[*]} peer=${pu[*]}" >&2
for name in download upload; do
  if [ "$name" = download ]; then o=$(median "${od[@]}"); p=$(median "${pd[@]}"); else o=$(median "${ou[@]}"); p=$(median "${pu[@]}"); fi
  echo "bench server-$name-${size_mib}MiB: ours=$o peer=$p ratio=$(awk -v o="$o" -v p="$p" 'BEGIN { printf "%.2f", o / p }')"
done
