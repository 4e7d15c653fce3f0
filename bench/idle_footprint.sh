#!/usr/bin/env bash
# The idle daemon under scripts/run, pinned as the other benchmarks pin it: its threads
# and resident memory TAVIX_BENCH_SETTLE seconds (5) after READY, the time from exec to
# READY and from the database's first answer ("Connected") to READY, each the median of
# TAVIX_BENCH_RUNS starts (3) after one start that is not counted (it migrates the new
# database). Then, from the last start: the threads by name (a name says which pool or
# manager owns the thread), the parts of the resident memory (smaps_rollup, malloc
# arenas), and, from one more start at the debug level, what each subsystem's build and
# start added (threads, resident KiB) in table order.
#
#   TAVIX_BENCH_CORES=4 TAVIX_BENCH_FIRST_CORE=0 TAVIX_BENCH_RUNS=3 TAVIX_BENCH_SETTLE=5
#   TAVIX_RUN_PORT_OFFSET=660 (the run's ports)
#   TAVIX_BENCH_PER_SUBSYSTEM=0 leaves out the debug start
# Prints ours against the goals (64 MiB, 64 threads, 100 ms).
#   bench/idle_footprint.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup
source scripts/lib/pg.sh
source scripts/lib/build.sh
build_preset release ${TAVIX_JOBS:+-j "$TAVIX_JOBS"} tavix-drive tavsim >/dev/null

runs=${TAVIX_BENCH_RUNS:-3}
settle=${TAVIX_BENCH_SETTLE:-5}
cores=${TAVIX_BENCH_CORES:-4}
first_core=${TAVIX_BENCH_FIRST_CORE:-0}
offset=${TAVIX_RUN_PORT_OFFSET:-660}
per_subsystem=${TAVIX_BENCH_PER_SUBSYSTEM:-1}
pin="$first_core-$((first_core + cores - 1))"

source bench/lib/wrk.sh
bench_work_dir idle
state=$work/run
mkdir -p "$state"
chmod 0755 "$work" "$state"
api=http://127.0.0.1:$((16080 + offset))
echo "machine: $(nproc --all) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) (other work shares the machine)"
echo "daemon pinned to cores $pin; median of $runs starts, figures $settle s after READY"

# Listens on a notification socket of our own and writes each datagram with the boot
# clock's time of its arrival (seconds) to the file: "<time> <datagram>".
notify_listener() {  # socket file
  python3 - "$1" "$2" <<'PY' &
import os, socket, sys, time
path, out = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(path)
os.chmod(path, 0o777)
with open(out, "a", buffering=1) as f:
    while True:
        data = s.recv(65536).decode(errors="replace").replace("\n", " ")
        f.write("%.6f %s\n" % (time.clock_gettime(time.CLOCK_BOOTTIME), data))
PY
  pids+=($!)
}

