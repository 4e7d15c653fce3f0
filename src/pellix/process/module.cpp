/*
 * Finds and opens shared modules at run time. LoadModule takes an absolute path, such as
 * BesideExecutable builds, opens the file, calls its one entry and returns the handle together
 * with the table it got. A failed load leaves no handle open; after a good one the caller holds
 * it.
 */
#include "pellix/process/module.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace pellix::process {

std::string BesideExecutable(std::string_view name) {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return (exe.parent_path() / name).string();
}

Result<LoadedModule> LoadModule(const std::string& path, const char* entry, std::string_view what) {
  // The "" of a failed BesideExecutable ends here too. A name without a slash would make dlopen
  // search the library folders.
  if (path.empty() || path.front() != '/') {
    return Fail(Error(fmt::format("{} module {:?}: not an absolute path", what, path)));
  }
  ::dlerror();
  // RTLD_NOW makes an unresolved function fail here and not at its first call.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Fail(Error(fmt::format("load {} module: {}", what, why != nullptr ? why : path)));
  }
  using Entry = const void* (*)();
  auto fn = reinterpret_cast<Entry>(::dlsym(handle, entry));
  const void* table = fn != nullptr ? fn() : nullptr;
  if (table == nullptr) {
    ::dlclose(handle);  // nothing of it ran but its entry
    return Fail(Error(fmt::format("{} module {}: {}", what, path,
                                  fn == nullptr ? fmt::format("no entry {}", entry) : std::string("no entry table"))));
  }
  return LoadedModule{.handle = handle, .table = table};
}

void UnloadModule(const LoadedModule& module) {
  if (module.handle != nullptr) ::dlclose(module.handle);
}

}  // namespace pellix::process
