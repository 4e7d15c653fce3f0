// Drive encryption state rows, failed scheme migrations, sealed secrets, shadow-account
// secrets, the migration schedule switch, and the migration summary rendering.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include "internal/model/basic.h"
#include "internal/model/group.h"
#include "internal/model/shared_drive.h"
#include "internal/model/snapshot.h"
#include "internal/model/user.h"

namespace tavix::model {

// Named values kept as one JSON document; an absent map is the JSON null.
struct JSONMap {
  std::optional<boost::json::object> value;
  bool operator==(const JSONMap&) const = default;
};

// The error of the last failed operation on a drive (columns error_code, error_metadata).
struct EncryptionError {
  std::string code;
  JSONMap metadata;
  [[nodiscard]] bool IsEmpty() const { return code.empty() && (!metadata.value || metadata.value->empty()); }
  bool operator==(const EncryptionError&) const = default;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const EncryptionError& x);

struct PersonalDriveEncryption : Basic {
  std::string status;
  EncryptionError error;
  std::string policy_id;
  bool operator==(const PersonalDriveEncryption&) const = default;
};
const tvorm::Table<PersonalDriveEncryption>& PersonalDriveEncryptionTable();

struct SharedDriveEncryption : Basic {
  std::string status;
  EncryptionError error;
  std::string shared_drive_id;
  bool operator==(const SharedDriveEncryption&) const = default;
};
const tvorm::Table<SharedDriveEncryption>& SharedDriveEncryptionTable();

struct EncryptedPersonalDriveFailedMigration : Basic {
  Uuid policy_id{};
  std::string error_code;
  std::int64_t required_space = 0;  // not stored
  bool operator==(const EncryptedPersonalDriveFailedMigration&) const = default;
};
const tvorm::Table<EncryptedPersonalDriveFailedMigration>& EncryptedPersonalDriveFailedMigrationTable();

struct EncryptedSharedDriveFailedMigration : Basic {
  Uuid shared_drive_id{};
  std::string error_code;
  std::int64_t required_space = 0;  // not stored
  bool operator==(const EncryptedSharedDriveFailedMigration&) const = default;
};
const tvorm::Table<EncryptedSharedDriveFailedMigration>& EncryptedSharedDriveFailedMigrationTable();

// A secret sealed by its owner before storing.
struct DriveSecret : Basic {
  tvorm::Bytes message;
  bool operator==(const DriveSecret&) const = default;
};
const tvorm::Table<DriveSecret>& DriveSecretTable();

struct ShadowUserSecret : Timestamps {
  Uuid user_id{};
  Uuid secret_id{};
  bool operator==(const ShadowUserSecret&) const = default;
};
const tvorm::Table<ShadowUserSecret>& ShadowUserSecretTable();

struct EncryptedDriveMigrationSchedule {
  bool enable = false;
  // The values of an update of all rows.
  [[nodiscard]] std::vector<std::pair<std::string, db::Param>> ToFields() const { return {{"enable", db::Param(enable)}}; }
  bool operator==(const EncryptedDriveMigrationSchedule&) const = default;
};
const tvorm::Table<EncryptedDriveMigrationSchedule>& EncryptedDriveMigrationScheduleTable();

struct LastDriveMigration {
  bool success = false;
  std::vector<EncryptedPersonalDriveFailedMigration> failed_personal_drive_migration;
  std::vector<EncryptedSharedDriveFailedMigration> failed_shared_drive_migration;
};

struct DriveMigrationSummary {
  bool need_migration = false;
  std::optional<std::vector<std::string>> storage_pool_ids;
  bool migrating = false;
  std::optional<LastDriveMigration> last_migration;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
};

// The encryption state of one personal drive in the storage-encryption overview.
struct PersonalDriveStorageEncryption {
  std::string status;
  EncryptionError error;
  Policy storage_profile;
  User user;
  std::int64_t storage_usage = 0;
  SnapshotSummary snapshot;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const PersonalDriveStorageEncryption& x);

struct SharedDriveStorageEncryption {
  std::string status;
  EncryptionError error;
  SharedDrive shared_drive;
  std::int64_t storage_usage = 0;
  SnapshotSummary snapshot;
};
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& v, const SharedDriveStorageEncryption& x);

struct StorageEncryption {
  std::vector<PersonalDriveStorageEncryption> personal;
  std::vector<SharedDriveStorageEncryption> shared;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
};

// The answer to a storage-encryption query by web path; a path without a record maps to null.
struct StorageEncryptionQueryResult {
  std::map<std::string, std::optional<PersonalDriveStorageEncryption>> personal;
  std::map<std::string, std::optional<SharedDriveStorageEncryption>> shared;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const;
  [[nodiscard]] pellix::Result<boost::json::value> ToDetail() const { return ToBrief(); }
};

struct SnapshotMigration {
  bool need_migration = false;
  bool migrating = false;
  [[nodiscard]] pellix::Result<boost::json::value> ToBrief() const {
    return boost::json::object{{"needMigration", need_migration}, {"migrating", migrating}};
  }
};

}  // namespace tavix::model

namespace tavix::tvorm {
template <>
struct Codec<model::JSONMap> {
  static db::Param Encode(const model::JSONMap& v);
  static pellix::Status Decode(const db::Field& f, model::JSONMap& v);
};
}  // namespace tavix::tvorm
