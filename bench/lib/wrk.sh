# Helpers of the benchmark scripts that drive servers with wrk over loopback; sourced.
#   free_port            a free TCP port on 127.0.0.1
#   rate | bytes         requests per second / bytes per second from wrk's output
#   pct 50|99            a latency percentile in ms from wrk --latency output
#   ratio A B            A/B with two decimals
#   run_wrk [taskset cores] -- wrk arguments: wrk's output; a non-2xx answer stops the script
#   bench_work_dir NAME  makes $work (under TMPDIR, default /tmp; readable by nginx's workers) and an exit trap that
#                        stops every server in $pids and removes $work
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rate() { awk '/Requests\/sec/ {print $2}'; }
bytes() {
  python3 -c '
import re, sys
m = re.search(r"Transfer/sec:\s*([0-9.]+)([KMGT]?B)", sys.stdin.read())
print(int(float(m.group(1)) * {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30, "TB": 1 << 40}[m.group(2)]))'
}
pct() {
  python3 -c '
import re, sys
unit = {"us": 0.001, "ms": 1, "s": 1000}
m = re.search(r"^\s*'"$1"'%\s+([0-9.]+)(us|ms|s)", sys.stdin.read(), re.M)
print("%.2f" % (float(m.group(1)) * unit[m.group(2)]))'
}
ratio() { python3 -c "print(f'{$1/$2:.2f}')"; }
run_wrk() {
  local pin=() out
  if [ "$1" != "--" ]; then pin=(taskset -c "$1"); shift; fi
  shift
  out=$("${pin[@]}" wrk "$@" 2>&1)
  if grep -q "Non-2xx" <<<"$out"; then echo "wrk $*: server answered errors" >&2; echo "$out" >&2; exit 1; fi
  echo "$out"
}
bench_work_dir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/tavix-$1.XXXXXX")
  chmod 0755 "$work"  # nginx's workers run as www-data
  pids=()
  trap _bench_cleanup EXIT INT TERM
}
_bench_cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

# Writes an nginx configuration for a benchmark: CONF_FILE, STATE_DIR (pid, logs, temp
# folders), WORKERS, PORT, then the server block's locations as one text. Extra http-level
# directives (sendfile …) come from NGINX_HTTP_EXTRA.
write_nginx_conf() {
  local file=$1 dir=$2 workers=$3 port=$4 locations=$5
  mkdir -p "$dir"
  cat >"$file" <<CONF
daemon off;
worker_processes $workers;
worker_rlimit_nofile 20000;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  ${NGINX_HTTP_EXTRA:-}
  keepalive_requests 1000000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$port backlog=4096;
    $locations
  }
}
CONF
}
