#!/usr/bin/env bash
# Many users at once, against each part alone, under scripts/run (release build, servers
# pinned): LISTERS connections listing a 10-entry folder (100), DOWNLOADERS connections
# downloading a 4 MiB file (50) and UPLOADERS clients each finishing 64 KiB resumable
# uploads one after the other (50), every part first alone and then all together, for
# TAVIX_BENCH_SECONDS each (10). Prints each part's rate alone and in the mix and their
# ratio, the download's p99 alone and in the mix and their ratio, the daemon's threads and
# resident memory before the first run and 5 s after the last, and the file-activity
# records: the downloads and uploads the clients saw answered against the rows that
# arrived in file_activities (none may be missing) and the records the log says were
# dropped, and the cores the daemon kept busy in each part alone and in the mix (its CPU
# time over the part's seconds). Each figure is the median of TAVIX_BENCH_RUNS runs (3).
#
#   TAVIX_BENCH_SECONDS=10 TAVIX_BENCH_RUNS=3 TAVIX_BENCH_CORES=4 TAVIX_BENCH_FIRST_CORE=0
#   LISTERS=100 DOWNLOADERS=50 UPLOADERS=50 TAVIX_BENCH_SETTLE=25 (seconds of the last reading past the 5 s)
#   TAVIX_BENCH_WARMUP=1 (seconds of each part before the second reading of the daemon)
# The run uses a state folder of its own and TAVIX_RUN_PORT_OFFSET (default 670), and is
# stopped at the end.
#   bench/mixed_load.sh
set -euo pipefail
source "$(dirname "$0")/lib/start.sh"
bench_start 670 upload_client

secs=${TAVIX_BENCH_SECONDS:-10}
listers=${LISTERS:-100}
downloaders=${DOWNLOADERS:-50}
uploaders=${UPLOADERS:-50}

source bench/lib/wrk.sh
source bench/lib/apirun.sh
bench_work_dir mixbench
load_cores=$(python3 -c 'import os, sys; f, c = map(int, sys.argv[1:]); print(",".join(str(i) for i in sorted(os.sched_getaffinity(0)) if not f <= i < f + c))' "$first_core" "$cores")
echo "machine: $(nproc --all) cores, load average $(cut -d' ' -f1-3 /proc/loadavg) (other work shares the machine)"
echo "servers pinned to cores $pin, clients on $load_cores; median of $runs, $secs s each"
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

# One user sends every upload: the cap on bodies one user sends at once is raised past them.
start_api_run "${TAVIX_RUN_IMAGE_MIB:-16384}" ".http.maxBodiesPerUser = $((uploaders + 16))"
mkdir -p "$data/ten"
for i in $(seq 10); do printf 'entry %d\n' "$i" >"$data/ten/file-$i.txt"; done
head -c $((4 << 20)) /dev/urandom >"$data/big.bin"
chown -R "$owner" "$data/ten" "$data/big.bin"
head -c $((64 << 10)) /dev/urandom >"$work/body.bin"
list_url="$api/api/v2/drives/$drive/files/ten/children"
down_url="$api/api/v2/drives/$drive/files/big.bin/content"
for u in "$list_url" "$down_url"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H "X-UserId: $una" "$u")
  [ "$code" = 200 ] || { echo "$u answered $code" >&2; exit 1; }
done
host=127.0.0.1:$((16080 + offset))

threads() { ls "/proc/$daemon_pid/task" | wc -l; }
rss_mib() { awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$daemon_pid/status"; }
# The resident memory's parts: anonymous, and file pages (code and data read from files,
# which the kernel takes back under pressure).
rss_parts() { awk '/^RssAnon/ {a = $2} /^RssFile/ {f = $2} /^RssShmem/ {s = $2} END {printf "%.1f anonymous, %.1f file, %.1f shared", a / 1024, f / 1024, s / 1024}' "/proc/$daemon_pid/status"; }
records() { sql "SELECT count(*) FROM file_activities"; }
# The daemon's CPU time so far (user and system, all its threads), in seconds.
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / hz}' "/proc/$daemon_pid/stat"; }
# Appends to $work/$1 the cores the daemon kept busy since the reading $2 over $secs.
busy() { python3 -c "print('%.2f' % (($(cpu_s) - $2) / $secs))" >>"$work/$1"; }
dropped() { cat "$state/logs/fileActivity.log" 2>/dev/null | grep -cE "dropped|lost" || true; }

