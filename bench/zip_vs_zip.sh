#!/usr/bin/env bash
# Two folders of the personal drive downloaded as zip by the daemon's download route under
# scripts/run, read to /dev/null by curl, against Info-ZIP's zip packing the same folder on
# the same pinned cores into a pipe read by cat: a folder of already-compressed files
# (random bytes under names no list of compressed types knows) against `zip -0` (nothing
# deflated), and a folder of text against `zip -6` (the deflate level the daemon uses).
# Each folder holds TAVIX_BENCH_MIB (512) MiB in files of 4 KiB to 4 MiB. Each figure is
# the median of TAVIX_BENCH_RUNS runs (3), ours and the reference interleaved, the page
# cache warm for both. Prints ours, the reference and the ratio of the times, and the
# archives' sizes.
#
#   TAVIX_BENCH_MIB=512 TAVIX_BENCH_RUNS=3 TAVIX_BENCH_CORES=4 TAVIX_BENCH_FIRST_CORE=0
# The run uses a state folder of its own and TAVIX_RUN_PORT_OFFSET (default 680), and is
# stopped at the end.
#   bench/zip_vs_zip.sh
set -euo pipefail
source "$(dirname "$0")/lib/start.sh"
bench_start 680

mib=${TAVIX_BENCH_MIB:-512}
command -v zip >/dev/null || { echo "zip is not installed (apt-get install zip)" >&2; exit 1; }

source bench/lib/wrk.sh
source bench/lib/apirun.sh
bench_work_dir zipbench
# The client takes the cores this script may use but the server's.
client_cores=$(python3 -c 'import os, sys; f, c = map(int, sys.argv[1:]); print(",".join(str(i) for i in sorted(os.sched_getaffinity(0)) if not f <= i < f + c))' "$first_core" "$cores")
echo "machine: $(nproc --all) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) (other work shares the machine)"
echo "daemon and zip pinned to cores $pin, curl and cat on $client_cores; median of $runs"
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

start_api_run "${TAVIX_RUN_IMAGE_MIB:-$((mib * 2 + 2048))}" "${TAVIX_RUN_CONFIG:-.}"

tree=$data/zipbench
python3 - "$tree" "$mib" "$owner" <<'PY'
import os, random, sys
root, mib, uid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(115)
words = [b"storage ", b"pool ", b"drive ", b"snapshot ", b"share ", b"backup ", b"quota ", b"user\n"]
text = b"".join(rng.choice(words) for _ in range(1 << 18))
noise = os.urandom(1 << 22)
def folder(path):
    os.makedirs(path, exist_ok=True)
    os.chown(path, uid, -1)
def fill(path, body, total, ext):
    folder(path)
    left, i = total, 0
    while left > 0:
        d = os.path.join(path, "d%03d" % (i // 100))
        if i % 100 == 0:
            folder(d)
        size = min(left, rng.randint(4 << 10, 4 << 20))
        start = rng.randint(0, len(body) - size) if size < len(body) else 0
        with open(os.path.join(d, "f%05d.%s" % (i, ext)), "wb") as f:
            f.write((body * (size // len(body) + 1))[start:start + size])
        os.chown(os.path.join(d, "f%05d.%s" % (i, ext)), uid, -1)
        left -= size
        i += 1
    return i
folder(root)
n = fill(os.path.join(root, "compressed"), noise, mib << 20, "dat")
m = fill(os.path.join(root, "text"), text, mib << 20, "log")
print("trees: %d MiB of compressed bytes in %d files, %d MiB of text in %d files" % (mib, n, mib, m))
PY
sync

# Seconds and bytes of one download of a folder as zip.
ours() {
  local out
  out=$(taskset -c "$client_cores" curl -s -o /dev/null -w '%{http_code} %{size_download} %{time_total}' -H "X-UserId: $una" "$api/api/v1/files/mydrive/zipbench/$1?algo=zip")
  [ "${out%% *}" = 200 ] || { echo "the download answered ${out%% *}" >&2; exit 1; }
  echo "$(cut -d' ' -f3 <<<"$out") $(cut -d' ' -f2 <<<"$out")"
}
timed() { python3 -c 'import subprocess, sys, time; t = time.monotonic(); subprocess.run(["bash", "-c", sys.argv[1]], check=True); print("%.4f" % (time.monotonic() - t))' "$1"; }
theirs() { timed "cd '$tree' && taskset -c $pin zip $2 -r -q - '$1' | taskset -c $client_cores cat >/dev/null"; }
theirs_size() { (cd "$tree" && zip "$2" -r -q - "$1" | wc -c); }

# The daemon's own start-up work (password hashing of the seeded accounts and the like)
# runs on the same cores: wait until it is idle (under 5% of a core over half a second,
# at most a minute) before anything is timed.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$daemon_pid/stat"; }
for _ in $(seq 120); do
  a=$(cpu_ticks); sleep 0.5; b=$(cpu_ticks)
  [ $((b - a)) -le 2 ] && break
done
for pair in "compressed -0" "text -6"; do
  set -- $pair
  ours "$1" >/dev/null
  theirs "$1" "$2" >/dev/null
  o=() t=() size=0
  for _ in $(seq "$runs"); do
    r=$(ours "$1")
    o+=("${r%% *}")
    size=${r##* }
    t+=("$(theirs "$1" "$2")")
  done
  ours_s=$(printf '%s\n' "${o[@]}" | median)
  theirs_s=$(printf '%s\n' "${t[@]}" | median)
  ref_size=$(theirs_size "$1" "$2")
  printf '%-34s ours %8.3f s   zip %s %8.3f s   ratio %s   size ours %d MiB, zip %s %d MiB\n' \
    "folder of $mib MiB of $1 files" "$ours_s" "$2" "$theirs_s" "$(ratio "$ours_s" "$theirs_s")" \
    $((size >> 20)) "$2" $((ref_size >> 20))
done
