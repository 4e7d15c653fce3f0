# The common start of the benchmarks that run the daemon under scripts/run: the set-up, the
# release build of the daemon and the simulator (and the other targets the caller names),
# and the settings each of them reads the same way:
#   TAVIX_BENCH_RUNS (3)  TAVIX_BENCH_CORES (4)  TAVIX_BENCH_FIRST_CORE (0)
#   TAVIX_RUN_PORT_OFFSET (the caller's default)
# It leaves root, runs, cores, first_core, offset and pin (the servers' cores, "a-b") set and
# the working folder at the checkout's root.
#   source "$(dirname "$0")/lib/start.sh"; bench_start <default port offset> [target ...]
bench_start() {
  local default_offset=$1
  shift
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  cd "$root"
  bash scripts/setup
  source scripts/lib/pg.sh
  source scripts/lib/build.sh
  build_preset release ${TAVIX_JOBS:+-j "$TAVIX_JOBS"} tavix-drive tavsim "$@" >/dev/null
  runs=${TAVIX_BENCH_RUNS:-3}
  cores=${TAVIX_BENCH_CORES:-4}
  first_core=${TAVIX_BENCH_FIRST_CORE:-0}
  offset=${TAVIX_RUN_PORT_OFFSET:-$default_offset}
  pin="$first_core-$((first_core + cores - 1))"
}
