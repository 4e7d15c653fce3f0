// The answers of the encryption routes, each the "data" of the legacy envelope: the small
// ones the handlers write from these records, and the records of what the encryption model
// renders (the drives' encryption overview, a query by web path, the drive migration's
// summary and a snapshot's migration state), which the API document's schemas are made
// from and a test holds the rendered answers to.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json/object.hpp>

#include "pellix/http/router/answer.h"

namespace tavix::api::encryption {

using pellix::http::router::Nullable;

// Whether the pool has an encryption password.
struct PasswordSetAnswer {
  bool set = false;
};
BOOST_DESCRIBE_STRUCT(PasswordSetAnswer, (), (set))

// One pool of the list of pools with or without a password.
struct PoolPasswordAnswer {
  std::string storagePoolId;
  bool set = false;
};
BOOST_DESCRIBE_STRUCT(PoolPasswordAnswer, (), (storagePoolId, set))

// Whether the pool reads locked (encrypted, its key not loaded).
struct LockedAnswer {
  bool locked = false;
};
BOOST_DESCRIBE_STRUCT(LockedAnswer, (), (locked))

// One pool of the list of lock states.
struct PoolLockAnswer {
  std::string storagePoolId;
  bool locked = false;
};
BOOST_DESCRIBE_STRUCT(PoolLockAnswer, (), (storagePoolId, locked))

// The short-lived token every change to the pool's encryption needs.
struct EncryptionTokenAnswer {
  std::string accessToken;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"accessToken", "goes in the \"Authorization\" header (with or without \"Bearer \") of the pool's changes"}}};
  }
};
BOOST_DESCRIBE_STRUCT(EncryptionTokenAnswer, (), (accessToken))

// How long an encryption, a decryption or a migration is expected to take.
struct EtaAnswer {
  std::int64_t eta = 0;
  static pellix::http::router::BodyRules Rules() { return {.about = {{"eta", "seconds, a started second counted whole"}}}; }
};
BOOST_DESCRIBE_STRUCT(EtaAnswer, (), (eta))

// ---- what the encryption model renders ----

// The error of a drive's last failed encryption change.
struct DriveEncryptionErrorAnswer {
  std::string code;
  Nullable<boost::json::object> metadata;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"code", "the error's code; empty when the last change went well"},
                      {"metadata", "what the code needs said (an item that stopped the change …); null when none"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DriveEncryptionErrorAnswer, (), (code, metadata))

// A drive's snapshot summary in brief.
struct DriveSnapshotBriefAnswer {
  std::int64_t totalCount = 0;
  std::int64_t maxCount = 0;
  bool paused = false;
  Nullable<std::string> nextSnapshotTime;
  std::int64_t deletionCount = 0;
  Nullable<std::string> settingId;
  std::int64_t coverageSize = 0;
  bool restoringDrive = false;
  bool restoreTriggerDisabled = false;
  std::optional<std::string> pauseReason;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"nextSnapshotTime", "RFC 3339; null when none is scheduled"},
                      {"settingId", "the drive's snapshot setting; null when it has none"},
                      {"coverageSize", "bytes"},
                      {"pauseReason", "why the snapshots are paused; left out when they are not"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DriveSnapshotBriefAnswer, (),
                      (totalCount, maxCount, paused, nextSnapshotTime, deletionCount, settingId, coverageSize, restoringDrive,
                       restoreTriggerDisabled, pauseReason))

struct EncryptionStorageProfileAnswer {
  std::string id;
  std::string name;
  std::string storagePoolId;
  bool enable = false;
};
BOOST_DESCRIBE_STRUCT(EncryptionStorageProfileAnswer, (), (id, name, storagePoolId, enable))

// The personal drive's user; every text empty for a drive whose user is gone.
struct EncryptionDriveUserAnswer {
  std::string id;
  std::string status;
  std::string firstName;
  std::string lastName;
};
BOOST_DESCRIBE_STRUCT(EncryptionDriveUserAnswer, (), (id, status, firstName, lastName))

struct EncryptionSharedDriveAnswer {
  std::string id;
  std::string name;
  std::string status;
  std::string storagePoolId;
};
BOOST_DESCRIBE_STRUCT(EncryptionSharedDriveAnswer, (), (id, name, status, storagePoolId))

