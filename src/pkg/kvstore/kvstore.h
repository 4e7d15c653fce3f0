// The embedded key-value engine, loaded at the first store opened. The engine (RocksDB)
// lives in a module of ours, tavix-drive-rocksdb.so (rocksmodule/), the one target that
// links the library: a daemon that opens no photo-backup index and no chunk repository
// neither maps nor relocates it. The stores speak to it through engine.h.
//
// The module is the one beside the running executable (the folder of /proc/self/exe's
// target; never a path from the environment or the working folder). Test programs of the
// build, which do not sit beside it, are linked with the build's module as their default
// (pkg_kvstore_testmodule). It is loaded with RTLD_NOW | RTLD_LOCAL, once per path, under
// a lock, and stays to the process end; its entry table's version and sizes are checked
// first. A module that is missing, stale or not ours is an error of Open (the stores'
// open returns it), tried again at the next open.
//
//   engine::Options o{.concurrency = engine::Concurrency::kOptimistic};
//   PX_ASSIGN_OR_RETURN(std::unique_ptr<engine::Db> db, kvstore::Open(dir, o));
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pellix/error.h"
#include "pkg/kvstore/engine.h"

namespace tavix::pkg::kvstore {

// The engine's module cannot be loaded (missing, stale, or not ours).
inline constexpr pellix::Sentinel kErrModuleUnavailable{"key-value engine unavailable", pellix::Kind::kUnavailable};

// The module's file name, beside the daemon's executable.
inline constexpr std::string_view kModuleName = "tavix-drive-rocksdb.so";

// The module beside the running executable: the folder of /proc/self/exe's target and
// kModuleName; "" when the link cannot be read.
[[nodiscard]] std::string ModuleBesideExecutable();

// The module a store opens with when it names none: the build's own for its test
// programs, else ModuleBesideExecutable().
[[nodiscard]] std::string DefaultModule();

// The module at `path` (absolute), loaded and checked at the first call that succeeds for
// it; kErrModuleUnavailable with the reason otherwise.
[[nodiscard]] pellix::Result<const engine::Module*> Load(const std::string& path);

// Opens the database in `dir` through the module at `module` (DefaultModule() when
// empty). A module that cannot be loaded fails with kErrModuleUnavailable; the engine's
// own failure with its text.
[[nodiscard]] pellix::Result<std::unique_ptr<engine::Db>> Open(const std::string& dir, const engine::Options& options,
                                                               const std::string& module = {});

}  // namespace tavix::pkg::kvstore
