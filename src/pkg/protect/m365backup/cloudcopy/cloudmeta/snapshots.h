// The snapshot version records of one user-service in cloud storage and what works on
// them: their listing in version order, their writing, the cloud retention that folds
// the oldest incremental versions into a base version, the deletion of a version, the
// bytes a user-service occupies, the newest version present and the state a record
// gives to the backup-state metadata object.
//
// Every operation takes the object store and the key builder of the user-service; the
// record's own form is models_cloud.h of the feature.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/protect/m365backup/cloudcopy/cloudmeta/uploader.h"
#include "pkg/protect/m365backup/models_cloud.h"
#include "pkg/protect/m365backup/xqs_storage_keys.h"
#include "pkg/xqs/xqs.h"

namespace tavix::m365backup::cloudmeta {

// Records downloaded at once by a listing.
inline constexpr int kSnapshotDownloadTasks = 8;
// Versions a user-service keeps in cloud storage after a copy.
inline constexpr int kCloudRetainCount = 7;

// Every record (a ".json" key) under the listing prefix, ascending by version id,
// whatever its status. "list snapshot versions: %w"; an empty prefix gives an empty list.
[[nodiscard]] pellix::Result<std::vector<CloudSnapshotMeta>> ListSortedCloudSnapshots(const pellix::Context& ctx,
                                                                                      xqs::CloudStorage& storage,
                                                                                      std::string_view listing_prefix);

// Uploads the value as compact JSON under the key, without object metadata.
[[nodiscard]] pellix::Status UploadJSON(const pellix::Context& ctx, xqs::CloudStorage& storage, std::string_view key,
                                        const boost::json::value& value);
// Writes the record under the key of its version id, replacing what was there.
[[nodiscard]] pellix::Status WriteSnapshotMeta(const pellix::Context& ctx, xqs::CloudStorage& storage,
                                               const XQSKeyBuilder& keys, const CloudSnapshotMeta& meta);
// The version's data, then its record.
[[nodiscard]] pellix::Status DeleteVersionData(const pellix::Context& ctx, xqs::CloudStorage& storage,
                                               const XQSKeyBuilder& keys, std::uint64_t version);
// Keeps at most `retain_count` completed (or unfinished "retaining") versions by merging
// the oldest incremental ones into the first; a full one among them becomes the base and
// the old base goes.
[[nodiscard]] pellix::Status RunRetention(const pellix::Context& ctx, xqs::CloudStorage& storage,
                                          const XQSKeyBuilder& keys, CloudSyncUploader& uploader, int retain_count,
                                          const pellix::logger::LoggerPtr& logger);
// Bytes of the user-service's version data: stored sizes where every record is settled,
// listed sizes otherwise (saved back into completed records).
[[nodiscard]] pellix::Result<std::int64_t> StorageUsage(const pellix::Context& ctx, xqs::CloudStorage& storage,
                                                        const XQSKeyBuilder& keys,
                                                        const pellix::logger::LoggerPtr& logger);
// Bytes of the objects under the version prefix's "contents/", "tree/" and "items/".
[[nodiscard]] pellix::Result<std::int64_t> VersionSize(const pellix::Context& ctx, xqs::CloudStorage& storage,
                                                       std::string_view version_prefix);

// The highest version number among the record keys under the listing prefix; 0 when none.
[[nodiscard]] pellix::Result<std::uint64_t> FindLatestSnapshotVersion(const pellix::Context& ctx,
                                                                      xqs::CloudStorage& storage,
                                                                      std::string_view listing_prefix);

// The cloud-copy state a backup-state metadata object shows.
struct XQSStatus {
  std::string status;
  std::string error_code;  // empty: none
  std::string time;        // RFC 3339, UTC; empty: none
  bool operator==(const XQSStatus&) const = default;
};
// The state that the version's record gives: "failed" for a record still "in_progress",
// "success" otherwise, at the record's creation time. "download %s: %w".
[[nodiscard]] pellix::Result<XQSStatus> SnapshotXQSStatus(const pellix::Context& ctx, xqs::CloudStorage& storage,
                                                          const XQSKeyBuilder& keys, std::uint64_t version);

}  // namespace tavix::m365backup::cloudmeta
