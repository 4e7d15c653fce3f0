#!/usr/bin/env bash
# A one-stream download of a 1 GiB drive file through the drive-file download step
# (bench/drive_download_server.cpp) against nginx sending the same file, both driven by
# wrk over loopback on one connection; then the folder-listing benchmark (100,000
# entries: first page and whole folder against a bare directory read). Prints the rates
# and their ratios.
#   bench/drive_download_vs_nginx.sh   (TAVIX_BUILD_DIR picks the build folder, default build/bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup
build_dir=${TAVIX_BUILD_DIR:-build/bench}
source scripts/lib/build.sh
cmake --preset release -B "$build_dir" >/dev/null
cmake --build "$build_dir" --target drive_download_server listing_bench ${TAVIX_JOBS:+-j "$TAVIX_JOBS"} >/dev/null

source bench/lib/wrk.sh
bench_work_dir dlbench
run() { run_wrk -- "$@"; }

ours=$(free_port)
"$build_dir/bin/drive_download_server" "$ours" "$work/host" Bench >"$work/ours.out" 2>&1 &
pids+=($!)
for i in $(seq 1 100); do [ "$(wc -l <"$work/ours.out")" -ge 2 ] && break; sleep 0.1; done
data=$(sed -n 2p "$work/ours.out")
mkdir -p "$data"
chmod -R a+rx "$work/host"
# Real blocks: sparse reads would flatter both servers.
head -c $((1 << 30)) /dev/urandom >"$data/big.bin"
chmod 0644 "$data/big.bin"

theirs=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$theirs;
    location = /api/bench/file { alias $data/big.bin; default_type application/octet-stream; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work/nginx" &
pids+=($!)
for i in $(seq 1 100); do curl -sfI "http://127.0.0.1:$theirs/api/bench/file" >/dev/null && break; sleep 0.1; done

echo "machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) (other work shares the machine)"
echo "== 1 GiB download on one connection: wrk -t1 -c1 -d20s --timeout 60s"
curl -sf -o /dev/null "http://127.0.0.1:$ours/api/bench/drive/big.bin"  # warm the page cache
theirs_dl=$(run -t1 -c1 -d20s --timeout 60s "http://127.0.0.1:$theirs/api/bench/file" | bytes)
ours_dl=$(run -t1 -c1 -d20s --timeout 60s "http://127.0.0.1:$ours/api/bench/drive/big.bin" | bytes)
echo "  drive download $((ours_dl >> 20)) MiB/s   nginx $((theirs_dl >> 20)) MiB/s   ratio $(ratio "$ours_dl" "$theirs_dl")"

echo "== folder listing, 100,000 entries"
mkdir -p "$work/listing"
LISTING_BENCH_DIR="$work/listing" "$build_dir/bin/listing_bench" --benchmark_min_time=1 2>&1 | grep -E '^(BM_|Benchmark|---)'
