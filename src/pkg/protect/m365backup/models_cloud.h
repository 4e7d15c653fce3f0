// The snapshot version record of the cloud copy: one JSON object per version of an
// entity-service in cloud storage, telling whether the version is whole, whether it is
// full or incremental, and which local version it stands for once cloud retention has
// merged newer versions into it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "pellix/error.h"

namespace tavix::m365backup {

inline constexpr std::int64_t kCloudSnapshotSchemaVersion = 2;
inline constexpr std::string_view kCloudSnapshotInProgress = "in_progress";
inline constexpr std::string_view kCloudSnapshotCompleted = "completed";
inline constexpr std::string_view kCloudSnapshotRetaining = "retaining";
inline constexpr std::string_view kCloudSnapshotFull = "full";
inline constexpr std::string_view kCloudSnapshotIncremental = "incremental";

struct CloudSnapshotMeta {
  std::int64_t schema_version = kCloudSnapshotSchemaVersion;
  std::uint64_t version_id = 0;
  std::uint64_t merged_version_id = 0;  // 0, or the newest version merged into this one
  std::string created_at;               // RFC 3339, UTC
  std::string status;
  std::string type;
  std::optional<std::int64_t> size;  // bytes uploaded; left out when absent

  [[nodiscard]] bool IsComplete() const { return status == kCloudSnapshotCompleted; }
  [[nodiscard]] bool IsFull() const { return type == kCloudSnapshotFull; }
  // The local version whose state the record stands for.
  [[nodiscard]] std::uint64_t RestoreVersion() const { return merged_version_id != 0 ? merged_version_id : version_id; }
  bool operator==(const CloudSnapshotMeta&) const = default;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const CloudSnapshotMeta& m);
CloudSnapshotMeta tag_invoke(const boost::json::value_to_tag<CloudSnapshotMeta>&, const boost::json::value& v);

// The record's JSON text, its keys in their fixed order.
[[nodiscard]] std::string EncodeCloudSnapshotMeta(const CloudSnapshotMeta& m);
// Decodes a stored record without looking at its schema version.
[[nodiscard]] pellix::Result<CloudSnapshotMeta> DecodeCloudSnapshotMeta(std::string_view text);
// The records ascending by version id, only the completed ones.
[[nodiscard]] std::vector<CloudSnapshotMeta> CompletedCloudSnapshots(std::vector<CloudSnapshotMeta> records);

}  // namespace tavix::m365backup
