#!/usr/bin/env bash
# Snapshots through the daemon's routes under scripts/run against the file system's own
# program, on the same pinned cores and the same pool: TAVIX_BENCH_SNAPSHOTS (100) takes
# of the personal drive, one request after the other on one connection, against as many
# `btrfs subvolume snapshot -r` of the same subvolume (each its own process and its own
# commit of the file system, as each take is); the takes with a curl process per request
# are printed too; and the deletion of as many
# snapshots of the drive (all of them, one request) until their subvolumes are gone and
# the kernel has cleaned them up, against `btrfs subvolume delete` of each, a commit of the
# file system (`btrfs filesystem sync`: the kernel cleans a deleted subvolume up only after
# the transaction that deleted it is committed, which the configuration service does before
# its deletion answers; left to the periodic commit, the reference would wait up to 30 s
# more) and `btrfs subvolume sync` of the pool. The drive holds TAVIX_BENCH_ENTRIES (300,000) files
# in folders of 1,000. Each figure is the median of TAVIX_BENCH_RUNS runs (3), ours and
# the reference interleaved. Prints ours, the reference and the ratio.
#
#   TAVIX_BENCH_SNAPSHOTS=100 (at most 127) TAVIX_BENCH_ENTRIES=300000 TAVIX_BENCH_RUNS=3
#   TAVIX_BENCH_CORES=4 TAVIX_BENCH_FIRST_CORE=0
#   TAVIX_BENCH_PARTS="take delete"   which parts run
#   TAVIX_BENCH_PERF=<folder>         record the daemon's and the simulator's profile
#                                     (perf record -g) of one more run of each part into
#                                     <folder>/take.data and <folder>/delete.data
# The run uses a state folder of its own and TAVIX_RUN_PORT_OFFSET (default 660), and is
# stopped at the end.
#   bench/snapshots_vs_btrfs.sh
set -euo pipefail
source "$(dirname "$0")/lib/start.sh"
bench_start 660

n=${TAVIX_BENCH_SNAPSHOTS:-100}
entries=${TAVIX_BENCH_ENTRIES:-300000}
parts=${TAVIX_BENCH_PARTS:-take delete}
has() { [[ " $parts " == *" $1 "* ]]; }

source bench/lib/wrk.sh
source bench/lib/apirun.sh
bench_work_dir snapbench
echo "machine: $(nproc --all) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) (other work shares the machine)"
echo "daemon, simulator and btrfs pinned to cores $pin; median of $runs"
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
now() { date +%s.%N; }
since() { python3 -c "import sys; print('%.3f' % ($(now) - $1))"; }

start_api_run "${TAVIX_RUN_IMAGE_MIB:-8192}" "${TAVIX_RUN_CONFIG:-.}"
svc=$state/tavsim/sandbox/volume/$pool/.srv/.tavix-drive
snaps=$svc/.snapshot/homes/una
ref=$state/tavsim/sandbox/volume/$pool/.bench-reference
mkdir -p "$ref"
btrfs() { taskset -c "$pin" /usr/bin/btrfs "$@" >/dev/null; }

# Room for every snapshot of a run (personal drives keep at most 128), no schedule.
code=$(curl -s -o "$work/setting.out" -w '%{http_code}' -X PUT "$api/api/v1/snapshot-settings/personal/$una" \
  -H "X-UserId: $mona" -H 'Content-Type: application/json' \
  -d '{"MaxSnapshots": 128, "Schedule": {"Interval": 60, "Weekdays": "*", "FirstRunTime": "00:00", "LastRunTime": "23:00", "Enable": false}}')
[ "$code" = 200 ] || { echo "the snapshot setting answered $code: $(head -c 300 "$work/setting.out")" >&2; exit 1; }

