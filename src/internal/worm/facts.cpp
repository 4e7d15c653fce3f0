/*
 * Turns paths and statx records into the facts the retention code works with. StatNoFollow maps
 * the absolute path to an in-drive path, opens the root, walks to the parent beneath that
 * descriptor and reads the last name from there. AncestorInodes climbs the same kind of path
 * upwards, calling the stat function it was given for each folder. The path rules rest on
 * CleanRooted, which works on the text alone and never touches the file system.
 */
#include "internal/worm/facts.h"

#include <fcntl.h>
#include <linux/stat.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "pellix/fileio/beneath.h"

namespace tavix::worm {
namespace {

pellix::Error StatError(std::string_view path, int err) {
  // ENOTDIR means that something above the name is not a folder, so the path cannot exist either.
  // Other errors stay distinct, so an unreadable file is not taken for a missing one.
  if (err == ENOENT || err == ENOTDIR) return pellix::Error(pellix::kNotFound, fmt::format("stat {}: no such file", path));
  return pellix::Errorf("stat {}: {}", path, std::strerror(err));
}

// Splits "a/b/c" into ("a/b", "c"); ("", "c") for one segment.
std::pair<std::string_view, std::string_view> SplitLast(std::string_view rel) {
  const auto slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

Time FromStatx(const struct statx_timestamp& ts) {
  // Nanoseconds are cut, not rounded: 1999 ns becomes 1 microsecond.
  return Time(std::chrono::seconds(ts.tv_sec) + std::chrono::microseconds(ts.tv_nsec / 1000));
}

}  // namespace

FileFacts FactsOf(const struct ::statx& sx) {
  FileFacts f;
  f.ino = static_cast<std::int64_t>(sx.stx_ino);
  // The major number fills the high 32 bits and the minor the low ones, so device 8:1 becomes
  // 0x800000001.
  f.dev = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  const unsigned mode = sx.stx_mode & S_IFMT;
  f.type = mode == S_IFREG ? FileType::kRegular : mode == S_IFDIR ? FileType::kDir : mode == S_IFLNK ? FileType::kLink
                                                                                                       : FileType::kOther;
  f.mtime = FromStatx(sx.stx_mtime);
  f.ctime = FromStatx(sx.stx_ctime);
  f.atime_sec = sx.stx_atime.tv_sec;
  // 9223372036 seconds overflows the microsecond clock beyond 2262; clamp the instant.
  f.atime = f.atime_sec >= kForeverAtimeSec ? Time::max() : FromStatx(sx.stx_atime);
  // An attribute bit means something only when the mask says that the file system reports it.
  f.immutable = (sx.stx_attributes_mask & STATX_ATTR_IMMUTABLE) && (sx.stx_attributes & STATX_ATTR_IMMUTABLE);
  f.append_only = (sx.stx_attributes_mask & STATX_ATTR_APPEND) && (sx.stx_attributes & STATX_ATTR_APPEND);
  return f;
}

std::string CleanRooted(std::string_view p) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // The bound includes the end, so a trailing slash yields one more, empty segment: "/a/" splits
  // into "", "a" and "", and the empty ones are dropped.
  while (i <= p.size()) {
    const auto j = std::min(p.find('/', i), p.size());
    const auto seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& s : parts) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

pellix::Result<std::string> InDrivePath(const std::string& root, std::string_view abs) {
  if (abs.empty() || abs.front() != '/' || root.empty() || root.front() != '/') return pellix::Fail(kUndecidable);
  // A NUL would end the path early at the system call, so the path checked would not be the path
  // opened.
  if (abs.find('\0') != std::string_view::npos) return pellix::Fail(kUndecidable);
  const std::string r = CleanRooted(root), a = CleanRooted(abs);
  if (a == r) return std::string("/");
  if (r == "/") return a;
  // The slash test keeps out siblings that share a prefix: for root "/v/a", "/v/a/x" gives "/x"
  // while "/v/ab" is outside.
  if (a.size() > r.size() && a.starts_with(r) && a[r.size()] == '/') return a.substr(r.size());
  return pellix::Fail(pellix::fileio::kOutsideRoot);
}

std::string JoinRoot(const std::string& root, std::string_view in_drive) {
  const std::string rel = CleanRooted(in_drive);
  // The root itself comes back as given, including any trailing slash.
  if (rel == "/") return root;
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base == "/" ? rel : base + rel;
}

pellix::Result<FileFacts> StatNoFollow(const std::string& root, const std::string& abs) {
  PX_ASSIGN_OR_RETURN(auto in_drive, InDrivePath(root, abs));
  PX_ASSIGN_OR_RETURN(auto rootfd, pellix::fileio::OpenRoot(root));
  struct statx sx{};
  constexpr unsigned kMask = STATX_BASIC_STATS;
  if (in_drive == "/") {
    if (::statx(rootfd.get(), "", AT_EMPTY_PATH, kMask, &sx) != 0) return pellix::Fail(StatError(abs, errno));
    return FactsOf(sx);
  }
  // The leading slash has to go, because an absolute path makes statx ignore the directory
  // descriptor.
  const std::string rel = in_drive.substr(1);
  auto [parent, name] = SplitLast(rel);
  pellix::fileio::UniqueFd parent_fd;
  if (!parent.empty()) {
    auto fd = pellix::fileio::OpenBeneath(rootfd.get(), parent, O_PATH | O_DIRECTORY, pellix::fileio::Links::kNone);
    if (!fd) return pellix::Fail(fd.error());
    parent_fd = std::move(*fd);
  }
  const int dir = parent.empty() ? rootfd.get() : parent_fd.get();
  if (::statx(dir, std::string(name).c_str(), AT_SYMLINK_NOFOLLOW, kMask, &sx) != 0)
    return pellix::Fail(StatError(abs, errno));
  return FactsOf(sx);
}

std::vector<std::int64_t> AncestorInodes(const StatFn& stat, const std::string& root, const std::string& abs) {
  std::vector<std::int64_t> out;
  auto in_drive = InDrivePath(root, abs);
  if (!in_drive || *in_drive == "/") return out;
  std::string dir = *in_drive;
  for (;;) {
    const auto slash = dir.rfind('/');
    // The cut comes before the read, so `abs` itself is never listed: "/a/b" reads "/a", then "/".
    dir = slash == 0 ? std::string("/") : dir.substr(0, slash);
    // A failed read leaves a gap and the climb goes on, so positions in the result do not give the
    // depth.
    if (auto f = stat(root, JoinRoot(root, dir)); f && f->type == FileType::kDir) out.push_back(f->ino);
    if (dir == "/") break;
  }
  return out;
}

}  // namespace tavix::worm
