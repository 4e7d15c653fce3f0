// The bodies the pool, disk, cache and scrubbing rows bind (internal/api/bodies.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "pellix/http/router/schema.h"

namespace tavix::api::storage {

// A group of disks by their slot ids.
struct SlotGroupReq {
  std::vector<std::string> slotIds;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"slotIds"}, .about = {{"slotIds", "the slot ids of the group's disks; at least one"}}};
  }
};
BOOST_DESCRIBE_STRUCT(SlotGroupReq, (), (slotIds))

struct CreatePoolReq {
  std::string preferLevel;
  std::optional<std::vector<SlotGroupReq>> raidGroups;
  std::vector<SlotGroupReq> metadataGroups;
  bool isForce = false;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"preferLevel", "raidGroups"},
            .allowed = {{"preferLevel", {"raid1", "raid5", "raid6", "raid10", "raidz1", "raidz2", "raidz3", "mirror"}}},
            .about = {{"preferLevel", "the RAID level of the pool's groups; one the console does not offer: 400 \"invalid raid type\""},
                      {"raidGroups", "the data groups, at least one (an empty list: 400 \"raidGroups is required\"); every group is made a data group"},
                      {"metadataGroups", "groups for the pool's metadata (ZFS consoles)"},
                      {"isForce", "true: make the pool even where the disks hold data"}}};
  }
};
BOOST_DESCRIBE_STRUCT(CreatePoolReq, (), (preferLevel, raidGroups, metadataGroups, isForce))

// Disks added to an existing group.
struct AssignDisksReq {
  std::vector<std::string> slotIds;
  std::string raidGroupId;
  std::string metadataGroupId;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"slotIds"},
            .about = {{"slotIds", "the slot ids of the disks added; at least one"},
                      {"raidGroupId", "the data group they join (or metadataGroupId)"},
                      {"metadataGroupId", "the metadata group they join; one of the two ids is required"}}};
  }
};
BOOST_DESCRIBE_STRUCT(AssignDisksReq, (), (slotIds, raidGroupId, metadataGroupId))

struct UpdatePoolReq {
  std::optional<std::string> preferLevel;
  std::vector<SlotGroupReq> newRaidGroups;
  std::vector<SlotGroupReq> newMetadataGroups;
  std::vector<AssignDisksReq> assignDisks;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"preferLevel", {"raid1", "raid5", "raid6", "raid10", "raidz1", "raidz2", "raidz3", "mirror"}}},
            .about = {{"preferLevel", "the RAID level the pool moves to (raid1 on two-bay consoles only, from raid1 groups); another: 400 \"invalid raid type\""},
                      {"newRaidGroups", "data groups added to the pool"},
                      {"newMetadataGroups", "metadata groups added to the pool"},
                      {"assignDisks", "disks added to groups the pool has"}}};
  }
};
BOOST_DESCRIBE_STRUCT(UpdatePoolReq, (), (preferLevel, newRaidGroups, newMetadataGroups, assignDisks))

// The console owner's credentials a write-once pool's deletion asks for.
struct PoolDeleteAuthReq {
  std::string account;
  std::string password;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"account", "the console owner's account name"}, {"password", "the owner's password"}}};
  }
};
BOOST_DESCRIBE_STRUCT(PoolDeleteAuthReq, (), (account, password))

struct DeletePoolReq {
  std::optional<PoolDeleteAuthReq> auth;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"auth", "needed only for a pool that holds WORM drives: the owner's credentials; the body may be left out otherwise"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DeletePoolReq, (), (auth))

