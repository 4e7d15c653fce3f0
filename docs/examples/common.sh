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
# The manager and the users the first steps add.
mona=7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6
una=0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a
edgar=1b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5e
vic=2c3d4e5f-6071-4b8c-9dae-1f2a3b4c5d6e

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
  local scopes=""
  [ -n "$scope" ] && scopes=",\"scopes\":[\"$scope\"]"
  tavsim "{\"cmd\":\"user.add\",\"user\":{\"id\":\"$id\",\"username\":\"$name\",\"first_name\":\"${name^}\",\"credential\":\"$password\"$scopes}}" >"$work/tavsim.out" 2>&1 ||
    fail "tavsim did not add $name: $(cat "$work/tavsim.out")"
  until_ok 120 known "$id" || fail "the daemon did not take $name in"
}
# Whether the daemon knows the console user (it reads users in a few seconds after they
# appear in the identity service).
known() { curl -s -o /dev/null -w '%{http_code}' "$api/api/v1/users/me" -H "X-UserId: $1" | grep -q 200; }

# The user's personal drive on the seeded pool, given by the manager mona when missing.
personal_drive() {
  local id=$1 profile
  if curl -s "$api/api/v2/drives" -H "X-UserId: $id" | jq -e '.data // . | .. | objects | select(.type? == "personal")' >/dev/null 2>&1; then
    return 0
  fi
  call 200 GET "/api/v1/users/$id" -H "X-UserId: $mona"
  profile=$(jq -r .data.appliedStorageProfile.id "$body")
  call 200 POST /api/v1/systems/storage/personal -H "X-UserId: $mona" "${json[@]}" \
    -d "{\"storageProfile\": {\"id\": \"$profile\", \"quota\": 5, \"storagePoolId\": \"$pool\"}}"
}

# The in-drive path as one segment of a drive route: encoded once, then once more.
enc2() { jq -rn --arg p "$1" '$p | @uri | @uri'; }

# Every step begins once the daemon answers and knows the console owner.
until_ok 120 known "$olive" || fail "no daemon on $api that knows the console owner olive: start scripts/run first (same TAVIX_RUN_PORT_OFFSET)"
