#!/usr/bin/env bash
# A cloud backup task's first run of a folder through the real writer (the drive walk:
# every file read, hashed and stored as its blob, every folder as its tree, then the
# drive entry and the manifest; bench/cloud_backup_run.cpp) against `restic backup` of
# the same folder, each into a fresh store of the same kind: a local folder on the same
# disk, every object synced as restic's local backend syncs its files. Then the second
# run of both over the unchanged folder. Both are pinned to the same cores and read the
# folder from the page cache; ours and the reference take turns, each figure is the
# median of TAVIX_BENCH_RUNS runs (3). The folder is bench/lib/mixed_folder.sh's mix of
# large, middling and small files, half of the bytes compressible text.
#
#   TAVIX_BENCH_MIB=1024 TAVIX_BENCH_RUNS=3 TAVIX_BENCH_CORES=4 TAVIX_BENCH_FIRST_CORE=24
#   TAVIX_BENCH_BLOB_WORKERS=0   the run's blob slots (0: the writer's default)
#   TAVIX_BENCH_FSYNC=1          0 stores our objects without syncing them
#   TAVIX_BENCH_DIR=<folder>     where the folder and the stores go (default: a folder of
#                                its own under the build folder)
#   TAVIX_BENCH_PERF=<file>      record our first run of one more turn (perf record --call-graph dwarf)
#   bench/cloud_backup_vs_restic.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup
source scripts/lib/build.sh
build_preset release ${TAVIX_JOBS:+-j "$TAVIX_JOBS"} cloud_backup_run >/dev/null

mib=${TAVIX_BENCH_MIB:-1024}
runs=${TAVIX_BENCH_RUNS:-3}
cores=${TAVIX_BENCH_CORES:-4}
first_core=${TAVIX_BENCH_FIRST_CORE:-24}
pin="$first_core-$((first_core + cores - 1))"
work=${TAVIX_BENCH_DIR:-$root/build/release/cloudbench}
mkdir -p "$work"
src=$work/folder
ours_flags=(--blob-workers "${TAVIX_BENCH_BLOB_WORKERS:-0}")
[ "${TAVIX_BENCH_FSYNC:-1}" = 0 ] && ours_flags+=(--no-fsync)
command -v restic >/dev/null || { echo "restic is not installed (scripts/setup installs it)" >&2; exit 1; }

source bench/lib/mixed_folder.sh
make_mixed_folder "$src" "$mib"
files=$(find "$src" -type f | wc -l)
cat $(find "$src" -type f) >/dev/null  # both read it from the page cache

echo "machine: $(nproc --all) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) (other work shares the machine)"
echo "folder: $mib MiB in $files files; both pinned to cores $pin, stores in $work; median of $runs"
source bench/lib/restic_pair.sh
ours() {
  taskset -c "$pin" build/release/bin/cloud_backup_run "$src" "$work/ours" "$1" "${ours_flags[@]}" |
    sed -n 's/^seconds=\([0-9.]*\) .*/\1/p'
}
restic_pair_runs
if [ -n "${TAVIX_BENCH_PERF:-}" ]; then
  rm -rf "$work/ours"
  taskset -c "$pin" perf record --call-graph dwarf -F 499 -o "$TAVIX_BENCH_PERF" \
    build/release/bin/cloud_backup_run "$src" "$work/ours" 1 "${ours_flags[@]}" >/dev/null 2>&1
  echo "profile of our first run: $TAVIX_BENCH_PERF"
fi
rm -rf "$work/ours" "$work/restic" "$RESTIC_CACHE_DIR"

col() { cut -d' ' -f"$1" "$work/figures" | median; }
o1=$(col 1); o2=$(col 2); os=$(col 3); t1=$(col 4); t2=$(col 5); ts=$(col 6)
python3 - "$mib" "$o1" "$o2" "$os" "$t1" "$t2" "$ts" <<'PY'
import sys
mib, o1, o2, os_, t1, t2, ts = int(sys.argv[1]), *map(float, sys.argv[2:])
print("first run:    ours %.2f s (%.0f MiB/s), restic %.2f s (%.0f MiB/s): %.2fx restic's time" % (o1, mib / o1, t1, mib / t1, o1 / t1))
print("second run:   ours %.2f s, restic %.2f s: %.2fx restic's time" % (o2, t2, o2 / t2))
print("stored bytes: ours %d, restic %d: %.2fx restic's" % (os_, ts, os_ / ts))
PY
