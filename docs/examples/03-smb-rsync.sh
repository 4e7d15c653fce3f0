#!/usr/bin/env bash
# SMB and rsync, as a desktop reaches the console. The run serves its drives with a real
# smbd and an rsync daemon on an address of its own (scripts/run prints it; 127.77.0.2 at
# offset 0): every active shared drive is a share, each user's personal drive is
# "Personal-Drive", and a user's "credential" is the SMB password. The roles hold there
# as in the API. The users, the drive and the files are this run's own (common.sh).
source "$(dirname "$0")/common.sh"
command -v smbclient >/dev/null && command -v rsync >/dev/null || fail "smbclient and rsync are needed (scripts/setup installs them)"
(exec 3<>"/dev/tcp/$smb/445") 2>/dev/null || fail "no SMB server on $smb: the run says why at start (it needs root and mount namespaces)"

add_user "$mona" "$mona_name" Mona-Pass-123 manage:controller:drive
add_user "$una" "$una_name" Una-Pass-123
add_user "$vic" "$vic_name" Vic-Pass-123
personal_drive "$una"
team=Team$tag
step "the shared drive $team: $una_name its owner, $vic_name a viewer"
call 201 POST /api/v1/shared -H "X-UserId: $mona" "${json[@]}" -d "{
  \"name\": \"$team\", \"quota\": 5, \"storagePoolId\": \"$pool\",
  \"members\": [{\"id\": \"$una\", \"role\": \"owner\"}, {\"id\": \"$vic\", \"role\": \"viewer\"}]}"
team_id=$(jq -r .data.id "$body")

step "$una_name puts a file into her personal drive over SMB, and the API lists it"
echo "notes over SMB" >"$work/notes.txt"
# The server serves a new drive's share from its next connection once the configuration
# service wrote it.
smb_put() { smbclient "//$smb/Personal-Drive" -U "$una_name%Una-Pass-123" -c "lcd $work; put notes.txt" >"$work/smb.out" 2>&1; }
until_ok 60 smb_put || fail "smbclient put: $(cat "$work/smb.out")"
drive=$(personal_drive_id "$una")
call 200 GET "/api/v2/drives/$drive/files/$(enc2 /notes.txt)/content" -H "X-UserId: $una"
[ "$(cat "$body")" = "notes over SMB" ] || fail "the drive holds something else"

step "$vic_name, a viewer of $team, reads it over SMB but may not write"
smb_ls() { smbclient "//$smb/$team" -U "$vic_name%Vic-Pass-123" -c 'ls' >"$work/smb.out" 2>&1; }
until_ok 60 smb_ls || fail "$vic_name cannot list $team: $(cat "$work/smb.out")"
if smbclient "//$smb/$team" -U "$vic_name%Vic-Pass-123" -c "lcd $work; put notes.txt" >"$work/smb.out" 2>&1; then
  fail "$vic_name wrote into $team over SMB"
fi
grep -q 'NT_STATUS_ACCESS_DENIED\|NT_STATUS_MEDIA_WRITE_PROTECTED' "$work/smb.out" || fail "$vic_name's write was not refused as a denied access: $(cat "$work/smb.out")"

# The console has one rsync account. One that is there already belongs to whoever made it:
# it is used as it is, with its password from RSYNC_PASSWORD, and never replaced.
step "the console's rsync server: switched on, with its account"
call 200 GET /api/v2/services/rsync/settings -H "X-UserId: $mona"
account=$(jq -r '.rsyncAccount.username // empty' "$body")
if [ "$(jq -r .enable "$body")" != true ]; then
  call 204 PUT /api/v2/services/rsync/settings -H "X-UserId: $mona" "${json[@]}" -d '{"enable": true}'
fi
if [ -z "$account" ]; then
  account=rsync-$tag
  RSYNC_PASSWORD=Rsync-Pass-123
  call 204 PATCH /api/v2/services/rsync/settings -H "X-UserId: $mona" "${json[@]}" \
    -d "{\"rsyncAccount\": {\"username\": \"$account\", \"password\": \"$RSYNC_PASSWORD\"}}"
elif [ -z "${RSYNC_PASSWORD:-}" ]; then
  echo "   the console's rsync account \"$account\" is someone else's: give its password in RSYNC_PASSWORD to push with it"
  echo "ok"
  exit 0
fi
export RSYNC_PASSWORD

step "a folder pushed into $team with rsync as $account, and the API lists it"
mkdir -p "$work/photos" && echo "a photo" >"$work/photos/one.jpg"
pushed() { rsync -a "$work/photos/" "rsync://$account@$smb/$team/photos/" >"$work/rsync.out" 2>&1; }
# The server serves the module from its next connection once the configuration service wrote it.
until_ok 60 pushed || fail "rsync: $(cat "$work/rsync.out")"
call 200 GET "/api/v2/drives/$team_id/files/$(enc2 /photos/one.jpg)/content" -H "X-UserId: $mona"
[ "$(cat "$body")" = "a photo" ] || fail "$team holds something else"
echo "ok"
