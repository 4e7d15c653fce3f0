/*
 * Adds missing owner and group access to entries of one uid, either over a tree or for a single
 * entry. The tree calls set a deadline and hand the top entry to a Walk, where Entry repairs an
 * item and opens it if it is a folder, and Folder reads its names and calls Entry for each. Errors
 * are collected on the way and turned into one status at the end, so a failing entry does not stop
 * its siblings. Names are resolved against an open parent folder, so a folder renamed during the
 * walk does not lead it elsewhere.
 */
#include "internal/workarounds/nfsperm.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "pellix/fileio/beneath.h"

namespace tavix::workarounds {
namespace {

pellix::Error Sys(int err) { return pellix::Error(std::strerror(err)); }

// A mode change that never follows a link: the kernel's own call where it has one (one
// system call), else the C library's, which pins the entry with an O_PATH descriptor.
int ChmodNoFollow(int dir, const char* name, mode_t mode) {
  // Remembers for the whole process that the kernel lacks the call. Relaxed order is enough, since
  // the flag guards no other data and a late reader only makes one more failing call.
  static std::atomic<bool> no_fchmodat2{false};
  if (!no_fchmodat2.load(std::memory_order_relaxed)) {
    constexpr long kFchmodat2 = 452;
    long rc = ::syscall(kFchmodat2, dir, name, mode, AT_SYMLINK_NOFOLLOW);
    // Only ENOSYS leads to the fallback. Other failures are the answer, with errno left for the
    // caller to read.
    if (rc == 0 || errno != ENOSYS) return static_cast<int>(rc);
    no_fchmodat2.store(true, std::memory_order_relaxed);
  }
  return ::fchmodat(dir, name, mode, AT_SYMLINK_NOFOLLOW);
}

// "30m0s", "1h0m0s", "2.5s", "250ms": hours and minutes only when there are any.
std::string DurationText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < seconds(1)) return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
  const auto h = duration_cast<hours>(d);
  const auto m = duration_cast<minutes>(d - h);
  const double s = duration<double>(d - h - m).count();
  std::string out;
  if (h.count() > 0) out += fmt::format("{}h", h.count());
  if (h.count() > 0 || m.count() > 0) out += fmt::format("{}m", m.count());
  return out + fmt::format("{}s", s);
}

// Holds references to the context and the options, so both must outlive it. One object serves one
// walk, as the counters and errors are not reset.
class Walk {
 public:
  Walk(const pellix::Context& ctx, const RepairOptions& opts) : ctx_(ctx), opts_(opts) {}

  // One entry, named relative to the folder open at parent (AT_FDCWD and an absolute
  // name for a root given by path).
  void Entry(int parent, const std::string& name, const std::string& path) {
    // Stops without recording anything, since Result reports the ended context once. The rest of a
    // batch passes through here quickly.
    if (ctx_.Done()) return;
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Record(pellix::Wrapf(pellix::Wrap(Sys(errno), "stat file failed"), "handle path ({}) failed", path));
    }
    // The count rises only when Repair changed something. The repair also comes before the open
    // below, so a folder has its new bits by then.
    if (Repair(parent, name, path, st) && ++changes_ >= kChangesPerSync) {
      Sync(parent, name, path);
      changes_ = 0;
    }
    if (!S_ISDIR(st.st_mode)) return;
    // Each level holds a descriptor and a batch of names: a tree deeper than the bound
    // is repaired down to it and the rest reported, not followed until descriptors or
    // the stack run out.
    if (depth_ >= kMaxDepth) return Record(pellix::Errorf("open dir ({}) failed: deeper than {} levels", path, kMaxDepth));
    // The entry may have been replaced since the stat: with these flags a link or a file in its
    // place makes the open fail.
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Record(pellix::Wrapf(Sys(errno), "open dir ({}) failed", path));
    ++depth_;
    Folder(fd, path);
    --depth_;
  }

  // The contents of a folder open at fd (taken over and closed).
  void Folder(int fd, const std::string& path) {
    // On success the stream owns fd and closedir closes it. On failure fd is still ours, and errno
    // is read before close can change it.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      Record(pellix::Wrapf(Sys(errno), "open dir ({}) failed", path));
      ::close(fd);
      return;
    }
    const int dir = ::dirfd(d);
    std::vector<std::string> batch;
    bool end = false;
    while (!end && !ctx_.Done()) {
      batch.clear();
      while (batch.size() < kEntriesPerBatch) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
        const dirent* e = ::readdir(d);
        if (e == nullptr) {
          if (errno != 0) Record(pellix::Wrapf(Sys(errno), "read dir ({}) failed", path));
          end = true;
          break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // The name is copied because a later readdir may overwrite the entry.
        batch.emplace_back(e->d_name);
      }
      // Names read before a read error are still handled. The test for "/" avoids paths that start
      // with two slashes.
      for (const auto& name : batch) Entry(dir, name, path == "/" ? "/" + name : path + "/" + name);
    }
    ::closedir(d);
  }

  // Call it once, as it appends to the kept errors. With 130 errors met, 100 are listed and then
  // "and 30 more errors omitted".
  pellix::Status Result(std::chrono::nanoseconds timeout) {
    if (met_ > kErrorsKept) errors_.push_back(pellix::Errorf("and {} more errors omitted", met_ - kErrorsKept));
    if (ctx_.Done()) {
      errors_.push_back(pellix::Wrapf(ctx_.Err(), "chmod walk timed out after {}", DurationText(timeout)));
    }
    if (errors_.empty()) return pellix::Ok();
    std::string text;
    for (const auto& e : errors_) text += (text.empty() ? "" : "\n") + e.message();
    return pellix::Fail(pellix::Error(text));
  }

 private:
  // Adds the missing bits to an entry of the NFS user; true when it changed.
  bool Repair(int parent, const std::string& name, const std::string& path, const struct stat& st) {
    // Links are left out because their own mode bits do not control access.
    if (st.st_uid != opts_.nfs_uid || S_ISLNK(st.st_mode)) return false;
    const mode_t need = S_ISDIR(st.st_mode) ? 0770 : 0660;
    // All needed bits must be there: a file with 0640 lacks group write and becomes 0660, while
    // 0664 is left alone.
    if ((st.st_mode & need) == need) return false;
    const mode_t mode = (st.st_mode & 0777) | need;
    // A replacement function has to set errno when it fails, since the message is made from it.
    int rc = opts_.chmod ? opts_.chmod(parent, name.c_str(), mode) : ChmodNoFollow(parent, name.c_str(), mode);
    if (rc != 0) {
      Record(pellix::Wrapf(pellix::Wrap(Sys(errno), "chmod failed"), "handle path ({}) failed", path));
      return false;
    }
    return true;
  }
  void Sync(int parent, const std::string& name, const std::string& path) {
    // syncfs takes any descriptor on the file system, so the entry just changed will do.
    // O_NONBLOCK keeps the open from waiting when that entry is a FIFO.
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      Record(pellix::Wrapf(pellix::Wrap(Sys(errno), "open for syncfs failed"), "syncfs ({})", path));
    } else {
      if (::syncfs(fd) != 0) Record(pellix::Wrapf(pellix::Wrap(Sys(errno), "syncfs failed"), "syncfs ({})", path));
      ::close(fd);
    }
    if (opts_.synced) opts_.synced(path);
  }
  // Counts errors past the limit too, so that Result can tell how many were left out.
  void Record(pellix::Error err) {
    if (met_ < kErrorsKept) errors_.push_back(std::move(err));
    ++met_;
  }

  static constexpr int kMaxDepth = 512;
  int depth_ = 0;  // folders open above the entry in hand
  const pellix::Context& ctx_;
  const RepairOptions& opts_;
  std::size_t changes_ = 0;
  std::size_t met_ = 0;
  std::vector<pellix::Error> errors_;
};

}  // namespace

