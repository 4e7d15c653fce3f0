#!/usr/bin/env bash
# The internal HTTP server against nginx on this machine, both driven by wrk over loopback:
# a trivial JSON answer (many connections) and a 1 GiB file download (one connection).
# Prints requests/s and transfer rates, their ratios, and the server's peak memory.
#   bench/http_vs_nginx.sh            (TAVIX_BUILD_DIR picks the build folder, default build/bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup
build_dir=${TAVIX_BUILD_DIR:-build/bench}
source scripts/lib/build.sh
cmake --preset release -B "$build_dir" >/dev/null
cmake --build "$build_dir" --target http_bench_server ${TAVIX_JOBS:+-j "$TAVIX_JOBS"} >/dev/null

work=$(mktemp -d /tmp/tavix-httpbench.XXXXXX)
chmod 0755 "$work"  # nginx's workers run as www-data
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# 1 GiB file (sparse reads would flatter both; write real blocks).
head -c $((1 << 30)) /dev/urandom > "$work/big.bin"
chmod 0644 "$work/big.bin"

ours=$(free_port)
"$build_dir/bin/http_bench_server" "$ours" "$work/big.bin" > "$work/ours.out" &
pids+=($!)
ours_pid=$!

theirs=$(free_port)
mkdir -p "$work/nginx"
cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$theirs;
    location = /api/bench/json { default_type application/json; return 200 '{"ok":true,"name":"tavix-drive"}'; }
    location = /api/bench/file { alias $work/big.bin; default_type application/octet-stream; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work/nginx" &
pids+=($!)

for i in $(seq 1 100); do
  grep -q listening "$work/ours.out" 2>/dev/null && curl -sf "http://127.0.0.1:$theirs/api/bench/json" >/dev/null && break
  sleep 0.1
done

# wrk prints "Requests/sec: N" and "Transfer/sec: N[KMG]B".
rate() { awk '/Requests\/sec/ {print $2}'; }
bytes() {
  python3 -c '
import re, sys
m = re.search(r"Transfer/sec:\s*([0-9.]+)([KMGT]?B)", sys.stdin.read())
print(int(float(m.group(1)) * {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30, "TB": 1 << 40}[m.group(2)]))'
}
run() {
  local out
  out=$(wrk "$@" 2>&1)
  if grep -q "Non-2xx" <<<"$out"; then echo "wrk $*: server answered errors" >&2; echo "$out" >&2; exit 1; fi
  echo "$out"
}

echo "JSON answer: wrk -t4 -c64 -d10s"
ours_json=$(run -t4 -c64 -d10s "http://127.0.0.1:$ours/api/bench/json" | rate)
theirs_json=$(run -t4 -c64 -d10s "http://127.0.0.1:$theirs/api/bench/json" | rate)
echo "  tavix-drive ${ours_json} req/s   nginx ${theirs_json} req/s   ratio $(python3 -c "print(f'{$ours_json/$theirs_json:.2f}')")"

echo "1 GiB download: wrk -t1 -c1 -d20s --timeout 60s"
ours_dl=$(run -t1 -c1 -d20s --timeout 60s "http://127.0.0.1:$ours/api/bench/file" | bytes)
theirs_dl=$(run -t1 -c1 -d20s --timeout 60s "http://127.0.0.1:$theirs/api/bench/file" | bytes)
echo "  tavix-drive $((ours_dl >> 20)) MiB/s   nginx $((theirs_dl >> 20)) MiB/s   ratio $(python3 -c "print(f'{$ours_dl/$theirs_dl:.2f}')")"

peak=$(awk '/VmHWM/ {print $2}' "/proc/$ours_pid/status")
echo "tavix-drive bench server peak resident memory: $((peak / 1024)) MiB (the file is 1024 MiB)"
