# The local run's file services: a real smbd serving the shares tavsim's configuration
# service writes, and an rsync daemon serving the configuration the daemon sends. Sourced
# by scripts/run, which sets $state, $offset and $root first.
#
# Each run gets a loopback address of its own (127.77.<offset / 250>.<offset % 250 + 2>,
# or TAVIX_RUN_SMB_ADDRESS), added to "lo" while the run lasts: smbd listens on its port
# 445 (Samba's ACL tool reaches no other port) and rsync clients reach port 873, so runs
# side by side each serve their own shares to host clients. Port 873 is the sign-in gate
# of tavsim's configuration service (sim/configsvc/rsyncgate.h: wrong passwords slowed per
# client address), which relays to the rsync daemon on port 8873 of the same address.
#
# Both servers run in a mount namespace of their own (a slave of the host's), with a copy
# of /etc bound over /etc: the accounts and groups tavsim makes for them with the system's
# tools (useradd, pdbedit, groupadd, ...) stay out of the host's /etc. The copy lives in
# the state folder ($state/fileservices/etc), so a run started again finds its accounts.
# The pools' folder is shared into that namespace, so pools mounted later are seen too;
# nothing else of the host's is (other runs' pools never: fileservices-ns.sh).
# Where this cannot be done (not root, namespaces refused, no Samba), nothing is served
# and the run says so; TAVIX_RUN_SMB=0 leaves it out on purpose.

fs_dir=$state/fileservices
fs_address=${TAVIX_RUN_SMB_ADDRESS:-127.77.$((offset / 250)).$((offset % 250 + 2))}
fs_on=false
fs_holder=
fs_added_address=false
fs_shared_volume=

# Whether this machine can hold the servers; the reason when not.
fs_usable() {
  if [ "${TAVIX_RUN_SMB:-1}" = 0 ]; then echo "left out (TAVIX_RUN_SMB=0)"; return 1; fi
  if [ "$(id -u)" -ne 0 ]; then echo "not served: needs root"; return 1; fi
  local tool
  for tool in smbd smbcontrol pdbedit rsync nsenter unshare findmnt ip; do
    command -v "$tool" >/dev/null || { echo "not served: $tool is missing"; return 1; }
  done
  if ! unshare --mount --propagation slave true 2>/dev/null; then echo "not served: this machine refuses private mount namespaces"; return 1; fi
  return 0
}

# Writes the server's smb.conf (its own folders, one log for the audit relay, the run's
# address) and the files beside it; the shares come later, from the configuration service.
# No guest and no anonymous session is let in; empty passwords are refused (the server's
# default, "null passwords = no", and the stand-in gives no SMB account an empty one).
fs_write_config() {
  local d=$fs_dir/samba
  mkdir -p "$d" "$d/shares.d" "$d/users.d"
  for sub in private lock state cache pid ncalrpc; do mkdir -p "$d/$sub"; done
  chmod 0700 "$d/private"
  [ -f "$d/shares.conf" ] || : >"$d/shares.conf"
  echo "$fs_address" >"$d/address"
  cat >"$d/smb.conf" <<EOF
[global]
workgroup = TAVIX
netbios name = TAVIXRUN$((offset % 10000))
server string = tavix-drive local run
interfaces = $fs_address
bind interfaces only = yes
smb ports = 445
disable netbios = yes
passdb backend = tdbsam:$d/private/passdb.tdb
private dir = $d/private
lock directory = $d/lock
state directory = $d/state
cache directory = $d/cache
pid directory = $d/pid
ncalrpc dir = $d/ncalrpc
log file = $d/log.smbd
max log size = 0
debug pid = yes
log level = 1 auth_json_audit:3
load printers = no
printing = bsd
printcap name = /dev/null
map to guest = never
restrict anonymous = 2
unix password sync = no
include = $d/shares.conf
EOF
  [ -f "$fs_dir/rsyncd.conf" ] || printf 'uid = root\nhosts deny = *\n' >"$fs_dir/rsyncd.conf"
}

# The host side: the run's address on "lo", the pools' folder shared into the servers'
# namespace, the namespace's own /etc. Undone by fs_stop.
fs_prepare() {
  local why
  if ! why=$(fs_usable); then
    echo "SMB and rsync server: $why"
    return 0
  fi
  mkdir -p "$fs_dir"
  if ! ip -o addr show dev lo | grep -q " $fs_address/"; then
    if ! ip addr add "$fs_address/32" dev lo 2>/dev/null; then
      echo "SMB and rsync server: not served: $fs_address cannot be added to lo"
      return 0
    fi
    fs_added_address=true
    echo "$fs_address" >"$state/added-address"  # for the next start, should this run be killed
  fi
  local volume=$state/tavsim/sandbox/volume
  if ! fs_share_pools "$volume"; then
    echo "SMB and rsync server: not served: the pools' folder cannot be shared"
    fs_on=true  # what was done is undone at stop
    fs_stop
    fs_on=false
    return 0
  fi
  fs_shared_volume=$volume
  if [ ! -d "$fs_dir/etc" ]; then
    cp -a /etc "$fs_dir/etc.new" && mv "$fs_dir/etc.new" "$fs_dir/etc"
  fi
  fs_write_config
  fs_on=true
}

# The run's pools folder as a shared mount in a peer group of its own: what is mounted
# there later is mounted in the servers' namespace too. (Bound where the host's mounts are
# shared, it would join their group, and every pool would be copied below the folder
# beneath it as well.)
fs_share_pools() {
  mkdir -p "$1" && { mountpoint -q "$1" || mount --bind "$1" "$1"; } && mount --make-private "$1" && mount --make-shared "$1"
}