pellix::Status CheckNFSPermissionAndChmodAll(const pellix::Context& ctx, const std::string& root,
                                             std::chrono::nanoseconds timeout, const RepairOptions& opts) {
  if (root.empty() || root.front() != '/') return pellix::Fail(pellix::Errorf("root must be an absolute path, got {:?}", root));
  struct stat st {};
  // A missing root or a link is refused here with an error of its own, before a walk starts.
  if (::lstat(root.c_str(), &st) != 0) return pellix::Fail(pellix::Wrap(Sys(errno), "stat root failed"));
  if (S_ISLNK(st.st_mode)) return pellix::Fail(pellix::Errorf("root must not be a symlink: {}", root));
  auto [deadline, cancel] = pellix::WithTimeout(ctx, timeout);
  Walk walk(deadline, opts);
  walk.Entry(AT_FDCWD, root, root);
  // The result must be taken before cancel(), which ends the context and would make a finished
  // walk look timed out.
  auto st_out = walk.Result(timeout);
  cancel();
  return st_out;
}

// Starting at "." makes the walk open the folder anew for reading. The caller's descriptor is
// therefore neither read from nor closed.
pellix::Status ChmodAllAt(const pellix::Context& ctx, int dir, const std::string& folder, std::chrono::nanoseconds timeout,
                          const RepairOptions& opts) {
  auto [deadline, cancel] = pellix::WithTimeout(ctx, timeout);
  Walk walk(deadline, opts);
  // The folder itself, then its contents through a descriptor opened from dir.
  walk.Entry(dir, ".", folder);
  auto st = walk.Result(timeout);
  cancel();
  return st;
}

pellix::Result<bool> CheckNFSPermissionAndChmodAt(int dir, const std::string& name, uid_t nfs_uid) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return pellix::Fail(pellix::Wrap(Sys(errno), "stat file failed"));
  }
  // False means that nothing had to be done, not that something failed.
  if (S_ISLNK(st.st_mode) || st.st_uid != nfs_uid) return false;
  // The mask 07777 keeps the set-id and sticky bits: a folder with 02750 becomes 02770.
  const mode_t want = (st.st_mode & 07777) | (S_ISDIR(st.st_mode) ? 0770 : 0660);
  if (want == (st.st_mode & 07777)) return false;
  if (ChmodNoFollow(dir, name.c_str(), want) != 0) return pellix::Fail(pellix::Wrap(Sys(errno), "chmod failed"));
  return true;
}

// Splits off the last element and opens its parent below root: "/a/b/" is trimmed to "a/b", then
// "b" is repaired in the folder "a". An entry directly below root has an empty parent path.
pellix::Result<bool> CheckNFSPermissionAndChmodBeneath(const std::string& root, const std::string& rel,
                                                      uid_t nfs_uid) {
  std::string path = rel;
  while (path.starts_with('/')) path.erase(0, 1);
  while (path.ends_with('/')) path.pop_back();
  // An empty path or one of slashes only would mean root itself, which this call does not change.
  if (path.empty()) return pellix::Fail(pellix::Errorf("no entry below {} to fix", root));
  PX_ASSIGN_OR_RETURN(auto top, pellix::fileio::OpenRoot(root));
  const auto slash = path.rfind('/');
  PX_ASSIGN_OR_RETURN(auto parent, pellix::fileio::OpenDirBeneath(top.get(), slash == std::string::npos ? "" : path.substr(0, slash),
                                                                  pellix::fileio::Links::kNone));
  return CheckNFSPermissionAndChmodAt(parent.get(), slash == std::string::npos ? path : path.substr(slash + 1), nfs_uid);
}

}  // namespace tavix::workarounds
