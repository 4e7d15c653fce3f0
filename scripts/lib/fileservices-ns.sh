# Runs inside the local run's file-server namespace (see fileservices.sh): binds the
# namespace's own /etc, starts smbd and the rsync daemon on the run's address and stays
# until it is told to stop, then stops both.
#   fileservices-ns.sh <fileservices folder> <address> <pools folder>
#
# The namespace starts as a copy of the host's mounts, other runs' pools among them (and
# any image another program had mounted just then): a copy held here would keep that
# pool's loop device attached after its own run let it go, until this run ends. So the
# namespace keeps of them only what its servers need: the run's own pools folder stays a
# slave of the host's (its pools mounted later come in, and go when unmounted there);
# every other mount is made private, so that nothing another run mounts later comes in;
# and the copies of what other runs mounted in their sandboxes (pools, FUSE mounts) and of
# every other loop-backed mount are unmounted here (lazily: nothing here uses them).
set -euo pipefail
dir=$1
address=$2
volume=$3
sandbox=${volume%/*}

# The mount table as "id<TAB>parent<TAB>target<TAB>source" lines, the targets unescaped
# (mountinfo writes space, tab, newline and backslash as \ooo).
mount_table() {
  local id parent target source
  while IFS=$'\t' read -r id parent target source; do
    printf '%s\t%s\t%b\t%b\n' "$id" "$parent" "$target" "$source"
  done < <(awk '{ for (i = 7; i <= NF; i++) if ($i == "-") break; printf "%s\t%s\t%s\t%s\n", $1, $2, $5, $(i + 2) }' /proc/self/mountinfo)
}

# Whether mount id $1 lies in the set named by the associative array $2 or below one of
# its members (parents read from the array "parents").
below_any() {
  local id=$1
  local -n members=$2
  while [ -n "$id" ]; do
    [ -n "${members[$id]:-}" ] && return 0
    [ "${parents[$id]:-}" = "$id" ] && return 1
    id=${parents[$id]:-}
  done
  return 1
}

# Reads the mount table into the associative arrays parents, targets and sources.
read_mounts() {
  local id parent target source
  parents=() targets=() sources=()
  while IFS=$'\t' read -r id parent target source; do
    parents[$id]=$parent targets[$id]=$target sources[$id]=$source
  done < <(mount_table)
}

# Unmounts what other runs mounted in their sandboxes (their pools folders and pools, their
# daemons' FUSE mounts) and loop-backed mounts, never what the servers need. Round after
# round: a copy hidden beneath another one at the same place comes to light once that one
# has gone.
drop_others() {
  local round gone id target
  for round in 1 2 3 4 5 6 7 8; do
    gone=0
    read_mounts
    for id in "${!targets[@]}"; do
      below_any "$id" own && continue
      [ -n "${needed[$id]:-}" ] && continue
      target=${targets[$id]}
      case $target in
        "$sandbox" | "$sandbox"/*) continue ;;  # the run's own
        */tavsim/sandbox | */tavsim/sandbox/*) ;;
        *) [[ ${sources[$id]} == /dev/loop* ]] || continue ;;
      esac
      # Only while the path leads to that mount: one lying over it goes first.
      [ "$(findmnt -n -o ID -T "$target" 2>/dev/null | tr -d ' ')" = "$id" ] || continue
      umount --lazy -- "$target" 2>/dev/null && gone=1
    done
    [ "$gone" = 1 ] || break
  done
}

keep_own_mounts() {
  local -A parents=() targets=() sources=() own=() chain=() needed=()
  local id own_id= p
  read_mounts
  for id in "${!targets[@]}"; do
    # The last, should one lie over another.
    if [ "${targets[$id]}" = "$volume" ] && { [ -z "$own_id" ] || [ "$id" -gt "$own_id" ]; }; then own_id=$id; fi
  done
  if [ -z "$own_id" ] || [ "$(findmnt -n -o ID -T "$volume" | tr -d ' ')" != "$own_id" ]; then
    echo "fileservices-ns: the pools folder $volume is no mount of its own here" >&2
    exit 1
  fi
  own[$own_id]=1
  # The mounts the pools folder lies on, and those the servers' programs and files lie on.
  for p in "$volume" "$dir" "$(command -v smbd)" "$(command -v rsync)" ${TAVSIM_SMBD_PRELOAD:+"$TAVSIM_SMBD_PRELOAD"}; do
    id=$(findmnt -n -o ID -T "$p" 2>/dev/null | head -n 1 | tr -d ' ') || true
    while [ -n "$id" ] && [ -z "${needed[$id]:-}" ]; do
      needed[$id]=1
      [ "$p" = "$volume" ] && chain[$id]=1
      [ "${parents[$id]:-$id}" = "$id" ] && break
      id=${parents[$id]}
    done
  done
  unset "chain[$own_id]"
  drop_others
  # Private: the mounts the pools folder lies on one by one, every other tree whole. Then
  # once more what came in meanwhile.
  read_mounts
  for id in "${!targets[@]}"; do
    below_any "$id" own && continue
    if [ -n "${chain[$id]:-}" ]; then
      mount --make-private -- "${targets[$id]}"
    elif [ -n "${chain[${parents[$id]:-none}]:-}" ]; then
      mount --make-rprivate -- "${targets[$id]}" 2>/dev/null || true  # gone, or hidden by a later mount
    fi
  done
  drop_others
}
keep_own_mounts

mount --bind "$dir/etc" /etc

pids=()
stop() {
  trap - TERM INT EXIT
  kill -TERM "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
}
trap stop TERM INT EXIT

# The WORM rename rule of the stand-in's file servers, in smbd alone (see sim/wormguard).
smbd_env=()
if [ -n "${TAVSIM_SMBD_PRELOAD:-}" ]; then smbd_env=("LD_PRELOAD=$TAVSIM_SMBD_PRELOAD"); fi
# A group of its own: smbd signals its whole process group when it stops.
env "${smbd_env[@]}" setsid smbd --foreground --no-process-group -s "$dir/samba/smb.conf" </dev/null >"$dir/samba/smbd.out" 2>&1 &
pids+=($!)
# The daemon re-reads its configuration for every connection: what the configuration
# service writes there is served from the next connection on. Clients reach it through the
# configuration service's sign-in gate on port 873.
rsync --daemon --no-detach --address="$address" --port=8873 --config="$dir/rsyncd.conf" \
  --log-file="$dir/rsyncd.log" </dev/null >"$dir/rsyncd.out" 2>&1 &
pids+=($!)
# Stays while either runs (and while the configuration service may start smbd again in
# this namespace after changing its addresses).
wait || true
