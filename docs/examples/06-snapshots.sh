#!/usr/bin/env bash
# Snapshots of a personal drive: a drive takes snapshots once it has a snapshot setting
# (how many to keep, and the schedule); the manager gives it. The user takes one, deletes
# a file, and restores the file from the snapshot.
source "$(dirname "$0")/common.sh"

add_user "$mona" "$mona_name" Mona-Pass-123 manage:controller:drive
add_user "$una" "$una_name" Una-Pass-123
personal_drive "$una"

step "a drive without a setting answers 404 \"snapshot setting: not found\""
call 404 GET "/api/v1/snapshot-settings/personal/$una" -H "X-UserId: $mona"
answer '.err.msg == "snapshot setting: not found"' >/dev/null
setting='{"maxSnapshots": 10,
          "schedule": {"interval": 60, "weekdays": "*", "firstRunTime": "00:00", "lastRunTime": "23:00", "enable": false}}'
step "the manager gives $una_name's drive a setting: ten snapshots kept, no schedule"
call 200 PUT "/api/v1/snapshot-settings/personal/$una" -H "X-UserId: $mona" "${json[@]}" -d "$setting"
call 200 GET /api/v1/snapshot-settings/mydrive -H "X-UserId: $una"
answer '.data.maxSnapshots == 10' >/dev/null

step "$una_name writes report.txt and takes a snapshot"
call 200 POST /api/v1/resources/mydrive/docs -H "X-UserId: $una"
echo "the report, first version" >"$work/report.txt"
node "$root/docs/examples/tus-upload.mjs" "$api/api/v1/files" "$una" "$work/report.txt" dir=docs >"$work/tus.out" 2>&1 ||
  fail "the upload failed: $(cat "$work/tus.out")"
drive=$(curl -s "$api/api/v2/drives" -H "X-UserId: $una" | jq -r '[.drives[] | select(.type == "personal")][0].id')
# The name the upload got (report.txt in this run's new drive).
call 200 GET "/api/v2/drives/$drive/files/$(enc2 /docs)/children" -H "X-UserId: $una"
name=$(jq -r '[.. | objects | select(.name? | type == "string" and startswith("report"))] | max_by(.birthTime) | .name' "$body")
call 200 GET /api/v1/snapshots/mydrive -H "X-UserId: $una"
before=$(jq '.data | length' "$body")
label="before-$(date +%s)"
taken() { curl -s -o "$body" -w '%{http_code}' -X POST "$api/api/v1/snapshots/mydrive" -H "X-UserId: $una" "${json[@]}" \
  -d "{\"description\": \"$label\"}" | grep -q 200; }
# A take while the previous one still holds the drive answers 409; it is tried again.
until_ok 60 taken || fail "the snapshot was not taken: $(cat "$body")"
listed() {
  curl -s "$api/api/v1/snapshots/mydrive" -H "X-UserId: $una" >"$body"
  jq -e --arg l "$label" '.data | map(select(.description == $l)) | length == 1' "$body" >/dev/null
}
until_ok 120 listed || fail "the snapshot did not appear: $(cat "$body")"
snapshot=$(jq -r --arg l "$label" '.data[] | select(.description == $l) | .id' "$body")

step "$una_name deletes $name (it goes to the trash)"
call 200 DELETE "/api/v1/resources/mydrive/docs/$(jq -rn --arg n "$name" '$n | @uri')" -H "X-UserId: $una"
call 404 GET "/api/v2/drives/$drive/files/$(enc2 "/docs/$name")" -H "X-UserId: $una"

step "the snapshot still holds it; $una_name restores that one file"
call 200 GET "/api/v1/snapshot-resources/snapshot/mydrive/$snapshot/docs" -H "X-UserId: $una"
answer --arg n "$name" '.data.items | map(select(.name == $n)) | length == 1' >/dev/null
call 200 POST /api/v1/snapshot-resource-restorations -H "X-UserId: $una" "${json[@]}" \
  -d "$(jq -cn --arg p "/snapshot/mydrive/$snapshot/docs/$name" '{urlPath: $p}')"
back() { curl -s -o "$body" -w '%{http_code}' "$api/api/v2/drives/$drive/files/$(enc2 "/docs/$name")/content" -H "X-UserId: $una" | grep -q 200; }
until_ok 60 back || fail "$name did not come back"
cmp -s "$body" "$work/report.txt" || fail "$name came back with other content"
echo "ok"
