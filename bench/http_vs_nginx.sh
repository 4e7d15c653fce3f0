#!/usr/bin/env bash
# The internal HTTP server against nginx on this machine, both driven by wrk over loopback:
# a trivial JSON answer with both servers pinned to the same 1 and 4 cores, the daemon's
# middleware chain against the bare engine, 1,024 connections on 4 cores (p50/p99), a
# 1 GiB download on 1 and 8 connections, and the threads and memory held by idle
# websocket clients. Prints the rates, latencies and their ratios.
#   bench/http_vs_nginx.sh            (TAVIX_BUILD_DIR picks the build folder, default build/bench)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup
build_dir=${TAVIX_BUILD_DIR:-build/bench}
source scripts/lib/build.sh
cmake --preset release -B "$build_dir" >/dev/null
cmake --build "$build_dir" --target http_bench_server brevane_internal_service_http_test ${TAVIX_JOBS:+-j "$TAVIX_JOBS"} >/dev/null

# The listener's survival of exhausted descriptors, which the sanitizer build skips.
"$build_dir/src/brevane/internal/service/http/brevane_internal_service_http_test" \
  --gtest_filter='EngineTest.ListenerServesAgainAfterDescriptorsRanOut' --gtest_brief=1 | tail -n 2

source bench/lib/wrk.sh
bench_work_dir httpbench

# 1 GiB file (sparse reads would flatter both; write real blocks).
head -c $((1 << 30)) /dev/urandom > "$work/big.bin"
chmod 0644 "$work/big.bin"

# Servers are pinned with taskset to the first N cores; wrk runs on cores of its own.
ncpu=$(nproc)
load_cores="$((ncpu / 2))-$((ncpu - 1))"
echo "machine: $ncpu cores, load average $(cut -d' ' -f1-3 /proc/loadavg) (other work shares the machine)"

start_ours() {  # cores, extra args...
  local cores=$1; shift
  local port; port=$(free_port)
  HTTP_BENCH_LOOPS=$cores taskset -c "0-$((cores - 1))" "$build_dir/bin/http_bench_server" "$port" "$work/big.bin" "$@" \
    > "$work/ours.$port.out" &
  pids+=($!)
  ours_pid=$!
  for i in $(seq 1 100); do grep -q listening "$work/ours.$port.out" 2>/dev/null && break; sleep 0.1; done
  ours=$port
}
stop_ours() { kill -TERM "$ours_pid" 2>/dev/null || true; wait "$ours_pid" 2>/dev/null || true; }

start_nginx() {  # cores
  local cores=$1
  theirs=$(free_port)
  NGINX_HTTP_EXTRA="sendfile on; tcp_nopush on;" write_nginx_conf "$work/nginx.conf" "$work/nginx" "$cores" "$theirs" \
    "location = /api/bench/json { default_type application/json; return 200 '{\"ok\":true,\"name\":\"tavix-drive\"}'; }
    location = /api/bench/file { alias $work/big.bin; default_type application/octet-stream; }"
  taskset -c "0-$((cores - 1))" nginx -c "$work/nginx.conf" -p "$work/nginx" &
  pids+=($!)
  nginx_pid=$!
  for i in $(seq 1 100); do curl -sf "http://127.0.0.1:$theirs/api/bench/json" >/dev/null && break; sleep 0.1; done
}
stop_nginx() { kill -TERM "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; }

run() { run_wrk "$load_cores" -- "$@"; }

mkdir -p "$work/logs"
for cores in 1 4; do
  echo "== server pinned to $cores core(s); wrk -t4 -c64 -d10s on cores $load_cores"
  start_nginx "$cores"
  theirs_json=$(run -t4 -c64 -d10s "http://127.0.0.1:$theirs/api/bench/json" | rate)
  stop_nginx
  start_ours "$cores"
  ours_json=$(run -t4 -c64 -d10s "http://127.0.0.1:$ours/api/bench/json" | rate)
  stop_ours
  start_ours "$cores" "$work/logs"
  chain=$(run -t4 -c64 -d10s "http://127.0.0.1:$ours/api/sys/healthcheck" | rate)
  stop_ours
  echo "  trivial route: tavix-drive ${ours_json} req/s   nginx ${theirs_json} req/s   ratio $(ratio "$ours_json" "$theirs_json")"
  echo "  daemon chain (/api/sys/healthcheck): ${chain} req/s   ratio to the bare engine $(ratio "$chain" "$ours_json")"
done

echo "== 1,024 connections, servers on 4 cores: wrk -t8 -c1024 -d10s --latency"
start_nginx 4
out=$(run -t8 -c1024 -d10s --latency "http://127.0.0.1:$theirs/api/bench/json")
n_rate=$(rate <<<"$out"); n50=$(pct 50 <<<"$out"); n99=$(pct 99 <<<"$out")
stop_nginx
start_ours 4
out=$(run -t8 -c1024 -d10s --latency "http://127.0.0.1:$ours/api/bench/json")
o_rate=$(rate <<<"$out"); o50=$(pct 50 <<<"$out"); o99=$(pct 99 <<<"$out")
stop_ours
echo "  tavix-drive ${o_rate} req/s p50 ${o50} ms p99 ${o99} ms   nginx ${n_rate} req/s p50 ${n50} ms p99 ${n99} ms   p99 ratio $(ratio "$o99" "$n99")"

for conns in 1 8; do
  echo "== 1 GiB download on $conns connection(s): wrk -t$conns -c$conns -d20s --timeout 60s (servers unpinned)"
  start_nginx "$ncpu"
  theirs_dl=$(run -t"$conns" -c"$conns" -d20s --timeout 60s "http://127.0.0.1:$theirs/api/bench/file" | bytes)
  stop_nginx
  start_ours "$ncpu"
  ours_dl=$(run -t"$conns" -c"$conns" -d20s --timeout 60s "http://127.0.0.1:$ours/api/bench/file" | bytes)
  peak=$(awk '/VmHWM/ {print $2}' "/proc/$ours_pid/status")
  stop_ours
  echo "  tavix-drive $((ours_dl >> 20)) MiB/s   nginx $((theirs_dl >> 20)) MiB/s   ratio $(ratio "$ours_dl" "$theirs_dl")   peak resident $((peak / 1024)) MiB"
done

echo "== idle websocket clients held: threads and resident memory of the server (4 loops)"
start_ours 4
for n in 0 1000 5000; do
  python3 - "$ours" "$n" "$work/ws.$n" <<'PY' &
import socket, sys, time, os, resource
port, n, mark = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
req = (b"GET /api/bench/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n")
held = []
for i in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(req)
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(4096)
    assert got.startswith(b"HTTP/1.1 101"), got[:60]
    held.append(s)
open(mark, "w").write("ready")
time.sleep(30)
PY
  cpid=$!
  for i in $(seq 1 600); do [ -f "$work/ws.$n" ] && break; sleep 0.1; done
  sleep 1
  threads=$(awk '/^Threads/ {print $2}' "/proc/$ours_pid/status")
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$ours_pid/status")
  echo "  $n clients: $threads threads, $((rss / 1024)) MiB resident"
  kill "$cpid" 2>/dev/null || true; wait "$cpid" 2>/dev/null || true
  sleep 1
done
stop_ours