# The parts; each writes its figures into $work/<part>.out.
listing() {
  run_wrk "$load_cores" -- -t8 -c"$listers" -d"${secs}s" --latency -H "X-UserId: $una" "$list_url" >"$work/listing.out"
}
downloading() {
  run_wrk "$load_cores" -- -t8 -c"$downloaders" -d"${secs}s" --timeout 30s --latency -H "X-UserId: $una" "$down_url" \
    >"$work/download.out"
}
uploading() {
  local i ups=()
  for i in $(seq "$uploaders"); do
    (
      end=$(($(date +%s%N) + secs * 1000000000))
      while [ "$(date +%s%N)" -lt "$end" ]; do
        taskset -c "$load_cores" build/release/bin/upload_client "$host" "$una" "$work/body.bin" 0 || echo failed
      done
    ) >"$work/upload-$i.out" 2>&1 &
    ups+=($!)
  done
  wait "${ups[@]}"
  cat "$work"/upload-*.out >"$work/upload.out"
  if grep -q failed "$work/upload.out"; then echo "uploads failed: $(grep -v '^[0-9.]*$' "$work/upload.out" | head -3)" >&2; exit 1; fi
}
upload_rate() { python3 -c "print('%.1f' % ($(grep -c . "$work/upload.out") / $secs))"; }
downloads_done() { awk '/requests in/ {print $1}' "$work/download.out"; }
uploads_done() { grep -c . "$work/upload.out"; }
# Waits until the rows of file_activities reach $1 or stop growing for five seconds.
settle() {
  local want=$1 last=-1 same=0 now
  while :; do
    now=$(records)
    [ "$now" -ge "$want" ] && break
    if [ "$now" = "$last" ]; then same=$((same + 1)); else same=0; fi
    [ "$same" -ge 50 ] && break
    last=$now
    sleep 0.1
  done
}

threads_before=$(threads)
rss_before=$(rss_mib)
parts_before=$(rss_parts)
# A second reading after each part has run for TAVIX_BENCH_WARMUP seconds (1; 0: none): the
# code and data pages the routes read at their first use are in then, so that what the
# loads leave is told apart from what a first request pages in.
warmup=${TAVIX_BENCH_WARMUP:-1}
if [ "$warmup" != 0 ]; then
  full_secs=$secs
  secs=$warmup
  listing
  downloading
  uploading
  secs=$full_secs
  sleep 5
fi
threads_warm=$(threads)
rss_warm=$(rss_mib)
parts_warm=$(rss_parts)
for run in $(seq "$runs"); do
  c=$(cpu_s)
  listing
  busy cores.listing "$c"
  rate <"$work/listing.out" >>"$work/alone.listing"
  c=$(cpu_s)
  downloading
  busy cores.download "$c"
  rate <"$work/download.out" >>"$work/alone.download"
  pct 99 <"$work/download.out" >>"$work/alone.p99"
  c=$(cpu_s)
  uploading
  busy cores.upload "$c"
  upload_rate >>"$work/alone.upload"

  before=$(records)
  c=$(cpu_s)
  listing &
  l=$!
  downloading &
  d=$!
  uploading
  wait "$l" "$d"
  busy cores.mix "$c"
  rate <"$work/listing.out" >>"$work/mix.listing"
  rate <"$work/download.out" >>"$work/mix.download"
  pct 99 <"$work/download.out" >>"$work/mix.p99"
  upload_rate >>"$work/mix.upload"
  want=$((before + $(downloads_done) + $(uploads_done)))
  settle "$want"
  echo "$(( $(records) - before )) $((want - before))" >>"$work/mix.records"
  echo "run $run: listing $(tail -1 "$work/mix.listing")/s, downloads $(tail -1 "$work/mix.download")/s (p99 $(tail -1 "$work/mix.p99") ms), uploads $(tail -1 "$work/mix.upload")/s in the mix; load average $(cut -d' ' -f1 /proc/loadavg)"
done
sleep 5
threads_after=$(threads)
rss_after=$(rss_mib)
parts_after=$(rss_parts)
sleep "${TAVIX_BENCH_SETTLE:-25}"
threads_settled=$(threads)
rss_settled=$(rss_mib)
parts_settled=$(rss_parts)

m() { median <"$work/$1"; }
echo "== each part alone against the same part in the mix ($listers listing, $downloaders downloading 4 MiB, $uploaders uploading 64 KiB)"
for part in listing download upload; do
  alone=$(m "alone.$part")
  mix=$(m "mix.$part")
  echo "  $part: alone $alone/s   in the mix $mix/s   ratio $(ratio "$mix" "$alone")"
done
echo "  download p99: alone $(m alone.p99) ms   in the mix $(m mix.p99) ms   ratio $(ratio "$(m mix.p99)" "$(m alone.p99)")"
echo "  cores the daemon kept busy (of $cores): listing alone $(m cores.listing), downloads alone $(m cores.download), uploads alone $(m cores.upload), the mix $(m cores.mix)"
echo "== file-activity records of the mixes (arrived / answered downloads and uploads), and dropped lines in the log"
while read -r got want; do echo "  $got / $want"; done <"$work/mix.records"
echo "  dropped: $(dropped)"
echo "== the daemon: threads $threads_before before, $threads_after 5 s after; resident $rss_before MiB before, $rss_after MiB after"
echo "  resident before: $parts_before; 5 s after: $parts_after (MiB)"
echo "  after ${warmup} s of each part (5 s later): threads $threads_warm, resident $rss_warm MiB ($parts_warm); against it 5 s after the loads: $(python3 -c "print('%+.1f' % ($rss_after - $rss_warm))") MiB"
echo "  $((5 + ${TAVIX_BENCH_SETTLE:-25})) s after: threads $threads_settled, resident $rss_settled MiB ($parts_settled)"
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
