# What every first step uses: where the local run listens, the console's identity service
# (tavsim), the seeded owner and pool, and small helpers that check each answer.
# Sourced by the docs/examples/*.sh scripts; reads the settings scripts/run reads
# (TAVIX_RUN_PORT_OFFSET, TAVIX_RUN_STATE), so that a script talks to the run started
# with the same ones.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
state=${TAVIX_RUN_STATE:-$root/.run}
offset=${TAVIX_RUN_PORT_OFFSET:-0}
api=http://127.0.0.1:$((16080 + offset))
# The SMB and rsync servers' address (scripts/run prints it).
smb=${TAVIX_RUN_SMB_ADDRESS:-127.77.$((offset / 250)).$((offset % 250 + 2))}
# tavsim's control: users are added to the console's identity service there.
tavsim_bin=${TAVIX_RUN_BIN:-$root/build/${TAVIX_RUN_BUILD:-release}/bin}/tavsim
tavsim() { "$tavsim_bin" ctl --dir "$state/tavsim" "$1"; }
# The console owner the run seeds, and its first pool.
olive=0e4f6a8c-2b1d-4e3f-9a5b-7c6d8e9f0a12
pool=5f0c6a52-3c1e-4f5e-9a58-1b7d4c2e9f10

# Names of this run's own. Each first step makes the users, drives, folders and links it
# works with under a tag of its own (users "mona-<tag>", drives "Team<tag>"), and deletes, overwrites or changes nothing it did not
# make in that run: what a user (or the README's tour, whose mona, una and "Team" these
# resemble) made stays as it was, and a step can run again as often as one likes.
# TAVIX_EXAMPLE_TAG gives the tag (letters and digits); the users' ids follow from their
# names.
tag=${TAVIX_EXAMPLE_TAG:-$(date +%d%H%M%S)$((RANDOM % 10))}
[[ $tag =~ ^[a-z0-9]{1,20}$ ]] || { echo "FAIL: TAVIX_EXAMPLE_TAG is letters and digits, not \"$tag\"" >&2; exit 1; }
# The console user id of a name: the same name, the same id, on every try.
user_id() { printf %s "$1" | sha256sum | sed -E 's/^(.{8})(.{4}).(.{3}).(.{3})(.{12}).*/\1-\2-4\3-8\4-\5/'; }
# The manager and the users the first steps add: each a name and an id of this run.
mona_name=mona-$tag una_name=una-$tag edgar_name=edgar-$tag vic_name=vic-$tag
mona=$(user_id "$mona_name") una=$(user_id "$una_name") edgar=$(user_id "$edgar_name") vic=$(user_id "$vic_name")

work=$(mktemp -d /tmp/tavix-example.XXXXXX)
trap 'rm -rf "$work"' EXIT
body=$work/body

step() { echo "== $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

# call STATUS METHOD PATH [curl arguments...]: the request, as the user of the last
# X-UserId argument; fails unless the answer has STATUS. The body is in $body (and on
# stdout with SHOW=1).
call() {
  local want=$1 method=$2 path=$3 got
  shift 3
  got=$(curl -sS -o "$body" -w '%{http_code}' -X "$method" "$api$path" "$@") || fail "$method $path: no answer"
  if [ "$got" != "$want" ]; then
    fail "$method $path answered $got, expected $want: $(head -c 600 "$body")"
  fi
  if [ "${SHOW:-0}" = 1 ]; then cat "$body"; echo; fi
}
as() { printf '%s\n' -H "X-UserId: $1"; }
json=(-H 'Content-Type: application/json')
# jq over the last answer; fails when the filter gives null or false.
answer() { jq -e "$@" "$body" || fail "the answer does not hold $*: $(head -c 600 "$body")"; }

# until_ok SECONDS COMMAND...: runs COMMAND until it succeeds, at most SECONDS long.
until_ok() {
  local seconds=$1 end
  shift
  end=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.2
  done
}

# A console user added to the identity service, known to the daemon once its users list
# shows it. add_user ID NAME PASSWORD [SCOPE]
add_user() {
  local id=$1 name=$2 password=$3 scope=${4:-}
  local scopes="" first=${name%%-*}
  [ -n "$scope" ] && scopes=",\"scopes\":[\"$scope\"]"
  tavsim "{\"cmd\":\"user.add\",\"user\":{\"id\":\"$id\",\"username\":\"$name\",\"first_name\":\"${first^}\",\"credential\":\"$password\"$scopes}}" >"$work/tavsim.out" 2>&1 ||
    fail "tavsim did not add $name: $(cat "$work/tavsim.out")"
  until_ok 120 known "$id" || fail "the daemon did not take $name in"
}
# Whether the daemon knows the console user (it reads users in a few seconds after they
# appear in the identity service).
known() { curl -s -o /dev/null -w '%{http_code}' "$api/api/v1/users/me" -H "X-UserId: $1" | grep -q 200; }

# Whether the user has a personal drive (GET /api/v2/drives lists it).
has_drive() { curl -s "$api/api/v2/drives" -H "X-UserId: $1" | jq -e '[.drives[]? | select(.type == "personal")] | length > 0' >/dev/null 2>&1; }
# The user's personal drive on the seeded pool, given by the manager mona when missing;
# returns once the drive is listed.
personal_drive() {
  local id=$1 profile
  has_drive "$id" && return 0
  call 200 GET "/api/v1/users/$id" -H "X-UserId: $mona"
  profile=$(jq -r .data.appliedStorageProfile.id "$body")
  call 200 POST /api/v1/systems/storage/personal -H "X-UserId: $mona" "${json[@]}" \
    -d "{\"storageProfile\": {\"id\": \"$profile\", \"quota\": 5, \"storagePoolId\": \"$pool\"}}"
  until_ok 60 has_drive "$id" || fail "the personal drive did not appear in GET /api/v2/drives"
}
# The id of the user's personal drive.
personal_drive_id() { curl -s "$api/api/v2/drives" -H "X-UserId: $1" | jq -r '[.drives[] | select(.type == "personal")][0].id'; }

# The in-drive path as one segment of a drive route: encoded once, then once more.
enc2() { jq -rn --arg p "$1" '$p | @uri | @uri'; }

# Every step begins once the daemon answers and knows the console owner.
until_ok 120 known "$olive" || fail "no daemon on $api that knows the console owner olive: start scripts/run first (same TAVIX_RUN_PORT_OFFSET)"
