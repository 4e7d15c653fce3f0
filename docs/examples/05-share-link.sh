#!/usr/bin/env bash
# A share link and a guest's download. The console owner switches file sharing on once; a
# member of a drive makes a link on a file or folder there; a guest, who carries no
# console user, signs in with the link's token and downloads. The guest routes take the
# path as the link's listing shows it: relative to the drive, the link's own folder
# first ("docs/a.txt" for a link on /mydrive/docs).
source "$(dirname "$0")/common.sh"

add_user "$mona" "$mona_name" Mona-Pass-123 manage:controller:drive
add_user "$una" "$una_name" Una-Pass-123
personal_drive "$una"

step "the owner olive switches file sharing on (where it is on already, it stays so)"
call 204 POST /api/v1/file-sharing/enable -H "X-UserId: $olive"

step "the event log tells it in words (entries are written in batches, a few seconds apart)"
logged() {
  curl -s "$api/api/v2/systems/logs?generalEventNames=SharedLinksPermissionEnabled&limit=1" -H "X-UserId: $mona" >"$body"
  jq -e '.logs[0] | .title == "Shared Links Permission Enabled"
           and .description == "Shared links permission was enabled by Olive."' "$body" >/dev/null
}
until_ok 60 logged || fail "the event log has no such entry: $(head -c 600 "$body")"

step "$una_name puts a.txt into her docs folder and makes a public link on the folder"
call 200 POST /api/v1/resources/mydrive/docs -H "X-UserId: $una"
echo "shared text" >"$work/a.txt"
node "$root/docs/examples/tus-upload.mjs" "$api/api/v1/files" "$una" "$work/a.txt" dir=docs >"$work/tus.out" 2>&1 ||
  fail "the upload failed: $(cat "$work/tus.out")"
call 200 POST /api/v1/file-sharing/links -H "X-UserId: $una" "${json[@]}" -d '{"type": "public", "path": "/mydrive/docs"}'
token=$(jq -r .data.token "$body")

step "a guest signs in with the link's token"
call 200 POST "/api/v1/file-sharing/public/auth?token=$token" "${json[@]}" -d '{"authType": "public"}'
jwt=$(jq -r .data.accessToken "$body")

step "the guest lists the folder and downloads a.txt by the path the listing gives"
call 200 GET "/api/v1/file-sharing/public/resources?token=$token" -H "JWT: $jwt"
path=$(jq -r '.data.items[] | select(.name == "a.txt") | .path' "$body")
[ "$path" = docs/a.txt ] || fail "the listing gives a.txt the path \"$path\""
call 200 GET "/api/v1/file-sharing/public/files/$path?token=$token" -H "JWT: $jwt"
[ "$(cat "$body")" = "shared text" ] || fail "the guest got something else"

step "without the sign-in the guest gets nothing"
call 403 GET "/api/v1/file-sharing/public/files/$path?token=$token"
echo "ok"
