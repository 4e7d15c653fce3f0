#!/usr/bin/env bash
# Faults a console meets, against the daemon of scripts/run (start that first, as root;
# loopback only). Four checks, each bounded in count and time (a few minutes in all):
#   full drive  a shared drive of 1 GB is filled to its quota where the file system
#               counts it, then emptied through the API alone: a DELETE of every file and
#               the trash route for what its trash took; the drive takes writes again.
#   refusals    a table of client mistakes on many routes (unknown ids, bad bodies, a
#               name taken, a missing caller): each is answered 4xx and the error log
#               gains no line.
#   outages     CLIENTS clients (8) send a mix of requests (reads, folder makes, resumable
#               uploads) while PostgreSQL is stopped for PG_AWAY seconds (30) and then
#               while the core service is away: answers are counted by route and status;
#               none may be 500, and none 401 for a caller who is signed in.
#   records     once the database is back, no upload record is left for an upload that
#               finished (within RECORD_WAIT seconds, 60).
# With KILL_TAVSIM=1 (the default) the core service is taken away by killing tavsim outright
# (kill -9), last: the run then has no platform left and is to be stopped and started
# again; KILL_TAVSIM=0 stops only tavsim's core-service module and starts it again.
# Prints each check's answer and exits 1 when one fails. TAVIX_RUN_PORT_OFFSET and
# TAVIX_RUN_STATE as for the run; TAVIX_RUN_BIN as for the run (default build/dev/bin,
# then build/release/bin).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source scripts/lib/pg.sh
state=${TAVIX_RUN_STATE:-$root/.run}
offset=${TAVIX_RUN_PORT_OFFSET:-0}
port=${TAVIX_RUN_PG_PORT:-$((55433 + offset))}
api=http://127.0.0.1:$((16080 + offset))
clients=${CLIENTS:-8}
pg_away=${PG_AWAY:-30}
record_wait=${RECORD_WAIT:-60}
kill_tavsim=${KILL_TAVSIM:-1}
bin=${TAVIX_RUN_BIN:-}
[ -n "$bin" ] || { [ -x build/dev/bin/tavsim ] && bin=build/dev/bin || bin=build/release/bin; }
pool=5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10
owner=0e4f6a8c-2b1d-4e3f-9a5b-7c6d8e9f0a12
mona=7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6
una=0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a
work=$(mktemp -d /tmp/tavix-outages.XXXXXX)
trap 'rm -rf "$work"' EXIT
sql() { runuser -u postgres -- "$(pg_bin)/psql" -h "$state/pg" -p "$port" -d tavix_drive -tAc "$1" 2>/dev/null; }
tavsim() { "$bin/tavsim" ctl --dir "$state/tavsim" "$1" >/dev/null; }
b64() { printf %s "$1" | base64 -w0; }
failed=0
fail() { echo "FAIL: $*"; failed=1; }
error_lines() { cat "$state"/logs/error*.log 2>/dev/null | wc -l; }

[ "$(curl -s -o /dev/null -w "%{http_code}" "$api/api")" != 000 ] || { echo "no daemon on $api: start scripts/run first" >&2; exit 1; }
tavsim "{\"cmd\":\"user.add\",\"user\":{\"id\":\"$mona\",\"username\":\"mona\",\"first_name\":\"Mona\",\"credential\":\"Mona-Pass-123\",\"scopes\":[\"manage:controller:drive\"]}}" || true
tavsim "{\"cmd\":\"user.add\",\"user\":{\"id\":\"$una\",\"username\":\"una\",\"first_name\":\"Una\",\"credential\":\"Una-Pass-123\"}}" || true
for _ in $(seq 600); do
  [ "$(sql "SELECT count(*) FROM users WHERE username IN ('mona', 'una')")" = 2 ] && break
  sleep 0.1
done
# Mona (a drive manager) makes the drives; Una, their editor, works in them.
M=(-H "X-UserId: $mona")
H=(-H "X-UserId: $una")

# A shared drive of its own (1 GB), made once per state folder.
drive_named() {  # name -> id, made when missing
  local name=$1 id
  id=$(sql "SELECT id FROM shared_drives WHERE name = '$name'")
  if [ -z "$id" ]; then
    curl -s -o "$work/create.out" -X POST "$api/api/v1/shared" "${M[@]}" -H 'Content-Type: application/json' \
      -d "{\"name\": \"$name\", \"quota\": 1, \"storagePoolId\": \"$pool\", \"members\": [{\"id\": \"$una\", \"role\": \"editor\"}]}"
    id=$(sql "SELECT id FROM shared_drives WHERE name = '$name'")
  fi
  echo "$id"
}

