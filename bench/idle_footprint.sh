#!/usr/bin/env bash
# The idle daemon under scripts/run, pinned as the other benchmarks pin it: its threads
# and resident memory TAVIX_BENCH_SETTLE seconds (5) after READY, the time from the start to
# READY and from the database's first answer ("Connected") to READY, each the median of
# TAVIX_BENCH_RUNS starts (3) after one start that is not counted (it migrates the new
# database). Then, from the last start: the threads by name (a name says which pool or
# manager owns the thread), the parts of the resident memory (smaps_rollup, malloc
# arenas), and, from one more start at the debug level, what each subsystem's build and
# start added (threads, resident KiB) in table order.
#
#   TAVIX_BENCH_CORES=4 TAVIX_BENCH_FIRST_CORE=0 TAVIX_BENCH_RUNS=3 TAVIX_BENCH_SETTLE=5
#   TAVIX_RUN_PORT_OFFSET=660 (the run's ports)
#   TAVIX_BENCH_CLIENT_CORES (the TAVIX_BENCH_CORES cores after the daemon's): where the
#     after-load start's SMB and websocket clients run
#   TAVIX_BENCH_PER_SUBSYSTEM=0 leaves out the debug start
#   TAVIX_BENCH_AFTER_LOAD=0 leaves out the start with SMB served that measures the same
#     figures again once 300 short SMB sessions (10 at a time, each a sign-in and a listing of
#     una's personal drive) and a round of 5,000 websockets on /api/ws (all open at once,
#     then closed) have ended, TAVIX_BENCH_SETTLE seconds after the last of them
#   TAVIX_BENCH_CODE_ORDER=1 adds TAVIX_BENCH_RUNS more starts with the daemon's functions
#     that they call recorded (bench/lib/touched_functions.c; such a start is slower) and
#     writes them to src/cmd/tavix-drive/idle-start.order, the list the release link places
#     first
# Prints ours against the goals (50 MiB, 64 threads, 100 ms).
#   bench/idle_footprint.sh
set -euo pipefail
source "$(dirname "$0")/lib/start.sh"
bench_start 660

settle=${TAVIX_BENCH_SETTLE:-5}
per_subsystem=${TAVIX_BENCH_PER_SUBSYSTEM:-1}

