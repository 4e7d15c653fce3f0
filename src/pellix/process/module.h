// Modules of our own loaded into the process at run time (a library kept out of the
// start-up's mappings until it is first needed): found beside the executable, opened with
// their symbols kept local, and reached through the one entry each exports, which hands
// out its table of functions.
//
//   PX_ASSIGN_OR_RETURN(auto m, process::LoadModule(process::BesideExecutable("x.so"), "x_entry", "x"));
//   const auto* api = static_cast<const XApi*>(m.table);   // its version checked by the caller
#pragma once

#include <string>
#include <string_view>

#include "pellix/error.h"

namespace pellix::process {

struct LoadedModule {
  void* handle = nullptr;
  const void* table = nullptr;  // what the entry returned; never null
};

// The file `name` in the folder of the running executable; "" when the executable's link
// cannot be read.
[[nodiscard]] std::string BesideExecutable(std::string_view name);

// Loads the module at `path` (absolute) and calls its entry function `entry`. `what`
// names the module in the errors ("<what> module …"): a relative path, a file that does
// not load, no entry, or an entry that returns no table.
[[nodiscard]] Result<LoadedModule> LoadModule(const std::string& path, const char* entry, std::string_view what);

// Unloads a module of which nothing but its entry ran (a table of the wrong version).
void UnloadModule(const LoadedModule& module);

}  // namespace pellix::process
