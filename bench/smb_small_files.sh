#!/usr/bin/env bash
# 2,000 small files put over SMB by smbclient into two drives and into plain shares of the
# same smbd, by turns, each put into a folder of its own: una's personal drive (its share
# as the configuration service writes it: the audit module), the shared drive "Team" with
# una as editor (the audit module, the recycle bin and the ACLs kept in extended
# attributes), the plain share (no VFS module, the same account mapping, a folder on the
# same pool) and, to tell the audit's part from the rest, a plain share with the shared
# drive's modules but the audit module. The local run (scripts/run: smbd, the daemon,
# tavsim and PostgreSQL pinned to TAVIX_BENCH_CORES cores) serves them all; the client is
# pinned to as many cores after them. After each put into a drive, the time until the last
# file's SMB activity shows in the drive's file activities is noted as well (the audit
# path: smbd's log, the relay, the daemon's audit service, the file-activity log), and the
# next put waits for it, so that one put's audit work does not fall into another's time.
# Prints the medians of TAVIX_BENCH_RUNS (3) rounds and the ratios; the sambaAudit log's
# overflow warnings (events a session's buffer lost) are counted as well.
#
#   TAVIX_BENCH_FILES=2000 TAVIX_BENCH_FILE_BYTES=2048 TAVIX_BENCH_RUNS=3 TAVIX_BENCH_CORES=4
#   TAVIX_BENCH_FIRST_CORE=0 TAVIX_RUN_PORT_OFFSET=680
#   TAVIX_BENCH_PROFILE=1 adds one more put into the plain share and the personal drive under
#     `perf record` of the servers' cores and prints where their time went (by program,
#     then smbd's and the daemon's functions)
#   bench/smb_small_files.sh
set -euo pipefail
source "$(dirname "$0")/lib/start.sh"
bench_start 680

files=${TAVIX_BENCH_FILES:-2000}
bytes=${TAVIX_BENCH_FILE_BYTES:-2048}
client_pin="$((first_core + cores))-$((first_core + 2 * cores - 1))"

source bench/lib/wrk.sh
bench_work_dir smbsmall
source bench/lib/apirun.sh
start_api_run "" ""

address=$(sed -n 's|^smbd: //\([0-9.]*\)/.*|\1|p' "$work/run.out")
[ -n "$address" ] || { echo "the run serves no SMB (see $work/run.out)" >&2; exit 1; }
samba=$state/fileservices/samba
# The plain shares: beside the drives on the same pool, files kept as the drives' shares
# keep them (the account mapped to root).
srv=$state/tavsim/sandbox/volume/$pool/.srv
mkdir -p "$srv/smb-bench-plain" "$srv/smb-bench-modules/.trashcan"
cat >>"$samba/smb.conf" <<CONF

[bench-plain]
path = $srv/smb-bench-plain
read only = no
browseable = yes
valid users = una
force user = root
force group = root

[bench-modules]
path = $srv/smb-bench-modules
read only = no
browseable = yes
vfs objects = recycle acl_xattr
recycle:repository = $srv/smb-bench-modules/.trashcan
recycle:keeptree = yes
recycle:versions = yes
recycle:touch = yes
recycle:directory_mode = 0770
map acl inherit = yes
valid users = una
force user = root
force group = root
CONF
kill -HUP "$(cat "$samba/pid/smbd.pid")"
team=$(curl -sf -X POST "$api/api/v1/shared" -H "X-UserId: $mona" -H 'Content-Type: application/json' \
  -d "{\"name\": \"Team\", \"quota\": 5, \"storagePoolId\": \"$pool\", \"members\": [{\"id\": \"$una\", \"role\": \"editor\"}]}" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["id"])')
for share in bench-plain bench-modules Personal-Drive Team; do
  ok=false
  for _ in $(seq 600); do
    if smbclient "//$address/$share" -U 'una%Una-Pass-123' -c 'ls' >/dev/null 2>&1; then ok=true; break; fi
    sleep 0.2
  done
  [ "$ok" = true ] || { echo "share $share is not served" >&2; exit 1; }
done

src=$work/files
mkdir -p "$src"
python3 - "$src" "$files" "$bytes" <<'PY'
import os, sys
d, n, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    with open(os.path.join(d, "f%05d.txt" % i), "wb") as f:
        f.write(os.urandom(size))
PY
last=$(printf 'f%05d.txt' $((files - 1)))

echo "machine: $(nproc --all) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) (other work shares the machine)"
echo "servers (smbd, the daemon, tavsim, PostgreSQL) on cores $pin, smbclient on $client_pin"
echo "$files files of $bytes bytes, one smbclient session per put (mput into a new folder), median of $runs"

