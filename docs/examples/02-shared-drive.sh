#!/usr/bin/env bash
# A shared drive with an owner, an editor and a viewer. A manager makes it
# (POST /api/v1/shared); each member's role says what the member may do there: the owner
# and the editor write, the viewer reads. The users and the drive are this run's own
# (common.sh): a drive of the same name made by anyone else is left as it is.
source "$(dirname "$0")/common.sh"

step "the manager $mona_name and three users: $una_name, $edgar_name, $vic_name"
add_user "$mona" "$mona_name" Mona-Pass-123 manage:controller:drive
add_user "$una" "$una_name" Una-Pass-123
add_user "$edgar" "$edgar_name" Edgar-Pass-123
add_user "$vic" "$vic_name" Vic-Pass-123
team=Team$tag

step "the shared drive $team: $una_name its owner, $edgar_name an editor, $vic_name a viewer"
call 201 POST /api/v1/shared -H "X-UserId: $mona" "${json[@]}" -d "{
  \"name\": \"$team\", \"quota\": 5, \"storagePoolId\": \"$pool\",
  \"members\": [{\"id\": \"$una\", \"role\": \"owner\"}, {\"id\": \"$edgar\", \"role\": \"editor\"},
              {\"id\": \"$vic\", \"role\": \"viewer\"}]}"
team_id=$(jq -r .data.id "$body")
answer '[.data.members[] | .role] | sort == ["editor", "owner", "viewer"]' >/dev/null

step "every member sees it"
for who in "$una" "$edgar" "$vic"; do
  call 200 GET "/api/v1/shared/$team" -H "X-UserId: $who"
done

step "the editor makes a folder and uploads a file; the viewer reads it"
call 200 POST "/api/v1/resources/shared/$team/plans" -H "X-UserId: $edgar"
echo "the plan" >"$work/plan.txt"
loc=$(curl -sS -D - -o /dev/null -X POST "$api/api/v1/files" -H "X-UserId: $edgar" -H 'Tus-Resumable: 1.0.0' \
  -H "Upload-Length: $(stat -c %s "$work/plan.txt")" \
  -H "Upload-Metadata: filename $(printf plan.txt | base64 -w0),shared-drive $(printf %s "$team" | base64 -w0),dir $(printf plans | base64 -w0)" |
  tr -d '\r' | awk -F': ' 'tolower($1) == "location" {print $2}')
[ -n "$loc" ] || fail "the upload was not made"
call 204 PATCH "$loc" -H "X-UserId: $edgar" -H 'Tus-Resumable: 1.0.0' \
  -H 'Content-Type: application/offset+octet-stream' -H 'Upload-Offset: 0' --data-binary @"$work/plan.txt"
call 200 GET "/api/v2/drives/$team_id/files/$(enc2 /plans/plan.txt)/content" -H "X-UserId: $vic"
[ "$(cat "$body")" = "the plan" ] || fail "$vic_name read something else: $(cat "$body")"

step "the viewer may not write there"
call 403 POST "/api/v1/resources/shared/$team/vics-folder" -H "X-UserId: $vic"
echo "ok"
