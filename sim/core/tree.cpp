/*
 * Works on files and folders below a root that is held open as a descriptor. An absolute path is
 * first reduced by Relative to a path below the root, then resolved by the kernel beneath that
 * descriptor, so neither the text nor a link leads outside. Operations that make, replace or
 * remove an entry use OpenParent, which yields the parent folder and the last name for the *at
 * calls. Removing, copying and measuring share WalkBelow, which goes through a folder without
 * recursion and reports each step to callbacks.
 */
#include "sim/core/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "pellix/path/path.h"

namespace tavsim::core {
namespace {

// Sorts errno values into the error kinds callers test for, such as kNotFound in Exists. EXDEV is
// what openat2 reports when a path would leave the starting folder.
pellix::Error SysError(std::string_view what, std::string_view path, int err) {
  if (err == ENOENT) return pellix::Error(pellix::kNotFound, fmt::format("{} {}: not found", what, path));
  if (err == EEXIST || err == ENOTEMPTY) {
    return pellix::Error(kAlreadyExists, fmt::format("{} {}: already exists", what, path));
  }
  if (err == EXDEV) return pellix::Error(kOutsideRoot, fmt::format("{} {}: path leaves its root", what, path));
  return pellix::Errorf("{} {}: {}", what, path, std::strerror(err));
}

// Resolves rel beneath dirfd: ".." and links may not leave it; magic links are refused.
int OpenBeneath(int dirfd, const std::string& rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    // openat2 refuses an empty path, so the folder itself is named ".".
    long fd = ::syscall(SYS_openat2, dirfd, rel.empty() ? "." : rel.c_str(), &how, sizeof(how));
    // EAGAIN means that a rename or mount elsewhere kept the kernel from proving that ".." stayed
    // beneath the folder; another try can succeed.
    if (fd < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return static_cast<int>(fd);
  }
}

// The names in an open folder, without "." and "..".
pellix::Result<std::vector<std::string>> ListDir(int dirfd) {
  // closedir closes the descriptor it was given, so it gets a duplicate and the caller keeps
  // dirfd. Duplicates share one read position, hence the rewind: without it a second listing of
  // the same folder would start at the end.
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return pellix::Fail(SysError("list", "", errno));
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    ::close(dup);
    return pellix::Fail(SysError("list", "", errno));
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  return names;
}

// Read-only copies must still go: a folder gets its owner's rights before it is emptied.
void LetOwnerEmpty(int dir) {
  struct stat st{};
  // Mode 0555 becomes 0755. A failure is not reported here; the removal that needed the right
  // reports it.
  if (::fstat(dir, &st) == 0) ::fchmod(dir, (st.st_mode & 07777) | S_IRWXU);
}

// Removes one entry of the folder parent. A link is removed itself, not what it points to; a
// folder is emptied through WalkBelow and then removed.
pellix::Status RemoveAt(int parent, const std::string& name) {
  struct stat st{};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return pellix::Fail(SysError("remove", name, errno));
  if (S_ISDIR(st.st_mode)) {
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return pellix::Fail(SysError("remove", name, errno));
    // The walk calls enter for folders below the top one, so the top folder gets its rights here.
    LetOwnerEmpty(fd.get());
    PX_TRY(WalkBelow(fd.get(), {
        .entry = [](int dir, const std::string& child, const struct stat& cst) -> pellix::Result<bool> {
          if (S_ISDIR(cst.st_mode)) return true;
          // An entry that is already gone is what was wanted, so ENOENT is no failure.
          if (::unlinkat(dir, child.c_str(), 0) != 0 && errno != ENOENT) {
            return pellix::Fail(SysError("remove", child, errno));
          }
          return false;
        },
        .enter = [](int dir) -> pellix::Status {
          LetOwnerEmpty(dir);
          return pellix::Ok();
        },
        .left = [](int dir, const std::string& child) -> pellix::Status {
          // rmdir works from the parent, so this waits for left, when the walk is back in dir and
          // the child has been emptied.
          if (::unlinkat(dir, child.c_str(), AT_REMOVEDIR) != 0) return pellix::Fail(SysError("remove", child, errno));
          return pellix::Ok();
        },
    }));
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) return pellix::Fail(SysError("remove", name, errno));
    return pellix::Ok();
  }
  if (::unlinkat(parent, name.c_str(), 0) != 0) return pellix::Fail(SysError("remove", name, errno));
  return pellix::Ok();
}

// Tries the cheapest way first: sharing the blocks, which file systems such as Btrfs can do, then
// a copy inside the kernel, then a copy through a buffer.
pellix::Status CopyFileData(int from, int to, off_t size) {
  if (::ioctl(to, FICLONE, from) == 0) return pellix::Ok();
  off_t done = 0;
  while (done < size) {
    // With null offsets the call moves the positions of both descriptors, which must stand at 0
    // when this starts.
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, static_cast<std::size_t>(size - done), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  if (done == size) return pellix::Ok();
  // copy_file_range refused (or the file shrank): copy what is left by hand.
  char buf[1 << 16];
  for (;;) {
    // Continues at done: if the kernel copied 65536 of 100000 bytes, reading starts at 65536. The
    // loop runs to the end of the file rather than to size, so a file that shrank ends the copy
    // without an error.
    ssize_t n = ::pread(from, buf, sizeof(buf), done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pellix::Fail(SysError("copy", "", errno));
    if (n == 0) return pellix::Ok();
    for (ssize_t w = 0; w < n;) {
      ssize_t m = ::pwrite(to, buf + w, static_cast<std::size_t>(n - w), done + w);
      if (m < 0 && errno == EINTR) continue;
      if (m < 0) return pellix::Fail(SysError("copy", "", errno));
      w += m;
    }
    done += n;
  }
}

// For example 04755 becomes 0755, or 0555 in a read-only copy; the sticky bit is kept.
mode_t CopyMode(mode_t mode, bool read_only) {
  mode &= 0777 | S_ISVTX;  // never carry set-user-id or set-group-id bits over
  return read_only ? mode & ~static_cast<mode_t>(0222) : mode;
}

// Owner and extended attributes (an NT ACL, say) follow the copy where we may set them,
// as they do in a real snapshot; a copy made without the rights keeps the copier's.
void CopyOwnerAndXattrs(int src, int dst, const struct stat& st) {
  (void)::fchown(dst, st.st_uid, st.st_gid);
  // A call with size 0 asks for the length needed. The list may change before the second call, so
  // the length is taken again from that one.
  ssize_t len = ::flistxattr(src, nullptr, 0);
  if (len <= 0) return;
  std::string names(static_cast<std::size_t>(len), '\0');
  len = ::flistxattr(src, names.data(), names.size());
  if (len <= 0) return;
  names.resize(static_cast<std::size_t>(len));
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.c_str() + at;
    // Names follow one another, each ended by a zero byte: in "user.a", "user.b" the first starts
    // at 0 and the second at 7, and the loop ends at 14.
    at += std::strlen(name) + 1;
    ssize_t n = ::fgetxattr(src, name, nullptr, 0);
    // An attribute that cannot be read is left out; the others are still copied.
    if (n < 0) continue;
    std::string value(static_cast<std::size_t>(n), '\0');
    n = ::fgetxattr(src, name, value.data(), value.size());
    if (n < 0) continue;
    (void)::fsetxattr(dst, name, value.data(), static_cast<std::size_t>(n), 0);
  }
}

// Copies the entry from (not a folder) of the folder from_parent to the new entry to.
pellix::Status CopyLeaf(int from_parent, const std::string& from, int to_parent, const std::string& to,
                        const struct stat& st, bool read_only) {
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (S_ISLNK(st.st_mode)) {
    // readlinkat writes no terminator, so the text is cut to the n bytes it returned. The target
    // is copied as written and not resolved.
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlinkat(from_parent, from.c_str(), target.data(), target.size());
    if (n < 0) return pellix::Fail(SysError("copy", from, errno));
    target.resize(static_cast<std::size_t>(n));
    if (::symlinkat(target.c_str(), to_parent, to.c_str()) != 0) return pellix::Fail(SysError("copy", to, errno));
    return pellix::Ok();
  }
  if (!S_ISREG(st.st_mode)) return pellix::Ok();  // devices, sockets and pipes are not copied
  UniqueFd src(::openat(from_parent, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!src.valid()) return pellix::Fail(SysError("copy", from, errno));
  // O_EXCL makes an existing entry an error instead of overwriting it. Mode 0600 keeps the data
  // private until the final mode is set.
  UniqueFd dst(::openat(to_parent, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!dst.valid()) return pellix::Fail(SysError("copy", to, errno));
  PX_TRY(CopyFileData(src.get(), dst.get(), st.st_size));
  // Attributes come before the mode, because setting user attributes needs write permission, which
  // a read-only mode takes away. Times come after the data, since writing moves the modification
  // time.
  CopyOwnerAndXattrs(src.get(), dst.get(), st);
  ::fchmod(dst.get(), CopyMode(st.st_mode, read_only));
  ::futimens(dst.get(), times);
  return pellix::Ok();
}

// A copied folder takes its source's owner, attributes, mode and times once its entries
// are in (a read-only mode would refuse them).
void FinishFolderCopy(int src, int dst, const struct stat& st, bool read_only) {
  // The times are set last here too: each entry added to the folder would move its modification
  // time again.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  CopyOwnerAndXattrs(src, dst, st);
  ::fchmod(dst, CopyMode(st.st_mode, read_only));
  ::futimens(dst, times);
}

// Copies one entry under a new name. For a folder, the walk moves through the source while cur
// follows it on the copy's side: entry makes a subfolder, enter steps into it, and leave finishes
// it and steps back.
pellix::Status CopyAt(int from_parent, const std::string& from, int to_parent, const std::string& to, bool read_only) {
  struct stat st{};
  if (::fstatat(from_parent, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return pellix::Fail(SysError("copy", from, errno));
  if (!S_ISDIR(st.st_mode)) return CopyLeaf(from_parent, from, to_parent, to, st, read_only);
  // An existing target fails here with kAlreadyExists before anything is copied. Mode 0700 lets
  // the copier fill the folder whatever the source's mode is.
  if (::mkdirat(to_parent, to.c_str(), 0700) != 0) return pellix::Fail(SysError("copy", to, errno));
  UniqueFd src(::openat(from_parent, from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  UniqueFd dst(::openat(to_parent, to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!src.valid() || !dst.valid()) return pellix::Fail(SysError("copy", from, errno));
  // The copy's side is walked as the source's is: one folder open, climbing back
  // through ".." to the folder it was made in.
  struct Made {
    struct stat src;  // the source folder's status, for its copy's finish
    dev_t dev;        // the copy's identity
    ino_t ino;
  };
  // Holds one element for each folder between the top of the copy and cur; it is empty while cur
  // is the top.
  std::vector<Made> made;
  UniqueFd cur = std::move(dst);
  std::string next;  // the folder entered next, made already
  struct stat next_st{};
  PX_TRY(WalkBelow(src.get(), {
      .entry = [&](int dir, const std::string& name, const struct stat& est) -> pellix::Result<bool> {
        if (!S_ISDIR(est.st_mode)) {
          PX_TRY(CopyLeaf(dir, name, cur.get(), name, est, read_only));
          return false;
        }
        if (::mkdirat(cur.get(), name.c_str(), 0700) != 0) return pellix::Fail(SysError("copy", name, errno));
        // The walk calls enter straight after entry for the same folder, so one remembered name is
        // enough.
        next = name;
        next_st = est;
        return true;
      },
      .enter = [&](int) -> pellix::Status {
        struct stat here{};
        if (::fstat(cur.get(), &here) != 0) return pellix::Fail(SysError("copy", next, errno));
        UniqueFd sub(::openat(cur.get(), next.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid()) return pellix::Fail(SysError("copy", next, errno));
        // The identity stored is that of the folder being left downwards, which leave expects to
        // find again behind "..".
        made.push_back({next_st, here.st_dev, here.st_ino});
        cur = std::move(sub);
        return pellix::Ok();
      },
      .leave = [&](int dir) -> pellix::Status {
        // The parent is opened before the folder is finished, since the final mode may take away
        // the right to search it.
        UniqueFd up(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat up_st{};
        // If the copy's folder was moved meanwhile, ".." leads elsewhere; stopping here keeps
        // later entries from landing in the wrong folder.
        if (!up.valid() || ::fstat(up.get(), &up_st) != 0 || up_st.st_dev != made.back().dev ||
            up_st.st_ino != made.back().ino) {
          return pellix::Fail(pellix::Error(kChangedWhileWalked, fmt::format("copy {}: {}", to, kChangedWhileWalked.text())));
        }
        FinishFolderCopy(dir, cur.get(), made.back().src, read_only);
        made.pop_back();
        cur = std::move(up);
        return pellix::Ok();
      },
  }));
  // The walk calls no leave for the top folder, so it is finished here.
  FinishFolderCopy(src.get(), cur.get(), st, read_only);
  return pellix::Ok();
}

// Adds up file lengths, not disk blocks: a sparse file of 1 GiB counts as 1 GiB, and a file with
// two hard links below the folder counts twice. Folders, links and devices add nothing.
pellix::Result<std::uint64_t> UsageAt(int parent, const std::string& name) {
  struct stat st{};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return pellix::Fail(SysError("usage", name, errno));
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return pellix::Fail(SysError("usage", name, errno));
  std::uint64_t total = 0;
  PX_TRY(WalkBelow(fd.get(), {.entry = [&](int, const std::string&, const struct stat& est) -> pellix::Result<bool> {
           if (S_ISREG(est.st_mode)) total += static_cast<std::uint64_t>(est.st_size);
           return S_ISDIR(est.st_mode);
         }}));
  return total;
}

}  // namespace

// Visits everything below top, depth first. For a folder a holding a file b the calls are
// entry(a), enter(a), entry(b), leave(a), left(a). The entry callback is required, the others may
// be absent, and an error from one of them ends the walk. Between steps just the current folder is
// held open, so depth costs memory for names rather than descriptors.
pellix::Status WalkBelow(int top, const FolderWalk& walk) {
  struct Frame {
    // All names are read before the first is visited, so callbacks may remove entries without
    // disturbing the listing.
    std::vector<std::string> names;
    std::size_t next = 0;
    dev_t dev;  // the folder's identity, checked when the walk climbs back into it
    ino_t ino;
  };
  const auto changed = [](std::string_view name) {
    return pellix::Fail(pellix::Error(kChangedWhileWalked, fmt::format("walk {}: {}", name, kChangedWhileWalked.text())));
  };
  // cur is replaced at each step down or up, so the walk starts from a duplicate and leaves the
  // caller's descriptor open.
  UniqueFd cur(::fcntl(top, F_DUPFD_CLOEXEC, 0));
  struct stat top_st{};
  if (!cur.valid() || ::fstat(cur.get(), &top_st) != 0) return pellix::Fail(SysError("walk", ".", errno));
  std::vector<Frame> stack;
  PX_ASSIGN_OR_RETURN(auto top_names, ListDir(cur.get()));
  stack.push_back({std::move(top_names), 0, top_st.st_dev, top_st.st_ino});
  for (;;) {
    Frame& frame = stack.back();
    if (frame.next < frame.names.size()) {
      const std::string& name = frame.names[frame.next++];
      struct stat st{};
      if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // The entry vanished after the listing; it is passed over.
        if (errno == ENOENT) continue;
        return pellix::Fail(SysError("walk", name, errno));
      }
      PX_ASSIGN_OR_RETURN(bool descend, walk.entry(cur.get(), name, st));
      // A callback that returns true for something other than a folder has no effect.
      if (!descend || !S_ISDIR(st.st_mode)) continue;
      UniqueFd sub(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) {
        if (errno == ENOENT) continue;
        // The entry was a folder a moment ago, so these errors mean that a link or a file has
        // taken its place.
        if (errno == ELOOP || errno == ENOTDIR) return changed(name);
        return pellix::Fail(SysError("walk", name, errno));
      }
      struct stat now{};
      if (::fstat(sub.get(), &now) != 0) return pellix::Fail(SysError("walk", name, errno));
      // Another folder may have been put under the same name between the status call and the open;
      // device and inode tell them apart.
      if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) return changed(name);
      // enter runs before the listing, while cur is still the parent; a folder that enter refuses
      // is not read.
      if (walk.enter) PX_TRY(walk.enter(sub.get()));
      PX_ASSIGN_OR_RETURN(auto names, ListDir(sub.get()));
      // From here the parent is reached again through "..", which is why its frame keeps device
      // and inode.
      cur = std::move(sub);
      stack.push_back({std::move(names), 0, st.st_dev, st.st_ino});  // `frame` and `name` end here
      continue;
    }
    // The top folder is done and gets neither leave nor left; finishing it is the caller's task.
    if (stack.size() == 1) return pellix::Ok();
    if (walk.leave) PX_TRY(walk.leave(cur.get()));
    stack.pop_back();
    const Frame& parent = stack.back();
    const std::string& name = parent.names[parent.next - 1];  // the folder just left
    UniqueFd up(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat up_st{};
    // A folder moved during the walk has a new parent. Going on there would apply the remaining
    // names, and perhaps removals, to a folder outside the walk.
    if (!up.valid() || ::fstat(up.get(), &up_st) != 0 || up_st.st_dev != parent.dev || up_st.st_ino != parent.ino) {
      return changed(name);
    }
    cur = std::move(up);
    if (walk.left) PX_TRY(walk.left(cur.get(), name));
  }
}

bool SafeSegment(std::string_view s) { return pellix::path::IsSafeSegment(s); }

// The slash put in front makes even a relative path absolute before it is cleaned.
std::string CleanAbsolute(std::string_view path) { return pellix::path::Clean("/" + std::string(path)); }

pellix::Result<Tree> Tree::Open(std::string_view root, bool create) {
  // The system calls would stop at a zero byte and open a shorter path than the one given, so such
  // a root is refused.
  if (root.empty() || root.front() != '/' || root.find('\0') != std::string_view::npos) {
    return pellix::Failf("tree root {:?} must be an absolute path", root);
  }
  std::string clean = CleanAbsolute(root);
  if (create) {
    std::string prefix;
    // Makes each level in turn: "/srv/p" gives "/srv", then "/srv/p". Levels already there are
    // accepted; if one is a file, a later step fails. The root "/" leaves nothing to make.
    for (std::string_view rest = std::string_view(clean).substr(1); !rest.empty();) {
      auto slash = rest.find('/');
      prefix += '/';
      prefix += rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) return pellix::Fail(SysError("create", prefix, errno));
    }
  }
  UniqueFd fd(::open(clean.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return pellix::Fail(SysError("open", clean, errno));
  return Tree(std::move(clean), std::move(fd));
}

// The new tree has its own descriptor but still takes full absolute paths, so one path names the
// same entry in both trees.
pellix::Result<Tree> Tree::Subtree(std::string_view abs, bool create) const {
  if (create) PX_TRY(MakeDirs(abs));
  PX_ASSIGN_OR_RETURN(UniqueFd fd, OpenAt(abs, O_RDONLY | O_DIRECTORY));
  return Tree(CleanAbsolute(abs), std::move(fd));
}

// Compares text alone; links are dealt with when the path is opened. With root "/vol/p1",
// "/vol/p1/a" gives "a" and the root itself gives an empty string.
pellix::Result<std::string> Tree::Relative(std::string_view abs) const {
  if (abs.empty() || abs.front() != '/' || abs.find('\0') != std::string_view::npos) {
    return pellix::Fail(pellix::Error(kOutsideRoot, fmt::format("{:?} is not an absolute path", abs)));
  }
  std::string clean = CleanAbsolute(abs);
  if (clean == root_) return std::string();
  // For root "/" the prefix is empty; otherwise "/a" would be expected to start with two slashes.
  std::string_view prefix = root_ == "/" ? std::string_view() : std::string_view(root_);
  // The slash test keeps siblings out: "/vol/p10/a" starts with "/vol/p1", but its next character
  // is "0".
  if (clean.size() > prefix.size() + 1 && clean.compare(0, prefix.size(), prefix) == 0 && clean[prefix.size()] == '/') {
    return clean.substr(prefix.size() + 1);
  }
  return pellix::Fail(pellix::Error(kOutsideRoot, fmt::format("{} lies outside {}", clean, root_)));
}

pellix::Result<UniqueFd> Tree::OpenAt(std::string_view abs, int flags, mode_t mode) const {
  PX_ASSIGN_OR_RETURN(std::string rel, Relative(abs));
  int fd = OpenBeneath(fd_->get(), rel, flags, mode);
  if (fd < 0) return pellix::Fail(SysError("open", abs, errno));
  return UniqueFd(fd);
}

// O_PATH needs no read permission on the entry. Links are followed, so a dangling link counts as
// missing, while one that leads out of the tree is an error, not false.
pellix::Result<bool> Tree::Exists(std::string_view abs) const {
  auto fd = OpenAt(abs, O_PATH);
  if (fd) return true;
  if (pellix::Is(fd.error(), pellix::kNotFound)) return false;
  return pellix::Fail(fd.error());
}

pellix::Result<bool> Tree::IsDir(std::string_view abs) const {
  auto fd = OpenAt(abs, O_PATH);
  if (!fd) {
    if (pellix::Is(fd.error(), pellix::kNotFound)) return false;
    return pellix::Fail(fd.error());
  }
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return pellix::Fail(SysError("stat", abs, errno));
  // The descriptor stands for the target of a link, so a link to a folder inside the tree counts
  // as a folder.
  return S_ISDIR(st.st_mode);
}

// Splits "a/b/c" into the open folder "a/b" and the name "c"; for a plain "c" the parent is the
// root. The last name is not resolved, so callers act on a link itself.
pellix::Result<Tree::Parent> Tree::OpenParent(std::string_view abs, bool create) const {
  PX_ASSIGN_OR_RETURN(std::string rel, Relative(abs));
  // The root has no parent inside the tree, so operations built on this cannot remove or rename
  // it.
  if (rel.empty()) return pellix::Failf("{} is the root of its tree", abs);
  auto slash = rel.rfind('/');
  std::string parent = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (create && !parent.empty()) PX_TRY(MakeDirs(root_ + "/" + parent));
  int fd = OpenBeneath(fd_->get(), parent, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return pellix::Fail(SysError("open", abs, errno));
  return Parent{UniqueFd(fd), std::move(name)};
}

// Goes down one segment at a time and accepts folders that exist. Unlike OpenAt, it refuses even
// links that stay inside the tree. Folders made before a failure remain.
pellix::Status Tree::MakeDirs(std::string_view abs, mode_t mode) const {
  PX_ASSIGN_OR_RETURN(std::string rel, Relative(abs));
  // dir moves down with each step, so it starts as a duplicate and the tree's own descriptor is
  // untouched.
  UniqueFd dir(::fcntl(fd_->get(), F_DUPFD_CLOEXEC, 0));
  for (std::string_view rest = rel; !rest.empty();) {
    auto slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (::mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST) return pellix::Fail(SysError("create", abs, errno));
    // Each step is opened without following links, so a link in the way is refused.
    UniqueFd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return pellix::Fail(SysError("create", abs, errno));
    dir = std::move(next);
  }
  return pellix::Ok();
}

pellix::Status Tree::RemoveTree(std::string_view abs) const {
  PX_ASSIGN_OR_RETURN(Parent p, OpenParent(abs, false));
  return RemoveAt(p.fd.get(), p.name);
}

pellix::Status Tree::Rename(std::string_view from, std::string_view to) const {
  PX_ASSIGN_OR_RETURN(Parent src, OpenParent(from, false));
  PX_ASSIGN_OR_RETURN(Parent dst, OpenParent(to, true));
  // RENAME_NOREPLACE makes the check for an existing target and the move one step, so an entry
  // created in between is not overwritten.
  if (::renameat2(src.fd.get(), src.name.c_str(), dst.fd.get(), dst.name.c_str(), RENAME_NOREPLACE) != 0) {
    // The message names the path at fault: the target if it exists already, otherwise the source.
    return pellix::Fail(SysError("rename", errno == EEXIST ? to : from, errno));
  }
  return pellix::Ok();
}

pellix::Status Tree::CopyTree(std::string_view from, std::string_view to, bool read_only) const {
  // Both parents are opened through the tree first; the copy then works with two descriptors and
  // plain names.
  PX_ASSIGN_OR_RETURN(Parent src, OpenParent(from, false));
  PX_ASSIGN_OR_RETURN(Parent dst, OpenParent(to, true));
  auto st = CopyAt(src.fd.get(), src.name, dst.fd.get(), dst.name, read_only);
  if (!st && !pellix::Is(st.error(), kAlreadyExists)) (void)RemoveAt(dst.fd.get(), dst.name);  // no half copies
  return st;
}

pellix::Result<std::vector<std::string>> Tree::List(std::string_view abs) const {
  PX_ASSIGN_OR_RETURN(UniqueFd fd, OpenAt(abs, O_RDONLY | O_DIRECTORY));
  return ListDir(fd.get());
}

pellix::Result<std::uint64_t> Tree::Usage(std::string_view abs) const {
  PX_ASSIGN_OR_RETURN(std::string rel, Relative(abs));
  // OpenParent refuses the root, so it is measured as "." of its own descriptor.
  if (rel.empty()) return UsageAt(fd_->get(), ".");
  PX_ASSIGN_OR_RETURN(Parent p, OpenParent(abs, false));
  return UsageAt(p.fd.get(), p.name);
}

// Writes a hidden file beside the target, ".a.txt.tmp" for "a.txt", and renames it over the
// target, so a reader finds the old or the new content whole. A link under the target's name is
// replaced, not written through.
pellix::Status Tree::WriteFile(std::string_view abs, std::string_view data, mode_t mode) const {
  PX_ASSIGN_OR_RETURN(Parent p, OpenParent(abs, true));
  std::string tmp = "." + p.name + ".tmp";
  ::unlinkat(p.fd.get(), tmp.c_str(), 0);
  // A leftover from an interrupted write was removed just above; without that, O_EXCL would refuse
  // the name.
  UniqueFd fd(::openat(p.fd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return pellix::Fail(SysError("write", abs, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because removing the temporary file may change errno.
      int err = errno;
      ::unlinkat(p.fd.get(), tmp.c_str(), 0);
      return pellix::Fail(SysError("write", abs, err));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::renameat(p.fd.get(), tmp.c_str(), p.fd.get(), p.name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(p.fd.get(), tmp.c_str(), 0);
    return pellix::Fail(SysError("write", abs, err));
  }
  return pellix::Ok();
}

pellix::Result<std::string> Tree::ReadFile(std::string_view abs, std::size_t max_bytes) const {
  // O_NOFOLLOW refuses a link as the last segment; links in the folders above it may still be
  // followed within the tree.
  PX_ASSIGN_OR_RETURN(UniqueFd fd, OpenAt(abs, O_RDONLY | O_NOFOLLOW));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return pellix::Fail(SysError("read", abs, errno));
  if (!S_ISREG(st.st_mode)) return pellix::Failf("read {}: not a regular file", abs);
  // Refuses a large file before reading it. A file of exactly max_bytes is accepted.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return pellix::Failf("read {}: larger than {} bytes", abs, max_bytes);
  std::string out;
  char buf[1 << 14];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pellix::Fail(SysError("read", abs, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked again while reading, since the file may have grown after its size was taken.
    if (out.size() > max_bytes) return pellix::Failf("read {}: larger than {} bytes", abs, max_bytes);
  }
}

pellix::Result<struct statvfs> Tree::StatFs(std::string_view abs) const {
  // fstatvfs works on an O_PATH descriptor, so the entry need not be readable.
  PX_ASSIGN_OR_RETURN(UniqueFd fd, OpenAt(abs, O_PATH));
  struct statvfs st{};
  if (::fstatvfs(fd.get(), &st) != 0) return pellix::Fail(SysError("statfs", abs, errno));
  return st;
}

}  // namespace tavsim::core