# Seconds one put takes: a new folder on the share, then every file into it.
put() {  # share folder
  local t0 t1
  t0=$(date +%s.%N)
  taskset -c "$client_pin" smbclient "//$address/$1" -U 'una%Una-Pass-123' \
    -c "mkdir $2; cd $2; lcd $src; prompt off; mput *" >"$work/put.out" 2>&1 ||
    { echo "put into $1 failed:" >&2; cat "$work/put.out" >&2; exit 1; }
  t1=$(date +%s.%N)
  [ "$(grep -c '^putting file' "$work/put.out")" = "$files" ] ||
    { echo "put into $1 did not put every file:" >&2; tail "$work/put.out" >&2; exit 1; }
  echo "$t0 $t1" | awk '{printf "%.3f", $2 - $1}'
}

# Seconds from the put's end until the last file's SMB activity shows.
audited() {  # drive folder put_end
  local path="%252F$2%252F$last"
  for _ in $(seq 3000); do
    if curl -sf -H "X-UserId: $una" "$api/api/v2/drives/$1/files/$path/activities" | grep -q '"smb"'; then
      echo "$(date +%s.%N) $3" | awk '{printf "%.2f", $1 - $2}'
      return
    fi
    sleep 0.1
  done
  echo "never"
}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

: >"$work/figures"
for i in $(seq "$runs"); do
  # By turns, the first of each pair alternating from one round to the next.
  if [ $((i % 2)) = 1 ]; then
    p=$(put bench-plain "r$i")
    d=$(put Personal-Drive "r$i")
    a=$(audited "$drive" "r$i" "$(date +%s.%N)")
    m=$(put bench-modules "r$i")
    t=$(put Team "r$i")
    b=$(audited "$team" "r$i" "$(date +%s.%N)")
  else
    d=$(put Personal-Drive "r$i")
    a=$(audited "$drive" "r$i" "$(date +%s.%N)")
    p=$(put bench-plain "r$i")
    t=$(put Team "r$i")
    b=$(audited "$team" "r$i" "$(date +%s.%N)")
    m=$(put bench-modules "r$i")
  fi
  echo "$d $p $a $t $m $b" >>"$work/figures"
  echo "  round $i: plain share $p s, personal drive $d s (last activity $a s after), plain share with the" \
    "shared drive's modules but the audit $m s, shared drive $t s (last activity $b s after)"
done
col() { awk -v c="$1" '{print $c}' "$work/figures" | median; }
med_d=$(col 1) med_p=$(col 2) med_a=$(col 3) med_t=$(col 4) med_m=$(col 5) med_b=$(col 6)
echo "$files small files over SMB (median of $runs):"
echo "  personal drive $med_d s against the plain share $med_p s: ratio $(ratio "$med_d" "$med_p") (goal 1.05); last activity $med_a s after the put"
echo "  shared drive $med_t s against the plain share: ratio $(ratio "$med_t" "$med_p") (goal 1.05); last activity $med_b s after the put"
echo "  shared drive against the plain share with its modules but the audit ($med_m s): ratio $(ratio "$med_t" "$med_m") (the audit's own cost)"
echo "  audit events lost to a full session buffer: $(grep -c 'smbaudit event buffer overflow' "$state/logs/sambaAudit.log" || true)"

if [ "${TAVIX_BENCH_PROFILE:-0}" = 1 ]; then
  profile() {  # share folder
    perf record -q -C "$pin" -o "$work/perf.$1" 2>/dev/null &
    local perf_pid=$!
    sleep 1
    put "$1" "$2" >/dev/null
    kill -INT "$perf_pid"
    wait "$perf_pid" 2>/dev/null || true
    echo "== $1: the servers' cores by program (per cent of samples)"
    perf report -i "$work/perf.$1" --no-children --sort comm --stdio 2>/dev/null | grep -E "^ +[0-9]" | head -8 || true
    echo "== $1: smbd's samples by library (count, per cent of smbd's)"
    perf report -i "$work/perf.$1" --comm smbd --sort dso -n --percentage relative --stdio 2>/dev/null | grep -E "^ +[0-9]" | head -14 || true
    echo "== $1: smbd's functions"
    perf report -i "$work/perf.$1" --comm smbd --sort dso,sym -n --percentage relative --stdio 2>/dev/null | grep -E "^ +[0-9]" | head -30 || true
  }
  profile bench-plain p1
  profile Personal-Drive p1
  audited "$drive" p1 "$(date +%s.%N)" >/dev/null
  echo "== Personal-Drive: the daemon's and tavsim's functions"
  perf report -i "$work/perf.Personal-Drive" --no-children --comm tavix-drive,tavsim --sort comm,dso,sym --stdio 2>/dev/null |
    grep -E '^ +[0-9]' | head -25 || true
fi
