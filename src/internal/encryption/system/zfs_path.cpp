/*
 * Splits a drive's full path into the pool's service folder and the part below it, and builds the
 * other paths by joining these pieces with fixed folder names. EncryptionDrivePath and
 * TempDrivePath also need the run's name, so SetEncryptionDriveName has to come before them; the
 * listing methods do without it. The state of a run is read back from folder names, folder owners
 * and dataset properties, not kept in the object.
 */
#include "internal/encryption/system/zfs_path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "internal/encryption/system/utils.h"
#include "pellix/path/path.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::encryption::system {
namespace {

namespace pp = pellix::path;
namespace dc = drive_config::client;

// The names in a folder; a folder not made yet holds none.
pellix::Result<std::vector<std::string>> NamesIfPresent(const std::string& dir) {
  auto names = ListNames(dir);
  // Just kNotFound turns into an empty list. Other failures go to the caller, so a folder that
  // can't be read isn't mistaken for a drive without runs.
  if (!names && pellix::Is(names.error(), pellix::kNotFound)) return std::vector<std::string>{};
  return names;
}

}  // namespace

pellix::Result<std::int64_t> GetEncryptionDriveTime(std::string_view name) {
  // Checked before the number: "encrypting-300_temp" has a single dash and would otherwise reach
  // the parser.
  if (name.ends_with(kZfsTempSuffix)) return pellix::Failf("it's a temp drive");
  const auto dash = name.find('-');
  // Exactly one dash is accepted: "a-1-2" is refused, and so is a negative time, whose minus sign
  // would be a second dash.
  if (dash == std::string_view::npos || name.find('-', dash + 1) != std::string_view::npos) {
    return pellix::Failf("invalid encryption drive name: {}", name);
  }
  auto t = ParsePrefixedInt(name.substr(dash + 1), true);
  if (!t) return pellix::Fail(pellix::Wrap(std::move(t).error(), "failed to parse encryption drive time"));
  return *t;
}

bool SkipCopyDir(std::string_view rel) { return rel == ".uploads" || rel == ".zfs" || rel == kZfsUnencryptedDir; }

pellix::Result<ZfsEncryptionPath> ZfsEncryptionPath::New(const std::string& drive_full_path) {
  const std::string cleaned = pp::Clean(drive_full_path);
  auto parsed = tvpath::ParseDrivePath(cleaned);
  if (!parsed) return pellix::Fail(pellix::Wrapf(std::move(parsed).error(), "encryption path of {}", drive_full_path));
  if (parsed->drive->IsUSB()) return pellix::Failf("encryption path of {}: not a drive of a storage pool", drive_full_path);
  ZfsEncryptionPath p;
  p.drive_ = parsed->drive;
  p.srv_ = p.drive_->GetServicePath().String();
  p.pool_id_ = p.drive_->GetServicePath().StoragePoolID();
  // Cuts by length, so it counts on srv_ being the front of the cleaned path. The slash stays:
  // S/homes/alice gives "/homes/alice".
  p.file_path_ = cleaned.size() > p.srv_.size() ? cleaned.substr(p.srv_.size()) : "/";
  return p;
}

bool ZfsEncryptionPath::IsTrashcanDrive() const {
  std::string_view rel = file_path_;
  if (rel.starts_with('/')) rel.remove_prefix(1);
  return rel.starts_with(".trashcan");
}

std::string ZfsEncryptionPath::DriveDataset() const { return pp::Join({srv_, file_path_}); }

std::string ZfsEncryptionPath::EncryptionDir() const { return pp::Join({srv_, kEncryptionDriveDir, file_path_}); }

std::string ZfsEncryptionPath::EncryptionDrivePath() const {
  return pp::Join({srv_, kEncryptionDriveDir, file_path_, encryption_drive_name_});
}

std::string ZfsEncryptionPath::LiveDrivePath() const {
  // A removed personal drive keeps its caches in its own folder: the path parser sees it
  // as the pool's ".trashcan" folder, which every removed drive shares.
  if (IsTrashcanDrive()) return DriveDataset();
  // For S/.snapshot/homes/alice/s1 this is S/homes/alice, whereas DriveDataset keeps the
  // snapshot's own path.
  return drive_->String();
}

