// A module of another entry table version than the daemon's, as a module left from an
// older build would be: the tests check that it is refused before anything of it is used
// (it opens nothing).
#include "pkg/kvstore/engine.h"

namespace {
const tavix::pkg::kvstore::engine::Module kStale{.abi = tavix::pkg::kvstore::engine::kAbi + 1};
}

extern "C" __attribute__((visibility("default"))) const tavix::pkg::kvstore::engine::Module* tavix_kv_module(void) {
  return &kStale;
}
