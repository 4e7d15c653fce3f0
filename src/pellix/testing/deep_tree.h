// Folder trees nested deeper than a walk can follow by recursion or by holding a
// descriptor per level, for tests of walks that must not.
//
//   pellix::testing::DescriptorLimit few(64);       // the process may open 64 files
//   auto bottom = pellix::testing::MakeFolderChain(dir / "chain", 3000, [](int folder, int level) {
//     if (level % 100 == 0) WriteAt(folder, "f", "abc");
//   });
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "pellix/fileio/fd.h"

namespace pellix::testing {

// Lowers the process's limit of open files (the soft one) for its lifetime.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lower = saved_;
    lower.rlim_cur = soft;
    ::setrlimit(RLIMIT_NOFILE, &lower);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  rlimit saved_{};
};

// Makes the folder `top` (its parents must exist) and a chain of `depth` folders "d"
// below it, one descriptor open at a time (the paths get longer than a path may be).
// `each` runs in every folder of the chain, top first (level 0) to the bottom (level
// `depth`), with the folder open; the bottom folder is returned open. Throws
// std::runtime_error when a folder cannot be made.
inline fileio::UniqueFd MakeFolderChain(const std::filesystem::path& top, int depth,
                                        const std::function<void(int folder, int level)>& each = {}) {
  if (::mkdir(top.c_str(), 0755) != 0) throw std::runtime_error("mkdir " + top.string());
  fileio::UniqueFd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int level = 0;; ++level) {
    if (!at) throw std::runtime_error("open a folder of the chain below " + top.string());
    if (each) each(at.get(), level);
    if (level == depth) return at;
    if (::mkdirat(at.get(), "d", 0755) != 0) throw std::runtime_error("mkdir a folder of the chain below " + top.string());
    at = fileio::UniqueFd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
}

// Writes `text` to the new file `name` of the open folder `folder`.
inline void WriteAt(int folder, const std::string& name, const std::string& text) {
  fileio::UniqueFd f(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!f || ::write(f.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("write " + name);
  }
}

}  // namespace pellix::testing