source bench/lib/wrk.sh
bench_work_dir idle
state=$work/run
mkdir -p "$state"
chmod 0755 "$work" "$state"
api=http://127.0.0.1:$((16080 + offset))
echo "machine: $(nproc --all) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) (other work shares the machine)"
client_pin=${TAVIX_BENCH_CLIENT_CORES:-$((first_core + cores))-$((first_core + 2 * cores - 1))}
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
  NOTIFY_SOCKET=$work/notify.sock TAVIX_RUN_SMB=${run_smb:-0} TAVIX_RUN_CONFIG=$config TAVIX_RUN_STATE=$state \
    TAVIX_RUN_PORT_OFFSET=$offset taskset -c "$pin" scripts/run >"$work/run.out" 2>&1 &
  run_pid=$!
  pids+=($run_pid)
  # The daemon proper: scripts/run starts one that only migrates the database first,
  # which reports READY too; only a READY that comes after this one's start counts.
  daemon_pid=
  for _ in $(seq 2400); do
    daemon_pid=$(sed -n 's/^tavix-drive: pid \([0-9]*\).*/\1/p' "$work/run.out")
    [ -n "$daemon_pid" ] && break
    kill -0 "$run_pid" 2>/dev/null || { cat "$work/run.out" >&2; exit 1; }
    sleep 0.05
  done
  [ -n "$daemon_pid" ] || { echo "no daemon; see $work/run.out" >&2; cat "$work/run.out" >&2; exit 1; }
  # exec: the process's start time (clock ticks since boot, the clock of the datagrams).
  local start_s ready_s=
  start_s=$(awk -v t="$(getconf CLK_TCK)" '{sub(/.*\) /, ""); print $20 / t}' "/proc/$daemon_pid/stat")
  for _ in $(seq 2400); do
    ready_s=$(awk -v s="$start_s" '/ READY=1/ && $1 >= s {print $1; exit}' "$work/notify.log" 2>/dev/null)
    [ -n "$ready_s" ] && break
    kill -0 "$daemon_pid" 2>/dev/null || { cat "$work/run.out" >&2; exit 1; }
    sleep 0.05
  done
  [ -n "$ready_s" ] || { echo "no READY; see $work/run.out" >&2; cat "$work/run.out" >&2; exit 1; }
  sleep "$settle"
  # From the daemon's own status (its wall clock): READY against the moment its
  # application object was made (right after exec and the configuration's read), and
  # against the database's first answer (the "Connected" line).
  read -r exec_ms db_ms < <(python3 - "$state/logs" "$work/notify.log" "$start_s" <<'PY'
import calendar, glob, json, re, sys
logs, notify, start = sys.argv[1], sys.argv[2], float(sys.argv[3])
def stamp(text):  # 2027-01-03T07:01:02.123456789Z
    m = re.match(r"(\d+)-(\d+)-(\d+)T(\d+):(\d+):(\d+)(?:\.(\d+))?Z", text)
    if not m:
        return None
    whole = calendar.timegm(tuple(int(g) for g in m.groups()[:6]))
    return whole + (float("0." + m.group(7)) if m.group(7) else 0.0)
connected = None
for name in glob.glob(logs + "/*.log"):
    for line in open(name, errors="replace"):
        if line.rstrip().endswith("- Connected"):
            t = stamp(line.split(" ")[0])
            if t is not None and (connected is None or t < connected):
                connected = t
ready = started = None
for line in open(notify):
    m = re.match(r"(\S+) STATUS=(.*)", line.strip())
    if m and float(m.group(1)) >= start:
        info = json.loads(m.group(2)).get("info", {})
        if "ready" in info:
            ready = info["ready"] / 1000.0
            started = info.get("startedAt", 0) / 1000.0
            break
print("?" if ready is None or not started else round((ready - started) * 1000),
      "?" if connected is None or ready is None else round((ready - connected) * 1000))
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
  echo "  start $i: $threads threads, $rss_mib MiB resident, READY $exec_ms ms after the start, $db_ms ms after the database answered"
  if [ "$i" = "$runs" ]; then
    echo "threads by name (the last start):"
    for t in /proc/$daemon_pid/task/*; do cat "$t/comm" 2>/dev/null || true; done | sed 's/-[0-9]*$/-N/' | sort | uniq -c | sort -rn | awk '{printf "  %4d %s\n", $1, $2}'
    echo "resident memory (smaps_rollup, KiB):"
    grep -E '^(Rss|Pss_Anon|Pss_File|Anonymous|Shared_Clean|Private_Clean|Private_Dirty|Swap):' "/proc/$daemon_pid/smaps_rollup" | awk '{printf "  %-14s %8s\n", $1, $2}'
    # The anonymous parts: a malloc arena is a 64 MiB reservation (its used part rw-p,
    # the rest ---p, adjacent); a thread's stack is a rw-p mapping just above a one-page
    # ---p guard (its top holds the thread's thread-local block).
    python3 - "$daemon_pid" <<'PY'
import re, sys
maps = []
cur = None
for line in open("/proc/%s/smaps" % sys.argv[1]):
    m = re.match(r"([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ (\d+)\s*(.*)", line)
    if m:
        cur = {"lo": int(m.group(1), 16), "hi": int(m.group(2), 16), "perm": m.group(3),
               "inode": int(m.group(4)), "name": m.group(5).strip(), "rss": 0}
        maps.append(cur)
        continue
    r = re.match(r"Rss:\s+(\d+) kB", line)
    if r and cur is not None:
        cur["rss"] = int(r.group(1))
kinds = {}
def add(kind, mp):
    k = kinds.setdefault(kind, [0, 0])
    k[0] += mp["rss"]
    k[1] += 1
for i, mp in enumerate(maps):
    if mp["inode"] != 0 or (mp["name"] and not mp["name"].startswith("[")):
        add("files", mp)
        continue
    if mp["name"] == "[heap]":
        add("main heap", mp)
        continue
    if mp["name"].startswith("[stack"):
        add("thread stacks", mp)
        continue
    if mp["perm"].startswith("---"):
        continue
    prev = maps[i - 1] if i > 0 else None
    nxt = maps[i + 1] if i + 1 < len(maps) else None
    if nxt and nxt["perm"].startswith("---") and nxt["lo"] == mp["hi"] and nxt["hi"] - mp["lo"] == 64 << 20:
        add("malloc arenas", mp)
    elif prev and prev["perm"].startswith("---") and prev["hi"] == mp["lo"] and prev["hi"] - prev["lo"] == 4096:
        add("thread stacks", mp)
    else:
        add("other anonymous", mp)
for k in ["files", "main heap", "malloc arenas", "thread stacks", "other anonymous"]:
    v = kinds.get(k, [0, 0])
    print("  %-16s %8d KiB in %d mappings" % (k, v[0], v[1]))
PY
  fi
  stop_run
done

med_threads=$(awk '{print $1}' "$work/figures" | median)
med_rss=$(awk '{print $2}' "$work/figures" | median)
med_exec=$(awk '{print $3}' "$work/figures" | median)
med_db=$(awk '{print $4}' "$work/figures" | grep -v '?' | median || true)
echo "idle, $settle s after READY (median of $runs): $med_threads threads (goal 64), $med_rss MiB resident (goal 50)"
echo "READY: $med_exec ms after the start, ${med_db:-?} ms after the database answered (goal 100)"

if [ "$per_subsystem" = 1 ]; then
  one_start '.log.level = "debug"'
    echo "per subsystem, in start order (threads and resident KiB its build and its start added):"
  grep -h 'subsystem [a-z0-9]*: built' "$state"/logs/app.log | sed 's/.* - subsystem //' | awk '{printf "  %s\n", $0}'
  grep -h 'subsystems started:' "$state"/logs/app.log | sed 's/.* - /  /'
  stop_run
fi

threads_by_name() {  # pid
  for t in /proc/$1/task/*; do cat "$t/comm" 2>/dev/null || true; done | sed 's/-[0-9]*$/-N/' | sort | uniq -c | sort -rn
}

# The load of the after-load figures, on a run with SMB served (daemon_pid, address): 300
# short SMB sessions (10 at a time, each a sign-in and a listing of una's personal drive),
# then 5,000 websockets on /api/ws, all open at once, then closed. Sets peak_threads (the
# threads right after the SMB sessions).
smb_and_websocket_load() {
  # una, with a personal drive, signs in over SMB.
  una=0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a mona=7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6
  pool=5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10
  sim() { build/release/bin/tavsim ctl --dir "$state/tavsim" "$1" >/dev/null; }
  sim "{\"cmd\":\"user.add\",\"user\":{\"id\":\"$mona\",\"username\":\"mona\",\"first_name\":\"Mona\",\"credential\":\"Mona-Pass-123\",\"scopes\":[\"manage:controller:drive\"]}}" || true
  sim "{\"cmd\":\"user.add\",\"user\":{\"id\":\"$una\",\"username\":\"una\",\"first_name\":\"Una\",\"credential\":\"Una-Pass-123\"}}" || true
  pg_port=$((55433 + offset))
  sql() { runuser -u postgres -- "$(pg_bin)/psql" -h "$state/pg" -p "$pg_port" -d tavix_drive -tAc "$1"; }
  for _ in $(seq 600); do
    [ "$(sql "SELECT count(*) FROM users WHERE username IN ('mona', 'una')")" = 2 ] && break
    sleep 0.1
  done
  profile=$(sql "SELECT applied_policy_id FROM users WHERE username = 'una'")
  served=false
  for _ in $(seq 600); do
    curl -s -o /dev/null -X POST "$api/api/v1/systems/storage/personal" -H "X-UserId: $mona" -H 'Content-Type: application/json' \
      -d "{\"storageProfile\": {\"id\": \"$profile\", \"quota\": 5, \"storagePoolId\": \"$pool\"}}" || true
    if taskset -c "$client_pin" smbclient "//$address/Personal-Drive" -U 'una%Una-Pass-123' -c ls >/dev/null 2>&1; then served=true; break; fi
    sleep 0.5
  done
  [ "$served" = true ] || { echo "una's personal drive is not served over SMB" >&2; exit 1; }
  for batch in $(seq 30); do
    for _ in $(seq 10); do
      taskset -c "$client_pin" smbclient "//$address/Personal-Drive" -U 'una%Una-Pass-123' -c ls >/dev/null 2>&1 &
      sessions+=($!)
    done
    for s in "${sessions[@]}"; do wait "$s" || { echo "an SMB session failed" >&2; exit 1; }; done
    sessions=()
  done
  peak_threads=$(awk '/^Threads:/ {print $2}' "/proc/$daemon_pid/status")
  taskset -c "$client_pin" python3 - "127.0.0.1" "$((16080 + offset))" 5000 <<'PY'
import asyncio, base64, os, resource, sys
host, port, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, n + 1024)), hard))
async def one(gate, opened, release):
    async with gate:  # connections being opened at a time
        try:
            r, w = await asyncio.open_connection(host, port)
            key = base64.b64encode(os.urandom(16)).decode()
            w.write(("GET /api/ws HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (host, port, key)).encode())
            head = await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), 120)
            ok = head.split(b" ", 2)[1] == b"101"
        except Exception:
            opened[0] += 1
            return "failed"
    opened[0] += 1
    await release.wait()
    if ok:
        w.write(b"\x88\x82" + os.urandom(4) + b"\x03\xe8")  # a masked close frame, code 1000
    w.close()
    try:
        await asyncio.wait_for(w.wait_closed(), 30)
    except Exception:
        pass
    return "upgraded" if ok else "refused"
async def main():
    gate, opened, release = asyncio.Semaphore(500), [0], asyncio.Event()
    tasks = [asyncio.ensure_future(one(gate, opened, release)) for _ in range(n)]
    while opened[0] < n:
        await asyncio.sleep(0.05)
    release.set()
    res = await asyncio.gather(*tasks)
    print("  websockets: %d upgraded, %d refused, %d failed (all %d open at once, then closed)" %
          (res.count("upgraded"), res.count("refused"), res.count("failed"), n))
asyncio.run(main())
PY
}

if [ "${TAVIX_BENCH_AFTER_LOAD:-1}" = 1 ]; then
  run_smb=1
  one_start ""
  run_smb=0
  idle_threads=$threads idle_rss=$rss_mib
  threads_by_name "$daemon_pid" >"$work/threads.idle"
  address=$(sed -n 's|^smbd: //\([0-9.]*\)/.*|\1|p' "$work/run.out")
  [ -n "$address" ] || { echo "the run serves no SMB (see $work/run.out)" >&2; exit 1; }
  echo "after load (a start with SMB served, clients on cores $client_pin; $idle_threads threads, $idle_rss MiB resident $settle s after READY):"
  smb_and_websocket_load
  sleep "$settle"
  after_threads=$(awk '/^Threads:/ {print $2}' "/proc/$daemon_pid/status")
  after_rss=$(awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$daemon_pid/status")
  echo "  300 SMB sessions (at most $peak_threads threads right after them), then 5,000 websockets;" \
    "$settle s after the last ended: $after_threads threads (goal 64), $after_rss MiB resident (goal 50)"
  echo "  threads by name that changed (idle -> after):"
  threads_by_name "$daemon_pid" >"$work/threads.after"
  join -1 2 -2 2 -a 1 -a 2 -e 0 -o 0,1.1,2.1 <(awk '{print $1, $2}' "$work/threads.idle" | sort -k2) \
    <(awk '{print $1, $2}' "$work/threads.after" | sort -k2) | awk '$2 != $3 {printf "    %s %d -> %d\n", $1, $2, $3}'
  stop_run
fi

if [ "${TAVIX_BENCH_CODE_ORDER:-0}" = 1 ]; then
  exe=$root/build/release/bin/tavix-drive
  gcc -O2 -shared -fPIC bench/lib/touched_functions.c -o "$work/touched_functions.so" -lpthread
  python3 bench/lib/function_order.py addresses "$exe" >"$work/functions"
  rm -f "$work"/called.*
  # Waits for a list the recorder wrote after this moment (it writes one every 200 ms).
  recorded() {  # file
    local before
    before=$(date +%s)
    for _ in $(seq 100); do
      [ -f "$1" ] && [ "$(stat -c %Y "$1")" -gt "$before" ] && return 0
      sleep 0.1
    done
    echo "the recorder wrote no $1" >&2
    exit 1
  }
  record() {  # output file
    export LD_PRELOAD=$work/touched_functions.so TAVIX_TOUCHED_FUNCTIONS_EXE=$exe \
      TAVIX_TOUCHED_FUNCTIONS_LIST=$work/functions TAVIX_TOUCHED_FUNCTIONS_OUT=$1
    one_start ""
    unset LD_PRELOAD TAVIX_TOUCHED_FUNCTIONS_EXE TAVIX_TOUCHED_FUNCTIONS_LIST TAVIX_TOUCHED_FUNCTIONS_OUT
    recorded "$1"
  }
  # As many recorded starts as counted ones: what one start runs now and then (a retry, a
  # first periodic run) is in the list when any of them ran it.
  for i in $(seq "$runs"); do
    record "$work/called.idle.$i"
    stop_run
  done
  # Then what the after-load figures' load runs (with SMB served), placed after the idle
  # start's functions: the code of requests lies in one stretch too.
  run_smb=1
  record "$work/called.load"
  run_smb=0
  address=$(sed -n 's|^smbd: //\([0-9.]*\)/.*|\1|p' "$work/run.out")
  smb_and_websocket_load >/dev/null
  sleep "$settle"
  recorded "$work/called.load"
  stop_run
  python3 bench/lib/function_order.py names "$exe" "$work"/called.idle.* --then "$work/called.load" >"$work/order"
  mv "$work/order" src/cmd/tavix-drive/idle-start.order
  echo "code order: src/cmd/tavix-drive/idle-start.order ($(wc -l <src/cmd/tavix-drive/idle-start.order) functions)"
fi
