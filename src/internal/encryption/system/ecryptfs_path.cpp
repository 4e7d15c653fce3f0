/*
 * Splits a drive path into service directory and inner path, and derives from these the places of
 * cipher text, plain view, media folders and rollback snapshots. EncryptionPath::New must succeed
 * first, and a snapshot name must be set before paths within one rollback snapshot are asked for.
 * Most methods only build strings; a few read the disk, and GetEncryptionPhase combines those into
 * the drive's phase. The copy functions and the cross-device fallback translate paths between
 * these places.
 */
#include "internal/encryption/system/ecryptfs_path.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "internal/encryption/system/utils.h"
#include "internal/snapshot/path/path.h"
#include "internal/tvpath/drivepath.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/path/path.h"
#include "pkg/tvorm/codec.h"

namespace tavix::encryption::system::ecryptfs {
namespace {

// Puts one slash between the parts: "/a" or "/a/" with "b" or "/b" gives "/a/b". An empty second
// part leaves a trailing slash.
std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  if (!out.ends_with('/')) out += '/';
  out += b.starts_with('/') ? b.substr(1) : b;
  return out;
}

// Replaces the first occurrence of `from` in `s`, if any.
std::string ReplaceFirst(std::string_view s, std::string_view from, std::string_view to) {
  auto at = s.find(from);
  if (from.empty() || at == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, at));
  out += to;
  out += s.substr(at + from.size());
  return out;
}

}  // namespace

pellix::Result<EncryptionPath> EncryptionPath::New(const std::string& drive_path) {
  PX_ASSIGN_OR_RETURN(auto parsed, tvpath::ParseServicePath(drive_path));
  EncryptionPath p;
  p.srv_path_ = parsed.first.String();
  p.file_path_ = parsed.second.empty() ? "/" : parsed.second;
  p.drive_path_ = Join(p.srv_path_, p.file_path_);
  // For the service directory itself the join would leave a trailing slash, so the plain path is
  // used.
  if (p.file_path_ == "/") p.drive_path_ = p.srv_path_;
  auto cut = tvpath::CutFirstSegment(p.file_path_);
  // Only a first segment of exactly ".snapshot" makes this a snapshot drive.
  p.is_snapshot_ = cut.segment == ".snapshot";
  return p;
}

std::string EncryptionPath::SnapshotDir() const { return Join(Join(srv_path_, kSnapshotFolder), file_path_); }
// Needs SetSnapshotName first; with an empty name this is the folder of all the drive's rollback
// snapshots plus a slash.
std::string EncryptionPath::SnapshotPath() const { return Join(SnapshotDir(), snapshot_name_); }
std::string EncryptionPath::EncryptedPath() const { return Join(drive_path_, kEncryptedDir); }
std::string EncryptionPath::SnapshotEncryptedPath() const { return Join(SnapshotPath(), kEncryptedDir); }
std::string EncryptionPath::UnencryptedPath() const { return Join(drive_path_, kUnencryptedDir); }

std::vector<Dir> EncryptionPath::DriveSubDirs() const {
  std::vector<Dir> out;
  // The sub-folder name is left empty here, while UnencryptedDirs and EncryptionSnapshotDirs fill
  // it in.
  for (const auto& s : kSubDirs) out.push_back({Join(drive_path_, s.name), "", s.mode});
  return out;
}

std::vector<Dir> EncryptionPath::UnencryptedDirs() const {
  std::vector<Dir> out;
  for (const auto& s : kSubDirs) out.push_back({Join(UnencryptedPath(), s.name), std::string(s.name), s.mode});
  return out;
}

std::vector<Dir> EncryptionPath::EncryptionSnapshotDirs() const {
  std::vector<Dir> out;
  for (const auto& s : kSubDirs) out.push_back({Join(SnapshotPath(), s.name), std::string(s.name), s.mode});
  return out;
}

std::vector<EncryptionDir> EncryptionPath::EncryptedDirs() const {
  // A snapshot drive has just its ".data" on the cipher-text side, a live drive all entries of
  // kSubDirs.
  if (is_snapshot_) return {{EncryptedPath(), std::string(kDataDir), kDirMode, file_path_}};
  std::vector<EncryptionDir> out;
  for (const auto& s : kSubDirs) out.push_back({EncryptedPath(), std::string(s.name), s.mode, file_path_});
  return out;
}

pellix::Result<std::string> EncryptionPath::MediaDir(std::string_view kind) const {
  if (!is_snapshot_) return Join(Join(UnencryptedPath(), kind), ".main");
  // A snapshot's media are kept by its live drive, so the path is split back into that drive and
  // the id; this split is what can fail.
  PX_ASSIGN_OR_RETURN(auto live, snapshot::path::SnapshotDrivePathToDrivePathAndID(drive_path_));
  return Join(Join(Join(Join(live.drive_path, kUnencryptedDir), kind), ".snapshot"), tvorm::ToString(live.snapshot_id));
}

pellix::Result<std::string> EncryptionPath::UnencryptedThumbnailDir() const { return MediaDir(".thumbnails"); }