inline constexpr std::string_view kEncryptionStatusAbout = "\"unencrypted\", \"encrypted\", \"encrypting\", \"decrypting\" …";

// One personal drive's encryption state.
struct PersonalDriveEncryptionAnswer {
  std::string status;
  DriveEncryptionErrorAnswer error;
  EncryptionStorageProfileAnswer storageProfile;
  std::int64_t storageUsage = 0;
  EncryptionDriveUserAnswer user;
  DriveSnapshotBriefAnswer snapshot;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"status", kEncryptionStatusAbout}, {"storageUsage", "bytes"}}};
  }
};
BOOST_DESCRIBE_STRUCT(PersonalDriveEncryptionAnswer, (), (status, error, storageProfile, storageUsage, user, snapshot))

// One shared drive's encryption state.
struct SharedDriveEncryptionAnswer {
  std::string status;
  DriveEncryptionErrorAnswer error;
  EncryptionSharedDriveAnswer sharedDrive;
  std::int64_t storageUsage = 0;
  DriveSnapshotBriefAnswer snapshot;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"status", kEncryptionStatusAbout}, {"storageUsage", "bytes"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SharedDriveEncryptionAnswer, (), (status, error, sharedDrive, storageUsage, snapshot))

// The encryption state of every drive.
struct StorageEncryptionAnswer {
  std::vector<PersonalDriveEncryptionAnswer> personal;
  std::vector<SharedDriveEncryptionAnswer> shared;
};
BOOST_DESCRIBE_STRUCT(StorageEncryptionAnswer, (), (personal, shared))

// The encryption state of the drives a query named, by web path.
struct StorageEncryptionQueryAnswer {
  std::map<std::string, Nullable<PersonalDriveEncryptionAnswer>> personal;
  std::map<std::string, Nullable<SharedDriveEncryptionAnswer>> shared;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"personal",
                       "by web path (a personal drive named by id under \"/personal/<id>\"); null for a drive "
                       "with no encryption record"},
                      {"shared", "by web path; null for a drive with no encryption record"}}};
  }
};
BOOST_DESCRIBE_STRUCT(StorageEncryptionQueryAnswer, (), (personal, shared))

struct FailedPersonalDriveMigrationAnswer {
  std::string storageProfileId;
  std::string errorCode;
  std::int64_t requiredSpace = 0;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"requiredSpace", "bytes the drive needs; 0 unless the console ran out of space"}}};
  }
};
BOOST_DESCRIBE_STRUCT(FailedPersonalDriveMigrationAnswer, (), (storageProfileId, errorCode, requiredSpace))

struct FailedSharedDriveMigrationAnswer {
  std::string sharedDriveId;
  std::string errorCode;
  std::int64_t requiredSpace = 0;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"requiredSpace", "bytes the drive needs; 0 unless the console ran out of space"}}};
  }
};
BOOST_DESCRIBE_STRUCT(FailedSharedDriveMigrationAnswer, (), (sharedDriveId, errorCode, requiredSpace))

struct LastDriveMigrationAnswer {
  bool success = false;
  std::vector<FailedPersonalDriveMigrationAnswer> failedPersonalDrives;
  std::vector<FailedSharedDriveMigrationAnswer> failedSharedDrives;
};
BOOST_DESCRIBE_STRUCT(LastDriveMigrationAnswer, (), (success, failedPersonalDrives, failedSharedDrives))

// How the migration of the drives still in the old encryption mode stands.
struct DriveMigrationSummaryAnswer {
  bool needMigration = false;
  Nullable<std::vector<std::string>> storagePoolIds;
  bool migrating = false;
  Nullable<LastDriveMigrationAnswer> lastMigration;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"storagePoolIds", "the pools whose drives need the migration; null when none was read"},
                      {"lastMigration", "how the last migration ended; null when none ran"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DriveMigrationSummaryAnswer, (), (needMigration, storagePoolIds, migrating, lastMigration))

// Whether a snapshot needs migrating before it is restored, and whether it is migrating.
struct SnapshotMigrationAnswer {
  bool needMigration = false;
  bool migrating = false;
};
BOOST_DESCRIBE_STRUCT(SnapshotMigrationAnswer, (), (needMigration, migrating))

}  // namespace tavix::api::encryption
