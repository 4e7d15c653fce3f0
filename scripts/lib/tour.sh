# The README's five-minute tour against a run, and what it made, for scripts/first-steps:
# the first steps run after the tour and must leave its users, drives and files as the
# tour left them. Sourced; needs $root.

# tour_run STATE OFFSET DIR: the tour's shell blocks, as the README gives them (addresses
# moved to the run's offset), run in DIR; its variables (the users' ids, the pool, the
# address) are kept in DIR/tour.vars for tour_state.
tour_run() {
  local state=$1 offset=$2 dir=$3
  mkdir -p "$dir"
  python3 "$root/scripts/lib/tour.py" "$root" "$state" "$offset" "$TAVIX_RUN_BIN" >"$dir/tour.sh" || return 1
  echo 'declare -p api olive mona una pool >tour.vars' >>"$dir/tour.sh"
  (cd "$dir" && bash "$dir/tour.sh" >"$dir/tour.out" 2>&1) || { echo "the tour failed:"; tail -20 "$dir/tour.out"; return 1; }
  [ -s "$dir/tour.vars" ] || { echo "the tour did not reach its end"; return 1; }
}

# tour_state STATE SMB DIR: what the tour made, as text: every entry of its drives (mode,
# owner, size, time, content), the shared drive and its members, its users, una's link,
# phone folder and snapshot setting, the rsync account, and the SMB and rsync logins with
# the tour's passwords.
tour_state() {
  local state=$1 smb=$2 dir=$3
  (
    source "$dir/tour.vars"
    drives=$state/tavsim/sandbox/volume/$pool/.srv/.tavix-drive
    for d in Team homes/una; do
      echo "== $d"
      (cd "$drives/$d/.data" && find . -printf '%M %u:%g %s %T@ %p\n' | LC_ALL=C sort &&
        find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum) || echo "missing: $drives/$d/.data"
    done
    q() { curl -s "$api$1" -H "X-UserId: $2" | jq -S "$3"; }
    echo "== API"
    q /api/v1/shared/Team "$mona" '.data | {id, name, quota, members: [.members[] | {id, role}] | sort_by(.id)}'
    for u in "$mona" "$una"; do
      q "/api/v1/users/$u" "$mona" '.data | {id, username, firstName, scopes, quota: .appliedStorageProfile.quota}'
    done
    q /api/v1/file-sharing/resource-links/mydrive/docs "$una" '[.data[] | {token, type}]'
    q /api/v2/photo-backup/una-phone-0001/folder "$una" '.'
    echo "snapshot setting: $(curl -s -o /dev/null -w '%{http_code}' "$api/api/v1/snapshot-settings/personal/$una" -H "X-UserId: $mona")"
    q /api/v2/services/rsync/settings "$mona" '.'
    echo "== logins"
    smbclient "//$smb/Personal-Drive" -U una%Una-Pass-123 -c 'get notes.txt -' 2>/dev/null | head -1
    RSYNC_PASSWORD=Rsync-Pass-123 rsync --list-only "rsync://rsyncer@$smb/Team/photos/" 2>&1 | awk '{print $1, $2, $NF}'
  )
}