# ---- full drive ---------------------------------------------------------------------------
echo "== full drive"
full=$(drive_named OutageFull)
[ -n "$full" ] || { echo "no drive OutageFull: $(cat "$work/create.out")" >&2; exit 1; }
folder=$state/tavsim/sandbox/volume/$pool/.srv/.tavix-drive/OutageFull
for _ in $(seq 100); do [ -d "$folder/.data" ] && break; sleep 0.1; done
# Big files, then small ones, until the quota refuses a write.
i=0
while [ $i -lt 400 ]; do
  size=$([ $i -lt 4 ] && echo 300M || echo 64K)
  if ! head -c "$size" /dev/zero 2>/dev/null | dd of="$folder/.data/f$i.bin" bs=1M iflag=fullblock conv=fsync status=none 2>/dev/null; then
    [ $i -ge 4 ] && break
  fi
  i=$((i + 1))
done
if head -c 1M /dev/zero | dd of="$folder/.data/probe.bin" bs=1M conv=fsync status=none 2>/dev/null; then
  echo "note: the drive took more (its pool is no image, or has no quota groups): the quota is the daemon's alone"
fi
files=$(ls "$folder/.data" | wc -l)
declare -A del=()
for f in $(ls "$folder/.data"); do
  code=$(curl -s -o /dev/null -w '%{http_code}' -X DELETE "${H[@]}" "$api/api/v2/drives/$full/files/%252F$f")
  del[$code]=$((${del[$code]:-0} + 1))
done
purged=0
declare -A pur=()
for f in $(ls "$folder/.trashcan" 2>/dev/null); do
  code=$(curl -s -o /dev/null -w '%{http_code}' -X DELETE "${H[@]}" "$api/api/v1/trash-resources/trash/shared/OutageFull/$f")
  pur[$code]=$((${pur[$code]:-0} + 1))
  purged=$((purged + 1))
done
left=$(find "$folder/.data" "$folder/.trashcan" -type f 2>/dev/null | wc -l)
echo "$files files: DELETE answers $(for k in "${!del[@]}"; do printf '%s x%s ' "$k" "${del[$k]}"; done); trash route answers $(for k in "${!pur[@]}"; do printf '%s x%s ' "$k" "${pur[$k]}"; done)(of $purged); $left files left"
[ "${del[200]:-0}" = "$files" ] || fail "not every DELETE of the full drive answered 200"
[ "$left" = 0 ] || fail "the full drive was not emptied"
head -c 8M /dev/zero | dd of="$folder/.data/room-again.bin" bs=1M conv=fsync status=none 2>/dev/null || fail "no room came back"
rm -f "$folder/.data/room-again.bin"

# ---- refusals -------------------------------------------------------------------------------
echo "== refusals"
team=$(drive_named OutageTeam)
nobody=2f1d3c4b-5a69-4788-99aa-bbccddeeff00
before=$(error_lines)
refusals=(
  "GET /api/v2/drives/$nobody/files/%252F/children"
  "GET /api/v2/drives/$team/files/%252Fno-such/children"
  "DELETE /api/v2/drives/$team/files/%252Fno-such.txt"
  "POST /api/v2/drives/$team/files/%252Fno-such.txt/restore"
  "POST /api/v2/drives/$team/files/%252Fx.txt/restore?snapshotId=$nobody"
  "GET /api/v2/iscsi/host-groups/$nobody"
  "PATCH /api/v2/iscsi/host-groups/$nobody {}"
  "POST /api/v2/iscsi/luns {\"name\":\"\"}"
  "DELETE /api/v2/iscsi/luns/$nobody"
  "POST /api/v1/shared {\"name\":\"OutageTeam\",\"quota\":1,\"storagePoolId\":\"$pool\"}"
  "POST /api/v1/shared {not json"
  "GET /api/v1/trash-resources/trash/shared/OutageTeam/no-such"
  "PUT /api/v1/trash-resources/trash/shared/OutageTeam/no-such"
  "DELETE /api/v1/trash-resources/trash/shared/no-such-drive/x"
  "POST /api/v1/systems/remote-backup/destinations/$nobody/buckets {\"name\":\"a\\nb\"}"
  "DELETE /api/v2/storage/pools/$pool/scrubbing"
  "GET /api/v2/no-such-route"
)
declare -A ref=()
for r in "${refusals[@]}"; do
  read -r method path body <<<"$r"
  code=$(curl -s -o "$work/refusal.out" -w '%{http_code}' -X "$method" "${H[@]}" -H 'Content-Type: application/json' \
    ${body:+--data "$body"} "$api$path")
  ref[$code]=$((${ref[$code]:-0} + 1))
  case $code in 4??) ;; *) fail "refusal $method $path answered $code: $(head -c 200 "$work/refusal.out")" ;; esac
done
sleep 1  # the error log is written by the logger's own thread
after=$(error_lines)
echo "${#refusals[@]} refusals: $(for k in "${!ref[@]}"; do printf '%s x%s ' "$k" "${ref[$k]}"; done); error log $before -> $after lines"
[ "$after" = "$before" ] || { fail "the error log gained lines for refusals:"; cat "$state"/logs/error*.log | tail -n $((after - before)); }

