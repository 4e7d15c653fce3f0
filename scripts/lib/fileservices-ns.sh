# Runs inside the local run's file-server namespace (see fileservices.sh): binds the
# namespace's own /etc, starts smbd and the rsync daemon on the run's address and stays
# until it is told to stop, then stops both.
#   fileservices-ns.sh <fileservices folder> <address>
set -euo pipefail
dir=$1
address=$2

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
