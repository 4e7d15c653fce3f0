#!/usr/bin/env bash
# Users: the console owner the run seeds, a drive manager and a user with a personal drive.
# The daemon takes its users from the console's identity service (tavsim plays it): a user
# whose scopes hold "manage:controller:drive" is a drive manager; "credential" is the
# password the user signs in to SMB with. The users it adds are this run's own
# (mona-<tag> and una-<tag>, common.sh).
source "$(dirname "$0")/common.sh"

step "the console owner the run seeded (olive) answers as the owner"
call 200 GET /api/v1/users/me -H "X-UserId: $olive"
answer '.data.username == "olive" and .data.isOwner == true' >/dev/null

step "a drive manager ($mona_name) and a user ($una_name)"
add_user "$mona" "$mona_name" Mona-Pass-123 manage:controller:drive
add_user "$una" "$una_name" Una-Pass-123
call 200 GET /api/v1/users -H "X-UserId: $mona"
answer --arg u "$una_name" '[.. | objects | select(.username? == $u)] | length == 1' >/dev/null

step "a request without X-UserId is refused"
call 401 GET /api/v2/drives

step "$una_name's personal drive, given by the manager (5 GiB on the seeded pool)"
call 200 GET "/api/v1/users/$una" -H "X-UserId: $mona"
profile=$(jq -r .data.appliedStorageProfile.id "$body")
call 200 POST /api/v1/systems/storage/personal -H "X-UserId: $mona" "${json[@]}" \
  -d "{\"storageProfile\": {\"id\": \"$profile\", \"quota\": 5, \"storagePoolId\": \"$pool\"}}"
until_ok 60 has_drive "$una" || fail "$una_name's personal drive did not appear in GET /api/v2/drives"

step "$una_name makes a folder in it"
call 200 POST /api/v1/resources/mydrive/docs -H "X-UserId: $una"
echo "ok"
