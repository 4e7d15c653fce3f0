// Restore placement: where each source drive's items land (the drive itself, a restore
// folder on it, or one on a chosen target drive with a sub-folder per source drive), the
// destination of each item, the snapshot's folders created beneath the landing directory
// by descriptors, the daemon's ownership of the folders it makes, and the final owner
// and mode of a new restore folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "internal/xqsbackup/meta.h"
#include "internal/xqsbackup/restore_state.h"
#include "pellix/fileio/beneath.h"
#include "pellix/path/path.h"
#include "pellix/strconv/strconv.h"

namespace tavix::xqsbackup {

using restore_internal::PathDetail;

namespace {

// Works out where a restored item goes and makes the folders it needs. TargetPath turns a drive
// and snapshot path into a destination, calling EnsureDriveTarget the first time a drive has no
// cached landing directory. Landing directories it settles on are recorded through NoteLanding as
// a root plus a relative path, and OpenLanding later reopens them from that root for RestoreDir
// and FinalizeRestoreRoot. targets_mu guards both the cached landings and these records, so the
// methods that take it must be called without it held.
constexpr std::size_t kNameMax = 255;

// The length of the UTF-8 sequence starting at s[i]; 1 for a byte that starts none.
std::size_t SeqLen(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 1;
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong encodings. For
  // example, 0xC3 0xA9 gives 2, while a lone 0xA9 gives 1.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) n = 3;
  else if (c >= 0xF0 && c <= 0xF4) n = 4;
  // A sequence cut off by the end of the string counts as single bytes, so the loop below never
  // reads past s.
  if (n == 1 || i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Besides the prefix, the path is attached as a separate detail, so callers can get at it without
// parsing the message.
pellix::Error PathErr(pellix::Error err, std::string prefix, const std::string& path) {
  return pellix::WithDetail(pellix::Wrap(std::move(err), std::move(prefix)), PathDetail{path});
}

// A one-level folder made inside an open folder (interrupted calls retried).
int MkdirAtRetry(int dir, const std::string& name, mode_t mode) {
  // Returns the errno value, or 0 on success. EEXIST is passed back untouched because callers
  // differ: MakeRestoreFolder tries a second name, EnsureDriveTarget gives up.
  int rc = 0;
  do {
    rc = ::mkdirat(dir, name.c_str(), mode);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

// Gives the folder `name` inside `dir` to the daemon's user, without following a link.
pellix::Status ReclaimAt(int dir, const std::string& name, const std::string& shown) {
  // Works by name relative to the open parent, so a changed path above it has no effect.
  // AT_SYMLINK_NOFOLLOW on both calls means a link put in place of the folder is itself examined
  // and changed, not what it points to.
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return pellix::Fail(PathErr(SysError(errno), fmt::format("lstat {}", shown), shown));
  }
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  // Even a folder just made can have another group, since a parent with the setgid bit passes its
  // own group on.
  if (st.st_uid == uid && st.st_gid == gid) return pellix::Ok();
  int rc = 0;
  do {
    rc = ::fchownat(dir, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return pellix::Fail(PathErr(SysError(errno), fmt::format("lchown {}", shown), shown));
  return pellix::Ok();
}

// The same on a folder already open.
pellix::Status ReclaimFd(int fd, const std::string& shown) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return pellix::Fail(PathErr(SysError(errno), fmt::format("lstat {}", shown), shown));
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (st.st_uid == uid && st.st_gid == gid) return pellix::Ok();
  int rc = 0;
  do {
    rc = ::fchown(fd, uid, gid);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return pellix::Fail(PathErr(SysError(errno), fmt::format("lchown {}", shown), shown));
  return pellix::Ok();
}

}  // namespace

namespace restore_internal {
// Every missing level of a trusted folder (a drive's data root), mode 0755.
int MkdirAllTrusted(const std::string& path, unsigned mode) {
  // Builds the path one segment at a time: "/a//b" tries "/a" and then "/a/b", the empty segment
  // being skipped. Unlike the descriptor-based steps elsewhere, this goes by full path and follows
  // links in it, so it must not be used on names taken from a snapshot.
  std::string cur;
  std::string_view rest = path;
  if (rest.starts_with('/')) cur = "/";
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (seg.empty()) continue;
    cur = pellix::path::Join({cur, seg});
    // EEXIST is not an error here, as upper levels normally exist already.
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return errno;
  }
  // EEXIST is also what mkdir reports for a plain file, so only this check proves that the last
  // level is a directory.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace restore_internal

// Lengths are in bytes, and reserved is the room kept for a suffix the caller appends. With
// reserved 2 and a 255-byte name ending in a 3-byte character that starts at 252, the cut lands at
// 252, not 253. If reserved alone exceeds the limit, the result is empty.
std::string TrimToNameMax(std::string_view name, std::size_t reserved) {
  if (reserved + name.size() <= kNameMax) return std::string(name);
  // The character starts, so the name is only ever cut before a whole character.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < name.size(); i += SeqLen(name, i)) starts.push_back(i);
  std::size_t end = name.size();
  while (!starts.empty() && reserved + end > kNameMax) {
    end = starts.back();
    starts.pop_back();
  }
  return std::string(name.substr(0, end));
}

// Names are handed out in the order of entries, so an earlier drive keeps its plain name and later
// ones get a number. The order therefore decides which source drive gets which folder.
std::map<Uuid, std::string> DriveFolderNames(const std::vector<DriveEntry>& entries) {
  std::map<Uuid, std::string> out;
  std::set<std::string> taken;
  // Comparing in lower case keeps apart names that differ only in case, which would collide on a
  // case-insensitive file system. The folder itself keeps its original case.
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto& e : entries) {
    std::string name;
    for (char c : e.drive_name) {
      const auto u = static_cast<unsigned char>(c);
      // The slash must go, as each result has to be a single path level. Bytes of 128 and above
      // pass through, so UTF-8 names stay intact.
      const bool bad = u < 32 || u == 127 || std::string_view("\"\\/:|<>*?").find(c) != std::string_view::npos;
      name.push_back(bad ? '_' : c);
    }
    // An empty name, "." or ".." cannot name a new folder.
    if (name.empty() || name == "." || name == "..") name = "_";
    const std::string base = TrimToNameMax(name, 0);
    std::string cand = base;
    // Drives "Data", "data" and "DATA" become "Data", "data_2" and "DATA_3": the third finds both
    // "data" and "data_2" taken. Each try starts from base again, so suffixes don't pile up.
    for (int n = 2; taken.contains(lower(cand)); ++n) {
      const std::string suffix = fmt::format("_{}", n);
      cand = TrimToNameMax(base, suffix.size()) + suffix;
    }
    taken.insert(lower(cand));
    out[e.drive_id] = cand;
  }
  return out;
}

// Uses local time with the month first, and only digits, dashes and an underscore, so the result
// fits inside one folder name. tm_mon counts from 0 and tm_year from 1900, hence the additions.
std::string RestoreFolderSuffix(model::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return fmt::format("{:02}-{:02}-{:04}_{:02}-{:02}-{:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// An empty string means that no landing directory has been settled for this drive yet.
std::string RestoreWorker::State::LandingDir(const Uuid& drive) const {
  std::shared_lock l(targets_mu);
  auto it = drive_targets.find(drive);
  return it == drive_targets.end() ? std::string() : it->second;
}

std::optional<std::uint32_t> RestoreWorker::State::RootItemOwner(const Uuid& drive) {
  // A recorded uid of 0 is treated as no useful owner, and the search moves on to the drive being
  // restored to.
  if (auto e = drive_entries.find(drive); e != drive_entries.end() && e->second->drive_root_uid != 0) {
    return e->second->drive_root_uid;
  }
  const Uuid dest = cfg.target_drive_id.is_nil() ? drive : cfg.target_drive_id;
  // Held through the lookup and the fstat, so concurrent callers for one destination do the work
  // and log the warning once.
  std::lock_guard l(root_owner_mu);
  if (auto it = root_owners.find(dest); it != root_owners.end()) return it->second;
  std::optional<std::uint32_t> owner;
  if (cfg.hooks.drive_root) {
    if (auto root = cfg.hooks.drive_root(dest)) {
      if (auto fd = pellix::fileio::OpenRoot(*root)) {
        struct stat st{};
        if (::fstat(fd->get(), &st) == 0) owner = st.st_uid;
      }
    }
  }
  if (!owner) log->Warn("xqsbackup restore: owner of drive {} root unknown; root-owned items keep their owner", tvorm::ToString(dest));
  // An unknown owner is stored as well, so a failed lookup is not tried again for that
  // destination.
  root_owners.emplace(dest, owner);
  return owner;
}

void RestoreWorker::State::NoteLanding(const std::string& landing, std::string root, std::string rel) {
  std::unique_lock l(targets_mu);
  // The key is cleaned here and in OpenLanding, so "/a/b/" and "/a/b" find the same record.
  landing_from[pellix::path::Clean(landing)] = LandingFrom{std::move(root), std::move(rel)};
}

pellix::Result<pellix::fileio::UniqueFd> RestoreWorker::State::OpenLanding(const std::string& landing) const {
  // The record is copied out so that the lock is not held during file system calls.
  LandingFrom from;
  {
    std::shared_lock l(targets_mu);
    auto it = landing_from.find(pellix::path::Clean(landing));
    if (it == landing_from.end()) return pellix::fileio::OpenRoot(landing);
    from = it->second;
  }
  // Only the root is opened by its path. The rest is walked beneath it with links refused, so a
  // restore folder since swapped for a link gives an error instead of leading elsewhere.
  PX_ASSIGN_OR_RETURN(auto root, pellix::fileio::OpenRoot(from.root));
  if (from.rel.empty()) return root;
  return pellix::fileio::OpenDirBeneath(root.get(), from.rel, pellix::fileio::Links::kNone);
}

std::map<Uuid, std::string> RestoreWorker::State::DriveTargetsCopy() const {
  std::shared_lock l(targets_mu);
  return drive_targets;
}

pellix::Result<std::string> RestoreWorker::State::TargetPath(const Uuid& drive, const std::string& path) {
  // The path is made relative: "/docs//a/" becomes "docs/a", and "/" becomes empty, which stands
  // for the landing directory itself.
  std::string rel = pellix::path::Clean(path);
  if (rel == "." || rel == "/") rel.clear();
  while (rel.starts_with('/')) rel.erase(0, 1);
  std::string landing = LandingDir(drive);
  if (landing.empty()) {
    auto made = EnsureDriveTarget(drive);
    if (!made) {
      // Only these two causes are kept per drive, and the first one stays. Other errors go back to
      // the caller alone.
      if ((pellix::Is(made.error(), kErrDriveLocked) || pellix::Is(made.error(), kErrDriveNFSIsolated)) &&
          !drive_fail_cause.contains(drive)) {
        drive_fail_cause.emplace(drive, made.error());
      }
      return pellix::Fail(made.error());
    }
    landing = pellix::path::Clean(*made);
    std::unique_lock l(targets_mu);
    // Stored only on success, so after a failure the next item on this drive tries again.
    drive_targets[drive] = landing;
  }
  if (rel.empty()) return landing;
  return pellix::path::JoinBeneath(landing, rel);
}

pellix::Result<std::string> RestoreWorker::State::EnsureDriveTarget(const Uuid& drive) {
  if (!cfg.hooks.drive_root) return pellix::Fail(pellix::Error("resolve drive root: no drive resolver"));
  // With no target drive, items land on their own drive: in its root if no folder name was given,
  // otherwise in a new folder there.
  if (cfg.target_drive_id.is_nil()) {
    auto root = cfg.hooks.drive_root(drive);
    if (!root) return pellix::Fail(pellix::Wrap(root.error(), "resolve drive root"));
    if (explicit_base.empty()) {
      NoteLanding(*root, *root, "");
      return *root;
    }
    return MakeRestoreFolder(*root, drive);
  }
  // The base folder on the target drive is shared by all source drives, so only the first drive to
  // get here makes it. Its id is passed on just for the log line.
  if (target_base.empty()) {
    auto root = cfg.hooks.drive_root(cfg.target_drive_id);
    if (!root) return pellix::Fail(pellix::Wrap(root.error(), "resolve target drive root"));
    PX_ASSIGN_OR_RETURN(target_base, MakeRestoreFolder(*root, drive));
  }
  // A source drive without an assigned sub-folder restores straight into the shared base.
  auto sub = cfg.drive_folders.find(drive);
  if (sub == cfg.drive_folders.end()) return target_base;
  const std::string dir = pellix::path::Join({target_base, sub->second});
  auto base_fd = OpenLanding(target_base);
  if (!base_fd) return pellix::Fail(PathErr(base_fd.error(), fmt::format("mkdir drive folder {}", dir), dir));
  if (int e = MkdirAtRetry(base_fd->get(), sub->second, 0755); e != 0) {
    return pellix::Fail(PathErr(SysError(e), fmt::format("mkdir drive folder {}", dir), dir));
  }
  if (auto st = ReclaimAt(base_fd->get(), sub->second, dir); !st) {
    return pellix::Fail(pellix::Wrapf(st.error(), "reclaim drive folder {}", dir));
  }
  LandingFrom base_from;
  {
    std::shared_lock l(targets_mu);
    if (auto it = landing_from.find(pellix::path::Clean(target_base)); it != landing_from.end()) base_from = it->second;
  }
  if (!base_from.root.empty()) {
    // The sub-folder is recorded from the same drive root as its base: with base rel "Restore" and
    // sub-folder "Data", rel becomes "Restore/Data".
    NoteLanding(dir, base_from.root, base_from.rel.empty() ? sub->second : base_from.rel + "/" + sub->second);
  }
  return dir;
}

pellix::Result<std::string> RestoreWorker::State::MakeRestoreFolder(const std::string& parent, const Uuid& drive) {
  // The folder name comes with the request: it must be one plain name.
  if (explicit_base.empty() || explicit_base == "." || explicit_base == ".." ||
      explicit_base.find('/') != std::string::npos || explicit_base.find('\0') != std::string::npos) {
    return pellix::Fail(pellix::WithDetail(pellix::Errorf("mkdir restore folder {}: invalid restore folder name {}",
                                                          parent, pellix::strconv::Quote(explicit_base)),
                                           PathDetail{parent}));
  }
  if (int e = restore_internal::MkdirAllTrusted(parent, 0755); e != 0) {
    return pellix::Fail(PathErr(SysError(e), fmt::format("mkdir drive root {}", parent), parent));
  }
  auto pfd = pellix::fileio::OpenRoot(parent);
  if (!pfd) return pellix::Fail(PathErr(pfd.error(), fmt::format("mkdir drive root {}", parent), parent));
  std::string name = explicit_base;
  int e = MkdirAtRetry(pfd->get(), name, 0755);
  // A restore never merges into an existing folder of the requested name. There is one alternative
  // only: if the suffixed name exists too, the call fails with EEXIST.
  if (e == EEXIST) {
    const std::string suffix = "_" + folder_suffix;
    // The base is shortened, never the suffix: a 20-byte suffix leaves at most 235 bytes for it.
    const std::string alt = TrimToNameMax(explicit_base, suffix.size()) + suffix;
    log->Info("xqsbackup restore: folder {} exists on drive {}, restoring into {}", pellix::strconv::Quote(name),
              tvorm::ToString(drive), pellix::strconv::Quote(alt));
    name = alt;
    e = MkdirAtRetry(pfd->get(), name, 0755);
  }
  const std::string dir = pellix::path::Join({parent, name});
  if (e != 0) return pellix::Fail(PathErr(SysError(e), fmt::format("mkdir restore folder {}", dir), dir));
  if (auto st = ReclaimAt(pfd->get(), name, dir); !st) {
    return pellix::Fail(pellix::Wrapf(st.error(), "reclaim restore folder {}", dir));
  }
  // Recorded after the folder has been made and reclaimed, as parent plus name, so OpenLanding can
  // check the name for links.
  NoteLanding(dir, parent, name);
  return dir;
}

pellix::Status RestoreWorker::State::RestoreDir(const std::string& landing, const std::string& dst,
                                                const std::string& path, const TreeNode& node, Target* target,
                                                const Uuid& drive) {
  // The levels are made and opened from the landing directory's descriptor, one at a
  // time: none may leave it or pass through a link.
  std::string rel;
  if (dst != landing) {
    // The added slash matters: without it "/a/bc" would pass as being beneath "/a/b".
    if (!dst.starts_with(landing + "/")) {
      return pellix::Fail(PathErr(pellix::Errorf("target {} escapes root {}", pellix::strconv::Quote(dst),
                                                 pellix::strconv::Quote(landing)),
                                  "mkdir", dst));
    }
    rel = dst.substr(landing.size() + 1);
  }
  auto dir = OpenLanding(landing);
  if (!dir) return pellix::Fail(PathErr(dir.error(), "mkdir", dst));
  if (!rel.empty()) {
    // The mask keeps the permission and sticky bits and drops setuid, setgid and the file type:
    // 06755 becomes 0755. The full mode stays in node, which is queued below.
    dir = pellix::fileio::MkdirAllBeneath(dir->get(), rel, static_cast<mode_t>(node.mode & 01777));
    if (!dir) return pellix::Fail(PathErr(dir.error(), "mkdir", dst));
  }
  if (auto st = ReclaimFd(dir->get(), dst); !st) return pellix::Fail(pellix::Wrap(st.error(), "reclaim dir ownership"));
  // The folder belongs to the daemon for now, so its files can be written. Its own metadata is
  // queued, with the target if there is one, otherwise per drive.
  PendingDirMeta entry{dst, path, drive, node};
  if (target != nullptr) {
    target->dir_meta.push_back(std::move(entry));
  } else {
    shared_dir_meta[drive].push_back(std::move(entry));
  }
  return pellix::Ok();
}

void RestoreWorker::State::FinalizeRestoreRoot(const Uuid& drive) {
  // Without a folder name the landing directory is the drive's own root, whose owner and mode must
  // stay as they are.
  if (explicit_base.empty()) return;
  const std::string dir = LandingDir(drive);
  if (dir.empty()) return;
  // Both stay at -1 unless the drive's entry records a non-zero root uid.
  std::int64_t uid = -1;
  std::int64_t gid = -1;
  if (auto it = drive_entries.find(drive); it != drive_entries.end() && it->second->drive_root_uid != 0) {
    uid = it->second->drive_root_uid;
    gid = it->second->drive_root_gid;
  }
  auto fd = OpenLanding(dir);
  auto st = fd ? ChmodChownDirFd(fd->get(), uid, gid, 0770) : pellix::Fail(pellix::Wrap(fd.error(), "open dir for meta"));
  // A failure is recorded, not returned: the restored data is already in place.
  if (!st) {
    RecordFinalizeFailure(dir, fmt::format("uid={} gid={} mode=0770", uid, gid),
                          "New restore folder created, but could not be assigned to the drive owner (permissions can "
                          "be manually updated).",
                          pellix::Wrap(st.error(), "set restore folder owner/mode"), drive);
  }
}

}  // namespace tavix::xqsbackup
