// The configuration-backup history a storage pool carries: ".backup-metadata.json" in the
// pool's service directory, one entry per configuration backup of the console that made
// it, the newest first. It travels with the pool's disks, so it tells which console a
// pool's data belongs to. Every successful configuration backup puts one entry in front.
//
//   auto meta = backup::ReadDiskMetadataByStoragePoolID(pool_id);
//   if (!meta && pellix::Is(meta.error(), backup::kNoBackupMetadata)) { ... }  // never backed up
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "brevane/pkg/util/rfc3339.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"

namespace tavix::backup {

inline constexpr std::string_view kDiskMetadataFile = ".backup-metadata.json";
// No history file, or an empty history.
inline constexpr pellix::Sentinel kNoBackupMetadata{"pool has no backup metadata", pellix::Kind::kNotFound};

struct BackupHistoryEntry {
  std::string backup_id;           // "backup_id"
  brevane::util::Time created_at{};  // "created_at", RFC 3339
  std::string mac;                 // "mac"
  std::string console_device_id;   // "console_device_id"
  std::string console_name;        // "console_name"
  std::string console_model;       // "console_model"
  std::string hardware_id;         // "hardware_id"
  std::string firmware_version;    // "firmware_version"
  std::string app_version;         // "app_version"
  std::int64_t tavcore_created_at = 0;  // "tavcore_created_at", ms since 1970; left out when 0
  bool operator==(const BackupHistoryEntry&) const = default;
};

struct DiskBackupMetadata {
  std::vector<BackupHistoryEntry> backup_history;  // "backup_history", newest first
  // The newest entry; an entry with every field empty when the history is empty.
  [[nodiscard]] BackupHistoryEntry Latest() const { return backup_history.empty() ? BackupHistoryEntry{} : backup_history.front(); }
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const BackupHistoryEntry& e);
BackupHistoryEntry tag_invoke(const boost::json::value_to_tag<BackupHistoryEntry>&, const boost::json::value& v);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const DiskBackupMetadata& m);
DiskBackupMetadata tag_invoke(const boost::json::value_to_tag<DiskBackupMetadata>&, const boost::json::value& v);

// The history from the file's text: "parse disk metadata: …" when it is no history,
// kNoBackupMetadata when it is empty.
[[nodiscard]] pellix::Result<DiskBackupMetadata> ParseDiskMetadata(std::string_view text);
// The history in a service directory. A missing file or an empty history is
// kNoBackupMetadata; a file that cannot be read is "read disk metadata: …", one that is
// not a history "parse disk metadata: …". The file is not followed through a link.
[[nodiscard]] pellix::Result<DiskBackupMetadata> ReadDiskMetadataFromPool(const std::string& service_dir);
// The same for the service directory of a pool, by id.
[[nodiscard]] pellix::Result<DiskBackupMetadata> ReadDiskMetadataByStoragePoolID(std::string_view pool_id);

// The console's own time stamp of a backup, from an element "backups" followed by one of
// exactly 13 digits in the backup folder's path; 0 when there is none.
[[nodiscard]] std::int64_t ParseTavcoreCreatedAt(std::string_view backup_dir);
// Puts `entry` in front of the history in `service_dir`, replacing the file through a
// completed temporary file. A history that cannot be read is started afresh (logged).
[[nodiscard]] pellix::Status WriteDiskMetadataToPool(const std::string& service_dir, const BackupHistoryEntry& entry,
                                                     const pellix::logger::LoggerPtr& log);

}  // namespace tavix::backup
