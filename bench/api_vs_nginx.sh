#!/usr/bin/env bash
# The daemon's real routes under scripts/run against what the machine does without it,
# all on the same pinned cores: a 10-entry folder listing against nginx serving a static
# file of the same bytes (rate, p50/p99 at 64 and 1,024 connections; again beside CPU
# hogs on every core, both sides under the same outside load), a full cursor walk
# of a large folder in pages of 100 and 1,000 against `ls -f` (also paired with it run by
# run, with the daemon's CPU per walk, the floor of the walk's own reads: every entry's
# status on the servers' cores, nothing else, and that of its round trips: nginx answering
# the same pages' bytes one after another on one connection), a search matching few and nearly all entries of a large tree against `find -name`
# (with the daemon's peak
# resident memory; both also against find printing the status a page or hit shows), the drive list beside a large drive (first call, then later ones),
# an upload in one request and in 16 MiB chunks against `dd`, and
# websocket upgrades held at once (the slowest accept). Each figure is the median of
# TAVIX_BENCH_RUNS runs (3). Prints ours, the reference and the ratio.
#
# Sizes are settings, so that a short run is possible:
#   TAVIX_BENCH_WALK=100000 TAVIX_BENCH_TREE=200000 TAVIX_BENCH_UPLOAD_MIB=1024
#   TAVIX_BENCH_WS=5000 TAVIX_BENCH_SECONDS=10 TAVIX_BENCH_RUNS=3 TAVIX_BENCH_CORES=4
#   TAVIX_BENCH_PARTS="listing walk search drives upload ws"    which parts run
#   TAVIX_BENCH_FIRST_CORE=0    the first of the servers' cores (two runs side by side)
#   TAVIX_BENCH_CONNS="64 1024" the listing's numbers of connections
#   TAVIX_BENCH_HOGS=16         the listing again beside that many CPU hogs (stress-ng
#                               --cpu, on every core), ours and nginx by turns; 0: not
#   TAVIX_BENCH_PERF=<folder>   record the daemon's profile (perf record -g) of five more
#                               seconds of the listing at each number of connections, one
#                               more walk of each page size and upload of each kind into
#                               <folder>/listing-<connections>.data, <folder>/walk-<page>.data
#                               and <folder>/upload-<chunk MiB>.data
#   TAVIX_BENCH_PERF_ARGS=-g    how perf records the stacks ("--call-graph dwarf" for the
#                               release build's own frames, which keep no frame pointers)
#   TAVIX_BENCH_STAT=1          the listing's kernel path beside nginx's: five more seconds
#                               at each number of connections under `perf stat`, printed as
#                               system calls (each kind), context switches and migrations
#                               per request served, and the server threads that ran
# The run uses a state folder of its own and TAVIX_RUN_PORT_OFFSET (default 650), and is
# stopped at the end.
#   bench/api_vs_nginx.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup
source scripts/lib/pg.sh
source scripts/lib/build.sh
# TAVIX_RUN_BIN=<folder> runs the binaries there (another build's, side by side) unbuilt.
bin=${TAVIX_RUN_BIN:-build/release/bin}
[ -n "${TAVIX_RUN_BIN:-}" ] || build_preset release ${TAVIX_JOBS:+-j "$TAVIX_JOBS"} tavix-drive tavsim upload_client walk_client >/dev/null

walk_n=${TAVIX_BENCH_WALK:-100000}
tree_n=${TAVIX_BENCH_TREE:-200000}
upload_mib=${TAVIX_BENCH_UPLOAD_MIB:-1024}
ws_n=${TAVIX_BENCH_WS:-5000}
secs=${TAVIX_BENCH_SECONDS:-10}
runs=${TAVIX_BENCH_RUNS:-3}
cores=${TAVIX_BENCH_CORES:-4}
first_core=${TAVIX_BENCH_FIRST_CORE:-0}
parts=${TAVIX_BENCH_PARTS:-listing walk search drives upload ws}
conns=${TAVIX_BENCH_CONNS:-64 1024}
hogs=${TAVIX_BENCH_HOGS:-16}
offset=${TAVIX_RUN_PORT_OFFSET:-650}
has() { [[ " $parts " == *" $1 "* ]]; }

