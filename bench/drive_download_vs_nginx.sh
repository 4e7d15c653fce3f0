#!/usr/bin/env bash
# A one-stream download of a 1 GiB drive file through the drive-file download step and
# through a share link's guest route (bench/drive_download_server.cpp) against nginx
# sending the same file, all driven by wrk over loopback on one connection; a folder of
# 10,000 small files as one streamed zip through the guest route against the system tar
# of the same tree; then the folder-listing benchmark (100,000 entries: first page and
# whole folder against a bare directory read). Prints the rates and their ratios.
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
guest_dl=$(run -t1 -c1 -d20s --timeout 60s "http://127.0.0.1:$ours/api/bench/guest/big.bin" | bytes)
echo "  guest download $((guest_dl >> 20)) MiB/s   guest/drive $(ratio "$guest_dl" "$ours_dl")   guest/nginx $(ratio "$guest_dl" "$theirs_dl")"

mkdir -p "$data/small"
python3 - "$data/small" <<'PY'
import os, sys
base = sys.argv[1]
for d in range(100):
    os.makedirs(f"{base}/d{d:03}", exist_ok=True)
    for f in range(100):
        with open(f"{base}/d{d:03}/f{f:03}.txt", "wb") as out:
            out.write(os.urandom(1024 + (d * 100 + f) % 3072))
PY
echo "== folder of 10,000 small files: streamed zip (guest route) against tar -cf - and tar -czf - (best of 3)"
best() {
  local best_s=
  for i in 1 2 3; do
    local t0 t1
    t0=$(date +%s.%N)
    "$@" >/dev/null
    t1=$(date +%s.%N)
    best_s=$(python3 -c "a='$best_s'; d=$t1-$t0; print(d if not a or d < float(a) else a)")
  done
  echo "$best_s"
}
zip_s=$(best curl -sf -o /dev/null "http://127.0.0.1:$ours/api/bench/zip/small")
# Through a pipe: GNU tar reads no file at all when its output is /dev/null.
tar_s=$(best bash -c "tar -C '$data' -cf - small | cat")
targz_s=$(best bash -c "tar -C '$data' -czf - small | cat")
zip_bytes=$(curl -sf "http://127.0.0.1:$ours/api/bench/zip/small" | wc -c)
entries=$(curl -sf "http://127.0.0.1:$ours/api/bench/zip/small" | python3 -c "import io, sys, zipfile; print(sum(1 for i in zipfile.ZipFile(io.BytesIO(sys.stdin.buffer.read())).infolist() if not i.is_dir()))")
echo "  zip $(python3 -c "print(f'{$zip_s:.3f}')") s ($((zip_bytes >> 10)) KiB, $entries files)"
echo "  tar $(python3 -c "print(f'{$tar_s:.3f}')") s   tar.gz $(python3 -c "print(f'{$targz_s:.3f}')") s   zip/tar time $(ratio "$zip_s" "$tar_s")   zip/tar.gz time $(ratio "$zip_s" "$targz_s")"


echo "== folder listing, 100,000 entries"
mkdir -p "$work/listing"
LISTING_BENCH_DIR="$work/listing" "$build_dir/bin/listing_bench" --benchmark_min_time=1 2>&1 | grep -E '^(BM_|Benchmark|---)'
