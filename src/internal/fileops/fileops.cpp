#include "internal/fileops/fileops.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <limits>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "internal/utils/version_suffix.h"
#include "pellix/fileio/beneath.h"
#include "pellix/fileio/fd.h"
#include "pellix/fileio/fileio.h"
#include "pellix/path/path.h"
#include "pkg/osext/readdir.h"
#include "pkg/osext/remove.h"

namespace tavix::fileops {
namespace {

namespace fio = pellix::fileio;
using fio::UniqueFd;

// A rename that the kernel refused because the two places lie on different file systems.
const pellix::Sentinel kCrossDevice{"invalid cross-device link"};

constexpr int kMaxDepth = 512;
constexpr int kNameTries = 10000;
constexpr std::size_t kChunk = 32u << 20;
constexpr std::size_t kBuffer = 1u << 20;

pellix::Error SysError(std::string_view what, std::string_view name, int err) {
  std::string text = fmt::format("{} {}: {}", what, name, std::strerror(err));
  switch (err) {
    case ENOENT:
      return pellix::Error(pellix::kNotFound, std::move(text));
    case EEXIST:
    case ENOTEMPTY:
    case EISDIR:
      return pellix::Error(kDestinationExists, std::move(text));
    case EACCES:
    case EPERM:
      return pellix::Error(fio::kAccessDenied, std::move(text));
    case ENOSPC:
      return pellix::Error(kNoSpace, std::move(text));
    case EDQUOT:
      return pellix::Error(kQuotaExceeded, std::move(text));
    case ENAMETOOLONG:
      return pellix::Error(kNameTooLong, std::move(text));
    case EROFS:
      return pellix::Error(kReadOnly, std::move(text));
    case ELOOP:
      return pellix::Error(fio::kLinkRefused, std::move(text));
    case EXDEV:
      return pellix::Error(kCrossDevice, std::move(text));
    default:
      return pellix::Error(std::move(text));
  }
}

// The in-root path cleaned as a rooted path, without its leading "/" ("" for the root).
std::string Rel(std::string_view path) {
  std::string clean = pellix::path::Clean("/" + std::string(path));
  return clean == "/" ? std::string() : clean.substr(1);
}

std::pair<std::string, std::string> SplitLast(const std::string& rel) {
  const auto slash = rel.rfind('/');
  if (slash == std::string::npos) return {std::string(), rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// "a/b" lies below "a" (or is it).
bool IsAtOrBelow(const std::string& rel, const std::string& ancestor) {
  return rel == ancestor || (rel.size() > ancestor.size() && rel.starts_with(ancestor) && rel[ancestor.size()] == '/');
}

std::string Rooted(const std::string& rel) { return "/" + rel; }

std::string TempName(std::string_view suffix) {
  // Held on the heap: only threads that draw pay for the engine (each thread's
  // thread-local block is set up whole when the thread starts).
  thread_local const auto gen_held = std::make_unique<std::mt19937>(std::random_device{}());
  std::mt19937& gen = *gen_held;
  return fmt::format("Unconfirmed {}{}", static_cast<std::uint32_t>(gen()), suffix);
}

pellix::Result<struct stat> LstatAt(int dir, const std::string& name) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return pellix::Fail(SysError("stat", name, errno));
  return st;
}

bool ExistsAt(int dir, const std::string& name) {
  struct stat st{};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

pellix::Status RenameNoReplace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  if (::syscall(SYS_renameat2, from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) != 0) {
    return pellix::Fail(SysError("rename", to, errno));
  }
  return pellix::Ok();
}

// Puts the entry `from` (in from_dir) at `to` (in to_dir). Without `replace` a taken name
// fails with kDestinationExists. With it, a file replaces a file in one rename; anything
// involving a folder sets the old entry aside, renames, and removes what was set aside
// (or renames it back when the rename failed).
pellix::Status Install(int from_dir, const std::string& from, int to_dir, const std::string& to, bool replace) {
  if (!replace) return RenameNoReplace(from_dir, from, to_dir, to);
  auto old = LstatAt(to_dir, to);
  if (!old) return RenameNoReplace(from_dir, from, to_dir, to);
  PX_ASSIGN_OR_RETURN(struct stat src, LstatAt(from_dir, from));
  if (!S_ISDIR(old->st_mode) && !S_ISDIR(src.st_mode)) {
    if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) return pellix::Fail(SysError("rename", to, errno));
    return pellix::Ok();
  }
  const std::string aside = TempName(".replace");
  PX_TRY(RenameNoReplace(to_dir, to, to_dir, aside));
  if (auto st = RenameNoReplace(from_dir, from, to_dir, to); !st) {
    if (auto back = RenameNoReplace(to_dir, aside, to_dir, to); !back) {
      return pellix::Fail(pellix::Join({pellix::Wrap(back.error(), "rename and restore failed"), st.error()}));
    }
    return st;
  }
  // The new entry is in place; a set-aside tree that cannot be removed stays under its
  // temporary name rather than failing a finished move.
  (void)osext::RemoveAllAt(to_dir, aside);
  return pellix::Ok();
}

// How the entries a copy creates are made.
struct Attrs {
  bool preserve = false;        // a move's copy: modes, owners, times and user attributes kept
  std::optional<uid_t> owner;   // a plain copy's new entries belong to this user
  bool as_root = ::geteuid() == 0;
  const std::function<void(std::int64_t)>* on_copied = nullptr;
  bool share_extents = true;  // a clone (or the kernel's copy, which clones where it can) may serve
};

void CopyUserXattrs(int from, int to) {
  std::vector<char> names(64 * 1024);
  const ssize_t len = ::flistxattr(from, names.data(), names.size());
  if (len <= 0) return;
  std::vector<char> value(64 * 1024);
  for (ssize_t i = 0; i < len;) {
    const char* name = names.data() + i;
    i += static_cast<ssize_t>(std::strlen(name)) + 1;
    if (std::string_view(name).rfind("user.", 0) != 0) continue;
    const ssize_t n = ::fgetxattr(from, name, value.data(), value.size());
    if (n >= 0) (void)::fsetxattr(to, name, value.data(), static_cast<std::size_t>(n), 0);
  }
}

// Gives a created entry its owner, mode and (for a preserving copy) times and attributes.
pellix::Status Finish(int fd, const std::string& name, const struct stat& src, int src_fd, const Attrs& a) {
  mode_t mode = S_ISDIR(src.st_mode) ? 0770 : 0660;
  if (a.preserve) {
    mode = src.st_mode & 07777;
    // A file copied by root never keeps the bits that would run it as its owner.
    if (a.as_root && !S_ISDIR(src.st_mode)) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (::fchown(fd, src.st_uid, src.st_gid) != 0 && a.as_root) return pellix::Fail(SysError("chown", name, errno));
    CopyUserXattrs(src_fd, fd);
  } else if (a.owner && ::fchown(fd, *a.owner, static_cast<gid_t>(-1)) != 0) {
    return pellix::Fail(SysError("chown", name, errno));
  }
  if (::fchmod(fd, mode) != 0) return pellix::Fail(SysError("chmod", name, errno));
  if (a.preserve) {
    const struct timespec times[2] = {src.st_atim, src.st_mtim};
    if (::futimens(fd, times) != 0) return pellix::Fail(SysError("set times", name, errno));
  }
  return pellix::Ok();
}

pellix::Status CopyData(const pellix::Context& ctx, int in, int out, const std::string& name, const Attrs& a) {
  auto report = [&](std::int64_t n) {
    if (a.on_copied && *a.on_copied) (*a.on_copied)(n);
  };
  PX_TRY(ctx.Check());
  struct stat st{};
  if (a.share_extents && ::fstat(in, &st) == 0 && ::ioctl(out, FICLONE, in) == 0) {
    report(st.st_size);
    return pellix::Ok();
  }
  // Bytes that must be the destination's own are written: through the kernel by sendfile,
  // which never shares extents, else through a buffer.
  bool kernel_copy = true;
  std::vector<char> buf;
  for (bool first = true;; first = false) {
    PX_TRY(ctx.Check());
    ssize_t n = -1;
    if (kernel_copy) {
      n = a.share_extents ? ::copy_file_range(in, nullptr, out, nullptr, kChunk, 0) : ::sendfile(out, in, nullptr, kChunk);
      if (n < 0 && first && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        kernel_copy = false;
        buf.resize(kBuffer);
        continue;
      }
    } else {
      n = ::read(in, buf.data(), buf.size());
      // A write the file system refuses keeps its cause: a full disk or quota is no room.
      for (ssize_t done = 0; n > 0 && done < n;) {
        const ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return pellix::Fail(SysError("write", name, errno));
        done += w;
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return pellix::Fail(SysError("copy", name, errno));
    }
    if (n == 0) return pellix::Ok();
    report(n);
  }
}

// ---- the staging journal ----------------------------------------------------------
//
// A copy or a move across file systems builds its result under a temporary name beside
// the destination. While such a staging entry exists, a note in the journal folder names
// it, and the entry carries the note's random token in an attribute; a clean end (in
// place, or removed) drops the note. What a crash leaves is found through the notes at
// start: an entry at its noted place that still carries its token is the daemon's own,
// while a user's folder of the same name carries none and stays.

constexpr const char* kStagingMark = "trusted.tavix-drive.staging";
constexpr const char* kStagingMarkUser = "user.tavix-drive.staging";  // where trusted.* is not ours to write

std::mutex journal_mu;
std::string journal_dir;  // guarded by journal_mu

std::string Journal() {
  std::lock_guard lock(journal_mu);
  return journal_dir;
}

std::string NewToken() {
  // Held on the heap: only threads that draw pay for the engine (each thread's
  // thread-local block is set up whole when the thread starts).
  thread_local const auto gen_held = std::make_unique<std::mt19937_64>(std::random_device{}());
  std::mt19937_64& gen = *gen_held;
  return fmt::format("{:016x}{:016x}", gen(), gen());
}

// The absolute path of a folder we hold open.
pellix::Result<std::string> PathOf(int dir) {
  char buf[PATH_MAX];
  const std::string link = fmt::format("/proc/self/fd/{}", dir);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return pellix::Failf("path of folder: {}", std::strerror(errno));
  return std::string(buf, static_cast<std::size_t>(n));
}

// Marks a staging entry with its token; false when no attribute could be written.
bool Mark(int dir, const std::string& name, const std::string& token) {
  auto fd = fio::OpenBeneath(dir, name, O_PATH | O_NOFOLLOW, fio::Links::kNone);
  if (!fd) return false;
  const std::string proc = fmt::format("/proc/self/fd/{}", fd->get());
  if (::setxattr(proc.c_str(), kStagingMark, token.data(), token.size(), 0) == 0) return true;
  return ::setxattr(proc.c_str(), kStagingMarkUser, token.data(), token.size(), 0) == 0;
}

std::optional<std::string> MarkOf(const std::string& path) {
  char buf[64];
  for (const char* name : {kStagingMark, kStagingMarkUser}) {
    const ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof buf);
    if (n > 0) return std::string(buf, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// A temporary entry that is removed unless it was installed, noted in the journal while
// it exists when `noted` (the top of what a copy builds).
class TempGuard {
 public:
  TempGuard(int dir, std::string name, bool noted = false) : dir_(dir), name_(std::move(name)) {
    if (noted) Note();
  }
  ~TempGuard() {
    if (name_.empty()) return;
    // The entry is at most one level above the deepest a copy goes.
    if (osext::RemoveAllAt(dir_, name_, kMaxDepthForRemoval) && !note_.empty()) (void)::unlink(note_.c_str());
  }
  void Release() {
    name_.clear();
    if (!note_.empty()) (void)::unlink(note_.c_str());
  }

 private:
  static constexpr int kMaxDepthForRemoval = 1024;

  void Note() {
    const std::string journal = Journal();
    if (journal.empty()) return;
    auto at = PathOf(dir_);
    if (!at) return;
    if (::mkdir(journal.c_str(), 0700) != 0 && errno != EEXIST) return;
    const std::string token = NewToken();
    const std::string note = journal + "/" + token;
    UniqueFd fd(::open(note.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || !fio::WriteAll(fd.get(), *at + "/" + name_ + "\n")) {
      (void)::unlink(note.c_str());
      return;
    }
    if (!Mark(dir_, name_, token)) {
      (void)::unlink(note.c_str());
      return;
    }
    note_ = note;
  }

  int dir_;
  std::string name_;
  std::string note_;
};

// How a copied file reaches its name.
enum class Write {
  kNew,      // through a temporary file, renamed to a name that must be free
  kReplace,  // through a temporary file, renamed over what has the name
  kDirect,   // created under the name itself: a folder being built under a temporary
             // name, or a temporary name, which the caller removes on failure
};

// Copies the regular file `name` of src_dir (whose listed status is `st`) to `to` in
// dst_dir.
pellix::Status CopyFile(const pellix::Context& ctx, int src_dir, const std::string& name, const struct stat& st,
                        int dst_dir, const std::string& to, Write how, const Attrs& a, bool noted = false) {
  UniqueFd in(::openat(src_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) return pellix::Fail(SysError("open", name, errno));
  struct stat now{};
  if (::fstat(in.get(), &now) != 0) return pellix::Fail(SysError("stat", name, errno));
  if (!S_ISREG(now.st_mode) || !SameFile(now, st)) return pellix::Failf("copy {}: changed while being copied", name);
  if (how == Write::kDirect) {
    UniqueFd out(::openat(dst_dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return pellix::Fail(SysError("create", to, errno));
    PX_TRY(CopyData(ctx, in.get(), out.get(), name, a));
    return Finish(out.get(), to, now, in.get(), a);
  }
  std::string tmp;
  UniqueFd out;
  for (int i = 0; i < 8 && !out; ++i) {
    tmp = TempName(".copy");
    out.Reset(::openat(dst_dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out && errno != EEXIST) return pellix::Fail(SysError("create", to, errno));
  }
  if (!out) return pellix::Failf("create {}: no free temporary name", to);
  TempGuard guard(dst_dir, tmp, noted);
  PX_TRY(CopyData(ctx, in.get(), out.get(), name, a));
  PX_TRY(Finish(out.get(), to, now, in.get(), a));
  out.Reset();
  PX_TRY(Install(dst_dir, tmp, dst_dir, to, how == Write::kReplace));
  guard.Release();
  return pellix::Ok();
}

struct Plan {
  std::vector<PlanEntry>* entries = nullptr;  // null: nothing recorded below this point
  std::string path;                           // rooted in-root path of the folder copied into
};

pellix::Status CopyDirContents(const pellix::Context& ctx, int src, int dst, bool merge, const Attrs& a, Plan plan,
                               int depth);

// Copies one entry of a folder into the folder dst (which is being merged into when
// `merge`). Links, pipes, sockets and devices are left out of a plain copy; a
// preserving copy makes them anew (sockets excepted).
pellix::Status CopyEntry(const pellix::Context& ctx, int src, const std::string& name, int dst, bool merge,
                         const Attrs& a, const Plan& plan, int depth) {
  PX_TRY(ctx.Check());
  PX_ASSIGN_OR_RETURN(struct stat st, LstatAt(src, name));
  std::optional<struct stat> old;
  if (merge) {
    if (auto o = LstatAt(dst, name)) old = *o;
  }
  const std::string child_path = plan.path == "/" ? "/" + name : plan.path + "/" + name;
  auto record = [&](bool is_dir) {
    if (plan.entries && !old) plan.entries->push_back({child_path, is_dir, PlanAction::kReset});
  };
  if (S_ISREG(st.st_mode)) {
    PX_TRY(CopyFile(ctx, src, name, st, dst, name, !merge ? Write::kDirect : old ? Write::kReplace : Write::kNew, a));
    record(false);
    return pellix::Ok();
  }
  if (S_ISDIR(st.st_mode)) {
    if (depth >= kMaxDepth) return pellix::Fail(pellix::Wrapf(pellix::Error(kTooDeep), "copy {}", name));
    PX_ASSIGN_OR_RETURN(UniqueFd from, fio::OpenChildDir(src, name));
    if (old && S_ISDIR(old->st_mode)) {
      PX_ASSIGN_OR_RETURN(UniqueFd into, fio::OpenChildDir(dst, name));
      return CopyDirContents(ctx, from.get(), into.get(), true, a, {plan.entries, child_path}, depth + 1);
    }
    if (::mkdirat(dst, name.c_str(), 0700) != 0) return pellix::Fail(SysError("mkdir", name, errno));
    PX_ASSIGN_OR_RETURN(UniqueFd into, fio::OpenChildDir(dst, name));
    record(true);
    PX_TRY(CopyDirContents(ctx, from.get(), into.get(), false, a, {nullptr, child_path}, depth + 1));
    return Finish(into.get(), name, st, from.get(), a);
  }
  if (!a.preserve || S_ISSOCK(st.st_mode)) return pellix::Ok();
  if (old) return pellix::Fail(SysError("create", name, EEXIST));
  if (S_ISLNK(st.st_mode)) {
    std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
    const ssize_t n = ::readlinkat(src, name.c_str(), target.data(), target.size());
    if (n < 0) return pellix::Fail(SysError("readlink", name, errno));
    target.resize(static_cast<std::size_t>(n));
    if (::symlinkat(target.c_str(), dst, name.c_str()) != 0) return pellix::Fail(SysError("symlink", name, errno));
    if (::fchownat(dst, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 && a.as_root) {
      return pellix::Fail(SysError("chown", name, errno));
    }
    return pellix::Ok();
  }
  if (::mknodat(dst, name.c_str(), st.st_mode & (S_IFMT | 0777), st.st_rdev) != 0) {
    return pellix::Fail(SysError("mknod", name, errno));
  }
  if (::fchownat(dst, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 && a.as_root) {
    return pellix::Fail(SysError("chown", name, errno));
  }
  return pellix::Ok();
}

pellix::Status CopyDirContents(const pellix::Context& ctx, int src, int dst, bool merge, const Attrs& a, Plan plan,
                               int depth) {
  // Names are taken a batch at a time and copied after the listing of the batch, so no
  // folder stays open for listing while a subtree is copied.
  std::vector<std::string> names;
  std::optional<pellix::Error> failed;
  PX_TRY(osext::ReadDirAt(ctx, src, [&](const osext::DirEntry& e) {
    names.push_back(e.name);
    if (names.size() < osext::kReadDirBatch) return true;
    for (const auto& n : names) {
      if (auto st = CopyEntry(ctx, src, n, dst, merge, a, plan, depth); !st) {
        failed = st.error();
        return false;
      }
    }
    names.clear();
    return true;
  }));
  if (failed) return pellix::Fail(*failed);
  for (const auto& n : names) PX_TRY(CopyEntry(ctx, src, n, dst, merge, a, plan, depth));
  return pellix::Ok();
}

// True when the folder `dir` is the item or lies below it; the walk up ends at the root.
pellix::Result<bool> Within(int dir, const struct stat& item, const struct stat& root) {
  UniqueFd cur(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return pellix::Fail(SysError("open", ".", errno));
  for (int i = 0; i < 4096; ++i) {
    struct stat st{};
    if (::fstat(cur.get(), &st) != 0) return pellix::Fail(SysError("stat", "..", errno));
    if (SameFile(st, item)) return true;
    if (SameFile(st, root)) return false;
    UniqueFd up(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up) return pellix::Fail(SysError("open", "..", errno));
    struct stat ust{};
    if (::fstat(up.get(), &ust) != 0) return pellix::Fail(SysError("stat", "..", errno));
    if (SameFile(ust, st)) return false;  // the file system's root
    cur = std::move(up);
  }
  return pellix::Failf("destination folder nested too deep");
}

// The deepest existing folder on the way to `rel` beneath root.
pellix::Result<UniqueFd> NearestExisting(int root, std::string rel) {
  for (;;) {
    auto fd = fio::OpenDirBeneath(root, rel, fio::Links::kInside);
    if (fd || !pellix::Is(fd.error(), pellix::kNotFound) || rel.empty()) return fd;
    rel = SplitLast(rel).first;
  }
}

// The destination folder, made with its missing parents.
pellix::Result<UniqueFd> OpenOrMakeDir(int root, const std::string& rel) {
  auto fd = fio::OpenDirBeneath(root, rel, fio::Links::kInside);
  if (fd || !pellix::Is(fd.error(), pellix::kNotFound)) return fd;
  return fio::MkdirAllBeneath(root, rel, 0770);
}

struct Ends {
  UniqueFd src_root, src_dir, dst_root, dst_dir;
  std::string src_rel, dst_rel, src_name, dst_parent;
  struct stat src{};
};

pellix::Result<Ends> Open(const Place& from, const Place& to, bool trash_move) {
  Ends e;
  e.src_rel = Rel(from.path);
  e.dst_rel = Rel(to.path);
  if (e.src_rel.empty()) return pellix::Fail(pellix::Error(kInvalidPath, "invalid path: the source is a drive root"));
  if (e.dst_rel.empty()) {
    return pellix::Fail(pellix::Error(kInvalidPath, "invalid path: the destination is a drive root"));
  }
  if (!trash_move && to.area != Area::kData) return pellix::Fail(kProtectedDestination);
  if (pellix::path::Clean(from.root) == pellix::path::Clean(to.root) && e.dst_rel != e.src_rel &&
      IsAtOrBelow(e.dst_rel, e.src_rel)) {
    return pellix::Fail(kSourceIsParent);
  }
  auto [src_parent, src_name] = SplitLast(e.src_rel);
  e.src_name = src_name;
  PX_ASSIGN_OR_RETURN(e.src_root, fio::OpenRoot(from.root));
  auto sdir = fio::OpenDirBeneath(e.src_root.get(), src_parent, fio::Links::kInside);
  if (!sdir) return pellix::Fail(pellix::Wrap(std::move(sdir).error(), "source"));
  e.src_dir = std::move(*sdir);
  auto st = LstatAt(e.src_dir.get(), e.src_name);
  if (!st) return pellix::Fail(pellix::Wrap(std::move(st).error(), "source"));
  e.src = *st;
  if (!trash_move) {
    if (S_ISLNK(e.src.st_mode)) return pellix::Fail(pellix::Error(fio::kLinkRefused, "source: link refused"));
    if (!S_ISREG(e.src.st_mode) && !S_ISDIR(e.src.st_mode)) return pellix::Fail(kNotCopyable);
  }
  e.dst_parent = SplitLast(e.dst_rel).first;
  PX_ASSIGN_OR_RETURN(e.dst_root, fio::OpenRoot(to.root));
  if (S_ISDIR(e.src.st_mode)) {
    // Through links inside the drive the destination may still lie in the source.
    struct stat root{};
    if (::fstat(e.dst_root.get(), &root) != 0) return pellix::Fail(SysError("stat", to.root, errno));
    auto near = NearestExisting(e.dst_root.get(), e.dst_parent);
    if (!near) return pellix::Fail(pellix::Wrap(std::move(near).error(), "destination"));
    PX_ASSIGN_OR_RETURN(bool within, Within(near->get(), e.src, root));
    if (within) return pellix::Fail(kSourceIsParent);
  }
  auto ddir = OpenOrMakeDir(e.dst_root.get(), e.dst_parent);
  if (!ddir) return pellix::Fail(pellix::Wrap(std::move(ddir).error(), "destination"));
  e.dst_dir = std::move(*ddir);
  return e;
}

std::string Join(const std::string& parent_rel, const std::string& name) {
  return parent_rel.empty() ? "/" + name : "/" + parent_rel + "/" + name;
}

// Runs `put` on the destination name, or with `rename` on the first free " (n)" name,
// going on to the next when another writer took the chosen one meanwhile.
pellix::Result<std::string> PlaceUnderName(int dir, const std::string& name, bool is_dir, bool rename,
                                           const std::function<pellix::Status(const std::string&)>& put) {
  if (!rename) {
    PX_TRY(put(name));
    return name;
  }
  for (int n = 0; n <= kNameTries; ++n) {
    const std::string candidate = utils::VersionSuffixName(name, is_dir, n);
    if (ExistsAt(dir, candidate)) continue;
    auto st = put(candidate);
    if (st) return candidate;
    if (!pellix::Is(st.error(), kDestinationExists)) return pellix::Fail(st.error());
  }
  return pellix::Fail(pellix::Error(kNoFreeName, fmt::format("{}: {}", kNoFreeName.text(), name)));
}

pellix::Result<Outcome> DoMove(const pellix::Context& ctx, Ends& e, bool override, bool rename) {
  const auto [dst_parent, dst_name] = SplitLast(e.dst_rel);
  const bool is_dir = S_ISDIR(e.src.st_mode);
  auto old = LstatAt(e.dst_dir.get(), dst_name);
  if (old && SameFile(*old, e.src) && !rename) {
    if (!override) return pellix::Fail(kDestinationExists);
    return Outcome{Rooted(e.src_rel), is_dir, {{Rooted(e.src_rel), is_dir, PlanAction::kNone}}};
  }
  if (old && !override && !rename) return pellix::Fail(kDestinationExists);
  const bool replace = override && !rename;
  bool copied = false;
  PX_ASSIGN_OR_RETURN(std::string final_name, PlaceUnderName(e.dst_dir.get(), dst_name, is_dir, rename,
                                                             [&](const std::string& to) -> pellix::Status {
    auto st = Install(e.src_dir.get(), e.src_name, e.dst_dir.get(), to, replace);
    if (st || !pellix::Is(st.error(), kCrossDevice)) return st;
    // Another file system: copy beside the destination keeping what a move keeps, put
    // the copy in place, then remove the source.
    const std::string tmp = TempName(".move");
    std::optional<TempGuard> guard;
    Attrs a{.preserve = true};
    if (is_dir) {
      if (::mkdirat(e.dst_dir.get(), tmp.c_str(), 0700) != 0) return pellix::Fail(SysError("mkdir", to, errno));
      guard.emplace(e.dst_dir.get(), tmp, true);
      PX_ASSIGN_OR_RETURN(UniqueFd from, fio::OpenChildDir(e.src_dir.get(), e.src_name));
      PX_ASSIGN_OR_RETURN(UniqueFd into, fio::OpenChildDir(e.dst_dir.get(), tmp));
      PX_TRY(CopyDirContents(ctx, from.get(), into.get(), false, a, {}, 0));
      PX_TRY(Finish(into.get(), to, e.src, from.get(), a));
    } else if (S_ISREG(e.src.st_mode)) {
      guard.emplace(e.dst_dir.get(), tmp);
      PX_TRY(CopyFile(ctx, e.src_dir.get(), e.src_name, e.src, e.dst_dir.get(), tmp, Write::kDirect, a));
    } else {
      return pellix::Fail(pellix::Error(kNotCopyable, fmt::format("move {} across file systems: {}", e.src_name,
                                                                  kNotCopyable.text())));
    }
    PX_TRY(Install(e.dst_dir.get(), tmp, e.dst_dir.get(), to, replace));
    guard->Release();
    copied = true;
    if (auto rm = osext::RemoveAllAt(e.src_dir.get(), e.src_name); !rm) {
      return pellix::Fail(pellix::Wrap(rm.error(), "remove source failed"));
    }
    return pellix::Ok();
  }));
  Outcome out{Join(dst_parent, final_name), is_dir, {}};
  PlanAction action = PlanAction::kReset;
  if (!copied) {
    struct stat sp{}, dp{};
    const bool same_parent =
        ::fstat(e.src_dir.get(), &sp) == 0 && ::fstat(e.dst_dir.get(), &dp) == 0 && SameFile(sp, dp);
    action = same_parent ? PlanAction::kNone : PlanAction::kRebase;
  }
  out.plan.push_back({out.path, is_dir, action});
  return out;
}

pellix::Result<Outcome> DoCopy(const pellix::Context& ctx, Ends& e, const Options& o) {
  const auto [dst_parent, dst_name] = SplitLast(e.dst_rel);
  const bool is_dir = S_ISDIR(e.src.st_mode);
  auto old = LstatAt(e.dst_dir.get(), dst_name);
  if (old && SameFile(*old, e.src) && o.override && !o.rename) return pellix::Fail(kSameItem);
  if (old && !o.override && !o.rename) return pellix::Fail(kDestinationExists);
  Attrs a{.owner = o.owner, .on_copied = &o.on_copied, .share_extents = o.share_extents};
  Outcome out;
  out.is_dir = is_dir;
  if (old && o.override && !o.rename) {
    out.path = Join(dst_parent, dst_name);
    if (!is_dir) {
      PX_TRY(CopyFile(ctx, e.src_dir.get(), e.src_name, e.src, e.dst_dir.get(), dst_name, Write::kReplace, a, true));
      return out;  // a replaced file keeps the access control of its place
    }
    if (!S_ISDIR(old->st_mode)) return pellix::Fail(SysError("mkdir", dst_name, EEXIST));
    PX_ASSIGN_OR_RETURN(UniqueFd from, fio::OpenChildDir(e.src_dir.get(), e.src_name));
    PX_ASSIGN_OR_RETURN(UniqueFd into, fio::OpenChildDir(e.dst_dir.get(), dst_name));
    PX_TRY(CopyDirContents(ctx, from.get(), into.get(), true, a, {&out.plan, out.path}, 0));
    return out;
  }
  // A new entry: a file goes through its own temporary file; a folder is built whole
  // under a temporary name, then renamed into place.
  PX_ASSIGN_OR_RETURN(std::string final_name,
                      PlaceUnderName(e.dst_dir.get(), dst_name, is_dir, o.rename, [&](const std::string& to) {
                        if (!is_dir) return CopyFile(ctx, e.src_dir.get(), e.src_name, e.src, e.dst_dir.get(), to,
                                                     Write::kNew, a, true);
                        return pellix::Status(pellix::Ok());
                      }));
  out.path = Join(dst_parent, final_name);
  if (is_dir) {
    const std::string tmp = TempName(".copy");
    if (::mkdirat(e.dst_dir.get(), tmp.c_str(), 0700) != 0) return pellix::Fail(SysError("mkdir", dst_name, errno));
    TempGuard guard(e.dst_dir.get(), tmp, true);
    PX_ASSIGN_OR_RETURN(UniqueFd from, fio::OpenChildDir(e.src_dir.get(), e.src_name));
    PX_ASSIGN_OR_RETURN(UniqueFd into, fio::OpenChildDir(e.dst_dir.get(), tmp));
    PX_TRY(CopyDirContents(ctx, from.get(), into.get(), false, a, {}, 0));
    PX_TRY(Finish(into.get(), dst_name, e.src, from.get(), a));
    PX_ASSIGN_OR_RETURN(final_name, PlaceUnderName(e.dst_dir.get(), dst_name, true, o.rename, [&](const std::string& to) {
                          return Install(e.dst_dir.get(), tmp, e.dst_dir.get(), to, false);
                        }));
    guard.Release();
    out.path = Join(dst_parent, final_name);
  }
  out.plan.push_back({out.path, is_dir, PlanAction::kReset});
  return out;
}

// Adds the sizes of the files below the folder `dir` to `total`.
pellix::Status AddSizes(const pellix::Context& ctx, int dir, int depth, std::int64_t& total) {
  std::vector<std::string> folders;
  PX_TRY(osext::ReadDirAt(ctx, dir, [&](const osext::DirEntry& e) {
    struct stat st{};
    if (::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;  // gone meanwhile
    if (S_ISDIR(st.st_mode)) {
      folders.push_back(e.name);
    } else if (S_ISREG(st.st_mode)) {
      total = st.st_size > std::numeric_limits<std::int64_t>::max() - total ? std::numeric_limits<std::int64_t>::max()
                                                                            : total + st.st_size;
    }
    return true;
  }));
  for (const auto& name : folders) {
    PX_TRY(ctx.Check());
    if (depth >= kMaxDepth) return pellix::Fail(pellix::Wrapf(pellix::Error(kTooDeep), "size of {}", name));
    auto child = fio::OpenChildDir(dir, name);
    if (!child) {
      if (pellix::Is(child.error(), pellix::kNotFound)) continue;
      return pellix::Fail(std::move(child).error());
    }
    PX_TRY(AddSizes(ctx, child->get(), depth + 1, total));
  }
  return pellix::Ok();
}

}  // namespace

void SetStagingJournal(std::string dir) {
  std::lock_guard lock(journal_mu);
  journal_dir = std::move(dir);
}

pellix::Result<int> RemoveLeftStaging() {
  const std::string journal = Journal();
  if (journal.empty()) return 0;
  std::vector<std::string> notes;
  auto listed = osext::ReadDir(pellix::Context::Background(), journal, [&](const osext::DirEntry& e) {
    notes.push_back(e.name);
    return true;
  });
  if (!listed) {
    if (pellix::Is(listed.error(), pellix::kNotFound)) return 0;
    return pellix::Fail(pellix::Wrap(std::move(listed).error(), "read staging journal"));
  }
  int removed = 0;
  std::vector<pellix::Error> failures;
  for (const auto& token : notes) {
    const std::string note = journal + "/" + token;
    std::string path;
    {
      UniqueFd fd(::open(note.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      char buf[PATH_MAX + 2];
      const ssize_t n = fd ? ::read(fd.get(), buf, sizeof buf) : -1;
      if (n > 1 && buf[n - 1] == '\n') path.assign(buf, static_cast<std::size_t>(n - 1));
    }
    const auto slash = path.rfind('/');
    if (!path.empty() && path.front() == '/' && slash != std::string::npos && slash + 1 < path.size()) {
      const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
      const std::string name = path.substr(slash + 1);
      UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      // The entry is the copy's own only while it carries the note's token; read through
      // the folder's descriptor, never through a link at the entry.
      std::optional<std::string> mark;
      if (dir) {
        UniqueFd entry(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (entry) mark = MarkOf(fmt::format("/proc/self/fd/{}", entry.get()));
      }
      if (mark == token) {
        if (auto rm = osext::RemoveAllAt(dir.get(), name, 1024); !rm) {
          failures.push_back(rm.error());
          continue;  // the note stays: the next start tries again
        }
        ++removed;
      }
    }
    (void)::unlink(note.c_str());
  }
  if (!failures.empty()) return pellix::Fail(pellix::Join(failures));
  return removed;
}

pellix::Status CheckName(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return pellix::Ok();
  return pellix::Fail(pellix::Error(kInvalidName, "invalid name: the path holds a NUL character"));
}

pellix::Result<std::int64_t> Size(const pellix::Context& ctx, const Place& place) {
  PX_TRY(CheckName(place.path));
  const std::string rel = Rel(place.path);
  PX_ASSIGN_OR_RETURN(UniqueFd root, fio::OpenRoot(place.root));
  std::int64_t total = 0;
  if (rel.empty()) {
    PX_TRY(AddSizes(ctx, root.get(), 0, total));
    return total;
  }
  const auto [parent, name] = SplitLast(rel);
  PX_ASSIGN_OR_RETURN(UniqueFd dir, fio::OpenDirBeneath(root.get(), parent, fio::Links::kInside));
  PX_ASSIGN_OR_RETURN(struct stat st, LstatAt(dir.get(), name));
  if (S_ISREG(st.st_mode)) return static_cast<std::int64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return std::int64_t{0};
  PX_ASSIGN_OR_RETURN(UniqueFd folder, fio::OpenChildDir(dir.get(), name));
  PX_TRY(AddSizes(ctx, folder.get(), 1, total));
  return total;
}

pellix::Result<Outcome> Transfer(const pellix::Context& ctx, Action action, const Place& from, const Place& to,
                                 const Options& options) {
  PX_TRY(CheckName(from.path));
  PX_TRY(CheckName(to.path));
  PX_ASSIGN_OR_RETURN(Ends e, Open(from, to, false));
  if (action == Action::kMove) return DoMove(ctx, e, options.override, options.rename);
  return DoCopy(ctx, e, options);
}

pellix::Result<Outcome> MoveTrash(const pellix::Context& ctx, const Place& from, const Place& to, bool keep_name) {
  PX_TRY(CheckName(from.path));
  PX_TRY(CheckName(to.path));
  PX_ASSIGN_OR_RETURN(Ends e, Open(from, to, true));
  return DoMove(ctx, e, keep_name, !keep_name);
}

pellix::Status Remove(const Place& place) {
  PX_TRY(CheckName(place.path));
  const std::string rel = Rel(place.path);
  if (rel.empty()) return pellix::Fail(pellix::Error(kInvalidPath, "invalid path: a drive root cannot be removed"));
  const auto [parent, name] = SplitLast(rel);
  PX_ASSIGN_OR_RETURN(UniqueFd root, fio::OpenRoot(place.root));
  PX_ASSIGN_OR_RETURN(UniqueFd dir, fio::OpenDirBeneath(root.get(), parent, fio::Links::kInside));
  PX_TRY(LstatAt(dir.get(), name));
  return osext::RemoveAllAt(dir.get(), name);
}

int HTTPStatus(const pellix::Error& err) {
  if (pellix::Is(err, kDestinationExists) || pellix::Is(err, kNoFreeName)) return 409;
  if (pellix::Is(err, kSourceIsParent) || pellix::Is(err, kSameItem) || pellix::Is(err, kProtectedDestination) ||
      pellix::Is(err, kNotCopyable) || pellix::Is(err, kInvalidName) || pellix::Is(err, kTooDeep)) {
    return 400;
  }
  if (pellix::Is(err, pellix::kNotFound)) return 404;
  // A write the file system refused for room: the drive's quota or the pool itself.
  if (pellix::Is(err, kNoSpace) || pellix::Is(err, kQuotaExceeded)) return 507;
  if (pellix::Is(err, kInvalidPath) || pellix::Is(err, fio::kOutsideRoot) || pellix::Is(err, fio::kLinkRefused) ||
      pellix::Is(err, fio::kAccessDenied) || pellix::Is(err, kNameTooLong) ||
      pellix::Is(err, kReadOnly)) {
    return 403;
  }
  if (pellix::Is(err, fio::kNotDir)) return 400;
  return 500;
}

}  // namespace tavix::fileops