source bench/lib/wrk.sh
source bench/lib/apirun.sh
bench_work_dir apibench
ncpu=$(nproc --all)
pin="$first_core-$((first_core + cores - 1))"
# The clients take the cores this script may use (all of them unless it runs under
# taskset) but the servers'.
load_cores=$(python3 -c 'import os, sys; f, c = map(int, sys.argv[1:]); print(",".join(str(i) for i in sorted(os.sched_getaffinity(0)) if not f <= i < f + c))' "$first_core" "$cores")
echo "machine: $ncpu cores, load average $(cut -d' ' -f1-3 /proc/loadavg) (other work shares the machine)"
echo "servers pinned to cores $pin, clients on $load_cores; median of $runs"
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
# Runs "$@" $runs times; each prints one number; prints their median.
med() { local i; for i in $(seq "$runs"); do "$@"; done | median; }
secs_of() { python3 -c 'import sys,time; t=time.monotonic(); import subprocess; subprocess.run(sys.argv[1:], check=True, stdout=subprocess.DEVNULL); print("%.4f" % (time.monotonic()-t))' "$@"; }

# --- the local run, pinned ------------------------------------------------------------
# The pool holds the upload twice (ours and dd's) beside the trees.
# Every websocket of the run's one user is held at once: the caps (total and per user)
# are raised past them, so that each upgrade is answered, not refused.
run_config=".http.maxWebsockets = $((ws_n + 64)) | .http.maxWebsocketsPerUser = $((ws_n + 64))"
[ -n "${TAVIX_RUN_CONFIG:-}" ] && run_config="$run_config | $TAVIX_RUN_CONFIG"
start_api_run "${TAVIX_RUN_IMAGE_MIB:-$((upload_mib * 3 + 2048))}" "$run_config"

# Makes n empty files named e<i> in a folder, owned like the drive's own.
fill() {  # folder n
  python3 - "$1" "$2" "$owner" <<'PY'
import os, sys
d, n, uid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(d, exist_ok=True)
for i in range(n):
    os.close(os.open(os.path.join(d, "e%07d.txt" % i), os.O_CREAT | os.O_WRONLY, 0o660))
os.chown(d, uid, -1)
PY
}

# Runs "$@" once more, untimed, with the daemon's profile recorded into
# $TAVIX_BENCH_PERF/$1.data; nothing without TAVIX_BENCH_PERF.
profiled() {
  [ -n "${TAVIX_BENCH_PERF:-}" ] || return 0
  local name=$1; shift
  mkdir -p "$TAVIX_BENCH_PERF"
  sync
  perf record -q ${TAVIX_BENCH_PERF_ARGS:--g} -p "$daemon_pid" -o "$TAVIX_BENCH_PERF/$name.data" 2>/dev/null &
  local perf_pid=$!
  sleep 0.5
  "$@" >/dev/null 2>&1
  kill -INT "$perf_pid" 2>/dev/null || true  # perf may have ended on its own
  wait "$perf_pid" || true
}

# Runs wrk ("$@") once more under `perf stat` of the processes $1 (comma-separated) and
# prints what their threads did per request served; nothing without TAVIX_BENCH_STAT.
stat_events="raw_syscalls:sys_enter,context-switches,cpu-migrations"
for call in recvfrom read readv recvmsg sendto sendmsg write writev epoll_wait epoll_pwait epoll_ctl \
  futex timerfd_settime eventfd2 statx newfstatat fstat openat close getdents64 lgetxattr fgetxattr \
  getxattr llistxattr flistxattr ioctl pread64 mmap munmap madvise brk sched_yield getsockopt setsockopt \
  fcntl poll ppoll clock_nanosleep nanosleep accept4 sendfile readlink; do
  # Only the calls this kernel traces.
  [ -d "/sys/kernel/tracing/events/syscalls/sys_enter_$call" ] && stat_events="$stat_events,syscalls:sys_enter_$call"
