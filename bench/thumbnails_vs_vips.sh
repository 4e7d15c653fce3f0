#!/usr/bin/env bash
# Thumbnails through the daemon's thumbnail route under scripts/run against the image
# library's own program, on the same pinned cores: TAVIX_BENCH_THUMBS (200) JPEG pictures
# of TAVIX_BENCH_PICTURE (3000x2000), made by this script, each asked for once, one
# request after the other (its first thumbnail: the thumbnails are removed between runs),
# against `vipsthumbnail` run once per picture with the daemon's settings (at most
# TAVIX_BENCH_THUMB_SIZE (256) wide and twice that high, never enlarged, sRGB, JPEG quality
# 80, optimised coding, metadata stripped, on white). Each figure is the median of
# TAVIX_BENCH_RUNS runs (3), ours and the reference interleaved. Prints ours, the
# reference and the ratio.
#
#   TAVIX_BENCH_THUMBS=200 TAVIX_BENCH_PICTURE=3000x2000 TAVIX_BENCH_THUMB_SIZE=256
#   TAVIX_BENCH_RUNS=3 TAVIX_BENCH_CORES=4 TAVIX_BENCH_FIRST_CORE=0
#   TAVIX_BENCH_PERF=<folder>   record the daemon's profile (perf record -g) of one more
#                               run into <folder>/thumbnails.data
# The run uses a state folder of its own and TAVIX_RUN_PORT_OFFSET (default 700), and is
# stopped at the end.
#   bench/thumbnails_vs_vips.sh
set -euo pipefail
source "$(dirname "$0")/lib/start.sh"
bench_start 700

n=${TAVIX_BENCH_THUMBS:-200}
picture=${TAVIX_BENCH_PICTURE:-3000x2000}
size=${TAVIX_BENCH_THUMB_SIZE:-256}

source bench/lib/wrk.sh
source bench/lib/apirun.sh
bench_work_dir thumbbench
echo "machine: $(nproc --all) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) (other work shares the machine)"
echo "daemon, simulator and vipsthumbnail pinned to cores $pin; median of $runs"
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
now() { date +%s.%N; }
since() { python3 -c "import sys; print('%.3f' % ($(now) - $1))"; }

start_api_run "${TAVIX_RUN_IMAGE_MIB:-4096}" ".thumbnail.size = $size | ${TAVIX_RUN_CONFIG:-.}"
svc=$state/tavsim/sandbox/volume/$pool/.srv/.tavix-drive

# The pictures: a moving test pattern with grain, so that each decodes like a photograph.
pics=$work/pictures
mkdir -p "$pics"
taskset -c "$pin" ffmpeg -loglevel error -f lavfi -i "testsrc2=size=$picture:rate=25" \
  -vf "noise=alls=12:allf=t+u" -frames:v "$n" -pix_fmt yuvj420p -q:v 3 "$pics/p%03d.jpg"
cp "$pics"/*.jpg "$data/"
chown "$owner" "$data"/p*.jpg
sync
echo "pictures: $n JPEG of $picture, $(du -sh "$pics" | cut -f1) in all; thumbnails at most ${size}x$((2 * size))"

# One curl for every request, one after the other on one connection.
urls=$work/urls
for f in "$pics"/*.jpg; do
  printf 'url = "%s/api/v1/drives/%s/files/%s/thumbnail"\noutput = "/dev/null"\n' "$api" "$drive" "$(basename "$f")"
done >"$urls"
ours() {
  local t
  rm -rf "$svc/.thumbnails"
  t=$(now)
  curl -sf -H "X-UserId: $una" -K "$urls" || { echo "a thumbnail request failed" >&2; exit 1; }
  since "$t"
}
theirs() {
  local t f
  rm -rf "$work/ref"
  mkdir -p "$work/ref"
  t=$(now)
  for f in "$pics"/*.jpg; do
    taskset -c "$pin" vipsthumbnail "$f" --size "${size}x$((2 * size))>" --export-profile srgb \
      -o "$work/ref/%s.jpg[Q=80,optimize-coding,strip,background=255 255 255]"
  done
  since "$t"
}

threads() { awk '/^Threads:/ {print $2}' "/proc/$daemon_pid/status"; }
rss() { awk '/^VmRSS:/ {printf "%.0f MiB", $2 / 1024}' "/proc/$daemon_pid/status"; }
threads_before=$(threads 2>/dev/null || echo "?")
rss_before=$(rss 2>/dev/null || echo "?")
# One untimed round of each, so that both read the pictures from the page cache.
ours >/dev/null
theirs >/dev/null
made=$(find "$svc/.thumbnails" -name '*.thumb.jpg' | wc -l)
[ "$made" = "$n" ] || { echo "the daemon made $made thumbnails of $n" >&2; exit 1; }
# The same pictures come out: the first thumbnail's size is the reference's.
dims() { vipsheader -f width "$1" | tr '\n' x; vipsheader -f height "$1"; }
first=$(find "$svc/.thumbnails" -name 'p001.jpg.thumb.jpg')
[ "$(dims "$first")" = "$(dims "$work/ref/p001.jpg")" ] ||
  { echo "thumbnail $(dims "$first") against the reference's $(dims "$work/ref/p001.jpg")" >&2; exit 1; }
echo "thumbnails: $(dims "$first") of $(vipsheader -f width "$pics/p001.jpg")x$(vipsheader -f height "$pics/p001.jpg"), $(stat -c %s "$first") bytes (the reference's $(stat -c %s "$work/ref/p001.jpg"))"
for i in $(seq "$runs"); do
  ours >>"$work/ours"
  theirs >>"$work/theirs"
done
if [ -n "${TAVIX_BENCH_PERF:-}" ]; then
  mkdir -p "$TAVIX_BENCH_PERF"
  rm -rf "$svc/.thumbnails"
  perf record -q -g -p "$daemon_pid" -o "$TAVIX_BENCH_PERF/thumbnails.data" 2>/dev/null &
  perf_pid=$!
  sleep 0.5
  curl -sf -H "X-UserId: $una" -K "$urls"
  kill -INT "$perf_pid" 2>/dev/null || true  # perf may have ended on its own
  wait "$perf_pid" || true
fi
o=$(median <"$work/ours"); t=$(median <"$work/theirs")
echo "$n thumbnails of $picture JPEGs: ours $o s ($(python3 -c "print('%.1f' % ($o * 1000 / $n))") ms each)   vipsthumbnail per file $t s ($(python3 -c "print('%.1f' % ($t * 1000 / $n))") ms each)   ratio $(ratio "$o" "$t")"
echo "daemon: $threads_before threads and $rss_before before the first thumbnail, $(threads) and $(rss) after the last"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
