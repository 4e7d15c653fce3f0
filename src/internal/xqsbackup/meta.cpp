/*
 * Captures the metadata of files, folders and links with calls that look at the entry itself, and
 * writes it back on a restore. On capture, MetaOfStat turns a stat record into the base fields and
 * EnrichMetaFromFS adds what that record does not carry. On restore, the functions that take a
 * path lead into those that take a descriptor, where FirstFailure lets the remaining steps run
 * after one has failed. SafeMkdirAllUnder walks down from the root holding one folder handle at a
 * time. Failed system calls are reported through SysError, which keeps the errno as a detail.
 */
#include "internal/xqsbackup/meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "pellix/path/path.h"
#include "pellix/strconv/strconv.h"

namespace tavix::xqsbackup {

using pellix::strconv::Quote;

pellix::Error SysError(int err) {
  return pellix::WithDetail(pellix::Error(pellix::strconv::ToLower(std::strerror(err))), SysErrno{err});
}

namespace {

// A file handle closed on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Taking the descriptor leaves -1 behind, so exactly one of the two objects closes it. Declaring
  // the moves also removes the copy operations, which would lead to a double close.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this check a self-move would close the descriptor and then keep its number as if it
    // were open.
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

// With O_DIRECTORY a link or a file in the last place fails to open. O_NOFOLLOW covers only that
// last component, not links earlier in the path, which is why SafeMkdirAllUnder opens one
// component at a time.
constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

NodeMeta MetaOfStat(const struct stat& st) {
  NodeMeta m;
  // Only the nine permission bits are kept: 04751 is recorded as 0751. The type is added as a flag
  // for folders and links; other kinds, such as a FIFO, get none and are told apart by the caller
  // if needed.
  m.mode = static_cast<std::uint32_t>(st.st_mode & 0777);
  if (S_ISDIR(st.st_mode)) m.mode |= kModeDir;
  if (S_ISLNK(st.st_mode)) m.mode |= kModeSymlink;
  m.uid = st.st_uid;
  m.gid = st.st_gid;
  m.mtime = st.st_mtim.tv_sec;
  m.ctime = st.st_ctim.tv_sec;
  return m;
}

// Keeps the first failure of a sequence of steps.
struct FirstFailure {
  std::optional<pellix::Error> err;
  void Step(std::string_view name, int rc) {
    // errno is read here, so the call whose result is passed in must be the last one made before
    // Step. Later failures are dropped, not joined to the first.
    if (rc != 0 && !err) err = pellix::Wrap(SysError(errno), std::string(name));
  }
  void Step(std::string_view name, const pellix::Status& st) {
    if (!st && !err) err = pellix::Wrap(st.error(), std::string(name));
  }
  pellix::Status Result() const {
    if (err) return pellix::Fail(*err);
    return pellix::Ok();
  }
};

// Gives the access time and the modification time the same value, in whole seconds, in the order
// that futimens and utimensat expect.
std::array<struct timespec, 2> BothTimes(std::int64_t mtime) {
  struct timespec t{};
  t.tv_sec = static_cast<time_t>(mtime);
  t.tv_nsec = 0;
  return {t, t};
}

pellix::Status ApplyXattrsFd(int fd, const std::vector<Xattr>& xattrs) {
  std::optional<pellix::Error> first;
  for (const auto& x : xattrs) {
    // Skipped before decoding, so a bad value under such a name does not count as a failure
    // either.
    if (x.name.starts_with("security.")) continue;
    auto value = DecodeXattrValue(x.value_b64);
    if (!value) {
      if (!first) first = pellix::Wrapf(value.error(), "decode {}", x.name);
      continue;
    }
    // Flag 0 creates the attribute or replaces an existing one. A failure is remembered and the
    // loop goes on with the next attribute.
    if (::fsetxattr(fd, x.name.c_str(), value->data(), value->size(), 0) != 0 && !first) {
      first = pellix::Wrapf(SysError(errno), "fsetxattr {}", x.name);
    }
  }
  if (first) return pellix::Fail(*first);
  return pellix::Ok();
}

// `target` relative to `root`, both lexically clean; fails when one is rooted and the
// other is not, or when root has ".." elements the target does not share.
pellix::Result<std::string> RelPath(const std::string& root, const std::string& target) {
  auto split = [](std::string_view p) {
    std::vector<std::string_view> out;
    while (!p.empty()) {
      const auto slash = p.find('/');
      const auto elem = p.substr(0, slash);
      if (!elem.empty() && elem != ".") out.push_back(elem);
      if (slash == std::string_view::npos) break;
      p.remove_prefix(slash + 1);
    }
    return out;
  };
  if (root.starts_with('/') != target.starts_with('/')) {
    return pellix::Failf("Rel: can't make {} relative to {}", target, root);
  }
  const auto r = split(root), t = split(target);
  std::size_t common = 0;
  while (common < r.size() && common < t.size() && r[common] == t[common]) ++common;
  std::string out;
  // One ".." for each root element below the common part: from root "/a/b/c" to target "/a/x" one
  // element is shared, so two steps up and then "x" give "../../x". Equal paths leave `out` empty
  // and give ".".
  for (std::size_t i = common; i < r.size(); ++i) {
    if (r[i] == "..") return pellix::Failf("Rel: can't make {} relative to {}", target, root);
    out += out.empty() ? ".." : "/..";
  }
  for (std::size_t i = common; i < t.size(); ++i) {
    if (!out.empty()) out += '/';
    out += t[i];
  }
  return out.empty() ? std::string(".") : out;
}

}  // namespace

pellix::Result<NodeMeta> NodeMetaFromInfoBase(const struct stat* info) {
  if (info == nullptr) return pellix::Failf("unexpected stat type: {}", "<nil>");
  return MetaOfStat(*info);
}

std::int64_t ReadBirthTime(const std::string& path) {
  struct statx stx{};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0) return 0;
  // statx can succeed without a birth time; the mask tells whether the field was really filled in.
  if ((stx.stx_mask & STATX_BTIME) == 0) return 0;
  return stx.stx_btime.tv_sec;
}