done
counted() {  # name pids wrk-args...
  [ -n "${TAVIX_BENCH_STAT:-}" ] || return 0
  local name=$1 who=$2; shift 2
  perf stat -x, -e "$stat_events" -p "$who" -o "$work/stat.$name" 2>"$work/stat.$name.err" &
  local perf_pid=$!
  sleep 0.5
  local out; out=$(run_wrk "$load_cores" -- "$@")
  kill -INT "$perf_pid" 2>/dev/null || true
  wait "$perf_pid" || true
  [ -s "$work/stat.$name" ] || { echo "  $name: perf stat failed: $(head -c 300 "$work/stat.$name.err")"; return 0; }
  local served; served=$(awk '/requests in/ {print $1}' <<<"$out")
  local threads; threads=$(for p in ${who//,/ }; do ls "/proc/$p/task" 2>/dev/null; done | wc -l)
  python3 - "$work/stat.$name" "$served" "$name" "$threads" <<'PY'
import sys
path, served, name, threads = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
rows = []
for line in open(path):
    f = line.strip().split(",")
    if len(f) < 3 or not f[0].replace(".", "").isdigit():
        continue
    rows.append((f[2].replace("syscalls:sys_enter_", ""), float(f[0]) / served))
print(f"  {name}: {served} requests, {threads} threads; per request:")
print("    " + "  ".join(f"{k} {v:.3f}" for k, v in rows if v >= 0.001))
PY
}

# --- a 10-entry listing against nginx ---------------------------------------------------
if has listing; then
  fill "$data/ten" 10
  url="$api/api/v2/drives/$drive/files/ten/children"
  code=$(curl -s -o "$work/ten.json" -w '%{http_code}' -H "X-UserId: $una" "$url")
  [ "$code" = 200 ] && [ -s "$work/ten.json" ] || { echo "listing answered $code: $(head -c 300 "$work/ten.json")" >&2; exit 1; }
  theirs=$(free_port)
  write_nginx_conf "$work/nginx.conf" "$work/nginx" "$cores" "$theirs" \
    "location = /ten.json { alias $work/ten.json; default_type application/json; }"
  taskset -c "$pin" nginx -c "$work/nginx.conf" -p "$work/nginx" &
  pids+=($!)
  for _ in $(seq 100); do curl -sf "http://127.0.0.1:$theirs/ten.json" >/dev/null && break; sleep 0.1; done
  # Runs of one side at c connections, each printing "rate p50 p99".
  one() {  # c url, extra wrk args
    local c=$1; shift
    local out; out=$(run_wrk "$load_cores" -- -t$((c < 8 ? c : 8)) -c$c -d"${secs}s" --latency "$@")
    echo "$(rate <<<"$out") $(pct 50 <<<"$out") $(pct 99 <<<"$out")"
  }
  col() { awk -v k="$2" '{print $k}' "$1" | median; }
  report() {  # c what key: ours' and nginx's medians from $work/ours.key and $work/theirs.key
    local o_r n_r c=$1 what=$2; shift 2
    set -- "$what" "$1"
    o_r=$(col "$work/ours.$2" 1); n_r=$(col "$work/theirs.$2" 1)
    echo "listing, 10 entries ($(wc -c <"$work/ten.json") bytes), $c connections$1:"
    echo "  rate  ours $o_r req/s   nginx $n_r req/s   ratio $(ratio "$o_r" "$n_r")"
    echo "  p50   ours $(col "$work/ours.$2" 2) ms   nginx $(col "$work/theirs.$2" 2) ms   p99 ours $(col "$work/ours.$2" 3) ms   nginx $(col "$work/theirs.$2" 3) ms   p99 ratio $(ratio "$(col "$work/ours.$2" 3)" "$(col "$work/theirs.$2" 3)")"
  }
  for c in $conns; do
    t=$((c < 8 ? c : 8))
    # Each server is warmed up first (two seconds, not counted): its first second after
    # the start holds the start's own work and first-time costs, on both sides.
    run_wrk "$load_cores" -- -t$t -c$c -d2s -H "X-UserId: $una" "$url" >/dev/null
    for i in $(seq "$runs"); do one $c -H "X-UserId: $una" "$url"; done >"$work/ours.$c"
    profiled "listing-$c" run_wrk "$load_cores" -- -t$t -c$c -d5s -H "X-UserId: $una" "$url"
    counted "ours-$c" "$daemon_pid" -t$t -c$c -d5s -H "X-UserId: $una" "$url"
    run_wrk "$load_cores" -- -t$t -c$c -d2s "http://127.0.0.1:$theirs/ten.json" >/dev/null
    for i in $(seq "$runs"); do one $c "http://127.0.0.1:$theirs/ten.json"; done >"$work/theirs.$c"
    counted "nginx-$c" "$(pgrep -d, -P "$(cat "$work/nginx/nginx.pid")")" -t$t -c$c -d5s "http://127.0.0.1:$theirs/ten.json"
    report "$c" "" "$c"
  done
  # The same under outside load: $hogs CPU hogs (stress-ng, on every core of the machine,
  # as other work would be) for the whole of this part, ours and nginx by turns.
  if [ "$hogs" -gt 0 ]; then
    stress-ng --cpu "$hogs" --timeout $(( (secs * runs * 2 + 10) * $(wc -w <<<"$conns") + 60 ))s --quiet &
    stress_pid=$!
    pids+=($stress_pid)
    sleep 1
    for c in $conns; do
      t=$((c < 8 ? c : 8))
      : >"$work/ours.load$c"; : >"$work/theirs.load$c"
      for i in $(seq "$runs"); do
        one $c -H "X-UserId: $una" "$url" >>"$work/ours.load$c"
        one $c "http://127.0.0.1:$theirs/ten.json" >>"$work/theirs.load$c"
      done
      profiled "listing-load-$c" run_wrk "$load_cores" -- -t$t -c$c -d5s -H "X-UserId: $una" "$url"
      counted "ours-load-$c" "$daemon_pid" -t$t -c$c -d5s -H "X-UserId: $una" "$url"
      report "$c" " beside $hogs CPU hogs (load average $(cut -d' ' -f1 /proc/loadavg))" "load$c"
    done
    kill -TERM "$stress_pid" 2>/dev/null || true
    wait "$stress_pid" 2>/dev/null || true
  fi
fi


# --- a cursor walk against ls -f --------------------------------------------------------
# The client (bench/walk_client.cpp, native, on the clients' cores, so that the figure is
# the daemon's) follows the tokens over one kept-alive connection and reads each page whole.
walk() {  # folder page -> seconds
  taskset -c "$load_cores" "$bin/walk_client" "127.0.0.1:$((16080 + offset))" "$una" "$drive" "$1" "$2"
}
# The median over runs of each walk's time against the `ls -f` timed just before it: the
# machine's own pace moves between runs, and both sides of one pair share it.
paired_walk() {  # page -> ratio
  local i l w
  for i in $(seq "$runs"); do
    l=$(secs_of taskset -c "$pin" ls -f "$data/walk")
    w=$(walk walk "$1" 2>/dev/null)
    python3 -c "print($w / $l)"
  done | median | xargs printf '%.2f'
}
# The user and system time of a process's threads so far, in seconds.
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }
if has walk; then
  fill "$data/walk" "$walk_n"
  sync
  ls_s=$(med secs_of taskset -c "$pin" ls -f "$data/walk")
  for page in 100 1000; do
    # One walk first, not counted, as each listing server is warmed up: the first walks
    # after the folder's making also pay for the file system settling the new entries.
    walk walk "$page" >/dev/null 2>&1
    cpu0=$(cpu_of "$daemon_pid")
    ours_s=$(med walk walk "$page" 2>/dev/null)
    cpu1=$(cpu_of "$daemon_pid")
    echo "cursor walk of $walk_n entries in pages of $page: ours ${ours_s} s   ls -f ${ls_s} s   ratio $(ratio "$ours_s" "$ls_s")"
    # What the daemon's threads spent on one walk (user and system time, all threads).
    python3 -c "import sys; c = ($cpu1 - $cpu0) / $runs; print(f'  the daemon\'s CPU per walk {c:.4f} s ({c / $walk_n * 1e6:.2f} us per entry), ls -f {float(sys.argv[1]):.4f} s')" "$ls_s"
    echo "  each walk against the ls -f timed just before it: median ratio $(paired_walk "$page")"
    # The round trips alone: nginx answering the same pages (their bytes, saved from one
    # more walk) one after another over one kept-alive connection, on the servers' cores.
    # What any server needs for this many requests and bytes, besides reading the folder.
    rm -rf "$work/pages/$page"
    mkdir -p "$work/pages/$page"
    WALK_CLIENT_SAVE=$work/pages/$page walk walk "$page" >/dev/null 2>&1
    npages=$(find "$work/pages/$page" -type f | wc -l)
    if [ -z "${walk_nginx:-}" ]; then
      walk_nginx=$(free_port)
      write_nginx_conf "$work/nginx-walk.conf" "$work/nginx-walk" "$cores" "$walk_nginx" \
        "location /pages/ { alias $work/pages/; default_type application/json; }"
      taskset -c "$pin" nginx -c "$work/nginx-walk.conf" -p "$work/nginx-walk" &
      pids+=($!)
      for _ in $(seq 100); do curl -sf "http://127.0.0.1:$walk_nginx/pages/$page/0" >/dev/null && break; sleep 0.1; done
    fi
    rt() { taskset -c "$load_cores" "$bin/walk_client" --pages "127.0.0.1:$walk_nginx" "/pages/$page/" "$npages"; }
    rt >/dev/null  # warmed up, as the walks are
    rt_s=$(med rt)
    echo "  the same $npages pages ($(du -sb "$work/pages/$page" | cut -f1) bytes) from nginx over one connection: ${rt_s} s   ratio to ls -f $(ratio "$rt_s" "$ls_s")   ours against it $(ratio "$ours_s" "$rt_s")"
    profiled "walk-$page" walk walk "$page"
  done
  # The floor of the walk's own reads: every entry's status (statx, as a page reads it)
  # on as many threads as the servers have cores, pinned to those cores, with nothing
  # else: the walk cannot take less than its statuses do.
  floor_s=$(med taskset -c "$pin" "$bin/walk_client" --statuses "$data/walk" "$cores")
  echo "  the statuses alone (statx of every entry on $cores threads, the servers' cores): ${floor_s} s   ratio to ls -f $(ratio "$floor_s" "$ls_s")   the walk in pages of 1000 against them $(ratio "$ours_s" "$floor_s")"
  # A page shows each entry's status, which `ls -f` never reads: find printing the same
  # facts (size, time, owner, mode) is the reference that does the same work.
  facts_s=$(med secs_of taskset -c "$pin" find "$data/walk" -mindepth 1 -maxdepth 1 -printf '%s %T@ %U %m %p\n')
  echo "  the same facts from find -printf: ${facts_s} s   ratio of the walk in pages of 1000 $(ratio "$ours_s" "$facts_s")"
  echo "  daemon resident after the walks $(( $(awk '/VmRSS/ {print $2}' "/proc/$daemon_pid/status") / 1024 )) MiB, peak $(( $(awk '/VmHWM/ {print $2}' "/proc/$daemon_pid/status") / 1024 )) MiB"
fi

# --- search against find -name --------------------------------------------------------
if has search; then
  python3 - "$data/tree" "$tree_n" "$owner" <<'PY'
import os, sys
root, n, uid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
# 1,000 entries a folder; 100 of all are named "needle", 96 % carry "hay".
per = 1000
for i in range(n):
    d = os.path.join(root, "d%04d" % (i // per))
    if i % per == 0:
        os.makedirs(d, exist_ok=True)
    name = "needle%03d.txt" % i if i < 100 else ("hay%07d.txt" % i if i % 25 else "other%07d.txt" % i)
    os.close(os.open(os.path.join(d, name), os.O_CREAT | os.O_WRONLY, 0o660))
for dirpath, dirs, files in os.walk(root):
    os.chown(dirpath, uid, -1)
PY
  sync
  search() {  # query -> seconds (the answer read whole)
    python3 - "$api" "$una" "$1" <<'PY'
import http.client, sys, time, urllib.parse
api, user, q = sys.argv[1:4]
conn = http.client.HTTPConnection(urllib.parse.urlparse(api).netloc, timeout=600)
t = time.monotonic()
conn.request("GET", "/api/v1/search?location=%s&query=%s" % (urllib.parse.quote("mydrive/tree", safe=""), q), headers={"X-UserId": user})
r = conn.getresponse()
body = r.read()
assert r.status == 200, (r.status, body[:200])
print("%.4f" % (time.monotonic() - t))
print("%d bytes" % len(body), file=sys.stderr)
PY
  }
  for q in needle hay; do
    before=$(awk '/VmRSS/ {print $2}' "/proc/$daemon_pid/status")
    echo 5 >"/proc/$daemon_pid/clear_refs" 2>/dev/null || true  # the peak starts again from here
    ours_s=$(med search "$q" 2>/dev/null)
    peak=$(awk '/VmHWM/ {print $2}' "/proc/$daemon_pid/status")
    find_s=$(med secs_of taskset -c "$pin" find "$data/tree" -name "*$q*")
    echo "search \"$q\" over $tree_n entries: ours ${ours_s} s   find ${find_s} s   ratio $(ratio "$ours_s" "$find_s")   daemon resident before $((before / 1024)) MiB, peak $((peak / 1024)) MiB"
    # Each hit shows its status, which `find -name` never reads: the same facts from find.
    facts_s=$(med secs_of taskset -c "$pin" find "$data/tree" -name "*$q*" -printf '%s %T@ %U %m %p\n')
    echo "  the same facts from find -printf: ${facts_s} s   ratio $(ratio "$ours_s" "$facts_s")"
  done
fi

# --- the drive list, whose usage figures the configuration service tallies --------------
if has drives; then
  [ -d "$data/walk" ] || fill "$data/walk" "$walk_n"
  drives_s() { python3 -c 'import sys,time,urllib.request as u
r = u.Request(sys.argv[1] + "/api/v2/drives", headers={"X-UserId": sys.argv[2]})
t = time.monotonic(); u.urlopen(r).read(); print("%.4f" % (time.monotonic() - t))' "$api" "$una"; }
  first=$(drives_s)
  again=$(med drives_s)
  echo "GET /api/v2/drives with $(find "$data" | wc -l) entries in the drive: first ${first} s, then ${again} s"
fi

# --- uploads against dd -----------------------------------------------------------------
if has upload; then
  head -c $((upload_mib << 20)) /dev/urandom >"$work/up.bin"
  # The client is a native one (bench/upload_client.cpp, bodies sent with sendfile), on
  # the clients' cores, so that the figure is the daemon's.
  client=(taskset -c "$load_cores" "$bin/upload_client")
  up() {  # chunk MiB (0: one request) -> seconds until the upload is complete
    "${client[@]}" "127.0.0.1:$((16080 + offset))" "$una" "$work/up.bin" "$1"
    # Each upload goes once timed: the drive's quota need not hold them all.
    find "$data" -maxdepth 1 -name 'up-*.bin' -delete
  }
  # dd writes as the daemon does, into the page cache without a flush. Each timed write
  # starts with no dirty pages (an untimed sync first): one left by the write before would
  # throttle whichever side comes next, and dd's time alone then swings from 0.2 to 3 s.
  synced() { sync; "$@"; }
  dd_once() { secs_of taskset -c "$pin" dd if="$work/up.bin" of="$data/dd.bin" bs=16M status=none; rm -f "$data/dd.bin"; }
  dd_s=$(med synced dd_once)
  for chunk in 0 16; do
    ours_s=$(med synced up "$chunk")
    # The same requests against the client's own sink, which drops every body unread.
    alone_s=$(med "${client[@]}" --sink "$work/up.bin" "$chunk")
    what=$([ "$chunk" = 0 ] && echo "one request" || echo "$chunk MiB chunks")
    echo "upload of $upload_mib MiB in $what: ours ${ours_s} s   dd ${dd_s} s   ratio $(ratio "$ours_s" "$dd_s")   (the client alone against a sink ${alone_s} s)"
    profiled "upload-$chunk" up "$chunk"
  done
  find "$data" -maxdepth 1 -name 'up-*.bin' -delete
fi

# --- websocket upgrades, all held -------------------------------------------------------
if has ws; then
  python3 - "$api" "$una" "$ws_n" <<'PY'
import resource, socket, sys, time, urllib.parse
api, user, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
u = urllib.parse.urlparse(api)
req = ("GET /api/ws HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nX-UserId: %s\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" % (u.netloc, user)).encode()
held, slowest, refused, t0 = [], 0.0, 0, time.monotonic()
for i in range(n):
    t = time.monotonic()
    s = socket.create_connection((u.hostname, u.port), timeout=15)
    s.sendall(req)
    got = b""
    try:
        while b"\r\n\r\n" not in got:
            b = s.recv(4096)
            if not b: break
            got += b
    except socket.timeout:
        got = b"timeout"
    slowest = max(slowest, time.monotonic() - t)
    if not got.startswith(b"HTTP/1.1 101"):
        refused += 1
    held.append(s)
print("websocket upgrades: %d held, %d not upgraded, slowest accept %.1f ms, all in %.2f s"
      % (n, refused, slowest * 1000, time.monotonic() - t0))
PY
fi
