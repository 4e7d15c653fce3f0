#include "pkg/osext/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "pellix/fileio/beneath.h"

namespace tavix::osext {
namespace {

std::string JoinName(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

constexpr int kMaxDepth = 512;

// Walks the folder open at `dir` (its own item already given). Subfolders are entered
// by descriptor, without following a link, so a folder swapped for a link between the
// listing and the descent is refused (its failure item) instead of being entered.
bool WalkOpen(const pellix::Context& ctx, int dir, const std::string& path, const DirEntry& entry, int depth,
              const WalkVisitor& visit) {
  std::vector<DirEntry> subdirs;  // only this folder's subfolders wait in memory
  bool stopped = false;
  auto listed = ReadDirAt(ctx, dir, [&](const DirEntry& e) {
    if (e.IsDir()) {
      subdirs.push_back(e);
      return true;
    }
    DirEntry item = e;
    item.dir = dir;
    if (!visit(JoinName(path, e.name), &item, nullptr)) {
      stopped = true;
      return false;
    }
    return true;
  });
  if (stopped) return false;
  if (!listed && !visit(path, &entry, &listed.error())) return false;
  for (auto& sub : subdirs) {
    sub.dir = dir;
    const std::string sub_path = JoinName(path, sub.name);
    if (!visit(sub_path, &sub, nullptr)) return false;
    if (depth + 1 >= kMaxDepth) {
      const pellix::Error deep = pellix::Errorf("open directory {}: folders nested too deep", sub_path);
      if (!visit(sub_path, &sub, &deep)) return false;
      continue;
    }
    auto child = pellix::fileio::OpenChildDir(dir, sub.name);
    if (!child) {
      if (!visit(sub_path, &sub, &child.error())) return false;
      continue;
    }
    if (!WalkOpen(ctx, child->get(), sub_path, sub, depth + 1, visit)) return false;
  }
  return true;
}

}  // namespace

void WalkDir(const pellix::Context& ctx, const std::string& root, const WalkVisitor& visit) {
  if (ctx.Done()) {
    const auto err = ctx.Err();
    visit(root, nullptr, &err);
    return;
  }
  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) {
    const int e = errno;
    const std::string text = fmt::format("lstat {}: {}", root, std::strerror(e));
    const pellix::Error err = e == ENOENT ? pellix::Error(pellix::kNotFound, text) : pellix::Error(text);
    visit(root, nullptr, &err);
    return;
  }
  const auto slash = root.find_last_of('/');
  DirEntry entry{.name = slash == std::string::npos ? root : root.substr(slash + 1),
                 .type = static_cast<unsigned char>(IFTODT(st.st_mode)),
                 .ino = st.st_ino};
  if (!visit(root, &entry, nullptr) || !entry.IsDir()) return;
  pellix::fileio::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    const int e = errno;
    const std::string text = fmt::format("open directory {}: {}", root, std::strerror(e));
    const pellix::Error err = e == ENOENT ? pellix::Error(pellix::kNotFound, text) : pellix::Error(text);
    visit(root, &entry, &err);
    return;
  }
  WalkOpen(ctx, dir.get(), root, entry, 0, visit);
}

int LstatItem(const std::string& path, const DirEntry* entry, struct stat& st) {
  const int r = entry != nullptr && entry->dir >= 0 ? ::fstatat(entry->dir, entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                                                     : ::lstat(path.c_str(), &st);
  return r == 0 ? 0 : errno;
}

}  // namespace tavix::osext
