// The extended attributes photo backup puts on files and folders, and their values.
// Attributes are read and written on a descriptor opened without following a link, so a
// link planted in a backup folder never carries a write to its target.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/error.h"
#include "pellix/fileio/fd.h"

namespace tavix::photobackup {

inline constexpr const char* kAttrDeviceID = "user.tavix-drive.photo-backup.device-id";
inline constexpr const char* kAttrFileInfo = "user.tavix-drive.photo-backup.file-info";
inline constexpr const char* kAttrClientLocalID = "user.tavix-drive.photo-backup.client-local-id";
inline constexpr const char* kAttrCreateTime = "user.tavix-drive.photo-backup.create-time";
inline constexpr const char* kAttrAssetID = "user.tavix-drive.media-asset.id";
inline constexpr const char* kAttrAssetType = "user.tavix-drive.media-asset.type";
inline constexpr const char* kAttrAssetRole = "user.tavix-drive.media-asset.role";

// A create-time attribute in the older Unix-seconds form: compute the time again.
inline constexpr pellix::Sentinel kLegacyCreateTime{"legacy unix timestamp create time"};

// A missing attribute is pellix::kNotFound (the system's "no data").
// Opens a file of a drive beneath that drive's folder (openat2 RESOLVE_BENEATH): links
// that stay inside the drive are followed, a link on the way that leaves it is refused
// (kOutsideRoot), as is a link as the last component (kLinkRefused, or with O_PATH the
// link itself, refused by the callers). A path of no drive is opened from "/" with no link
// at all on its way.
[[nodiscard]] pellix::Result<pellix::fileio::UniqueFd> OpenInDrive(const std::string& path, int flags);

[[nodiscard]] pellix::Result<std::string> GetAttr(const std::string& path, const char* name);
[[nodiscard]] pellix::Status SetAttr(const std::string& path, const char* name, const std::string& value);
[[nodiscard]] pellix::Status RemoveAttr(const std::string& path, const char* name);

// The file-info value "<hash>,<mtime>,<size>".
struct FileHashInfo {
  std::string hash;       // 16 lower-case hex digits of the content's XXH64
  std::int64_t mtime = 0;  // Unix seconds
  std::int64_t size = 0;
  friend bool operator==(const FileHashInfo&, const FileHashInfo&) = default;
};
[[nodiscard]] std::string FormatFileHashInfo(const FileHashInfo& info);
[[nodiscard]] pellix::Result<FileHashInfo> ParseFileHashInfo(std::string_view value);
// Writes the file-info attribute and returns its value ("xattr set: <cause>").
[[nodiscard]] pellix::Result<std::string> WriteFileHashInfo(const std::string& path, const FileHashInfo& info);

// The create-time value: RFC 3339 with whole seconds in the console's zone, or "0" when
// unknown (the epoch).
using CreateTime = std::chrono::system_clock::time_point;
[[nodiscard]] std::string FormatCreateTime(CreateTime t);
// kNotFound when absent, kLegacyCreateTime for the older numeric form, "parse create time
// %q: ..." for anything else; the epoch for "0".
[[nodiscard]] pellix::Result<CreateTime> ParseCreateTime(std::string_view value);
[[nodiscard]] pellix::Result<CreateTime> ReadCreateTime(const std::string& path);
// "xattr set create time: <cause>".
[[nodiscard]] pellix::Status WriteCreateTime(const std::string& path, CreateTime t);

// The device ids of a device-id value (split at ",").
[[nodiscard]] std::vector<std::string> SplitDeviceIDs(std::string_view value);
[[nodiscard]] bool ListsDevice(std::string_view value, std::string_view device_id);

// The three member attributes of a live-photo asset, written id, type, role ("xattr id:
// ...", "xattr type: ...", "xattr role: ...").
[[nodiscard]] pellix::Status WriteMediaAssetXattrs(const std::string& path, const std::string& asset_id,
                                                   const std::string& type, const std::string& role);

}  // namespace tavix::photobackup
