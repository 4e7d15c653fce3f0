# Starts the daemon's local run for a benchmark script and makes its user una a personal
# drive; sourced (after scripts/lib/pg.sh and bench/lib/wrk.sh, with $work, $pin and
# $offset set).
#   start_api_run IMAGE_MIB CONFIG   scripts/run pinned to $pin with a pool image of
#                                    IMAGE_MIB and the jq CONFIG applied to its settings
# Sets: state api run_pid daemon_pid pool mona una pg_port home data drive owner profile,
# and the helpers sql (a query's rows) and tavsim (a simulator command).
start_api_run() {
  state=$work/run
  mkdir -p "$state"
  chmod 0755 "$work" "$state"
  api=http://127.0.0.1:$((16080 + offset))
  TAVIX_RUN_IMAGE_MIB=$1 TAVIX_RUN_CONFIG=$2 \
    TAVIX_RUN_STATE=$state TAVIX_RUN_PORT_OFFSET=$offset taskset -c "$pin" scripts/run >"$work/run.out" 2>&1 &
  pids+=($!)
  run_pid=$!
  # The daemon proper (not the one that only migrates the database) answers its health.
  daemon_pid=
  for _ in $(seq 1200); do
    daemon_pid=$(sed -n 's/^tavix-drive: pid \([0-9]*\).*/\1/p' "$work/run.out")
    [ -n "$daemon_pid" ] && curl -s -o /dev/null "$api/api/sys/healthcheck" && break
    kill -0 "$run_pid" 2>/dev/null || { cat "$work/run.out" >&2; exit 1; }
    sleep 0.25
  done
  [ -n "$daemon_pid" ] || { echo "the run did not start; see $work/run.out" >&2; cat "$work/run.out" >&2; exit 1; }
  pool=5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10
  mona=7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6
  una=0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a
  pg_port=$((55433 + offset))
  sql() { runuser -u postgres -- "$(pg_bin)/psql" -h "$state/pg" -p "$pg_port" -d tavix_drive -tAc "$1"; }
  tavsim() { "${TAVIX_RUN_BIN:-build/release/bin}/tavsim" ctl --dir "$state/tavsim" "$1" >/dev/null; }
  tavsim "{\"cmd\":\"user.add\",\"user\":{\"id\":\"$mona\",\"username\":\"mona\",\"first_name\":\"Mona\",\"credential\":\"Mona-Pass-123\",\"scopes\":[\"manage:controller:drive\"]}}"
  tavsim "{\"cmd\":\"user.add\",\"user\":{\"id\":\"$una\",\"username\":\"una\",\"first_name\":\"Una\",\"credential\":\"Una-Pass-123\"}}"
  for _ in $(seq 600); do
    [ "$(sql "SELECT count(*) FROM users WHERE username IN ('mona', 'una')")" = 2 ] && break
    sleep 0.1
  done
  profile=$(sql "SELECT applied_policy_id FROM users WHERE username = 'una'")
  home=$state/tavsim/sandbox/volume/$pool/.srv/.tavix-drive/homes/una
  for _ in $(seq 600); do
    code=$(curl -s -o "$work/personal.out" -w '%{http_code}' -X POST "$api/api/v1/systems/storage/personal" \
      -H "X-UserId: $mona" -H 'Content-Type: application/json' \
      -d "{\"storageProfile\": {\"id\": \"$profile\", \"quota\": 5, \"storagePoolId\": \"$pool\"}}")
    [ -d "$home/.data" ] && break
    sleep 0.5
  done
  [ -d "$home/.data" ] || { echo "no personal drive for una ($code): $(cat "$work/personal.out")" >&2; exit 1; }
  data=$home/.data
  drive=$(curl -sf -H "X-UserId: $una" "$api/api/v2/drives" |
    python3 -c 'import json,sys; d=json.load(sys.stdin); ds=d.get("data", d) if isinstance(d, dict) else d; ds=ds.get("drives", ds) if isinstance(ds, dict) else ds; print(next(x["id"] for x in ds if x.get("type") == "personal"))')
  owner=$(stat -c %u "$data")
  echo "run: $api, personal drive $drive of una at $data"
}
