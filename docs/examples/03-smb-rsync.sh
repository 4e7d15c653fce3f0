#!/usr/bin/env bash
# SMB and rsync, as a desktop reaches the console. The run serves its drives with a real
# smbd and an rsync daemon on an address of its own (scripts/run prints it; 127.77.0.2 at
# offset 0): every active shared drive is a share, each user's personal drive is
# "Personal-Drive", and a user's "credential" is the SMB password. The roles hold there
# as in the API.
source "$(dirname "$0")/common.sh"
command -v smbclient >/dev/null && command -v rsync >/dev/null || fail "smbclient and rsync are needed (scripts/setup installs them)"
(exec 3<>"/dev/tcp/$smb/445") 2>/dev/null || fail "no SMB server on $smb: the run says why at start (it needs root and mount namespaces)"

add_user "$mona" mona Mona-Pass-123 manage:controller:drive
add_user "$una" una Una-Pass-123
add_user "$vic" vic Vic-Pass-123
personal_drive "$una"
call 200 GET /api/v1/shared/Team -H "X-UserId: $mona" || fail "run 02-shared-drive.sh first"

step "una puts a file into her personal drive over SMB, and the API lists it"
echo "notes over SMB" >"$work/notes.txt"
smbclient "//$smb/Personal-Drive" -U una%Una-Pass-123 -c "lcd $work; put notes.txt" >"$work/smb.out" 2>&1 ||
  fail "smbclient put: $(cat "$work/smb.out")"
drive=$(curl -s "$api/api/v2/drives" -H "X-UserId: $una" | jq -r '[.drives[] | select(.type == "personal")][0].id')
call 200 GET "/api/v2/drives/$drive/files/$(enc2 /notes.txt)/content" -H "X-UserId: $una"
[ "$(cat "$body")" = "notes over SMB" ] || fail "the drive holds something else"

step "vic, a viewer of Team, reads it over SMB but may not write"
smbclient "//$smb/Team" -U vic%Vic-Pass-123 -c 'ls' >"$work/smb.out" 2>&1 || fail "vic cannot list Team: $(cat "$work/smb.out")"
if smbclient "//$smb/Team" -U vic%Vic-Pass-123 -c "lcd $work; put notes.txt" >"$work/smb.out" 2>&1; then
  fail "vic wrote into Team over SMB"
fi
grep -q 'NT_STATUS_ACCESS_DENIED\|NT_STATUS_MEDIA_WRITE_PROTECTED' "$work/smb.out" || fail "vic's write was not refused as a denied access: $(cat "$work/smb.out")"

step "the console's rsync server: switched on and given its account by a manager"
call 204 PUT /api/v2/services/rsync/settings -H "X-UserId: $mona" "${json[@]}" -d '{"enable": true}'
call 204 PATCH /api/v2/services/rsync/settings -H "X-UserId: $mona" "${json[@]}" \
  -d '{"rsyncAccount": {"username": "rsyncer", "password": "Rsync-Pass-123"}}'

step "a folder pushed into Team with rsync, and the API lists it"
mkdir -p "$work/photos" && echo "a photo" >"$work/photos/one.jpg"
pushed() { RSYNC_PASSWORD=Rsync-Pass-123 rsync -a "$work/photos/" "rsync://rsyncer@$smb/Team/photos/" >"$work/rsync.out" 2>&1; }
# The server serves the module from its next connection once the configuration service wrote it.
until_ok 60 pushed || fail "rsync: $(cat "$work/rsync.out")"
team=$(curl -s "$api/api/v1/shared/Team" -H "X-UserId: $mona" | jq -r .data.id)
call 200 GET "/api/v2/drives/$team/files/$(enc2 /photos/one.jpg)/content" -H "X-UserId: $mona"
[ "$(cat "$body")" = "a photo" ] || fail "Team holds something else"
echo "ok"
