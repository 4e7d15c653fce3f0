#!/usr/bin/env bash
# A folder of the personal drive streamed as a plain tar by the daemon's download route
# under scripts/run, read to /dev/null by curl, against GNU tar packing the same folder on
# the same pinned cores: `tar cf - <folder> | cat > /dev/null` (the archive made and read
# by another process, as curl reads ours) and, printed beside it,
# `tar cf - <folder> > /dev/null` (GNU tar notices /dev/null and then reads no file, so
# that figure is the walk alone). The folder holds TAVIX_BENCH_MIB (1024) MiB of mixed
# files: a few large ones holding half of it, the rest in many small ones (4 KiB to
# 96 KiB). Each figure is the median of TAVIX_BENCH_RUNS runs (3), ours and the reference
# interleaved, the page cache warm for both. Prints ours, the references and the ratios.
#
#   TAVIX_BENCH_MIB=1024 TAVIX_BENCH_RUNS=3 TAVIX_BENCH_CORES=4 TAVIX_BENCH_FIRST_CORE=0
#   TAVIX_BENCH_PERF=<folder>   record the daemon's profile of one more download into
#                               <folder>/tar.data (TAVIX_BENCH_PERF_ARGS, default -g)
# The run uses a state folder of its own and TAVIX_RUN_PORT_OFFSET (default 670), and is
# stopped at the end.
#   bench/tar_vs_tar.sh
set -euo pipefail
source "$(dirname "$0")/lib/start.sh"
bench_start 670

mib=${TAVIX_BENCH_MIB:-1024}

source bench/lib/wrk.sh
source bench/lib/apirun.sh
bench_work_dir tarbench
# The client takes the cores this script may use but the server's.
client_cores=$(python3 -c 'import os, sys; f, c = map(int, sys.argv[1:]); print(",".join(str(i) for i in sorted(os.sched_getaffinity(0)) if not f <= i < f + c))' "$first_core" "$cores")
echo "machine: $(nproc --all) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) (other work shares the machine)"
echo "daemon and tar pinned to cores $pin, curl and cat on $client_cores; median of $runs"
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

start_api_run "${TAVIX_RUN_IMAGE_MIB:-$((mib * 2 + 2048))}" "${TAVIX_RUN_CONFIG:-.}"

tree=$data/tarbench
python3 - "$tree" "$mib" "$owner" <<'PY'
import os, random, sys
root, mib, uid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(103)
total = mib << 20
block = os.urandom(1 << 20)
def write(path, size):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n
    os.chown(path, uid, -1)
def folder(path):
    os.makedirs(path, exist_ok=True)
    os.chown(path, uid, -1)
folder(root)
# Half in four large files, of unequal sizes.
large = total // 2
folder(os.path.join(root, "large"))
for i, share in enumerate((0.4, 0.3, 0.2, 0.1)):
    write(os.path.join(root, "large", "f%d.bin" % i), int(large * share) + 511 * i)
# The rest in small files, 200 to a folder.
left, i = total - large, 0
while left > 0:
    d = os.path.join(root, "small", "d%03d" % (i // 200))
    if i % 200 == 0:
        folder(os.path.dirname(d)); folder(d)
    size = min(left, rng.randint(4 << 10, 96 << 10))
    write(os.path.join(d, "s%05d.dat" % i), size)
    left -= size
    i += 1
print("tree: %d MiB, 4 large files and %d small ones" % (mib, i))
PY
sync

url="$api/api/v1/files/mydrive/tarbench?algo=tar"
# Seconds of one download of the folder as tar (the byte count checked against the tree).
ours() {
  local out size
  out=$(taskset -c "$client_cores" curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' -H "X-UserId: $una" "$url")
  [ "${out%% *}" = 200 ] || { echo "the download answered ${out%% *}" >&2; exit 1; }
  size=$(cut -d' ' -f2 <<<"$out")
  [ "$size" -gt $((mib << 20)) ] || { echo "the download was cut short: $size bytes" >&2; exit 1; }
  cut -d' ' -f3 <<<"$out"
}
timed() { python3 -c 'import subprocess, sys, time; t = time.monotonic(); subprocess.run(["bash", "-c", sys.argv[1]], check=True); print("%.4f" % (time.monotonic() - t))' "$1"; }
theirs() { timed "taskset -c $pin tar cf - -C '$data' tarbench | taskset -c $client_cores cat >/dev/null"; }
walk_only() { timed "taskset -c $pin tar cf - -C '$data' tarbench >/dev/null"; }

# The daemon's own start-up work (password hashing of the seeded accounts and the like)
# runs on the same cores: wait until it is idle (under 5% of a core over half a second,
# at most a minute) before anything is timed.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$daemon_pid/stat"; }
for _ in $(seq 120); do
  a=$(cpu_ticks); sleep 0.5; b=$(cpu_ticks)
  [ $((b - a)) -le 2 ] && break
done
# Warm the page cache and the route once (untimed).
ours >/dev/null
theirs >/dev/null
o=() t=() w=()
for _ in $(seq "$runs"); do
  o+=("$(ours)")
  t+=("$(theirs)")
  w+=("$(walk_only)")
done
ours_s=$(printf '%s\n' "${o[@]}" | median)
theirs_s=$(printf '%s\n' "${t[@]}" | median)
walk_s=$(printf '%s\n' "${w[@]}" | median)
printf '%-44s ours %8.3f s   tar | cat %8.3f s   ratio %s\n' "folder of $mib MiB as tar" "$ours_s" "$theirs_s" "$(ratio "$ours_s" "$theirs_s")"
printf '%-44s ours %8.3f s   tar >/dev/null %6.3f s   ratio %s (tar reads no file)\n' "" "$ours_s" "$walk_s" "$(ratio "$ours_s" "$walk_s")"

if [ -n "${TAVIX_BENCH_PERF:-}" ]; then
  mkdir -p "$TAVIX_BENCH_PERF"
  # shellcheck disable=SC2086
  perf record -q ${TAVIX_BENCH_PERF_ARGS:--g} -p "$daemon_pid" -o "$TAVIX_BENCH_PERF/tar.data" 2>/dev/null &
  perf_pid=$!
  sleep 0.5
  ours >/dev/null
  kill -INT "$perf_pid" 2>/dev/null || true  # perf may have ended on its own
  wait "$perf_pid" || true
  echo "profile: $TAVIX_BENCH_PERF/tar.data"
fi
