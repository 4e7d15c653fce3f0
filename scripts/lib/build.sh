# Configure and build a preset. Sourced by scripts/test, scripts/run and the benchmarks.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/tavix-ccache}
# The dev, fuzz and release builds' objects come to under 3 GB in the cache; the bound
# keeps a build machine's disk for the build folders.
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
# Work trees side by side (one folder up from each checkout) share cached objects: paths
# below the common parent are hashed relative to it, and the build folder is not hashed.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}

# How many compile jobs a build may run: TAVIX_JOBS when set, else what the memory that is
# available now allows (a sanitizer or fuzz compile of our heavier files takes up to
# 1.5 GiB, an optimised one up to 1 GiB; the Beast/Asio files have their own smaller pool,
# cmake/Toolchain.cmake), never more than the cores and at least one. Reading
# MemAvailable rather than the machine's size keeps a build beside another build, or
# beside the test suite, inside memory.
#   tavix_jobs sanitize|fuzz|release
tavix_jobs() {
  if [ -n "${TAVIX_JOBS:-}" ]; then
    echo "$TAVIX_JOBS"
    return
  fi
  local per_job_mib=1536
  [ "${1:-sanitize}" = release ] && per_job_mib=1024
  local avail_kib cores jobs
  avail_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null)
  cores=$(nproc 2>/dev/null || echo 1)
  jobs=$(( ${avail_kib:-0} / 1024 / per_job_mib ))
  [ "$jobs" -gt "$cores" ] && jobs=$cores
  [ "$jobs" -lt 1 ] && jobs=1
  echo "$jobs"
}

build_preset() {
  local preset=$1; shift
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  ( cd "$root" && cmake --preset "$preset" >/dev/null ) || return 1
  local kind=sanitize
  [ "$preset" = release ] && kind=release
  ( cd "$root" && cmake --build --preset "$preset" -j "$(tavix_jobs "$kind")" -- "$@" )
}
