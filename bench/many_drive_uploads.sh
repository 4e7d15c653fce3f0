#!/usr/bin/env bash
# Many drives uploading at once, against the daemon of scripts/run (start that first): makes
# DRIVES shared drives (64), each with an editor of its own, then UPLOADERS clients (DRIVES;
# client i uploads into drive i modulo DRIVES, as its editor) each create and finish small resumable
# uploads (BODY_BYTES, 4096) into its drive, one after the other, for SECONDS_TO_RUN (600)
# (the pool must hold DRIVES x uploads x BODY_BYTES). Every request has a
# deadline of its own (REQUEST_TIMEOUT, 60 s): a request that does not answer within it
# counts as hung. Prints the uploads finished, the requests that failed or hung, and
# the slowest final PATCH, the uploads a second and the final PATCH's p99, and the answers by status; exits 1 when any request hung or
# failed (the clients' logs are then kept).
# TAVIX_RUN_PORT_OFFSET and TAVIX_RUN_STATE as for the run.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/lib/pg.sh
drives=${DRIVES:-64}
uploaders=${UPLOADERS:-$drives}
seconds=${SECONDS_TO_RUN:-600}
timeout=${REQUEST_TIMEOUT:-60}
body_bytes=${BODY_BYTES:-4096}
prefix=${DRIVE_PREFIX:-load}
state=${TAVIX_RUN_STATE:-$root/.run}
offset=${TAVIX_RUN_PORT_OFFSET:-0}
port=${TAVIX_RUN_PG_PORT:-$((55433 + offset))}
api=http://127.0.0.1:$((16080 + offset))
pool=5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10
mona=7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6
work=$(mktemp -d /tmp/tavix-many-drives.XXXXXX)
keep=0
trap '[ "$keep" = 1 ] || rm -rf "$work"' EXIT
sql() { runuser -u postgres -- "$(pg_bin)/psql" -h "$state/pg" -p "$port" -d tavix_drive -tAc "$1"; }
tavsim() { build/release/bin/tavsim ctl --dir "$state/tavsim" "$1" >/dev/null; }
b64() { printf %s "$1" | base64 -w0; }

[ "$(curl -s -o /dev/null -w "%{http_code}" "$api/api")" != 000 ] || { echo "no daemon on $api: start scripts/run first" >&2; exit 1; }
tavsim "{\"cmd\":\"user.add\",\"user\":{\"id\":\"$mona\",\"username\":\"mona\",\"first_name\":\"Mona\",\"credential\":\"Mona-Pass-123\",\"scopes\":[\"manage:controller:drive\"]}}" || true
for _ in $(seq 600); do
  [ "$(sql "SELECT count(*) FROM users WHERE username = 'mona'")" = 1 ] && break
  sleep 0.1
done

# One uploader per drive, its editor: the daemon bounds the uploads one user sends at once.
uploader() { printf '00000000-0000-4000-8000-%012d' "$1"; }
for i in $(seq "$drives"); do
  tavsim "{\"cmd\":\"user.add\",\"user\":{\"id\":\"$(uploader "$i")\",\"username\":\"loader$i\",\"first_name\":\"Loader\",\"credential\":\"Loader-Pass-123\"}}" || true
done
for _ in $(seq 600); do
  [ "$(sql "SELECT count(*) FROM users WHERE username LIKE 'loader%'")" -ge "$drives" ] && break
  sleep 0.2
done
for i in $(seq "$drives"); do
  name=$prefix$i
  [ "$(sql "SELECT count(*) FROM shared_drives WHERE name = '$name'")" = 1 ] && continue
  code=$(curl -s -o "$work/create.out" -w '%{http_code}' -X POST "$api/api/v1/shared" -H "X-UserId: $mona" \
    -H 'Content-Type: application/json' \
    -d "{\"name\": \"$name\", \"quota\": 1, \"storagePoolId\": \"$pool\", \"members\": [{\"id\": \"$(uploader "$i")\", \"role\": \"editor\"}]}")
  [ "$code" = 201 ] || { echo "drive $name not made: $code $(cat "$work/create.out")" >&2; exit 1; }
done

head -c "$body_bytes" /dev/urandom >"$work/body.bin"
client() {  # client number: writes one line per upload, "<create> <patch> <seconds of the patch>"
  local d=$(( ($1 - 1) % drives + 1 ))
  local name=$prefix$d end=$(($(date +%s) + seconds)) n=0
  local hdr=(-H "X-UserId: $(uploader "$d")" -H "Tus-Resumable: 1.0.0")
  while [ "$(date +%s)" -lt "$end" ]; do
    n=$((n + 1))
    local meta="filename $(b64 "c$1-f$n.bin"),shared-drive $(b64 "$name"),conflictResolution $(b64 rename)"
    local loc
    local head
    head=$(curl -s -m "$timeout" -D - -o /dev/null -X POST "${hdr[@]}" -H "Upload-Length: $body_bytes" \
      -H "Upload-Metadata: $meta" "$api/api/v1/files" | tr -d '\r')
    loc=$(awk -F': ' 'tolower($1) == "location" {print $2}' <<<"$head")
    if [ -z "$loc" ]; then echo "fail $(awk 'NR == 1 {print $2}' <<<"$head" | grep . || echo 000) 0"; continue; fi
    curl -s -m "$timeout" -o /dev/null -w "ok %{http_code} %{time_total}\n" -X PATCH "${hdr[@]}" \
      -H 'Content-Type: application/offset+octet-stream' -H "Upload-Offset: 0" --data-binary "@$work/body.bin" "$api$loc"
  done >"$work/client-$1.log"
}
echo "$uploaders clients uploading into $drives drives for ${seconds}s (request deadline ${timeout}s); load average $(cut -d' ' -f1-3 /proc/loadavg)"
for i in $(seq "$uploaders"); do client "$i" & done
wait
cat "$work"/client-*.log >"$work/all.log"
finished=$(awk '$1 == "ok" && $2 == 204' "$work/all.log" | wc -l)
hung=$(awk '$2 == "000"' "$work/all.log" | wc -l)
failed=$(awk '$2 != "000" && ($1 == "fail" || $2 != 204)' "$work/all.log" | wc -l)
slowest=$(awk '$1 == "ok" && $2 == 204 {if ($3 > m) m = $3} END {print m + 0}' "$work/all.log")
p99=$(awk '$1 == "ok" && $2 == 204 {print $3}' "$work/all.log" | sort -g | awk '{a[NR] = $1} END {i = int(NR * 0.99); if (i < 1) i = 1; print a[i] + 0}')
echo "uploads finished: $finished ($(python3 -c "print('%.1f' % ($finished / $seconds))")/s); requests hung: $hung; failed: $failed; final PATCH p99 ${p99}s, slowest ${slowest}s"
echo "answers (creation refused: fail <status>; final PATCH: ok <status>):"
awk '{print "  " $1, ($2 == "" ? "none" : $2)}' "$work/all.log" | sort | uniq -c
if [ "$hung" = 0 ] && [ "$failed" = 0 ]; then exit 0; fi
keep=1
echo "clients' logs kept in $work" >&2
exit 1
