#!/usr/bin/env bash
# Users: the console owner the run seeds, a drive manager and a user with a personal drive.
# The daemon takes its users from the console's identity service (tavsim plays it): a user
# whose scopes hold "manage:controller:drive" is a drive manager; "credential" is the
# password the user signs in to SMB with.
source "$(dirname "$0")/common.sh"

step "the console owner the run seeded (olive) answers as the owner"
call 200 GET /api/v1/users/me -H "X-UserId: $olive"
answer '.data.username == "olive" and .data.isOwner == true' >/dev/null

step "a drive manager (mona) and a user (una)"
add_user "$mona" mona Mona-Pass-123 manage:controller:drive
add_user "$una" una Una-Pass-123
call 200 GET /api/v1/users -H "X-UserId: $mona"
answer '[.. | objects | select(.username? == "una")] | length == 1' >/dev/null

step "a request without X-UserId is refused"
call 401 GET /api/v2/drives

step "una's personal drive, given by the manager (5 GiB on the seeded pool)"
call 200 GET "/api/v1/users/$una" -H "X-UserId: $mona"
profile=$(jq -r .data.appliedStorageProfile.id "$body")
call 200 POST /api/v1/systems/storage/personal -H "X-UserId: $mona" "${json[@]}" \
  -d "{\"storageProfile\": {\"id\": \"$profile\", \"quota\": 5, \"storagePoolId\": \"$pool\"}}"
has_drive() { curl -s "$api/api/v2/drives" -H "X-UserId: $una" | jq -e '[.. | objects | select(.type? == "personal")] | length > 0' >/dev/null; }
until_ok 60 has_drive || fail "una's personal drive did not appear in GET /api/v2/drives"

step "una makes a folder in it"
call 200 POST /api/v1/resources/mydrive/docs -H "X-UserId: $una"
echo "ok"
