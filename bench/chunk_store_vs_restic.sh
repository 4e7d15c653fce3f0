#!/usr/bin/env bash
# A folder stored into a chunk repository on a local folder through the real writer
# (bench/chunk_store.cpp: read, chunk, hash, compress, seal, pack, one synced index commit
# per file), then stored again unchanged, against `restic backup` of the same folder into
# a local restic repository, twice, on the same pinned cores. The folder holds
# TAVIX_BENCH_MIB (1024) MiB of mixed files made here: a few large ones, a few hundred of
# middling size and some thousands of small ones, part compressible text, part random
# bytes. Each figure is the median of TAVIX_BENCH_RUNS runs (3), ours and the reference
# interleaved, each run into a fresh repository. Prints the time, throughput and stored
# bytes of both, first and second run, and the ratios.
#
#   TAVIX_BENCH_MIB=1024 TAVIX_BENCH_RUNS=3 TAVIX_BENCH_CORES=8 TAVIX_BENCH_FIRST_CORE=0
#   TAVIX_BENCH_THREADS=8        files stored at once (4 of them write at a time, the
#                                repository's writer slots; the others wait for theirs or
#                                for the flush of their commit)
#   TAVIX_BENCH_PLAINTEXT=1      store without sealing (restic always encrypts)
#   TAVIX_BENCH_LZ4_LEVEL=0      our compressor's level (the repository's default is 0;
#                                3 and up compress harder in the same frame format)
#   TAVIX_BENCH_DIR=<folder>     where the folder and repositories go (default: a
#                                folder of its own under the build folder)
#   TAVIX_BENCH_PERF=<file>      record our first store of one more run (perf record --call-graph dwarf)
#   bench/chunk_store_vs_restic.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup
source scripts/lib/build.sh
build_preset release ${TAVIX_JOBS:+-j "$TAVIX_JOBS"} chunk_store >/dev/null

mib=${TAVIX_BENCH_MIB:-1024}
runs=${TAVIX_BENCH_RUNS:-3}
cores=${TAVIX_BENCH_CORES:-8}
first_core=${TAVIX_BENCH_FIRST_CORE:-0}
threads=${TAVIX_BENCH_THREADS:-8}
pin="$first_core-$((first_core + cores - 1))"
work=${TAVIX_BENCH_DIR:-$root/build/release/chunkbench}
mkdir -p "$work"
src=$work/folder
ours_flags=()
[ "${TAVIX_BENCH_PLAINTEXT:-0}" = 1 ] && ours_flags+=(--plaintext)
ours_flags+=(--lz4-level "${TAVIX_BENCH_LZ4_LEVEL:-0}")
command -v restic >/dev/null || { echo "restic is not installed (scripts/setup installs it)" >&2; exit 1; }

source bench/lib/mixed_folder.sh
make_mixed_folder "$src" "$mib"
files=$(find "$src" -type f ! -name .made | wc -l)
cat $(find "$src" -type f) >/dev/null  # both read it from the page cache

echo "machine: $(nproc --all) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) (other work shares the machine)"
echo "folder: $mib MiB in $files files; both pinned to cores $pin; ours with $threads files at once, LZ4 level ${TAVIX_BENCH_LZ4_LEVEL:-0}; median of $runs"
source bench/lib/restic_pair.sh
ours() {
  taskset -c "$pin" build/release/bin/chunk_store "$src" "$work/ours" "$1" --threads "$threads" "${ours_flags[@]}" |
    sed -n 's/^seconds=\([0-9.]*\) .*/\1/p'
}
restic_pair_runs
if [ -n "${TAVIX_BENCH_PERF:-}" ]; then
  rm -rf "$work/ours"
  taskset -c "$pin" perf record --call-graph dwarf -F 499 -o "$TAVIX_BENCH_PERF" build/release/bin/chunk_store "$src" "$work/ours" 1 \
    --threads "$threads" "${ours_flags[@]}" >/dev/null 2>&1
  echo "profile of our first store: $TAVIX_BENCH_PERF"
fi
rm -rf "$work/ours" "$work/restic" "$RESTIC_CACHE_DIR"

col() { cut -d' ' -f"$1" "$work/figures" | median; }
o1=$(col 1); o2=$(col 2); os=$(col 3); t1=$(col 4); t2=$(col 5); ts=$(col 6)
python3 - "$mib" "$o1" "$o2" "$os" "$t1" "$t2" "$ts" <<'PY'
import sys
mib, o1, o2, os_, t1, t2, ts = int(sys.argv[1]), *map(float, sys.argv[2:])
print("first store:  ours %.2f s (%.0f MiB/s), restic %.2f s (%.0f MiB/s): throughput %.2fx restic's" % (o1, mib / o1, t1, mib / t1, t1 / o1))
print("stored bytes: ours %d, restic %d: %.2fx restic's" % (os_, ts, os_ / ts))
print("second store: ours %.2f s, restic %.2f s: %.2fx restic's time" % (o2, t2, o2 / t2))
PY
