// The two small JSON objects that describe a backup task in cloud storage without any
// local database: the task metadata object (name, tenant, pool, services, schedule,
// retention, flags) and one backup-state metadata object per entity and service (its
// enabled flag, latest version, the user's names and the state of its cloud copy).
// Their bodies, how they are built from the main database's records, how they are parsed
// back by an import, and the write that uploads an object only when its content changed
// (the object metadata "content-sha256" holds the body's digest).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pkg/protect/m365backup/cloudcopy/cloudmeta/snapshots.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/xqs/xqs.h"

namespace tavix::m365backup::cloudmeta {

inline constexpr std::string_view kContentSHA256 = "content-sha256";

// Values of the "status" member of a backup-state object.
inline constexpr std::string_view kXQSNoBackupYet = "noBackupYet";
inline constexpr std::string_view kXQSDataDeleting = "dataDeleting";
inline constexpr std::string_view kXQSInProgress = "inProgress";
inline constexpr std::string_view kXQSCancelled = "cancelled";
inline constexpr std::string_view kXQSSuccess = "success";
inline constexpr std::string_view kXQSFailed = "failed";

inline constexpr pellix::Sentinel kErrInvalidCloudMetadata{"invalid cloud metadata", pellix::Kind::kInvalid};

struct CloudMetadataTimeWindow {
  int start = 0;
  int end = 0;
  int interval = 0;
  bool operator==(const CloudMetadataTimeWindow&) const = default;
};
struct CloudMetadataSchedule {
  std::string type;
  std::vector<int> days;  // left out when empty
  int time = 0;           // minutes; left out when 0
  std::optional<CloudMetadataTimeWindow> time_window;
  bool operator==(const CloudMetadataSchedule&) const = default;
};
struct CloudMetadataGFS {
  int days = 0;
  int weeks = 0;
  int months = 0;
  int years = 0;
  bool operator==(const CloudMetadataGFS&) const = default;
};
struct CloudMetadataRetention {
  int keep_count = 0;
  int keep_days = 0;
  std::optional<CloudMetadataGFS> gfs;
  bool operator==(const CloudMetadataRetention&) const = default;
};

// The task metadata object.
struct CloudMetadataTaskBody {
  std::string id;
  std::string name;
  std::string tenant_id;
  std::string tenant_name;
  std::string storage_pool_id;
  std::vector<int> services;  // written as [] when empty
  std::optional<CloudMetadataSchedule> schedule;
  std::optional<CloudMetadataRetention> retention_policy;
  bool immutability_enabled = false;
  bool auto_enable_new_users = false;
  bool cloud_backup_enabled = false;
  std::string created_by_user_id;
  bool operator==(const CloudMetadataTaskBody&) const = default;
};

struct CloudMetadataStateUser {
  std::string user_principal_name;
  std::string display_name;
  bool deleted = false;
  bool operator==(const CloudMetadataStateUser&) const = default;
};

// The backup-state metadata object of one entity and service.
struct CloudMetadataStateBody {
  std::string task_id;
  std::string entity_type;
  std::string entity_id;
  std::string service;
  bool enabled = false;
  std::uint64_t latest_version = 0;
  std::optional<CloudMetadataStateUser> user;
  XQSStatus xqs_backup_status{.status = std::string(kXQSNoBackupYet)};
  bool operator==(const CloudMetadataStateBody&) const = default;
};

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const CloudMetadataTimeWindow& w);
CloudMetadataTimeWindow tag_invoke(const boost::json::value_to_tag<CloudMetadataTimeWindow>&,
                                   const boost::json::value& v);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const CloudMetadataSchedule& s);
CloudMetadataSchedule tag_invoke(const boost::json::value_to_tag<CloudMetadataSchedule>&, const boost::json::value& v);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const CloudMetadataGFS& g);
CloudMetadataGFS tag_invoke(const boost::json::value_to_tag<CloudMetadataGFS>&, const boost::json::value& v);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const CloudMetadataRetention& r);
CloudMetadataRetention tag_invoke(const boost::json::value_to_tag<CloudMetadataRetention>&,
                                  const boost::json::value& v);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const CloudMetadataTaskBody& b);
CloudMetadataTaskBody tag_invoke(const boost::json::value_to_tag<CloudMetadataTaskBody>&, const boost::json::value& v);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const CloudMetadataStateUser& u);
CloudMetadataStateUser tag_invoke(const boost::json::value_to_tag<CloudMetadataStateUser>&,
                                  const boost::json::value& v);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const XQSStatus& s);
XQSStatus tag_invoke(const boost::json::value_to_tag<XQSStatus>&, const boost::json::value& v);
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const CloudMetadataStateBody& b);
CloudMetadataStateBody tag_invoke(const boost::json::value_to_tag<CloudMetadataStateBody>&,
                                  const boost::json::value& v);

// The service a state object's "service" member names (String of M365Service); none for
// any other text.
[[nodiscard]] std::optional<M365Service> StateService(const CloudMetadataStateBody& body);

// Times of the objects: UTC, RFC 3339, whole seconds ("2026-03-01T02:00:00Z").
[[nodiscard]] std::string FormatMetadataTime(Time t);

// The state an entity-service's cloud-copy state shows (none: "noBackupYet").
[[nodiscard]] XQSStatus XQSStatusOf(const CloudBackupState* cloud_state);

[[nodiscard]] CloudMetadataTaskBody BuildTaskBody(const M365BackupTask& task, const M365Application& app);
// `user` and `cloud_state` may be null.
[[nodiscard]] CloudMetadataStateBody BuildStateBody(const User* user, const CloudBackupState* cloud_state,
                                                    const BackupState& state);

// Decodes a task object and checks that it has an id, a tenant and services
// (kErrInvalidCloudMetadata, naming the first missing member).
[[nodiscard]] pellix::Result<CloudMetadataTaskBody> ParseCloudTaskMetadata(std::string_view bytes);
// Decodes a backup-state object and checks its entity type, entity id and service.
[[nodiscard]] pellix::Result<CloudMetadataStateBody> ParseCloudBackupStateMetadata(std::string_view bytes);

// Uploads the body under the key with its digest, unless the stored object already has
// that digest.
[[nodiscard]] pellix::Status SyncMetadataObject(const pellix::Context& ctx, xqs::CloudStorage& storage,
                                                std::string_view key, const boost::json::value& body);
// The same for a body the caller holds as JSON text.
[[nodiscard]] pellix::Status SyncMetadataText(const pellix::Context& ctx, xqs::CloudStorage& storage,
                                              std::string_view key, std::string_view body);

// A disabled entity-service whose cloud copy has no outcome: an existing object takes the
// state of the newest snapshot record in cloud storage, or goes when no record is left;
// nothing is written when no object exists.
[[nodiscard]] pellix::Status SyncNoBackupState(const pellix::Context& ctx, xqs::CloudStorage& storage,
                                               std::string_view key, const XQSKeyBuilder& keys,
                                               CloudMetadataStateBody body);

}  // namespace tavix::m365backup::cloudmeta