pellix::Result<std::string> EncryptionPath::UnencryptedStreamingDir() const { return MediaDir(".streaming"); }

pellix::Result<bool> EncryptionPath::ExistEncryptedDir() const {
  struct stat st {};
  if (::stat(EncryptedPath().c_str(), &st) == 0) return true;
  // Only a missing folder means not encrypted. Other errors are reported, so an unreadable drive
  // isn't taken for a plain one.
  if (errno == ENOENT) return false;
  return pellix::Fail(pellix::Wrap(pellix::Error(std::strerror(errno)), "stat encrypted dir"));
}

bool EncryptionPath::IsPreLocked() const {
  for (const auto& d : DriveSubDirs()) {
    struct stat st {};
    // Missing or unreadable sub-folders are passed over; a single one with bits 0 is enough.
    if (::stat(d.full_path.c_str(), &st) != 0) continue;
    if (LockedMode(st.st_mode)) return true;
  }
  return false;
}

pellix::Result<std::vector<ecryptfs::SnapshotDir>> EncryptionPath::ExistingSnapshots() const {
  namespace fs = std::filesystem;
  const std::string dir = SnapshotDir();
  std::vector<ecryptfs::SnapshotDir> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A drive without a snapshot folder has no snapshots, which is not an error.
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return pellix::Failf("read encryption snapshot dir {}: {}", dir, ec.message());
  // When increment fails, the iterator becomes the end iterator and the loop stops; the test of ec
  // after the loop tells this from a normal end.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto t = GetSnapshotTime(name);
    if (t) out.push_back({Join(dir, name), *t});
  }
  if (ec) return pellix::Failf("read encryption snapshot dir {}: {}", dir, ec.message());
  // Newest first, which GetEncryptionPhase relies on when it looks at the front entry only.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.create_time > b.create_time; });
  return out;
}

// The whole relative path is compared, so a ".uploads" deeper in the tree is still copied.
bool EncryptionPath::SkipCopyDir(std::string_view rel) { return rel == kUploadsDir || rel == kEncryptedDir; }

std::string EncryptionPath::CopyToUnencryptedDstFn(std::string_view path) const {
  return ReplaceFirst(path, SnapshotPath(), UnencryptedPath());
}

std::string EncryptionPath::CopyToDriveDstFn(std::string_view path) const {
  // D/.unencrypted/.data/a first becomes D/.data/a and ends as D/.data.tmp/a.
  std::string p = ReplaceFirst(path, UnencryptedPath(), drive_path_);
  std::string_view rest = p;
  if (rest.starts_with(drive_path_)) rest.remove_prefix(drive_path_.size());
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    auto at = rest.find('/', start);
    parts.emplace_back(rest.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  // The rest starts with a slash, so part 0 is empty and part 1 is the top folder. For the drive
  // folder itself there is one part and no suffix.
  if (parts.size() >= 2) parts[1] += kTmpSuffix;
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '/';
    joined += parts[i];
  }
  return drive_path_ + joined;
}

Phase GetEncryptionPhase(const std::string& drive_path) {
  auto ep = EncryptionPath::New(drive_path);
  if (!ep) return Phase::kUnknown;
  auto snaps = ep->ExistingSnapshots();
  if (!snaps) return Phase::kUnknown;
  bool encrypting = false;
  bool decrypting = false;
  if (!snaps->empty()) {
    const std::string name = std::filesystem::path(snaps->front().path).filename().string();
    encrypting = name.starts_with(PhaseName(Phase::kEncrypting));
    decrypting = name.starts_with(PhaseName(Phase::kDecrypting));
  }
  auto encrypted = ep->ExistEncryptedDir();
  if (!encrypted) return Phase::kUnknown;
  // A snapshot named for a running phase outranks the ".encrypted" folder, which may or may not
  // exist in the middle of a run. Without one, that folder decides, and locked sub-folders without
  // it mean preparing.
  if (encrypting) return Phase::kEncrypting;
  if (decrypting) return Phase::kDecrypting;
  if (*encrypted) return Phase::kEncrypted;
  if (ep->IsPreLocked()) return Phase::kPreparing;
  return Phase::kDecrypted;
}

std::string CrossDeviceFallbackPathFn(std::string_view path) {
  // Only the drive's own folders are mapped: a name that merely contains one ("my.data",
  // "x.database") or one deeper in the tree is a user's folder of that name.
  const std::string clean = pellix::path::Clean(path);
  auto parsed = tvpath::ParseDrivePath(clean);
  if (!parsed) return std::string(path);
  const std::string_view rest = parsed->rest;
  const auto first = tvpath::CutFirstSegment(rest);
  if (first.segment != kDataDir && first.segment != kTrashDir && first.segment != kUploadsDir) return std::string(path);
  // The rest is the tail of the cleaned path, so cutting its length off leaves the drive folder.
  // It keeps its leading slash: D/.data/x becomes D/.unencrypted/.data/x.
  const std::string_view drive = std::string_view(clean).substr(0, clean.size() - rest.size());
  return fmt::format("{}/{}{}", drive, kUnencryptedDir, rest);
}

}  // namespace tavix::encryption::system::ecryptfs
