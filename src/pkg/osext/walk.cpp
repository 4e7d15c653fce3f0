#include "pkg/osext/walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace tavix::osext {
namespace {

std::string JoinName(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

bool Walk(const pellix::Context& ctx, const std::string& path, const DirEntry& entry, const WalkVisitor& visit) {
  if (!visit(path, &entry, nullptr)) return false;
  if (!entry.IsDir()) return true;
  std::vector<DirEntry> subdirs;  // only this folder's subfolders wait in memory
  bool stopped = false;
  auto listed = ReadDir(ctx, path, [&](const DirEntry& e) {
    if (e.IsDir()) {
      subdirs.push_back(e);
      return true;
    }
    if (!visit(JoinName(path, e.name), &e, nullptr)) {
      stopped = true;
      return false;
    }
    return true;
  });
  if (stopped) return false;
  if (!listed && !visit(path, &entry, &listed.error())) return false;
  for (const auto& sub : subdirs) {
    if (!Walk(ctx, JoinName(path, sub.name), sub, visit)) return false;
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
  Walk(ctx, root, entry, visit);
}

}  // namespace tavix::osext
