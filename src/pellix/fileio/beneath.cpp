/*
 * Opens, creates and walks files below a folder held as a descriptor, with two kinds of guard.
 * OpenBeneath hands the path to openat2 with resolve flags, so the kernel judges it as a whole;
 * MkdirAllBeneath and the walk take one name at a time from the folder just opened and refuse a
 * link at each. Creating splits off the last name, opens the parent under the caller's link
 * policy, then makes the name relative to that descriptor. SysError turns errno into the sentinels
 * by which failures are told apart.
 */
#include "pellix/fileio/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace pellix::fileio {
namespace {

// EXDEV and ELOOP are openat2's answers for a path that leaves the root and for a refused link.
// Other code here passes them in by hand to get the same sentinel without a kernel call.
Error SysError(std::string_view what, std::string_view rel, int err) {
  std::string path = rel.empty() ? std::string(".") : std::string(rel);
  switch (err) {
    case ENOENT:
      return Error(kNotFound, fmt::format("{} {}: no such file or folder", what, path));
    case EEXIST:
      return Error(kExists, fmt::format("{} {}: already exists", what, path));
    case EXDEV:
      return Error(kOutsideRoot, fmt::format("{} {}: {}", what, path, kOutsideRoot.text()));
    case ELOOP:
      return Error(kLinkRefused, fmt::format("{} {}: {}", what, path, kLinkRefused.text()));
    case ENOTDIR:
      return Error(kNotDir, fmt::format("{} {}: {}", what, path, kNotDir.text()));
    case EACCES:
    case EPERM:
      return Error(kAccessDenied, fmt::format("{} {}: {}", what, path, kAccessDenied.text()));
    default:
      return Errorf("{} {}: {}", what, path, std::strerror(err));
  }
}

std::uint64_t Resolve(Links links) {
  return links == Links::kNone ? (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) : (RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
}

// Returns -1 with errno set on failure. An empty `rel` becomes ".", so the empty parent SplitLast
// gives for "c" opens the folder itself. A kernel without openat2 ends in ENOSYS; nothing falls
// back to a lookup without the resolve flags.
int OpenAt2(int dir, const std::string& rel, int flags, mode_t mode, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
    // EAGAIN: a rename elsewhere raced the lookup; the kernel asks for a retry.
    if (fd < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return static_cast<int>(fd);
  }
}

// A one-segment name: not empty, no "/", not "." or "..".
bool OneSegment(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// ENOTDIR from an O_NOFOLLOW | O_DIRECTORY open of a link says "link", not "file".
int LinkAware(int dir, const std::string& name, int err) {
  struct stat st{};
  if (err == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return err;
}

// Splits "a/b/c" into "a/b" and "c" (trailing slashes dropped).
std::pair<std::string_view, std::string_view> SplitLast(std::string_view rel) {
  while (rel.size() > 1 && rel.back() == '/') rel.remove_suffix(1);
  const auto slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view(), rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// Must run before SplitLast: "/x" would split into an empty parent and "x", and so name an entry
// of the root instead of being refused. A NUL is refused because c_str() would cut the name short
// there.
Status CheckRelative(std::string_view what, std::string_view rel) {
  if (rel.starts_with('/')) return Fail(SysError(what, rel, EXDEV));
  if (rel.find('\0') != std::string_view::npos) return Failf("{} {}: name holds a NUL byte", what, rel);
  return Ok();
}

}  // namespace

Result<UniqueFd> OpenRoot(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Fail(SysError("open root", path, errno));
  return fd;
}

Result<UniqueFd> OpenBeneath(int root, std::string_view rel, int flags, Links links, mode_t mode) {
  PX_TRY(CheckRelative("open", rel));
  UniqueFd fd(OpenAt2(root, std::string(rel), flags, mode, Resolve(links)));
  if (!fd) return Fail(SysError("open", rel, errno));
  return fd;
}

Result<UniqueFd> OpenDirBeneath(int root, std::string_view rel, Links links) {
  return OpenBeneath(root, rel, O_RDONLY | O_DIRECTORY, links);
}

Result<UniqueFd> CreateBeneath(int root, std::string_view rel, mode_t mode, Links links) {
  PX_TRY(CheckRelative("create", rel));
  auto [parent, name] = SplitLast(rel);
  if (!OneSegment(name)) return Failf("create {}: not a file name", rel);
  // Only the parent is resolved under the caller's `links`: "dirlink/new.txt" with kInside opens
  // the link's target here. The last name then gets the strictest flags, whatever the caller
  // chose.
  PX_ASSIGN_OR_RETURN(UniqueFd dir, OpenDirBeneath(root, parent, links));
  UniqueFd fd(OpenAt2(dir.get(), std::string(name), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode,
                      RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS));
  if (!fd) return Fail(SysError("create", rel, errno));
  // The umask may have taken bits away; the caller's mode is what the file gets.
  if (::fchmod(fd.get(), mode) != 0) return Fail(SysError("chmod", rel, errno));
  return fd;
}

Status MkdirBeneath(int root, std::string_view rel, mode_t mode, Links links) {
  PX_TRY(CheckRelative("mkdir", rel));
  auto [parent, name] = SplitLast(rel);
  if (!OneSegment(name)) return Failf("mkdir {}: not a folder name", rel);
  PX_ASSIGN_OR_RETURN(UniqueFd dir, OpenDirBeneath(root, parent, links));
  const std::string n(name);
  if (::mkdirat(dir.get(), n.c_str(), mode) != 0) return Fail(SysError("mkdir", rel, errno));
  UniqueFd made(::openat(dir.get(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (made && ::fchmod(made.get(), mode) != 0) return Fail(SysError("chmod", rel, errno));
  return Ok();
}

Result<UniqueFd> OpenChildDir(int dir, std::string_view name) {
  if (!OneSegment(name)) return Failf("open {}: not a folder name", name);
  const std::string n(name);
  UniqueFd fd(::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(SysError("open", name, LinkAware(dir, n, errno)));
  return fd;
}

Result<UniqueFd> MkdirAllBeneath(int root, std::string_view rel, mode_t mode) { return MkdirAllBeneath(root, rel, mode, {}); }

Result<UniqueFd> MkdirAllBeneath(int root, std::string_view rel, mode_t mode, const MkdirAllOptions& options) {
  if (options.first_made != nullptr) options.first_made->clear();
  PX_TRY(CheckRelative("mkdir", rel));
  // The name failures give the folder that failed.
  auto shown = [&](std::string_view part) {
    if (options.shown_root.empty()) return std::string(part);
    std::string out(options.shown_root);
    if (!part.empty()) {
      if (out.back() != '/') out += '/';
      out += part;
    }
    return out;
  };
  // A duplicate, so `cur` can be replaced at each step while the caller's root stays open. For an
  // empty `rel` it is also the result.
  UniqueFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!cur) return Fail(SysError("mkdir", shown(rel), errno));
  std::size_t pos = 0;
  while (pos <= rel.size()) {
    std::size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    const std::string_view part = rel.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    // Refused even where it would stay inside, as in "a/../b": mkdirat and openat carry no
    // RESOLVE_BENEATH, so nothing would stop a climb. Folders made before this point stay.
    if (part == "..") return Fail(SysError("mkdir", shown(rel), EXDEV));
    const std::string n(part);
    bool made = true;
    if (::mkdirat(cur.get(), n.c_str(), mode) != 0) {
      if (errno != EEXIST) return Fail(SysError("mkdir", shown(rel.substr(0, slash)), errno));
      made = false;
    }
    // Needed for existing names too, since EEXIST does not say what is there. For "dirlink/x",
    // mkdirat finds "dirlink" taken and this open turns the link down before "x" is tried.
    auto next = OpenChildDir(cur.get(), part);
    if (!next) return Fail(SysError("mkdir", shown(rel.substr(0, slash)), Is(next.error(), kLinkRefused) ? ELOOP : ENOTDIR));
    // mkdirat applies the umask: 0750 under 077 would come out as 0700. The mode and owner are set
    // before the next turn makes anything inside, and only on folders this call made.
    if (made && ::fchmod(next->get(), mode) != 0) return Fail(SysError("chmod", shown(rel.substr(0, slash)), errno));
    if (made && options.owner && ::fchown(next->get(), options.owner->first, options.owner->second) != 0) {
      return Fail(SysError("chown", shown(rel.substr(0, slash)), errno));
    }
    if (made && options.first_made != nullptr && options.first_made->empty()) *options.first_made = std::string(rel.substr(0, slash));
    cur = std::move(*next);
  }
  return cur;
}

namespace {

// `rel` is one buffer shared by all levels; each turn cuts it back to `base_len` and appends a
// name, so the view in a WalkEntry holds only during its visit. The start folder is depth 1:
// max_depth 1 visits its entries but fails on entering a subfolder.
Status Walk(int dir, std::string& rel, const std::function<WalkAction(const WalkEntry&)>& visit, int depth,
            int max_depth, bool& stop) {
  if (depth > max_depth) return Failf("walk {}: deeper than {} folders", rel, max_depth);
  UniqueFd listing(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!listing) return Fail(SysError("walk", rel, errno));
  // On success the stream owns the duplicate and closedir closes it, hence the release; on failure
  // `listing` still owns it. `dir` stays open for the lookups below.
  DIR* d = ::fdopendir(listing.get());
  if (d == nullptr) return Fail(SysError("walk", rel, errno));
  (void)listing.Release();
  ::rewinddir(d);  // the duplicate shares the offset of the caller's descriptor
  // The names are all read and the stream closed before the first visit, so a visit may rename or
  // remove entries without disturbing the listing.
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // readdir returns null both at the end and on an error; errno tells them apart and is saved
  // before closedir can change it.
  const int read_err = errno;
  ::closedir(d);
  if (read_err != 0) return Fail(SysError("walk", rel, read_err));

  const std::size_t base_len = rel.size();
  for (const auto& name : names) {
    rel.resize(base_len);
    if (!rel.empty()) rel += '/';
    rel += name;
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing
      return Fail(SysError("walk", rel, errno));
    }
    const WalkAction act = visit(WalkEntry{dir, name, rel, st});
    if (act == WalkAction::kStop) {
      stop = true;
      return Ok();
    }
    if (act == WalkAction::kSkip || !S_ISDIR(st.st_mode)) continue;
    auto child = OpenChildDir(dir, name);
    if (!child) {
      if (Is(child.error(), kNotFound)) continue;
      return Fail(Wrapf(child.error(), "walk {}", rel.substr(0, base_len)));
    }
    struct stat now{};
    if (::fstat(child->get(), &now) != 0) return Fail(SysError("walk", rel, errno));
    // OpenChildDir has refused a link by now; this catches a real folder put in the old one's
    // place, which opens without error but has another inode. `st` was taken before the visit, so
    // a swap made during the visit is caught too.
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
      return Fail(Error(kLinkRefused, fmt::format("walk {}: folder was replaced while walking", rel)));
    }
    PX_TRY(Walk(child->get(), rel, visit, depth + 1, max_depth, stop));
    if (stop) return Ok();
  }
  rel.resize(base_len);
  return Ok();
}

}  // namespace

// A walk ended by kStop returns Ok, just like a complete one.
Status WalkAt(int dir, const std::function<WalkAction(const WalkEntry&)>& visit, int max_depth) {
  std::string rel;
  bool stop = false;
  return Walk(dir, rel, visit, 1, max_depth, stop);
}

}  // namespace pellix::fileio
