#!/usr/bin/env bash
# A resumable (tus 1.0.0) upload with a real tus client, and a ranged download. The upload
# is made at POST /api/v1/files: its metadata names the file ("filename") and the folder
# of the personal drive ("dir"), or a shared drive ("shared-drive"); tus-js-client sends
# the bytes in PATCH requests of 256 KiB (docs/examples/tus-upload.mjs).
source "$(dirname "$0")/common.sh"
client=$root/docs/examples/tus-upload.mjs
[ -f "$root/docs/examples/node_modules/tus-js-client/package.json" ] ||
  fail "tus-js-client is missing: scripts/setup installs it (npm ci in docs/examples)"

add_user "$mona" "$mona_name" Mona-Pass-123 manage:controller:drive
add_user "$una" "$una_name" Una-Pass-123
personal_drive "$una"

step "tus-js-client uploads 3 MiB into $una_name's docs/2024 (in twelve PATCH requests)"
call 200 POST /api/v1/resources/mydrive/docs/2024 -H "X-UserId: $una"
# A name of its own, so that the step can run again on the same run.
photo=photo-$(date +%s%N).jpg
head -c $((3 << 20)) /dev/urandom >"$work/$photo"
node "$client" "$api/api/v1/files" "$una" "$work/$photo" dir=docs/2024 >"$work/tus.out" 2>&1 ||
  fail "the tus upload failed: $(cat "$work/tus.out")"

step "the whole file, and bytes 1000 to 1999 of it"
drive=$(curl -s "$api/api/v2/drives" -H "X-UserId: $una" | jq -r '[.drives[] | select(.type == "personal")][0].id')
path=$(enc2 "/docs/2024/$photo")
call 200 GET "/api/v2/drives/$drive/files/$path/content" -H "X-UserId: $una"
cmp -s "$body" "$work/$photo" || fail "the file kept differs from the one sent"
call 206 GET "/api/v2/drives/$drive/files/$path/content" -H "X-UserId: $una" -H 'Range: bytes=1000-1999'
cmp -s "$body" <(tail -c +1001 "$work/$photo" | head -c 1000) || fail "the range is not bytes 1000 to 1999"

step "a second upload of the same name lands beside the first, under a free name"
node "$client" "$api/api/v1/files" "$una" "$work/$photo" dir=docs/2024 >"$work/tus.out" 2>&1 ||
  fail "the second tus upload failed: $(cat "$work/tus.out")"
call 200 GET "/api/v2/drives/$drive/files/$(enc2 /docs/2024)/children" -H "X-UserId: $una"
answer --arg p "${photo%.jpg}" '[.. | objects | select(.name? | type == "string" and startswith($p))] | length == 2' >/dev/null
echo "ok"
