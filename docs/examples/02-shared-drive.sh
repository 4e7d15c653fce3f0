#!/usr/bin/env bash
# A shared drive with an owner, an editor and a viewer. A manager makes it
# (POST /api/v1/shared); each member's role says what the member may do there: the owner
# and the editor write, the viewer reads.
source "$(dirname "$0")/common.sh"

step "the manager mona and three users: una, edgar, vic"
add_user "$mona" mona Mona-Pass-123 manage:controller:drive
add_user "$una" una Una-Pass-123
add_user "$edgar" edgar Edgar-Pass-123
add_user "$vic" vic Vic-Pass-123

# A Team left by an earlier try goes first: deactivated, then deleted.
if [ "$(curl -s -o /dev/null -w '%{http_code}' "$api/api/v1/shared/Team" -H "X-UserId: $mona")" = 200 ]; then
  call 200 POST /api/v1/systems/storage/shared/batch-operation -H "X-UserId: $mona" "${json[@]}" \
    -d '{"action": "deactivate", "names": ["Team"]}'
  call 200 DELETE /api/v1/shared/Team -H "X-UserId: $mona"
fi

step "the shared drive Team: una its owner, edgar an editor, vic a viewer"
call 201 POST /api/v1/shared -H "X-UserId: $mona" "${json[@]}" -d "{
  \"name\": \"Team\", \"quota\": 5, \"storagePoolId\": \"$pool\",
  \"members\": [{\"id\": \"$una\", \"role\": \"owner\"}, {\"id\": \"$edgar\", \"role\": \"editor\"},
              {\"id\": \"$vic\", \"role\": \"viewer\"}]}"
team=$(jq -r .data.id "$body")
answer '[.data.members[] | .role] | sort == ["editor", "owner", "viewer"]' >/dev/null

step "every member sees it"
for who in "$una" "$edgar" "$vic"; do
  call 200 GET /api/v1/shared/Team -H "X-UserId: $who"
done

step "the editor makes a folder and uploads a file; the viewer reads it"
call 200 POST /api/v1/resources/shared/Team/plans -H "X-UserId: $edgar"
echo "the plan" >"$work/plan.txt"
loc=$(curl -sS -D - -o /dev/null -X POST "$api/api/v1/files" -H "X-UserId: $edgar" -H 'Tus-Resumable: 1.0.0' \
  -H "Upload-Length: $(stat -c %s "$work/plan.txt")" \
  -H "Upload-Metadata: filename $(printf plan.txt | base64 -w0),shared-drive $(printf Team | base64 -w0),dir $(printf plans | base64 -w0)" |
  tr -d '\r' | awk -F': ' 'tolower($1) == "location" {print $2}')
[ -n "$loc" ] || fail "the upload was not made"
call 204 PATCH "$loc" -H "X-UserId: $edgar" -H 'Tus-Resumable: 1.0.0' \
  -H 'Content-Type: application/offset+octet-stream' -H 'Upload-Offset: 0' --data-binary @"$work/plan.txt"
call 200 GET "/api/v2/drives/$team/files/$(enc2 /plans/plan.txt)/content" -H "X-UserId: $vic"
[ "$(cat "$body")" = "the plan" ] || fail "vic read something else: $(cat "$body")"

step "the viewer may not write there"
call 403 POST /api/v1/resources/shared/Team/vics-folder -H "X-UserId: $vic"
echo "ok"
