/*
 * Lists and counts what lies below a path of a root folder, working on open directories rather
 * than path strings. WalkSubtreeAt cleans the path, opens it once to tell a folder from anything
 * else, and returns a closure that opens it again whenever it is run; WalkDir then recurses and
 * passes nodes to the callback, whose false travels back up the recursion. The count uses the same
 * opening as its gate before it hands a path string to osext::CountDirEntries. The variants taking
 * a Target first turn its share name into the drive's data path.
 */
#include "internal/acl/subtree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "internal/tvpath/drivepath.h"
#include "pkg/osext/classify.h"

namespace tavix::acl {

// Works on the text alone, without looking at the disk. A ".." drops the component before it and
// is ignored at the top: "/t/../t/a" gives "/t/a", "/../x" gives "/x" and "" gives "/".
std::string CleanRooted(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= p.size()) {
    const auto slash = p.find('/', start);
    const auto part = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// Walks the open folder `dirfd` whose drive-relative path is `rel`; false when stopped.
bool WalkDir(int dirfd, const std::string& rel, const std::function<bool(const SubtreeNode&)>& fn) {
  Fd own(dirfd);
  DIR* d = ::fdopendir(own.get());
  if (d == nullptr) return true;
  // From here the stream owns the descriptor and closedir closes it; without the release, own
  // would close the same number a second time.
  own.release();
  std::vector<std::string> subdirs;
  const std::string prefix = rel == "/" ? "/" : rel + "/";
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;  // the end, or a failed read: the rest of the folder is abandoned
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems leave the type unset; the stat then decides, on the entry itself, so a
    // link to a folder still counts as a non-folder.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      subdirs.emplace_back(name);
      continue;
    }
    if (!fn({prefix + std::string(name), false})) {
      ::closedir(d);
      return false;
    }
  }
  const int parent = ::dirfd(d);
  for (const auto& name : subdirs) {
    // A folder replaced by a link since the listing fails to open here and is skipped.
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    const std::string child = prefix + name;
    // The folder is opened before it is reported: one that cannot be opened yields no node, and a
    // rename in the callback does not change which folder is entered.
    if (!fn({child, true})) {
      ::close(fd);
      ::closedir(d);
      return false;
    }
    // WalkDir takes over fd and closes it whatever it returns, so it is not closed here.
    if (!WalkDir(fd, child, fn)) {
      ::closedir(d);
      return false;
    }
  }
  ::closedir(d);
  return true;
}

// Opens the folder at `rel` below `root`, component by component without following links.
int OpenNoFollow(const std::string& root, const std::string& rel, bool* is_dir, int* err) {
  // Returns a descriptor the caller must close, -1 with *err set, or -2 when the target exists but
  // is no folder. The root itself may be a link, as O_NOFOLLOW is left out here.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  std::vector<std::string> parts;
  for (std::size_t start = 1; start < rel.size();) {
    auto slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    parts.push_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  *is_dir = true;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    struct stat st {};
    if (::fstatat(fd, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      *err = errno;
      ::close(fd);
      return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
      ::close(fd);
      *is_dir = false;
      // For "/tlink/d" with tlink a link, the failing component is not the last: -1 and ENOTDIR.
      // For "/tlink" it is the last: -2, which WalkSubtreeAt takes as success.
      if (i + 1 < parts.size()) {
        *err = ENOTDIR;
        return -1;
      }
      return -2;  // the target is no folder
    }
    const int next = ::openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    if (next < 0) {
      *err = errno;
      return -1;
    }
    fd = next;
  }
  return fd;
}

}  // namespace

pellix::Result<Subtree> WalkSubtreeAt(const std::string& root, const std::string& rel_in) {
  const std::string rel = CleanRooted(rel_in);
  bool is_dir = false;
  int err = 0;
  const int fd = OpenNoFollow(root, rel, &is_dir, &err);
  if (fd == -1) {
    const std::string start = rel == "/" ? root : root + rel;
    return pellix::Fail(pellix::Errorf("acl: walk {:?}: {}", start, std::strerror(err)));
  }
  if (fd >= 0) ::close(fd);
  Subtree s;
  s.target_is_dir = is_dir;
  // root and rel are captured by value, so the closure may outlive the arguments. A start that has
  // vanished by the time it runs gives no nodes and no error.
  s.each = [root, rel, is_dir](const std::function<bool(const SubtreeNode&)>& fn) {
    if (!is_dir) return;
    bool dir = false;
    int e = 0;
    const int start = OpenNoFollow(root, rel, &dir, &e);
    if (start < 0) return;
    (void)WalkDir(start, rel, fn);
  };
  return s;
}

pellix::Result<Subtree> WalkSubtree(const Target& target) {
  auto drive = tvpath::NewSharedDrivePathByName(target.share);
  if (!drive) return pellix::Fail(pellix::Wrapf(drive.error(), "acl: resolve data path for {:?}", target.share));
  return WalkSubtreeAt((*drive)->GetDataPath("/").String(), target.rel_path);
}

std::int64_t CountSubtreeAt(const pellix::Context& ctx, const std::string& root, const std::string& rel) {
  // As the walk, the count never goes through a link: a start that is one, or that has
  // one on its way, is no folder to count.
  auto start = WalkSubtreeAt(root, rel);
  if (!start || !start->target_is_dir) return 0;
  const std::string clean = CleanRooted(rel);
  const auto n = osext::CountDirEntries(ctx, clean == "/" ? root : root + clean);
  return static_cast<std::int64_t>(n.files + n.dirs);
}

std::int64_t CountSubtree(const pellix::Context& ctx, const Target& target) {
  auto drive = tvpath::NewSharedDrivePathByName(target.share);
  if (!drive) return 0;
  return CountSubtreeAt(ctx, (*drive)->GetDataPath("/").String(), target.rel_path);
}

}  // namespace tavix::acl
