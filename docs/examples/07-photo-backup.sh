#!/usr/bin/env bash
# Photo backup from a phone's point of view. The phone names itself with a device id of
# its own (8 to 64 letters, digits, "_" or "-"), picks its backup folder in the user's
# personal drive, uploads each photo with tus and the photo's own time in the metadata
# "modify-time" (RFC 3339), and later asks which of its photos the console already has:
# by name, size and that time (seconds since 1970; within a second), or by checksum.
source "$(dirname "$0")/common.sh"

add_user "$mona" "$mona_name" Mona-Pass-123 manage:controller:drive
add_user "$una" "$una_name" Una-Pass-123
personal_drive "$una"
device=phone-$tag

step "the phone's backup folder: \"Phone Photos\" in $una_name's drive"
# A name another folder has already gets a free one ("Phone Photos (1)"): the answer says.
call 200 POST "/api/v2/photo-backup/$device/folder" -H "X-UserId: $una" "${json[@]}" -d '{"folder": "Phone Photos"}'
folder=$(jq -r .folder "$body")
case $folder in "Phone Photos"*) ;; *) fail "the folder is \"$folder\"" ;; esac
call 200 GET "/api/v2/photo-backup/$device/folder" -H "X-UserId: $una"
answer --arg f "$folder" '.folder == $f' >/dev/null
call 400 GET "/api/v2/photo-backup/short/folder" -H "X-UserId: $una"
answer '.err.msg == "device id should not be less than 8 characters"' >/dev/null

step "a photo taken 2026-06-01 10:20:30 UTC, uploaded with that time"
name="IMG_$(date +%s%N | tail -c 7).jpg"
head -c 50000 /dev/urandom >"$work/$name"
node "$root/docs/examples/tus-upload.mjs" "$api/api/v1/files" "$una" "$work/$name" \
  "dir=$folder" modify-time=2026-06-01T10:20:30Z >"$work/tus.out" 2>&1 || fail "the upload failed: $(cat "$work/tus.out")"
taken=$(date -d 2026-06-01T10:20:30Z +%s)

step "the phone asks whether the console has it: by name, size and time"
call 200 GET "/api/v2/photo-backup/$device/query-files?filename=$name&size=50000&mtime=$taken" -H "X-UserId: $una"
answer --arg k "/$folder/$name" '.[$k].modifyTime == "2026-06-01T10:20:30Z" and .[$k].size == 50000' >/dev/null
hash=$(jq -r --arg k "/$folder/$name" '.[$k].hash' "$body")

step "a photo of another time is not that one"
call 404 GET "/api/v2/photo-backup/$device/query-files?filename=$name&size=50000&mtime=$((taken + 5))" -H "X-UserId: $una"

step "many at once, by checksum and size"
call 200 POST "/api/v2/photo-backup/$device/query-files" -H "X-UserId: $una" "${json[@]}" \
  -d "{\"queries\": [{\"hash\": \"$hash\", \"size\": 50000}, {\"hash\": \"0000000000000000\", \"size\": 50000}]}"
answer --arg k "/$folder/$name" '(.results | length == 2) and (.results[0] | has($k)) and (.results[1] == {})' >/dev/null
echo "ok"