std::string ZfsEncryptionPath::UnencryptedPath() const { return pp::Join({LiveDrivePath(), kZfsUnencryptedDir}); }

std::string ZfsEncryptionPath::UnencryptedThumbnailDir() const {
  if (drive_->IsSnapshot()) return pp::Join({UnencryptedPath(), ".thumbnails", ".snapshot", drive_->SnapshotID()});
  return pp::Join({UnencryptedPath(), ".thumbnails", ".main"});
}

// Parent of the per-snapshot folders, so one link to it serves every snapshot of the drive.
std::string ZfsEncryptionPath::UnencryptedThumbnailSnapshotRootDir() const {
  return pp::Join({UnencryptedPath(), ".thumbnails", ".snapshot"});
}

std::string ZfsEncryptionPath::UnencryptedStreamingDir() const {
  if (drive_->IsSnapshot()) return pp::Join({UnencryptedPath(), ".streaming", ".snapshot", drive_->SnapshotID()});
  return pp::Join({UnencryptedPath(), ".streaming", ".main"});
}

std::string ZfsEncryptionPath::UnencryptedStreamingSnapshotRootDir() const {
  return pp::Join({UnencryptedPath(), ".streaming", ".snapshot"});
}

pellix::Result<std::vector<EncryptionDriveDir>> ZfsEncryptionPath::ExistingEncryptionDrives() const {
  const std::string dir = EncryptionDir();
  auto names = NamesIfPresent(dir);
  if (!names) return pellix::Fail(pellix::Wrapf(std::move(names).error(), "read encryption drive dir {}", dir));
  std::vector<EncryptionDriveDir> out;
  for (const auto& name : *names) {
    auto t = GetEncryptionDriveTime(name);
    // A name that gives no time is passed over, so a stray folder doesn't fail the whole listing.
    if (!t) continue;
    out.push_back({pp::Join({dir, name}), *t});
  }
  // Times 100, 16 and 300 come out as 300, 100, 16; runs with equal times keep the order in which
  // they were listed.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.create_time > b.create_time; });
  return out;
}

pellix::Result<ZfsEncryptionPath::TempDrive> ZfsEncryptionPath::ExistingTempDrive() const {
  const std::string dir = EncryptionDir();
  auto names = NamesIfPresent(dir);
  if (!names) return pellix::Fail(pellix::Wrapf(std::move(names).error(), "read encryption drive dir {}", dir));
  for (const auto& name : *names) {
    if (!name.ends_with(kZfsTempSuffix)) continue;
    const std::string path = pp::Join({dir, name});
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return pellix::Fail(pellix::Errorf("stat temp drive: stat {}: {}", path, std::strerror(errno)));
    }
    // One id other than 0 is enough to count as mounted. The first temp name found decides the
    // result, and later ones aren't looked at.
    if (st.st_uid != 0 || st.st_gid != 0) return TempDrive{path, false};
    return TempDrive{path, true};
  }
  return TempDrive{};
}

// A missing property set or an unset readonly value counts as not pre-locked, but a failed request
// is returned as an error, so callers can tell "no" from "could not ask".
pellix::Result<bool> ZfsEncryptionPath::IsPreLocked(const pellix::Context& ctx, dc::Client& tvdc) const {
  PX_ASSIGN_OR_RETURN(auto prop, tvdc.DrivePropGet(ctx, DriveDataset(), {dc::WithFieldMask({"readonly"})}));
  return prop && prop->readonly.value_or(false);
}

pellix::Result<bool> ZfsEncryptionPath::IsDriveEncrypted(const pellix::Context& ctx, dc::Client& tvdc) const {
  PX_ASSIGN_OR_RETURN(auto prop, tvdc.DrivePropGet(ctx, DriveDataset(), {dc::WithFieldMask({"encryption"})}));
  // Relies on the enum's order: each value numbered above kOff counts as encrypted.
  return prop && static_cast<int>(prop->encryption) > static_cast<int>(dc::PropEncryption::kOff);
}

}  // namespace tavix::encryption::system