# One start: scripts/run with the settings `$1` (a jq filter), until READY and the
# settling time; sets daemon_pid, run_pid and the figures exec_ms, db_ms, threads, rss_mib.
one_start() {
  local config=$1
  rm -f "$work/notify.sock" "$work/notify.log"
  notify_listener "$work/notify.sock" "$work/notify.log"
  listener_pid=$!
  for _ in $(seq 100); do [ -S "$work/notify.sock" ] && break; sleep 0.05; done
  rm -rf "$state/logs"
  NOTIFY_SOCKET=$work/notify.sock TAVIX_RUN_SMB=0 TAVIX_RUN_CONFIG=$config TAVIX_RUN_STATE=$state \
    TAVIX_RUN_PORT_OFFSET=$offset taskset -c "$pin" scripts/run >"$work/run.out" 2>&1 &
  run_pid=$!
  pids+=($run_pid)
  daemon_pid=
  for _ in $(seq 2400); do
    daemon_pid=$(sed -n 's/^tavix-drive: pid \([0-9]*\).*/\1/p' "$work/run.out")
    [ -n "$daemon_pid" ] && grep -q ' READY=1' "$work/notify.log" 2>/dev/null && break
    kill -0 "$run_pid" 2>/dev/null || { cat "$work/run.out" >&2; exit 1; }
    sleep 0.05
  done
  grep -q ' READY=1' "$work/notify.log" || { echo "no READY; see $work/run.out" >&2; cat "$work/run.out" >&2; exit 1; }
  sleep "$settle"
  # exec: the process's start time (clock ticks since boot); READY: the datagram's arrival.
  local ticks start_s ready_s
  ticks=$(getconf CLK_TCK)
  start_s=$(awk -v t="$ticks" '{sub(/.*\) /, ""); print $20 / t}' "/proc/$daemon_pid/stat")
  ready_s=$(awk '/ READY=1/ {print $1; exit}' "$work/notify.log")
  exec_ms=$(python3 -c "print(round((float('$ready_s') - float('$start_s')) * 1000))")
  # The database's first answer: the "Connected" line's time against the READY status's
  # own wall-clock time (both the daemon's clock).
  db_ms=$(python3 - "$state/logs" "$work/notify.log" <<'PY'
import datetime, glob, json, re, sys
logs, notify = sys.argv[1], sys.argv[2]
connected = None
for name in glob.glob(logs + "/*.log"):
    for line in open(name, errors="replace"):
        if line.rstrip().endswith("- Connected"):
            t = datetime.datetime.fromisoformat(line.split(" ")[0].replace("Z", "+00:00"))
            connected = t if connected is None or t < connected else connected
ready = None
for line in open(notify):
    m = re.match(r"\S+ STATUS=(.*)", line.strip())
    if m:
        info = json.loads(m.group(1)).get("info", {})
        if "ready" in info:
            ready = info["ready"] / 1000.0
            break
if connected is None or ready is None:
    print("?")
else:
    print(round((ready - connected.timestamp()) * 1000))
PY
)
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$daemon_pid/status")
  rss_mib=$(awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$daemon_pid/status")
}

stop_run() {
  kill -TERM "$run_pid" 2>/dev/null || true
  wait "$run_pid" 2>/dev/null || true
  kill "$listener_pid" 2>/dev/null || true
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

# The start that makes and migrates the database: not counted.
one_start ""
stop_run

: >"$work/figures"
for i in $(seq "$runs"); do
  one_start ""
    echo "$threads $rss_mib $exec_ms $db_ms" >>"$work/figures"
  echo "  start $i: $threads threads, $rss_mib MiB resident, READY $exec_ms ms after exec, $db_ms ms after the database answered"
  if [ "$i" = "$runs" ]; then
    echo "threads by name (the last start):"
    for t in /proc/$daemon_pid/task/*; do cat "$t/comm"; done | sed 's/-[0-9]*$/-N/' | sort | uniq -c | sort -rn | awk '{printf "  %4d %s\n", $1, $2}'
    echo "resident memory (smaps_rollup, KiB):"
    grep -E '^(Rss|Pss_Anon|Pss_File|Anonymous|Shared_Clean|Private_Clean|Private_Dirty|Swap):' "/proc/$daemon_pid/smaps_rollup" | awk '{printf "  %-14s %8s\n", $1, $2}'
    # Anonymous mappings of 64 MiB reservations are malloc arenas (and thread stacks are
    # 8 MiB mappings with a guard page): their resident parts, summed.
    python3 - "$daemon_pid" <<'PY'
import re, sys
pid = sys.argv[1]
kinds = {"malloc arenas": 0, "thread stacks": 0, "heap": 0, "other anonymous": 0, "files": 0}
counts = {k: 0 for k in kinds}
cur = None
for line in open("/proc/%s/smaps" % pid):
    m = re.match(r"([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \S+\s*(.*)", line)
    if m:
        size = (int(m.group(2), 16) - int(m.group(1), 16)) // 1024
        name = m.group(4)
        if name == "[heap]":
            cur = "heap"
        elif name.startswith("[stack"):
            cur = "thread stacks"
        elif name and not name.startswith("["):
            cur = "files"
        elif size in (65536, 65532) or (size > 1024 and size <= 65536 and m.group(3) == "rw-p" and size % 4 == 0 and False):
            cur = "malloc arenas"
        elif size in (8192, 8188, 8196):
            cur = "thread stacks"
        else:
            cur = "other anonymous"
        continue
    m = re.match(r"Rss:\s+(\d+) kB", line)
    if m and cur:
        kinds[cur] += int(m.group(1))
        counts[cur] += 1
for k, v in kinds.items():
    print("  %-16s %8d KiB in %d mappings" % (k, v, counts[k]))
PY
  fi
  stop_run
done

med_threads=$(awk '{print $1}' "$work/figures" | median)
med_rss=$(awk '{print $2}' "$work/figures" | median)
med_exec=$(awk '{print $3}' "$work/figures" | median)
med_db=$(awk '{print $4}' "$work/figures" | grep -v '?' | median || true)
echo "idle, $settle s after READY (median of $runs): $med_threads threads (goal 64), $med_rss MiB resident (goal 64)"
echo "READY: $med_exec ms after exec, ${med_db:-?} ms after the database answered (goal 100)"

if [ "$per_subsystem" = 1 ]; then
  one_start '.log.level = "debug"'
    echo "per subsystem, in start order (threads and resident KiB its build and its start added):"
  grep -h 'subsystem [a-z0-9]*: built' "$state"/logs/app.log | sed 's/.* - subsystem //' | awk '{printf "  %s\n", $0}'
  grep -h 'subsystems started:' "$state"/logs/app.log | sed 's/.* - /  /'
  stop_run
fi