python3 - "$data/tree" "$entries" "$owner" <<'PY'
import os, sys
root, n, uid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    d = os.path.join(root, "d%04d" % (i // 1000))
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
        os.chown(d, uid, -1)
    os.close(os.open(os.path.join(d, "e%07d.txt" % i), os.O_CREAT | os.O_WRONLY, 0o660))
os.chown(root, uid, -1)
PY
sync
echo "drive: $entries files in $(( (entries + 999) / 1000 )) folders"

count() { find "$1" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
# Waits until the condition "$@" holds (at most ten minutes).
wait_for() {
  local _
  for _ in $(seq 12000); do "$@" && return 0; sleep 0.05; done
  echo "gave up waiting for: $*" >&2
  exit 1
}
no_deletions() { [ "$(count "$svc/.deleted")" = 0 ]; }
no_snapshots() { [ "$(count "$snaps")" = 0 ]; }

take() {
  local code
  code=$(curl -s -o "$work/take.out" -w '%{http_code}' -X POST "$api/api/v1/snapshots/mydrive" \
    -H "X-UserId: $una" -H 'Content-Type: application/json' -d '{"description": "bench"}')
  [ "$code" = 200 ] || { echo "a take answered $code: $(head -c 300 "$work/take.out")" >&2; exit 1; }
}
# The takes as one client makes them: one after the other on one connection, each sent
# once the previous one has answered.
ours_takes() {
  local t i args=()
  for i in $(seq "$n"); do
    [ "$i" -gt 1 ] && args+=(--next)
    args+=(-s -o /dev/null -w '%{http_code}\n' -X POST "$api/api/v1/snapshots/mydrive"
           -H "X-UserId: $una" -H 'Content-Type: application/json' -d '{"description": "bench"}')
  done
  t=$(now)
  curl "${args[@]}" >"$work/take.codes"
  since "$t"
  [ "$(grep -cx 200 "$work/take.codes")" = "$n" ] || { echo "takes answered: $(sort "$work/take.codes" | uniq -c | xargs)" >&2; exit 1; }
}
# The same with a client process started for each take (what a script calling curl pays).
ours_takes_each() { local t i; t=$(now); for i in $(seq "$n"); do take; done; since "$t"; }
theirs_takes() { local t i; t=$(now); for i in $(seq "$n"); do btrfs subvolume snapshot -r "$home" "$ref/s$i"; done; since "$t"; }
# The deletion of every snapshot of the drive, until the kernel has cleaned them up.
ours_delete() {
  local t code
  t=$(now)
  code=$(curl -s -o "$work/delete.out" -w '%{http_code}' -X DELETE "$api/api/v1/snapshots/mydrive" -H "X-UserId: $una")
  [ "$code" = 200 ] || { echo "the deletion answered $code: $(head -c 300 "$work/delete.out")" >&2; exit 1; }
  wait_for no_snapshots
  wait_for no_deletions
  btrfs subvolume sync "$svc"
  since "$t"
}
theirs_delete() {
  local t i
  t=$(now)
  for i in $(seq "$n"); do btrfs subvolume delete "$ref/s$i"; done
  btrfs filesystem sync "$ref"
  btrfs subvolume sync "$ref"
  since "$t"
}
# Back to a drive without snapshots and an empty reference folder (untimed).
clean() {
  local s
  if ! no_snapshots; then
    curl -sf -o /dev/null -X DELETE "$api/api/v1/snapshots/mydrive" -H "X-UserId: $una"
    wait_for no_snapshots
  fi
  wait_for no_deletions
  for s in "$ref"/*; do [ -e "$s" ] && btrfs subvolume delete "$s"; done
  btrfs subvolume sync "$svc"
  btrfs subvolume sync "$ref"
}
# Runs "$@" once more, untimed, with the daemon's and the simulator's profile recorded
# into $TAVIX_BENCH_PERF/$1.data; nothing without TAVIX_BENCH_PERF.
profiled() {
  [ -n "${TAVIX_BENCH_PERF:-}" ] || return 0
  local name=$1 sim_pid perf_pid; shift
  mkdir -p "$TAVIX_BENCH_PERF"
  sim_pid=$(pgrep -o -f "tavsim.*$state/tavsim" || true)
  perf record -q -g -p "$daemon_pid${sim_pid:+,$sim_pid}" -o "$TAVIX_BENCH_PERF/$name.data" 2>/dev/null &
  perf_pid=$!
  sleep 0.5
  "$@" >/dev/null
  kill -INT "$perf_pid" 2>/dev/null || true  # perf may have ended on its own
  wait "$perf_pid" || true
}

if has take; then
  clean
  for i in $(seq "$runs"); do
    ours_takes >>"$work/takes.ours"
    clean
    ours_takes_each >>"$work/takes.each"
    theirs_takes >>"$work/takes.theirs"
    clean
  done
  profiled take ours_takes
  clean
  o=$(median <"$work/takes.ours"); e=$(median <"$work/takes.each"); t=$(median <"$work/takes.theirs")
  echo "$n takes: ours $o s ($(python3 -c "print('%.1f' % ($o * 1000 / $n))") ms each)   btrfs subvolume snapshot -r $t s   ratio $(ratio "$o" "$t")"
  echo "$n takes with a curl process each: ours $e s   ratio $(ratio "$e" "$t")"
fi

if has delete; then
  clean
  for i in $(seq "$runs"); do
    for _ in $(seq "$n"); do take; done
    ours_delete >>"$work/delete.ours"
    theirs_takes >/dev/null
    theirs_delete >>"$work/delete.theirs"
    clean
  done
  if [ -n "${TAVIX_BENCH_PERF:-}" ]; then
    for _ in $(seq "$n"); do take; done
    profiled delete ours_delete
    clean
  fi
  o=$(median <"$work/delete.ours"); t=$(median <"$work/delete.theirs")
  echo "deletion of $n snapshots of a drive of $entries files, until cleaned up: ours $o s   btrfs subvolume delete + sync $t s   ratio $(ratio "$o" "$t")"
fi
