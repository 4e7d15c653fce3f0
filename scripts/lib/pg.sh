# PostgreSQL cluster helpers, sourced by scripts/test and scripts/run.
#   pg_start DIR PORT [throwaway]
#                       -> starts a cluster in DIR on a unix socket in DIR and 127.0.0.1:PORT.
#                          With PostgreSQL's durable defaults: what it acknowledged survives a
#                          power cut or a crash of the machine. "throwaway" (the test
#                          clusters, removed after the run) trades that for speed: fsync,
#                          synchronous commits and full-page writes off.
#   pg_stop  DIR [SECONDS]   (a fast stop, waited for SECONDS (30), else an immediate one)
# Both run the server as the "postgres" user (initdb refuses root).

pg_bin() {
  ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1
}

pg_free_port() {
  python3 - <<'PY' 2>/dev/null || echo 55432
import socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()
PY
}

pg_start() {
  local dir=$1 port=$2 kind=${3:-} bin fast= sync=
  bin=$(pg_bin)
  [ -n "$bin" ] || { echo "PostgreSQL server binaries not found" >&2; return 1; }
  if [ "$kind" = throwaway ]; then
    fast=" -c fsync=off -c synchronous_commit=off -c full_page_writes=off"
    sync=--no-sync
  fi
  mkdir -p "$dir"
  chown postgres:postgres "$dir"
  chmod 0755 "$dir"
  if [ ! -f "$dir/data/PG_VERSION" ]; then
    runuser -u postgres -- "$bin/initdb" -D "$dir/data" -U postgres -A trust -E UTF8 \
      --locale=C.UTF-8 $sync >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; return 1; }
  fi
  runuser -u postgres -- "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
    -o "-k $dir -p $port -c listen_addresses=127.0.0.1 -c timezone=UTC -c log_timezone=UTC -c max_connections=400$fast" \
    start >/dev/null || { tail -30 "$dir/server.log" >&2; return 1; }
}

pg_stop() {
  local dir=$1 seconds=${2:-30} bin
  bin=$(pg_bin)
  [ -f "$dir/data/postmaster.pid" ] || return 0
  runuser -u postgres -- "$bin/pg_ctl" -D "$dir/data" -m fast -w -t "$seconds" stop >/dev/null 2>&1 || \
    runuser -u postgres -- "$bin/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
}
