#include "pkg/kvstore/kvstore.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "pellix/process/module.h"

// Defined only in test programs of the build (testmodule/), which do not sit beside the
// module: the build's module.
extern "C" const char* tavix_kv_build_module(void) __attribute__((weak));

namespace tavix::pkg::kvstore {

using pellix::Error;
using pellix::Fail;
using pellix::Result;

namespace {

struct Loaded {
  std::mutex mu;
  std::map<std::string, const engine::Module*> modules;  // loaded ones, to the process end
};
Loaded& State() {
  static auto* s = new Loaded();  // lives to the process end, as the modules do
  return *s;
}

Error Unavailable(const std::string& why) { return Error(kErrModuleUnavailable, why); }

// Loads and checks the module at `path`; called under the state's lock.
Result<const engine::Module*> LoadLocked(const std::string& path) {
  auto loaded = pellix::process::LoadModule(path, engine::kEntry, "key-value engine");
  if (!loaded) return Fail(Unavailable(loaded.error().message()));
  const auto* m = static_cast<const engine::Module*>(loaded->table);
  if (m->abi != engine::kAbi || m->size != sizeof(engine::Module) || m->options_size != sizeof(engine::Options) ||
      m->open == nullptr) {
    const std::string why = fmt::format("entry table version {} ({} and {} bytes), not version {} ({} and {} bytes)",
                                        m->abi, m->size, m->options_size, engine::kAbi, sizeof(engine::Module),
                                        sizeof(engine::Options));
    pellix::process::UnloadModule(*loaded);  // nothing of it was used: it may go
    return Fail(Unavailable(fmt::format("key-value engine module {}: {}", path, why)));
  }
  return m;
}

}  // namespace

std::string DefaultModule() {
  if (tavix_kv_build_module != nullptr) return tavix_kv_build_module();
  return ModuleBesideExecutable();
}

std::string ModuleBesideExecutable() { return pellix::process::BesideExecutable(kModuleName); }

Result<const engine::Module*> Load(const std::string& path) {
  Loaded& s = State();
  std::lock_guard lock(s.mu);
  if (auto it = s.modules.find(path); it != s.modules.end()) return it->second;
  PX_ASSIGN_OR_RETURN(const engine::Module* m, LoadLocked(path));
  s.modules.emplace(path, m);
  return m;
}

Result<std::unique_ptr<engine::Db>> Open(const std::string& dir, const engine::Options& options,
                                         const std::string& module) {
  PX_ASSIGN_OR_RETURN(const engine::Module* m, Load(module.empty() ? DefaultModule() : module));
  std::unique_ptr<engine::Db> db;
  engine::Outcome out = m->open(dir, options, &db);
  if (!out.ok()) return Fail(Error(std::move(out.message)));
  if (!db) return Fail(Error("the key-value engine opened no database"));
  return db;
}

}  // namespace tavix::pkg::kvstore
