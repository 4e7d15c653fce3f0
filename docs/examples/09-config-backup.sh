#!/usr/bin/env bash
# A configuration backup: the console's own services export the daemon's configuration
# (users' drives and roles, shared drives, settings) into a folder of the exchange folder
# and import it back. These are console rows: called from the console itself (loopback),
# without X-UserId; "dir" is an absolute path inside the exchange folder
# (<state folder>/tavsim/sandbox/exchange in the local run).
source "$(dirname "$0")/common.sh"

add_user "$mona" "$mona_name" Mona-Pass-123 manage:controller:drive
add_user "$una" "$una_name" Una-Pass-123
personal_drive "$una"
exchange=$state/tavsim/sandbox/exchange
dir=$exchange/config-$(date +%Y%m%d-%H%M%S)-$$
mkdir -p "$dir"

step "$una_name's drive keeps ten snapshots"
call 200 PUT "/api/v1/snapshot-settings/personal/$una" -H "X-UserId: $mona" "${json[@]}" \
  -d '{"maxSnapshots": 10, "schedule": {"interval": 60, "weekdays": "*", "firstRunTime": "00:00", "lastRunTime": "23:00", "enable": false}}'

step "the console exports the configuration into $dir"
call 200 POST /api/tavcore/backup/export "${json[@]}" -d "{\"dir\": \"$dir\"}"
[ -s "$dir/config.json" ] || fail "no config.json in $dir"
jq -e '.records.personal_drive_snapshot_settings' "$dir/config.json" >/dev/null || fail "the export lacks the snapshot settings"

step "a folder outside the exchange folder is refused"
call 400 POST /api/tavcore/backup/export "${json[@]}" -d '{"dir": "/tmp"}'
step "a user may not call the console's rows"
call 403 POST /api/tavcore/backup/export "${json[@]}" -H "X-UserId: $mona" -d "{\"dir\": \"$dir\"}"

step "the setting is changed to three, and the import puts ten back"
call 200 PATCH "/api/v1/snapshot-settings/personal/$una" -H "X-UserId: $mona" "${json[@]}" -d '{"maxSnapshots": 3}'
call 200 GET /api/v1/snapshot-settings/mydrive -H "X-UserId: $una"
answer '.data.maxSnapshots == 3' >/dev/null
call 200 POST /api/tavcore/backup/import "${json[@]}" -d "{\"dir\": \"$dir\"}"
answer '.data.status == "success"' >/dev/null
call 200 GET /api/v1/snapshot-settings/mydrive -H "X-UserId: $una"
answer '.data.maxSnapshots == 10' >/dev/null
echo "ok"
