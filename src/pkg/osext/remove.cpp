#include "pkg/osext/remove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pellix/fileio/beneath.h"
#include "pkg/osext/readdir.h"

namespace tavix::osext {
namespace {

pellix::Error RemoveError(std::string_view name, int err) {
  const std::string text = fmt::format("remove {}: {}", name, std::strerror(err));
  if (err == EACCES || err == EPERM) return pellix::Error(pellix::fileio::kAccessDenied, text);
  return pellix::Error(text);
}

pellix::Status Remove(int dir, const std::string& name, int depth, int max_depth, const dev_t* device) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return pellix::Ok();
  if (errno != EISDIR) return pellix::Fail(RemoveError(name, errno));
  if (depth >= max_depth) return pellix::Fail(pellix::Errorf("remove {}: folders nested too deep", name));
  PX_ASSIGN_OR_RETURN(pellix::fileio::UniqueFd sub, pellix::fileio::OpenChildDir(dir, name));
  if (device != nullptr) {
    struct stat st{};
    if (::fstat(sub.get(), &st) != 0) return pellix::Fail(RemoveError(name, errno));
    if (st.st_dev != *device) return pellix::Fail(pellix::Errorf("remove {}: another file system is mounted there", name));
  }
  // Empty the folder one batch of names at a time; each round starts the listing over,
  // so entries removed meanwhile are never listed again.
  for (;;) {
    std::vector<std::string> names;
    PX_TRY(ReadDirAt(pellix::Context::Background(), sub.get(), [&](const DirEntry& e) {
      names.push_back(e.name);
      return names.size() < kReadDirBatch;
    }));
    if (names.empty()) break;
    for (const auto& n : names) PX_TRY(Remove(sub.get(), n, depth + 1, max_depth, device));
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return pellix::Fail(RemoveError(name, errno));
  return pellix::Ok();
}

pellix::Status CheckName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return pellix::Fail(pellix::Errorf("remove {:?}: not a file name", name));
  }
  return pellix::Ok();
}

}  // namespace

pellix::Status RemoveAllAt(int dir, std::string_view name, int max_depth) {
  PX_TRY(CheckName(name));
  return Remove(dir, std::string(name), 0, max_depth, nullptr);
}

pellix::Status RemoveAllAtOnDevice(int dir, std::string_view name, int max_depth) {
  PX_TRY(CheckName(name));
  struct stat st{};
  if (::fstat(dir, &st) != 0) return pellix::Fail(RemoveError(name, errno));
  return Remove(dir, std::string(name), 0, max_depth, &st.st_dev);
}

}  // namespace tavix::osext