# ---- outages --------------------------------------------------------------------------------
echo "== outages"
head -c 4096 /dev/urandom >"$work/body.bin"
client() {  # number: one line per request, "<route> <status>"
  local n=0 me=$1 loc= hdr=(-H "X-UserId: $una" -H "Tus-Resumable: 1.0.0")
  while [ ! -e "$work/stop" ] && [ $n -lt 3000 ]; do
    n=$((n + 1))
    echo "GET/v2/drives/:id/children $(curl -s -m 30 -o /dev/null -w '%{http_code}' "${H[@]}" "$api/api/v2/drives/$team/files/%252F/children")"
    echo "GET/v1/shared $(curl -s -m 30 -o /dev/null -w '%{http_code}' "${H[@]}" "$api/api/v1/shared")"
    echo "GET/v1/trash-resources $(curl -s -m 30 -o /dev/null -w '%{http_code}' "${H[@]}" "$api/api/v1/trash-resources/trash/shared/OutageTeam/")"
    echo "POST/v2/drives/:id/files $(curl -s -m 30 -o /dev/null -w '%{http_code}' -X POST "${H[@]}" \
      "$api/api/v2/drives/$team/files/%252Fc$phase-$me-$n?newFolder=true")"
    # The upload made in the round before is finished now: one made before an outage
    # finishes during it.
    [ -n "$loc" ] && echo "PATCH/v1/files/:id $(curl -s -m 30 -o /dev/null -w '%{http_code}' -X PATCH "${hdr[@]}" \
      -H 'Content-Type: application/offset+octet-stream' -H 'Upload-Offset: 0' --data-binary "@$work/body.bin" "$api$loc")"
    local meta="filename $(b64 "u$phase-$me-$n.bin"),shared-drive $(b64 OutageTeam),conflictResolution $(b64 rename)" head
    head=$(curl -s -m 30 -D - -o /dev/null -X POST "${hdr[@]}" -H "Upload-Length: 4096" -H "Upload-Metadata: $meta" \
      "$api/api/v1/files" | tr -d '\r')
    loc=$(awk -F': ' 'tolower($1) == "location" {print $2}' <<<"$head")
    echo "POST/v1/files $(awk 'NR == 1 {print $2}' <<<"$head" | grep . || echo 000)"
    sleep 0.2
  done >"$work/client-$me.log"
}
tally() {  # phase: the answers of the clients' logs by route and status
  cat "$work"/client-*.log | sort | uniq -c | awk -v p="$1" '{printf "  %-9s %-32s %s x%s\n", p, $2, $3, $1}'
  local bad
  bad=$(cat "$work"/client-*.log | awk '$2 == 500 || $2 == 401' | sort | uniq -c)
  [ -z "$bad" ] || fail "$1: answers 500 or 401:"$'\n'"$bad"
  rm -f "$work"/client-*.log "$work/stop"
}
phase=$(date +%s)
run_clients() {  # the fault, a command run while the clients go on (3 s after they start)
  phase=$((phase + 1))
  for i in $(seq "$clients"); do client "$i" & done
  sleep 3
  eval "$1"
  sleep 3
  touch "$work/stop"
  wait
}
pg_bin_dir=$(pg_bin)
pg_out() {
  runuser -u postgres -- "$pg_bin_dir/pg_ctl" -D "$state/pg/data" -m fast -w -t 30 stop >/dev/null
  sleep "$pg_away"
  runuser -u postgres -- "$pg_bin_dir/pg_ctl" -D "$state/pg/data" -l "$state/pg/server.log" -w -t 60 \
    -o "-k $state/pg -p $port -c listen_addresses=127.0.0.1 -c timezone=UTC -c log_timezone=UTC -c max_connections=400" \
    start >/dev/null
}
run_clients pg_out
tally postgres
# Uploads that finished while the database was away leave no record once it is back.
finished_left() {
  local n=0 id bin
  while IFS='|' read -r id bin; do
    [ -n "$id" ] && [ ! -e "$bin" ] && n=$((n + 1))
  done < <(sql "SELECT id, info->'Storage'->>'binPath' FROM file_upload_infos")
  echo $n
}
at_first=$(finished_left)
waited=0
while [ "$(finished_left)" != 0 ] && [ $waited -lt "$record_wait" ]; do sleep 1; waited=$((waited + 1)); done
left=$(finished_left)
echo "records of finished uploads: $at_first as the database came back, $left ${waited}s later (of $(sql "SELECT count(*) FROM file_upload_infos") records)"
[ "$left" = 0 ] || fail "upload records of finished uploads were left"

if [ "$kill_tavsim" = 1 ]; then
  tavsim_pid=$(pgrep -f -- "$bin/tavsim --dir $state/tavsim" | head -1)
  run_clients "kill -9 $tavsim_pid; sleep 15"
  tally tavsim
  echo "tavsim was killed: stop the run and start it again"
else
  run_clients "tavsim '{\"cmd\":\"module.stop\",\"name\":\"tavcore\"}'; sleep 15; tavsim '{\"cmd\":\"module.start\",\"name\":\"tavcore\"}'"
  tally tavcore
fi
[ "$failed" = 0 ] && echo "all checks passed"
exit "$failed"
