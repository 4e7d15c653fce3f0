#include "pkg/osext/remove.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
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

pellix::Status OnDevice(int fd, std::string_view name, const dev_t* device) {
  if (device == nullptr) return pellix::Ok();
  struct stat st{};
  if (::fstat(fd, &st) != 0) return pellix::Fail(RemoveError(name, errno));
  if (st.st_dev != *device) return pellix::Fail(pellix::Errorf("remove {}: another file system is mounted there", name));
  return pellix::Ok();
}

pellix::Status Remove(int dir, const std::string& name, int max_depth, const dev_t* device) {
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return pellix::Ok();
  if (errno != EISDIR) return pellix::Fail(RemoveError(name, errno));
  // The tree is emptied from its deepest folders up with one folder open at a time: the
  // walk enters the first folder it meets and, once a folder is empty, climbs back through
  // ".." (only into the folder it came from) and removes it. Neither the stack nor the
  // descriptors grow with the depth: a user's folders can nest deeper than either reaches.
  struct Level {
    std::string name;  // the folder's name in its parent
    dev_t parent_dev;  // the parent's identity, checked on the way back
    ino_t parent_ino;
  };
  std::vector<Level> below;  // the folders entered below `name`
  PX_ASSIGN_OR_RETURN(pellix::fileio::UniqueFd cur, pellix::fileio::OpenChildDir(dir, name));
  PX_TRY(OnDevice(cur.get(), name, device));
  for (;;) {
    // One batch of names at a time; each round starts the listing over, so entries
    // removed meanwhile are never listed again.
    std::vector<std::string> names;
    PX_TRY(ReadDirAt(pellix::Context::Background(), cur.get(), [&](const DirEntry& e) {
      names.push_back(e.name);
      return names.size() < kReadDirBatch;
    }));
    std::optional<std::string> folder;
    for (const auto& n : names) {
      if (::unlinkat(cur.get(), n.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR) return pellix::Fail(RemoveError(n, errno));
      folder = n;
      break;
    }
    if (folder) {
      if (max_depth > 0 && below.size() + 1 >= static_cast<std::size_t>(max_depth)) {
        return pellix::Fail(pellix::Errorf("remove {}: folders nested too deep", *folder));
      }
      struct stat here{};
      if (::fstat(cur.get(), &here) != 0) return pellix::Fail(RemoveError(*folder, errno));
      PX_ASSIGN_OR_RETURN(pellix::fileio::UniqueFd sub, pellix::fileio::OpenChildDir(cur.get(), *folder));
      PX_TRY(OnDevice(sub.get(), *folder, device));
      below.push_back({std::move(*folder), here.st_dev, here.st_ino});
      cur = std::move(sub);
      continue;
    }
    if (!names.empty()) continue;  // a batch went: list again
    if (below.empty()) break;      // `name` itself is empty
    pellix::fileio::UniqueFd up(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat up_st{};
    if (!up || ::fstat(up.get(), &up_st) != 0 || up_st.st_dev != below.back().parent_dev ||
        up_st.st_ino != below.back().parent_ino) {
      return pellix::Fail(pellix::Errorf("remove {}: a folder was moved while it was removed", name));
    }
    if (::unlinkat(up.get(), below.back().name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return pellix::Fail(RemoveError(below.back().name, errno));
    }
    below.pop_back();
    cur = std::move(up);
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
  return Remove(dir, std::string(name), max_depth, nullptr);
}

pellix::Status RemoveAllAtOnDevice(int dir, std::string_view name, int max_depth) {
  PX_TRY(CheckName(name));
  struct stat st{};
  if (::fstat(dir, &st) != 0) return pellix::Fail(RemoveError(name, errno));
  return Remove(dir, std::string(name), max_depth, &st.st_dev);
}

}  // namespace tavix::osext
