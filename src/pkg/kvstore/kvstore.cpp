#include "pkg/kvstore/kvstore.h"

#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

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
  if (path.empty() || path.front() != '/') {
    return Fail(Unavailable(fmt::format("key-value engine module {:?}: not an absolute path", path)));
  }
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Fail(Unavailable(fmt::format("load key-value engine module: {}", why != nullptr ? why : path)));
  }
  using Entry = const engine::Module* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, engine::kEntry));
  const engine::Module* m = entry != nullptr ? entry() : nullptr;
  if (m == nullptr || m->abi != engine::kAbi || m->size != sizeof(engine::Module) ||
      m->options_size != sizeof(engine::Options) || m->open == nullptr) {
    std::string why =
        entry == nullptr ? fmt::format("no entry {}", engine::kEntry)
        : m == nullptr   ? std::string("no entry table")
                         : fmt::format("entry table version {} ({} and {} bytes), not version {} ({} and {} bytes)",
                                       m->abi, m->size, m->options_size, engine::kAbi, sizeof(engine::Module),
                                       sizeof(engine::Options));
    // Nothing of it was used: it may go.
    ::dlclose(handle);
    return Fail(Unavailable(fmt::format("key-value engine module {}: {}", path, why)));
  }
  return m;
}

}  // namespace

std::string DefaultModule() {
  if (tavix_kv_build_module != nullptr) return tavix_kv_build_module();
  return ModuleBesideExecutable();
}

std::string ModuleBesideExecutable() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return (exe.parent_path() / kModuleName).string();
}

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