# The servers' namespace, a slave of the host's (fileservices-ns.sh keeps of it only what
# this run's servers need), and the servers in it. It takes the place of the shell that
# calls it, so that a background job's pid is the namespace's first process:
#   fs_namespace <fileservices folder> <address> <pools folder> &
fs_namespace() {
  exec unshare --mount --propagation slave -- bash "$root/scripts/lib/fileservices-ns.sh" "$@"
}

# The namespace and the two servers in it; tavsim's configuration service runs its tools
# in the same namespace (its --configsvc-mount-ns).
fs_start() {
  [ "$fs_on" = true ] || return 0
  # smbd renames under the WORM rule of the stand-in's file servers (sim/wormguard).
  local preload=
  [ -f "$run_bin/tavsim-wormguard.so" ] && preload=$run_bin/tavsim-wormguard.so
  [ -n "$preload" ] || echo "run: $run_bin/tavsim-wormguard.so is missing; smbd renames without the WORM rule" >&2
  TAVSIM_SMBD_PRELOAD=$preload fs_namespace "$fs_dir" "$fs_address" "$fs_shared_volume" >"$fs_dir/servers.out" 2>&1 &
  fs_holder=$!
  children+=("$fs_holder")
  local tries=0
  until (exec 3<>"/dev/tcp/$fs_address/445") 2>/dev/null && (exec 3<>"/dev/tcp/$fs_address/8873") 2>/dev/null; do
    tries=$((tries + 1))
    if [ "$tries" -gt 600 ] || ! kill -0 "$fs_holder" 2>/dev/null; then
      echo "smbd and the rsync daemon did not start:" >&2
      cat "$fs_dir/servers.out" "$fs_dir/samba/log.smbd" >&2 2>/dev/null || true
      exit 1
    fi
    sleep 0.1
  done
}

# tavsim's options for the servers (into the array fs_args): its configuration service in
# its real-Samba and real-rsync modes, and the relay of the server's audit records to the
# daemon's socket.
fs_args=()
fs_tavsim_args() {
  fs_args=()
  [ "$fs_on" = true ] || return 0
  fs_args=(--configsvc-samba-conf "$fs_dir/samba/smb.conf" --configsvc-mount-ns "/proc/$fs_holder/ns/mnt"
    --configsvc-rsyncd-conf "$fs_dir/rsyncd.conf" --configsvc-rsync-gate "$fs_address:873"
    --configsvc-rsync-upstream "$fs_address:8873" --smbaudit-follow "$fs_dir/samba/log.smbd")
}

# The accounts a console brings with it: the daemon's SMB service account, never without
# a password. It gets a random one here (kept from one start to the next), written where
# the daemon keeps the account's credentials (0600 in a 0700 folder of the run's state),
# so Samba's tools work with "-A" from the first start on; the daemon then provisions
# the account itself and rewrites the file. Run once tavsim is up.
fs_seed_accounts() {
  [ "$fs_on" = true ] || return 0
  local creds=$state/tavsim/sandbox/data/tavix-drive/assets/secret/smb-admin.creds password=
  if [ -f "$creds" ]; then password=$(sed -n 's/^password=//p' "$creds" | head -n 1); fi
  if [ -z "$password" ]; then
    password=$(head -c 24 /dev/urandom | base64 | tr -d '\n')
    (umask 077 && mkdir -p "$(dirname "$creds")" && chmod 0700 "$(dirname "$creds")" &&
      printf 'username=tavix-drive-admin\npassword=%s\ndomain=TAVIXRUN%s\n' "$password" "$((offset % 10000))" >"$creds.new" &&
      mv "$creds.new" "$creds")
  fi
  # The password goes on standard input, never on a command line.
  jq -cn --arg p "$password" '{cmd: "configsvc.account", username: "tavix-drive-admin", password: $p}' |
    "$run_bin/tavsim" ctl --dir "$state/tavsim" - >/dev/null
}

# The daemon's side: the ACL service reaches the run's server.
fs_daemon_config() {
  [ "$fs_on" = true ] || return 0
  jq --arg a "$fs_address:445" '.acl.smbAddress = $a' "$config" >"$config.new" && mv "$config.new" "$config"
}

fs_print() {
  [ "$fs_on" = true ] || return 0
  echo "smbd: //$fs_address/<share> (personal drives: //$fs_address/Personal-Drive; log $fs_dir/samba/log.smbd)"
  echo "rsync server: rsync://<account>@$fs_address/<module>/ (modules: each shared drive by name, each personal drive by its user name; log $fs_dir/rsyncd.log)"
}

# After the servers' namespace has ended: helpers of this smb.conf that outlived it, the
# address and the shared pools' folder.
fs_stop() {
  [ "$fs_on" = true ] || return 0
  local conf=$fs_dir/samba/smb.conf pids=() p a args
  for p in /proc/[0-9]*; do
    mapfile -d "" args 2>/dev/null <"$p/cmdline" || continue
    for a in "${args[@]}"; do
      if [ "$a" = "$conf" ] || [ "$a" = "--configfile=$conf" ]; then pids+=("${p#/proc/}"); break; fi
    done
  done
  if [ ${#pids[@]} -gt 0 ]; then kill -TERM "${pids[@]}" 2>/dev/null || true; fi
  if [ "$fs_added_address" = true ]; then ip addr del "$fs_address/32" dev lo 2>/dev/null || true; rm -f "$state/added-address"; fi
  if [ -n "$fs_shared_volume" ]; then umount -l "$fs_shared_volume" 2>/dev/null || true; fi
}
