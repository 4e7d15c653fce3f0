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

build_preset() {
  local preset=$1; shift
  local root
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  ( cd "$root" && cmake --preset "$preset" >/dev/null ) || return 1
  ( cd "$root" && cmake --build --preset "$preset" -- "$@" )
}