pellix::Result<XattrList> ReadXattrs(const std::string& path) {
  XattrList out;
  // The first call asks only for the size and the second fetches the names, as a run of strings
  // each ended by a NUL. The list may change in between, so the buffer is cut to what the second
  // call returned.
  const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
  if (size < 0) {
    if (errno == EOPNOTSUPP) return out;
    return pellix::Fail(SysError(errno));
  }
  if (size == 0) return out;
  std::string names(static_cast<std::size_t>(size), '\0');
  const ssize_t got = ::llistxattr(path.c_str(), names.data(), names.size());
  if (got < 0) return pellix::Fail(SysError(errno));
  names.resize(static_cast<std::size_t>(got));
  std::vector<std::string> list;
  for (std::size_t start = 0; start < names.size();) {
    // The min covers a last name without its NUL: find then gives npos, and the name ends with the
    // buffer.
    const std::size_t end = std::min(names.find('\0', start), names.size());
    if (end > start) list.emplace_back(names.substr(start, end - start));
    start = end + 1;
  }
  // Sorted so that the result does not depend on the order in which the file system lists the
  // names.
  std::sort(list.begin(), list.end());
  for (const auto& name : list) {
    const ssize_t vsize = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    // An attribute that can no longer be read, for example because it was removed since the
    // listing, is left out without failing the entry or marking it truncated.
    if (vsize < 0) continue;
    if (static_cast<std::size_t>(vsize) > kMaxXattrValue) {
      out.truncated = true;
      continue;
    }
    // Handled apart because a read with a zero-length buffer is only another question for the
    // size.
    if (vsize == 0) {
      out.xattrs.push_back(Xattr{name, ""});
      continue;
    }
    std::string value(static_cast<std::size_t>(vsize), '\0');
    const ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (n < 0) continue;
    value.resize(static_cast<std::size_t>(n));
    out.xattrs.push_back(Xattr{name, EncodeBase64Std(value)});
  }
  return out;
}