struct UpdateRaidGroupReq {
  std::string preferLevel;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"preferLevel"},
            .allowed = {{"preferLevel", {"raid5", "raid6", "raid10", "raidz1", "raidz2", "raidz3"}}},
            .about = {{"preferLevel", "the group's new RAID level; one the group cannot move to: 400 \"invalid raid type\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(UpdateRaidGroupReq, (), (preferLevel))

struct DiskReplaceReq {
  std::string oldSlotId;
  std::string newSlotId;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"oldSlotId", "newSlotId"},
            .about = {{"oldSlotId", "the slot of the pool's disk that is replaced"}, {"newSlotId", "the slot of the disk that takes its place"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DiskReplaceReq, (), (oldSlotId, newSlotId))

struct ReplaceDisksReq {
  std::optional<std::vector<DiskReplaceReq>> replace;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"replace"}, .about = {{"replace", "the replacements, one per disk"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ReplaceDisksReq, (), (replace))

struct CacheReq {
  std::vector<std::string> poolIds;
  std::string mode;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"mode", {"readOnly", "readWrite"}}},
            .about = {{"poolIds", "on a ZFS console (the /zfs/ rows): the pools the cache serves, at least one; the mode is always readOnly there"},
                      {"mode", "on other consoles: the cache's mode, required; another value: 400 \"invalid cache mode\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(CacheReq, (), (poolIds, mode))

struct SmartTestReq {
  std::string type;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"type"},
            .allowed = {{"type", {"quick", "extended"}}},
            .about = {{"type", "the SMART self-test to run; another value: 400 \"invalid SMART test type\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(SmartTestReq, (), (type))

struct ScrubFrequencyReq {
  std::string unit;
  std::int32_t interval = 0;
  std::optional<std::string> dayOfMonth;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"unit", {"month", "year"}}},
            .about = {{"unit", "how often the scrubbing runs"},
                      {"interval", "month: 1, 3 or 6; year: 1"},
                      {"dayOfMonth", "monthly runs: the days of the month, such as \"1\" or \"1,15\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(ScrubFrequencyReq, (), (unit, interval, dayOfMonth))

struct ScrubTimeReq {
  std::optional<std::string> at;
  static pellix::http::router::BodyRules Rules() { return {.about = {{"at", "the local time of day it starts, \"HH:MM\""}}}; }
};
BOOST_DESCRIBE_STRUCT(ScrubTimeReq, (), (at))

struct ScrubScheduleReq {
  bool enabled = false;
  std::optional<std::string> startDate;
  std::optional<ScrubFrequencyReq> frequency;
  std::optional<ScrubTimeReq> time;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"enabled", "false: no scheduled scrubbing (the other members are not read)"},
                      {"startDate", "the first run's day, \"YYYY-MM-DD\"; required unless the frequency is monthly"},
                      {"frequency", "required when enabled"},
                      {"time", "when in the day it starts"}}};
  }
};
BOOST_DESCRIBE_STRUCT(ScrubScheduleReq, (), (enabled, startDate, frequency, time))

struct ScrubSettingsReq {
  std::optional<ScrubScheduleReq> schedule;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"schedule"}, .about = {{"schedule", "the pool's scrubbing schedule; missing: 400 \"invalid request body\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(ScrubSettingsReq, (), (schedule))

}  // namespace tavix::api::storage

namespace tavix::api::storage {

// A personal drive's storage profile as a manager changes it.
struct StorageProfileReq {
  std::string id;
  std::int64_t quota = 0;
  std::string dataSync;
  std::string recordSize;
  std::string compressionLevel;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"id"},
            .about = {{"id", "the storage profile's id (a UUID); missing: 400 \"storageProfile.id is required\""},
                      {"quota", "the drive's limit in bytes, -1 for none; 0 with no property: 400 \"empty storage profile quota\""},
                      {"dataSync", "ZFS consoles: the drive's sync property"},
                      {"recordSize", "ZFS consoles: the drive's record size"},
                      {"compressionLevel", "ZFS consoles: the drive's compression"}}};
  }
};
BOOST_DESCRIBE_STRUCT(StorageProfileReq, (), (id, quota, dataSync, recordSize, compressionLevel))

struct NewStorageProfileReq {
  std::string id;
  std::int64_t quota = 0;
  std::string storagePoolId;
  std::string dataSync;
  std::string recordSize;
  std::string compressionLevel;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"id", "storagePoolId"},
            .about = {{"id", "the storage profile's id (a UUID); missing: 400 \"storageProfile.id is required\""},
                      {"quota", "the drive's limit in bytes, -1 for none"},
                      {"storagePoolId", "the pool the drive is made on; missing: 400 \"storageProfile.storagePoolId is required\""},
                      {"dataSync", "ZFS consoles: the drive's sync property"},
                      {"recordSize", "ZFS consoles: the drive's record size"},
                      {"compressionLevel", "ZFS consoles: the drive's compression"}}};
  }
};
BOOST_DESCRIBE_STRUCT(NewStorageProfileReq, (), (id, quota, storagePoolId, dataSync, recordSize, compressionLevel))

struct PersonalDriveReq {
  std::optional<StorageProfileReq> storageProfile;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"storageProfile"}, .about = {{"storageProfile", "missing: 400 \"storageProfile is required\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(PersonalDriveReq, (), (storageProfile))

struct NewPersonalDriveReq {
  std::optional<NewStorageProfileReq> storageProfile;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"storageProfile"}, .about = {{"storageProfile", "missing: 400 \"storageProfile is required\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(NewPersonalDriveReq, (), (storageProfile))

struct TransferPersonalDriveReq {
  std::string StorageProfileID;
  std::string TransferTo;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"storageProfileID", "transferTo"},
            .about = {{"storageProfileID", "the storage profile (a UUID) of the drive handed over"},
                      {"transferTo", "the user (a UUID) who receives its files"}}};
  }
};
BOOST_DESCRIBE_STRUCT(TransferPersonalDriveReq, (), (StorageProfileID, TransferTo))

struct BatchPersonalDrivesReq {
  std::string Action;
  std::vector<std::string> StorageProfileIDs;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"action", "storageProfileIDs"},
            .allowed = {{"action", {"activate", "deactivate", "delete"}}},
            .about = {{"action", "what happens to every drive named; another value: 400"},
                      {"storageProfileIDs", "the storage profiles (UUIDs) of the drives; at least one"}}};
  }
};
BOOST_DESCRIBE_STRUCT(BatchPersonalDrivesReq, (), (Action, StorageProfileIDs))

struct DriveArchiveReq {
  std::string Algo;
  static pellix::http::router::BodyRules Rules() {
    return {.required = {"algo"},
            .allowed = {{"algo", {"zip", "tar", "tar.gz", "tar.bz2", "tar.xz", "tar.lz4", "tar.sz"}}},
            .about = {{"algo", "the archive's format; missing or blank: 400 \"Algo is required\""}}};
  }
};
BOOST_DESCRIBE_STRUCT(DriveArchiveReq, (), (Algo))

}  // namespace tavix::api::storage
