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

// Descriptors kept open along the current branch; above them a folder is found again
// through ".." of its child and checked to be the same folder.
constexpr std::size_t kOpenWindow = 64;

// One folder of the branch being walked.
struct Frame {
  pellix::fileio::UniqueFd fd;  // closed while the frame lies above the open window
  dev_t dev = 0;
  ino_t ino = 0;
  std::size_t path_len = 0;     // its path is the first path_len bytes of the walk's path
  DirEntry entry;               // its own item
  std::vector<DirEntry> subdirs;  // only this folder's subfolders wait in memory
  std::size_t next = 0;
};

// Lists the folder of `f` (its own item already given): its non-folder entries are visited,
// its subfolders kept. False when the visitor stopped the walk.
bool List(const pellix::Context& ctx, Frame& f, const std::string& path, const WalkVisitor& visit) {
  bool stopped = false;
  auto listed = ReadDirAt(ctx, f.fd.get(), [&](const DirEntry& e) {
    if (e.IsDir()) {
      f.subdirs.push_back(e);
      return true;
    }
    DirEntry item = e;
    item.dir = f.fd.get();
    if (!visit(JoinName(path, e.name), &item, nullptr)) {
      stopped = true;
      return false;
    }
    return true;
  });
  if (stopped) return false;
  if (!listed && !visit(path, &f.entry, &listed.error())) return false;
  return true;
}

// Walks the folder open at `dir` (its own item already given) without recursion, so any
// depth is walked whole: the stack holds one small frame per level, and at most
// kOpenWindow descriptors stay open however deep the tree goes.
void WalkOpen(const pellix::Context& ctx, pellix::fileio::UniqueFd dir, const std::string& root, const DirEntry& entry,
              const WalkVisitor& visit) {
  std::string path = root;
  std::vector<Frame> stack;
  auto push = [&](pellix::fileio::UniqueFd fd, const DirEntry& e) -> bool {
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
      const pellix::Error err = pellix::Errorf("stat directory {}: {}", path, std::strerror(errno));
      return visit(path, &e, &err);
    }
    stack.push_back(Frame{.fd = std::move(fd), .dev = st.st_dev, .ino = st.st_ino, .path_len = path.size(), .entry = e});
    if (stack.size() > kOpenWindow) stack[stack.size() - 1 - kOpenWindow].fd.Reset();
    return List(ctx, stack.back(), path, visit);
  };
  if (!push(std::move(dir), entry)) return;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next >= f.subdirs.size()) {
      // Done with this folder: back to its parent, opened again through ".." when it was closed.
      pellix::fileio::UniqueFd child = std::move(f.fd);
      stack.pop_back();
      if (stack.empty()) return;
      Frame& parent = stack.back();
      path.resize(parent.path_len);
      if (!parent.fd) {
        pellix::fileio::UniqueFd up(::openat(child.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st{};
        if (!up || ::fstat(up.get(), &st) != 0 || st.st_dev != parent.dev || st.st_ino != parent.ino) {
          // The branch was moved while it was walked: nothing above can be reached safely.
          const pellix::Error err = pellix::Errorf("open directory {}: moved during the walk", path);
          (void)visit(path, &parent.entry, &err);
          return;
        }
        parent.fd = std::move(up);
      }
      continue;
    }
    DirEntry sub = f.subdirs[f.next++];
    sub.dir = f.fd.get();
    path.resize(f.path_len);
    path = JoinName(path, sub.name);
    if (!visit(path, &sub, nullptr)) return;
    auto child = pellix::fileio::OpenChildDir(f.fd.get(), sub.name);
    if (!child) {
      if (!visit(path, &sub, &child.error())) return;
      continue;
    }
    sub.dir = -1;
    if (!push(std::move(*child), sub)) return;
  }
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
  WalkOpen(ctx, std::move(dir), root, entry, visit);
}

int LstatItem(const std::string& path, const DirEntry* entry, struct stat& st) {
  const int r = entry != nullptr && entry->dir >= 0 ? ::fstatat(entry->dir, entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                                                     : ::lstat(path.c_str(), &st);
  return r == 0 ? 0 : errno;
}

}  // namespace tavix::osext
