// The bodies the encryption rows bind.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "pellix/error.h"
#include "pellix/http/router/schema.h"

namespace tavix::api::encryption {

// A new pool password: present and not blank.
struct DrivePasswordReq {
  std::string Password;
  [[nodiscard]] pellix::Status Validate() const {
    // An empty string gives npos as well, so one test covers both empty and all-blank input: " \t"
    // is refused, while " a " passes and keeps its blanks.
    if (Password.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
      return pellix::Failf("password is required and cannot be blank");
    }
    return pellix::Ok();
  }
  // These rules hold only the key and its description; the check for blanks is in Validate alone.
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"password"}, .about = {{"password", "the pool's encryption password; not blank"}}};
  }
};
// Generic code sees only the members listed here, so a field added to the struct has to be added
// to this list as well.
BOOST_DESCRIBE_STRUCT(DrivePasswordReq, (), (Password))

// A token request: the password or the recovery key text.
struct AuthEncryptionReq {
  // Neither key is listed as required and there is no Validate, so both strings can arrive empty,
  // or both filled; the code that reads them has to settle which counts.
  std::string Password;
  std::string EncryptionKey;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"password", "the pool's password"}, {"encryptionKey", "or the text of its recovery key"}}};
  }
};
BOOST_DESCRIBE_STRUCT(AuthEncryptionReq, (), (Password, EncryptionKey))

// Drives by storage profile id (personal) and drive id (shared); ids are UUID texts.
struct DriveEncryptionBody {
  // The optional keeps a list that was left out apart from an empty one. The entries are plain
  // strings, not checked here to be UUIDs.
  std::optional<std::vector<std::string>> StorageProfileIds;
  std::optional<std::vector<std::string>> SharedDriveIds;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"storageProfileIds", "personal drives by their storage profile's id"},
                      {"sharedDriveIds", "shared drives by their id"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DriveEncryptionBody, (), (StorageProfileIds, SharedDriveIds))

struct TimeEstimationBody {
  std::optional<std::vector<std::string>> StorageProfileIds;
  std::optional<std::vector<std::string>> SharedDriveIds;
  // Task ids stand beside the drive ids, and any of the three lists may be missing.
  std::optional<std::vector<std::string>> M365TaskIds;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"storageProfileIds", "personal drives by their storage profile's id"},
                      {"sharedDriveIds", "shared drives by their id"},
                      {"m365TaskIds", "M365 backup tasks by their id"}}};
  }
};
BOOST_DESCRIBE_STRUCT(TimeEstimationBody, (), (StorageProfileIds, SharedDriveIds, M365TaskIds))

struct QueryStorageEncryptionReq {
  // Read it only after testing that it is set, since the key is not required.
  std::optional<std::vector<std::string>> URLPaths;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"urlPaths", "web paths (\"/mydrive/…\", \"/shared/<drive>/…\") whose storage's encryption is asked"}}};
  }
};
BOOST_DESCRIBE_STRUCT(QueryStorageEncryptionReq, (), (URLPaths))

// The body of a drive migration start; "ScheduledMigration" in any letter case.
struct EncryptedDriveMigrationReq {
  bool ScheduledMigration = false;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"scheduledMigration", "true: migrate at the next scheduled time; false or left out: start now"}}};
  }
};
BOOST_DESCRIBE_STRUCT(EncryptedDriveMigrationReq, (), (ScheduledMigration))

}  // namespace tavix::api::encryption