void EnrichMetaFromFS(const std::string& path, NodeMeta& meta) {
  meta.btime = ReadBirthTime(path);
  // A failed listing is not reported: the attributes and the mark in `meta` stay as they were.
  if (auto x = ReadXattrs(path)) {
    meta.xattrs = std::move(x->xattrs);
    meta.xattrs_truncated = x->truncated;
  }
}

pellix::Result<TreeMeta> DirSelfMeta(const std::string& path, const struct stat* info) {
  struct stat st{};
  if (info == nullptr) {
    if (::lstat(path.c_str(), &st) != 0) return pellix::Fail(pellix::Wrap(SysError(errno), "lstat self"));
    info = &st;
  }
  auto base = NodeMetaFromInfoBase(info);
  if (!base) return pellix::Fail(base.error());
  TreeMeta m;
  // Assigns only the NodeMeta part of the tree's record; its other fields, such as size and
  // item_count, keep their defaults.
  static_cast<NodeMeta&>(m) = std::move(*base);
  EnrichMetaFromFS(path, m);
  return m;
}

pellix::Result<std::string> DecodeXattrValue(std::string_view text) {
  auto bytes = DecodeBase64Std(text);
  // Quotes at most 64 characters, so that a long value does not fill the message.
  if (!bytes) return pellix::Failf("illegal base64 data in {}", Quote(text.substr(0, 64)));
  return std::move(*bytes);
}

pellix::Status ApplyDirMeta(const std::string& path, const TreeNode& node) {
  Fd fd(::open(path.c_str(), kDirOpenFlags));
  if (!fd.ok()) return pellix::Fail(pellix::Wrap(SysError(errno), "open dir for meta"));
  return ApplyDirMetaFd(fd.get(), node);
}

pellix::Status ApplyDirMetaFd(int fd, const TreeNode& node) {
  FirstFailure f;
  // The sticky bit passes this mask, though MetaOfStat never records it; set-user-id and
  // set-group-id are dropped even if the node carries them.
  f.Step("chmod", ::fchmod(fd, static_cast<mode_t>(node.mode & 01777)));
  const auto times = BothTimes(node.mtime);
  f.Step("utimes", ::futimens(fd, times.data()));
  f.Step("chown", ::fchown(fd, node.uid, node.gid));
  return f.Result();
}

pellix::Status ApplyFileMeta(const std::string& path, const TreeNode& node) {
  return ApplyFileMetaAt(AT_FDCWD, path, node);
}

pellix::Status ApplyFileMetaAt(int dir, const std::string& name, const TreeNode& node) {
  // Non-blocking, so a FIFO planted in the file's place cannot hold the restore.
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return pellix::Fail(pellix::Wrap(SysError(errno), "open file for meta"));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return pellix::Fail(pellix::Wrap(SysError(errno), "open file for meta"));
  // Checked on the open handle, so it holds for the very file changed below even if the name is
  // pointed elsewhere meanwhile.
  if (!S_ISREG(st.st_mode)) {
    return pellix::Fail(pellix::Wrap(pellix::Error("not a regular file"), "open file for meta"));
  }
  FirstFailure f;
  f.Step("chmod", ::fchmod(fd.get(), static_cast<mode_t>(node.mode & 01777)));
  const auto times = BothTimes(node.mtime);
  f.Step("utimes", ::futimens(fd.get(), times.data()));
  f.Step("xattrs", ApplyXattrsFd(fd.get(), node.xattrs));
  f.Step("chown", ::fchown(fd.get(), node.uid, node.gid));
  return f.Result();
}

