# The life of one local run (scripts/run): its claim on the state folder, its stop with
# deadlines, and the removal of what an earlier run of the same state folder left behind.
# Sourced by scripts/run after $state is set.
#
# Every process the run starts carries TAVIX_RUN_MARK=<state folder> in its environment,
# children of children included (a process that clears its environment, such as sudo's
# children, is not found that way): that is how a stop and the next start find the run's
# processes whatever session or process group they moved to.

export TAVIX_RUN_MARK=$state

# Whether process $1 still runs (a zombie waiting for its parent's wait does not).
life_alive() {
  local s
  s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  s=${s##*) }
  [ "${s%% *}" != Z ]
}

# life_stop_pids SECONDS PID...: SIGTERM to each, then SIGKILL to those still running
# after SECONDS; every one that is a child of this shell is reaped.
life_stop_pids() {
  local seconds=$1 p end
  shift
  [ $# -gt 0 ] || return 0
  kill -TERM "$@" 2>/dev/null || true
  end=$((SECONDS + seconds))
  while :; do
    local alive=()
    for p in "$@"; do life_alive "$p" && alive+=("$p"); done
    [ ${#alive[@]} -eq 0 ] && break
    if [ "$SECONDS" -ge "$end" ]; then
      echo "run: pid ${alive[*]} did not stop within ${seconds}s; killed" >&2
      kill -KILL "${alive[@]}" 2>/dev/null || true
      break
    fi
    sleep 0.1
  done
  for p in "$@"; do wait "$p" 2>/dev/null || true; done
}

# The processes that carry this state folder's mark, this shell and its ancestors left out.
life_marked_pids() {
  python3 - "$state" <<'PY'
import os, sys
mark = b"TAVIX_RUN_MARK=" + os.fsencode(sys.argv[1])
keep, pid = set(), os.getpid()
while pid > 1:
    keep.add(pid)
    try:
        pid = int(open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[1])
    except (OSError, ValueError, IndexError):
        break
for d in os.listdir("/proc"):
    if not d.isdigit() or int(d) in keep:
        continue
    try:
        with open(f"/proc/{d}/environ", "rb") as f:
            env = f.read().split(b"\0")
        state = open(f"/proc/{d}/stat").read().rsplit(")", 1)[1].split()[0]
    except OSError:
        continue
    if mark in env and state != "Z":
        print(d)
PY
}

# life_sweep SECONDS [PID...]: every marked process but the given ones (and, when some
# are given, PostgreSQL's), stopped as life_stop_pids does.
life_sweep() {
  local seconds=$1 pids
  shift
  local spare=" $* "
  if [ $# -gt 0 ]; then
    mapfile -t pids < <(life_marked_pids | while read -r p; do
      [[ $spare == *" $p "* ]] && continue
      [ "$(cat "/proc/$p/comm" 2>/dev/null)" = postgres ] && continue
      echo "$p"
    done)
    [ ${#pids[@]} -gt 0 ] || return 0
    life_stop_pids "$seconds" "${pids[@]}"
    return 0
  fi
  mapfile -t pids < <(life_marked_pids)
  [ ${#pids[@]} -gt 0 ] || return 0
  kill -TERM "${pids[@]}" 2>/dev/null || true
  local end=$((SECONDS + seconds))
  while [ "$SECONDS" -lt "$end" ] && [ -n "$(life_marked_pids)" ]; do sleep 0.1; done
  mapfile -t pids < <(life_marked_pids)
  if [ ${#pids[@]} -gt 0 ]; then
    echo "run: killed what outlived the stop: pid ${pids[*]}" >&2
    kill -KILL "${pids[@]}" 2>/dev/null || true
  fi
}

# The mount points at or below the state folder in this mount namespace, innermost first.
life_mounts() {
  awk -v s="$state" '{ m = $5; gsub(/\\040/, " ", m); if (m == s || index(m, s "/") == 1) print m }' \
    /proc/self/mountinfo | sort -r -u
}

# FUSE mounts below the state folder (the daemon's views into backups), which a daemon
# that was killed leaves behind: unmounted before tavsim frees the pool images they lie on.
life_release_fuse() {
  [ "$(id -u)" -eq 0 ] || return 0
  local m
  awk -v s="$state" '{
      for (i = 7; i <= NF; i++) if ($i == "-") break
      m = $5; gsub(/\\040/, " ", m)
      if ($(i + 1) ~ /^fuse/ && (m == s || index(m, s "/") == 1)) print m
    }' /proc/self/mountinfo | sort -r -u | while read -r m; do
    umount -- "$m" 2>/dev/null || umount --lazy -- "$m" 2>/dev/null || true
  done
}

# The loop devices whose backing file lies in the state folder.
life_loops() {
  losetup --noheadings --list --output NAME,BACK-FILE 2>/dev/null |
    awk -v s="$state/" '{ n = $1; $1 = ""; sub(/^ /, ""); if (index($0, s) == 1) print n }'
}

# Unmounts everything below the state folder (FUSE mounts and pool images included) and
# frees the loop devices of its images.
life_release_storage() {
  [ "$(id -u)" -eq 0 ] || return 0
  local m d round
  for round in 1 2 3 4; do
    local left=0
    while read -r m; do
      [ -n "$m" ] || continue
      left=1
      umount -- "$m" 2>/dev/null || umount --lazy -- "$m" 2>/dev/null || true
    done < <(life_mounts)
    [ "$left" = 0 ] && break
  done
  while read -r d; do
    [ -n "$d" ] && { losetup --detach "$d" 2>/dev/null || true; }
  done < <(life_loops)
  # A device set to clear itself goes on its last close, a moment after its unmount.
  local end=$((SECONDS + 5))
  while [ -n "$(life_loops)" ] && [ "$SECONDS" -lt "$end" ]; do sleep 0.1; done
}

# A run that was killed outright: its processes, its database server, its mounts and loop
# devices, and the address it added to "lo" (named in the state folder) go.
life_clear_leftovers() {
  local pid
  if [ -f "$state/run.pid" ]; then
    pid=$(cat "$state/run.pid" 2>/dev/null || true)
    if [ -n "$pid" ] && [ "$pid" != $$ ] && life_alive "$pid" &&
       tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q 'scripts/run'; then
      echo "run: another run (pid $pid) uses the state folder $state; stop it first, or choose another TAVIX_RUN_STATE" >&2
      exit 1
    fi
  fi
  echo $$ >"$state/run.pid"
  # Counted without a pipeline: a process beside this one in a pipeline carries the mark too.
  local found marked
  marked=$(life_marked_pids)
  found=0
  [ -n "$marked" ] && found=$(grep -c . <<<"$marked")
  [ -d "$state/pg/data" ] && pg_stop "$state/pg" 10
  life_sweep 5
  if [ -f "$state/added-address" ]; then
    ip addr del "$(cat "$state/added-address")/32" dev lo 2>/dev/null || true
    rm -f "$state/added-address"
  fi
  local mounts loops list
  list=$(life_mounts); mounts=0; [ -n "$list" ] && mounts=$(grep -c . <<<"$list")
  list=$(life_loops); loops=0; [ -n "$list" ] && loops=$(grep -c . <<<"$list")
  life_release_storage
  if [ "$found" -gt 0 ] || [ "$mounts" -gt 0 ] || [ "$loops" -gt 0 ]; then
    echo "run: removed what an earlier run of $state left: $found process(es), $mounts mount(s), $loops loop device(s)"
  fi
}
