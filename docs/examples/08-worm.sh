#!/usr/bin/env bash
# A write-once (WORM) shared drive, a lock, and a refused delete. Needs a console model
# that supports WORM drives: start the run with TAVIX_RUN_WORM=1 scripts/run (a ZFS
# console). Only the console's owner creates a WORM drive; a manager locks files on it
# (POST /api/v2/file-batch-operation?action=lock); a locked file is not deleted, by
# anyone, until its retention ends.
source "$(dirname "$0")/common.sh"
zpool=d3a8c1e2-5b4f-4a6e-9c7d-2e1f0a9b8c76  # the WORM console's seeded pool

add_user "$mona" "$mona_name" Mona-Pass-123 manage:controller:drive
add_user "$una" "$una_name" Una-Pass-123
name=Records$tag
drive_body="{\"name\": \"$name\", \"quota\": 5, \"storagePoolId\": \"$zpool\",
             \"members\": [{\"id\": \"$una\", \"role\": \"editor\"}], \"worm\": {\"mode\": \"enterprise\"}}"

step "a manager who is not the owner may not create a WORM drive"
call 403 POST /api/v1/shared -H "X-UserId: $mona" "${json[@]}" -d "$drive_body"

step "the owner olive creates $name, with $una_name as an editor"
call 201 POST /api/v1/shared -H "X-UserId: $olive" "${json[@]}" -d "$drive_body"
drive=$(jq -r .data.id "$body")

step "$una_name uploads contract.txt into it"
echo "signed contract" >"$work/contract.txt"
node "$root/docs/examples/tus-upload.mjs" "$api/api/v1/files" "$una" "$work/contract.txt" "shared-drive=$name" \
  >"$work/tus.out" 2>&1 || fail "the upload failed: $(cat "$work/tus.out")"

step "olive locks it: immutable for one day"
call 200 POST "/api/v2/file-batch-operation?action=lock" -H "X-UserId: $olive" "${json[@]}" -d "{
  \"paths\": [{\"from\": {\"driveId\": \"$drive\", \"path\": \"/contract.txt\"}}],
  \"worm\": {\"lockStatus\": \"immutable\", \"retention\": {\"value\": 1, \"unit\": \"day\"}}}"
call 200 GET "/api/v2/drives/$drive/files/$(enc2 /contract.txt)" -H "X-UserId: $una"
answer '.worm.lockStatus == "immutable" and (.worm.expiresAt | type == "string")' >/dev/null

step "a lock without a retention is refused"
call 400 POST "/api/v2/file-batch-operation?action=lock" -H "X-UserId: $olive" "${json[@]}" -d "{
  \"paths\": [{\"from\": {\"driveId\": \"$drive\", \"path\": \"/contract.txt\"}}], \"worm\": {\"lockStatus\": \"immutable\"}}"

step "the delete is refused, for $una_name and for the owner"
call 423 DELETE "/api/v2/drives/$drive/files/$(enc2 /contract.txt)" -H "X-UserId: $una"
answer '.err.code == "E_WORM_FILE_LOCKED"' >/dev/null
call 423 DELETE "/api/v1/resources/shared/$name/contract.txt" -H "X-UserId: $olive"
if (exec 3<>"/dev/tcp/$smb/445") 2>/dev/null; then
  step "over SMB too: $una_name can neither delete nor overwrite it"
  smbclient "//$smb/$name" -U "$una_name%Una-Pass-123" -c 'del contract.txt' >"$work/smb.out" 2>&1 &&
    ! grep -q NT_STATUS "$work/smb.out" && fail "una deleted the locked file over SMB"
  echo "forged" >"$work/forged.txt"
  smbclient "//$smb/$name" -U "$una_name%Una-Pass-123" -c "lcd $work; put forged.txt contract.txt" >"$work/smb.out" 2>&1 &&
    ! grep -q NT_STATUS "$work/smb.out" && fail "una overwrote the locked file over SMB"
fi
call 200 GET "/api/v2/drives/$drive/files/$(enc2 /contract.txt)/content" -H "X-UserId: $una"
[ "$(cat "$body")" = "signed contract" ] || fail "the file changed"
echo "ok"
