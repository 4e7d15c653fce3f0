#include "internal/encryption/system/zfs_path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "pellix/path/path.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::encryption::system {
namespace {

namespace pp = pellix::path;
namespace dc = drive_config::client;

// A signed 64-bit integer whose base follows its prefix; underscores may separate digits
// (and follow a base prefix).
pellix::Result<std::int64_t> ParsePrefixedInt(std::string_view s) {
  auto bad = [&] { return pellix::Failf("parse {:?}: invalid syntax", s); };
  std::string_view t = s;
  bool neg = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    neg = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return bad();
  int base = 10;
  bool prefixed = false;
  if (t.size() >= 2 && t[0] == '0') {
    const char p = static_cast<char>(t[1] | 0x20);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      t.remove_prefix(2);
      prefixed = true;
    } else {
      base = 8;
      t.remove_prefix(1);
      prefixed = true;  // the leading 0 counts as a digit before any underscore
    }
  }
  if (t.empty() && !prefixed) return bad();
  if (t.empty() && base != 8) return bad();
  unsigned __int128 value = 0;
  const unsigned __int128 limit = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + (neg ? 1 : 0);
  bool last_digit = prefixed;  // an underscore may follow a prefix
  bool any_digit = base == 8 && prefixed;
  for (char c : t) {
    if (c == '_') {
      if (!last_digit) return bad();
      last_digit = false;
      continue;
    }
    int d = -1;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    if (d < 0 || d >= base) return bad();
    value = value * base + d;
    if (value > limit) return pellix::Failf("parse {:?}: value out of range", s);
    last_digit = true;
    any_digit = true;
  }
  if (!last_digit || !any_digit) return bad();
  return neg ? static_cast<std::int64_t>(-static_cast<__int128>(value)) : static_cast<std::int64_t>(value);
}

// Names in a folder, in byte order; ENOENT answered as not found.
pellix::Result<std::vector<std::string>> ListNames(const std::string& dir, bool& missing) {
  missing = false;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) {
      missing = true;
      return std::vector<std::string>{};
    }
    return pellix::Failf("open {}: {}", dir, std::strerror(errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

pellix::Result<std::int64_t> GetEncryptionDriveTime(std::string_view name) {
  if (name.ends_with(kZfsTempSuffix)) return pellix::Failf("it's a temp drive");
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || name.find('-', dash + 1) != std::string_view::npos) {
    return pellix::Failf("invalid encryption drive name: {}", name);
  }
  auto t = ParsePrefixedInt(name.substr(dash + 1));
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
  return drive_->String();
}

std::string ZfsEncryptionPath::UnencryptedPath() const { return pp::Join({LiveDrivePath(), kZfsUnencryptedDir}); }

std::string ZfsEncryptionPath::UnencryptedThumbnailDir() const {
  if (drive_->IsSnapshot()) return pp::Join({UnencryptedPath(), ".thumbnails", ".snapshot", drive_->SnapshotID()});
  return pp::Join({UnencryptedPath(), ".thumbnails", ".main"});
}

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
  bool missing = false;
  auto names = ListNames(dir, missing);
  if (!names) return pellix::Fail(pellix::Wrapf(std::move(names).error(), "read encryption drive dir {}", dir));
  std::vector<EncryptionDriveDir> out;
  for (const auto& name : *names) {
    auto t = GetEncryptionDriveTime(name);
    if (!t) continue;
    out.push_back({pp::Join({dir, name}), *t});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.create_time > b.create_time; });
  return out;
}

pellix::Result<ZfsEncryptionPath::TempDrive> ZfsEncryptionPath::ExistingTempDrive() const {
  const std::string dir = EncryptionDir();
  bool missing = false;
  auto names = ListNames(dir, missing);
  if (!names) return pellix::Fail(pellix::Wrapf(std::move(names).error(), "read encryption drive dir {}", dir));
  for (const auto& name : *names) {
    if (!name.ends_with(kZfsTempSuffix)) continue;
    const std::string path = pp::Join({dir, name});
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      return pellix::Fail(pellix::Errorf("stat temp drive: stat {}: {}", path, std::strerror(errno)));
    }
    if (st.st_uid != 0 || st.st_gid != 0) return TempDrive{path, false};
    return TempDrive{path, true};
  }
  return TempDrive{};
}

pellix::Result<bool> ZfsEncryptionPath::IsPreLocked(const pellix::Context& ctx, dc::Client& tvdc) const {
  PX_ASSIGN_OR_RETURN(auto prop, tvdc.DrivePropGet(ctx, DriveDataset(), {dc::WithFieldMask({"readonly"})}));
  return prop && prop->readonly.value_or(false);
}

pellix::Result<bool> ZfsEncryptionPath::IsDriveEncrypted(const pellix::Context& ctx, dc::Client& tvdc) const {
  PX_ASSIGN_OR_RETURN(auto prop, tvdc.DrivePropGet(ctx, DriveDataset(), {dc::WithFieldMask({"encryption"})}));
  return prop && static_cast<int>(prop->encryption) > static_cast<int>(dc::PropEncryption::kOff);
}

}  // namespace tavix::encryption::system
