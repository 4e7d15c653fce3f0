// The answers of the framework's routes under "/api/tavcore" and "/api/sys", as the
// application's records render them (boost::json::value_from of application::Status,
// Manifest and tavcore::Device; storage::Render). The API document's schemas are made from
// these records, and a test holds the rendered answers to them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "pellix/http/router/answer.h"

namespace brevane::core {

// The application's readiness.
struct AppStatusAnswer {
  bool isConfigured = false;
  std::string version;
  std::map<std::string, std::int64_t> info;
  std::string controllerStatus;
  std::optional<std::int64_t> restorePercentage;
  static pellix::http::router::BodyRules Rules() {
    return {.allowed = {{"controllerStatus", {"BUSY", "READY"}}},
            .about = {{"version", "the application's version"},
                      {"info",
                       "\"startedAt\", \"ready\", \"timestamp\" (Unix milliseconds) and \"adoptedDevicesCount\"; each "
                       "there once it is known"},
                      {"controllerStatus", "whether the application has finished starting"},
                      {"restorePercentage", "how far a console restore has come (0 to 100); there while one runs"}}};
  }
};
BOOST_DESCRIBE_STRUCT(AppStatusAnswer, (), (isConfigured, version, info, controllerStatus, restorePercentage))

struct AppManifestAnswer {
  std::string name;
  std::string type;
  std::int64_t port = 0;
  std::string uiDir;
  std::string uiCdn;
  std::string uiIndex;
  std::string uiVersion;
  std::string version;
  std::int64_t swaiVersion = 0;
  std::vector<std::string> features;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"port", "the port of the application's internal server"},
                      {"uiDir", "the folder of the application's web interface"},
                      {"uiVersion", "the web interface's version; the application's when the manifest names none"}}};
  }
};
BOOST_DESCRIBE_STRUCT(AppManifestAnswer, (), (name, type, port, uiDir, uiCdn, uiIndex, uiVersion, version, swaiVersion, features))

struct AppManifestsAnswer {
  std::vector<AppManifestAnswer> apps;
  static pellix::http::router::BodyRules Rules() { return {.about = {{"apps", "this application's manifest, alone"}}}; }
};
BOOST_DESCRIBE_STRUCT(AppManifestsAnswer, (), (apps))

struct DeviceUpdateAnswer {
  std::string version;
  std::string releaseNotesURL;
};
BOOST_DESCRIBE_STRUCT(DeviceUpdateAnswer, (), (version, releaseNotesURL))

struct DeviceMetadataAnswer {
  std::int64_t wifiExperience = 0;
  bool has2_4GHz = false;
  bool has5GHz = false;
};
BOOST_DESCRIBE_STRUCT(DeviceMetadataAnswer, (), (wifiExperience, has2_4GHz, has5GHz))

struct DeviceFeaturesAnswer {
  bool homeKit = false;
};
BOOST_DESCRIBE_STRUCT(DeviceFeaturesAnswer, (), (homeKit))

// A device of the console's list; every key is left out when it is empty (or zero).
struct DeviceAnswer {
  std::optional<std::string> uniqueId;
  std::optional<std::string> mac;
  std::optional<std::string> ip;
  std::optional<std::string> name;
  std::optional<std::string> status;
  std::optional<std::string> firmwareStatus;
  std::optional<DeviceUpdateAnswer> updateAvailable;
  std::optional<std::string> firmware;
  std::optional<std::int64_t> startupTime;
  std::optional<std::int64_t> adoptionTime;
  std::optional<std::string> guid;
  std::optional<std::string> shortname;
  std::optional<DeviceMetadataAnswer> metadata;
  std::optional<DeviceFeaturesAnswer> features;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"updateAvailable", "the firmware the device may update to"},
                      {"startupTime", "Unix seconds"},
                      {"adoptionTime", "Unix seconds"}}};
  }
};
BOOST_DESCRIBE_STRUCT(DeviceAnswer, (),
                      (uniqueId, mac, ip, name, status, firmwareStatus, updateAvailable, firmware, startupTime, adoptionTime, guid,
                       shortname, metadata, features))

struct DevicesAnswer {
  std::vector<DeviceAnswer> devices;
};
BOOST_DESCRIBE_STRUCT(DevicesAnswer, (), (devices))

struct StorageDiskAnswer {
  std::string healthy;
  std::string model;
  std::int64_t poweronhrs = 0;
  std::int64_t rpm = 0;
  std::string sata;
  std::string serial;
  std::int64_t size = 0;
  std::int64_t slot = 0;
  std::string state;
  std::int64_t temperature = 0;
  std::string type;
  std::string node;
  std::vector<std::string> reason;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"poweronhrs", "hours the disk has been on"}, {"size", "bytes"}, {"temperature", "°C"}}};
  }
};
BOOST_DESCRIBE_STRUCT(StorageDiskAnswer, (),
                      (healthy, model, poweronhrs, rpm, sata, serial, size, slot, state, temperature, type, node, reason))

struct StorageRaidAnswer {
  std::int64_t expected = 0;
  std::int64_t had_most = 0;
  std::vector<std::string> members;
};
BOOST_DESCRIBE_STRUCT(StorageRaidAnswer, (), (expected, had_most, members))

struct StorageSpaceReasonAnswer {
  std::string type;
  std::string level;
  std::int64_t slot = 0;
};
BOOST_DESCRIBE_STRUCT(StorageSpaceReasonAnswer, (), (type, level, slot))

struct StorageSpaceAnswer {
  std::string device;
  std::string health;
  std::string action;
  std::string space_type;
  std::int64_t total_bytes = 0;
  std::int64_t used_bytes = 0;
  std::int64_t estimate = 0;
  std::int64_t progress = 0;
  pellix::http::router::Nullable<StorageRaidAnswer> raid;
  std::vector<StorageSpaceReasonAnswer> reasons;
  static pellix::http::router::BodyRules Rules() {
    return {.about = {{"raid", "the space's RAID set; null when it has none"}}};
  }
};
BOOST_DESCRIBE_STRUCT(StorageSpaceAnswer, (),
                      (device, health, action, space_type, total_bytes, used_bytes, estimate, progress, raid, reasons))

// The console's storage summary, as the core service last reported it.
struct StorageSummaryAnswer {
  std::vector<StorageDiskAnswer> disks;
  std::vector<StorageSpaceAnswer> spaces;
};
BOOST_DESCRIBE_STRUCT(StorageSummaryAnswer, (), (disks, spaces))

struct StorageStateAnswer {
  bool ready = false;
  static pellix::http::router::BodyRules Rules() { return {.about = {{"ready", "whether the console's storage is ready"}}}; }
};
BOOST_DESCRIBE_STRUCT(StorageStateAnswer, (), (ready))

}  // namespace brevane::core