pellix::Status ApplySymlinkMeta(const std::string& path, const TreeNode& node) {
  return ApplySymlinkMetaAt(AT_FDCWD, path, node);
}

pellix::Status ApplySymlinkMetaAt(int dir, const std::string& name, const TreeNode& node) {
  FirstFailure f;
  // Links are changed by name with AT_SYMLINK_NOFOLLOW, since the O_NOFOLLOW open used for files
  // refuses them. The mode and attributes of the node are not applied.
  f.Step("lchown", ::fchownat(dir, name.c_str(), node.uid, node.gid, AT_SYMLINK_NOFOLLOW));
  const auto times = BothTimes(node.mtime);
  f.Step("lutimes", ::utimensat(dir, name.c_str(), times.data(), AT_SYMLINK_NOFOLLOW));
  return f.Result();
}

pellix::Status ChmodChownDirSafe(const std::string& path, std::int64_t uid, std::int64_t gid, std::uint32_t mode) {
  Fd fd(::open(path.c_str(), kDirOpenFlags));
  if (!fd.ok()) return pellix::Fail(pellix::Wrap(SysError(errno), "open dir for meta"));
  return ChmodChownDirFd(fd.get(), uid, gid, mode);
}

pellix::Status ChmodChownDirFd(int fd, std::int64_t uid, std::int64_t gid, std::uint32_t mode) {
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return pellix::Fail(pellix::Wrap(SysError(errno), "chmod"));
  // A negative uid leaves both owner and group alone, whatever gid holds.
  if (uid >= 0 && ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    return pellix::Fail(pellix::Wrap(SysError(errno), "chown"));
  }
  return pellix::Ok();
}

pellix::Status SafeMkdirAllUnder(const std::string& root, const std::string& target, std::uint32_t mode) {
  const std::string clean_root = pellix::path::Clean(root);
  const std::string clean_target = pellix::path::Clean(target);
  auto rel = RelPath(clean_root, clean_target);
  if (!rel) return pellix::Fail(pellix::Wrap(rel.error(), "relpath"));
  if (*rel == ".") return pellix::Ok();
  // The slash in the test matters: a folder inside the root named "..x" is allowed, while ".." and
  // "../x" are not. This is decided on the cleaned text alone, before anything is opened.
  if (*rel == ".." || rel->starts_with("../")) {
    return pellix::Failf("target {} escapes root {}", Quote(target), Quote(root));
  }
  Fd cur(::open(clean_root.c_str(), kDirOpenFlags));
  if (!cur.ok()) return pellix::Fail(pellix::Wrapf(SysError(errno), "open root {}", Quote(root)));
  std::string_view rest = *rel;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    // Copied into a string because openat needs a terminated name, which a view into `rel` does
    // not give.
    const std::string comp(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (comp.empty() || comp == ".") continue;
    Fd next(::openat(cur.get(), comp.c_str(), kDirOpenFlags));
    if (!next.ok()) {
      if (errno != ENOENT) return pellix::Fail(pellix::Wrapf(SysError(errno), "open {}", Quote(comp)));
      // EEXIST is accepted because another process or thread may have created the folder since the
      // openat; the reopen below then decides whether it really is a folder. The mode, reduced by
      // the umask, applies only to folders made here, and existing ones keep theirs.
      if (::mkdirat(cur.get(), comp.c_str(), static_cast<mode_t>(mode & 01777)) != 0 && errno != EEXIST) {
        return pellix::Fail(pellix::Wrapf(SysError(errno), "mkdirat {}", Quote(comp)));
      }
      next = Fd(::openat(cur.get(), comp.c_str(), kDirOpenFlags));
      if (!next.ok()) return pellix::Fail(pellix::Wrapf(SysError(errno), "reopen {} after mkdirat", Quote(comp)));
    }
    // The move closes the parent's handle, which is no longer needed once the child is open.
    cur = std::move(next);
  }
  return pellix::Ok();
}

}  // namespace tavix::xqsbackup
