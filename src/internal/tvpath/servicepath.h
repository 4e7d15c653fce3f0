// Where the daemon's data lives on disk: every storage pool keeps it in one service
// directory, <volume>/<pool id>/.srv/.tavix-drive, and a console that has not switched to
// pools yet keeps it all in "/srv/.tavix-drive". The resolver here answers which service
// directory a pool, a shared drive, a user's personal drive or a storage profile uses,
// which service directory an absolute path lies in, and which ones exist.
//
// The fixed host folders ("/volume", "/srv/.tavix-drive", "/usbvolume") sit under the
// host root (brevane/application/host_root.h), so the tests and the local run use the
// simulator's sandbox. The default resolver starts in the constant mode and is switched
// to the pool mode once by start-up (InitMultiPool), before any background task runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/error.h"

namespace pellix::database {
class Service;
class ReadCache;
}

namespace tavix::tvpath {

inline constexpr std::string_view kLegacyStoragePoolID = "1a826fa2-9102-40f2-8525-e077fcb147c0";
inline constexpr std::string_view kLegacyServiceDir = "/srv/.tavix-drive";
inline constexpr std::string_view kVolumeDir = "/volume";
inline constexpr std::string_view kUSBVolumeDir = "/usbvolume";
// The service folder inside a pool's folder (two path elements).
inline constexpr std::string_view kServiceFolder = ".srv/.tavix-drive";

inline constexpr pellix::Sentinel kErrNoStoragePool{"has no storage pool"};
inline constexpr pellix::Sentinel kErrNameMapsToMultiplePools{"name maps to more than one storage pool"};

// One path segment cut from the front of a text: leading "/" are skipped, the rest keeps
// its leading "/", and `found` says whether anything follows the segment.
//   "/a" -> {a, "", false}   "/a/b" -> {a, "/b", true}   "/" -> {"", "", false}
struct Cut {
  std::string_view segment;
  std::string_view rest;
  bool found = false;
};
[[nodiscard]] Cut CutFirstSegment(std::string_view text);

// An absolute, cleaned service directory. Immutable; copy freely.
class ServicePath {
 public:
  ServicePath() = default;
  explicit ServicePath(std::string path);

  [[nodiscard]] const std::string& String() const { return path_; }
  [[nodiscard]] std::string HomeDir() const;
  [[nodiscard]] std::string ThumbnailDir() const;
  // The pool id of the directory: the legacy id for the legacy directory, else the
  // element after the volume folder (for a USB service path, the volume UUID).
  [[nodiscard]] std::string StoragePoolID() const;

  friend bool operator==(const ServicePath&, const ServicePath&) = default;

 private:
  std::string path_;
};

// The database facts the resolver needs. Failures pass through unchanged; a row without
// a pool gives kErrNoStoragePool, no row gives pellix::kNotFound.
class ServicePathDB {
 public:
  struct SharedDriveLocation {
    std::string pool_id;
    std::string dir_name;
    std::string name = {};  // the drive's name as stored (a look-up takes any letter case); empty: as asked
  };
  virtual ~ServicePathDB() = default;
  [[nodiscard]] virtual pellix::Result<SharedDriveLocation> GetSharedDriveLocationByName(std::string_view name) = 0;
  [[nodiscard]] virtual pellix::Result<std::string> GetSharedDriveNameByLocation(std::string_view pool_id,
                                                                               std::string_view dir_name) = 0;
  [[nodiscard]] virtual pellix::Result<std::string> GetStoragePoolIDByPersonalDriveUsername(std::string_view username) = 0;
  [[nodiscard]] virtual pellix::Result<std::string> GetStoragePoolIDByPolicyName(std::string_view policy_name) = 0;
  [[nodiscard]] virtual pellix::Result<std::string> GetStoragePoolIDBySharedDriveName(std::string_view name) = 0;
};

// The lookups over the main database (bound parameters only). With `reads` (a read
// cache over the database's change channel of the drive-access tables, which covers
// every table they read) their answers are kept between calls while nothing changes.
[[nodiscard]] std::shared_ptr<ServicePathDB> NewServicePathDB(std::shared_ptr<pellix::database::Service> db,
                                                              std::shared_ptr<pellix::database::ReadCache> reads = nullptr);
// The lookups of the constant mode: every pool is "dummy-storage-pool-id", a shared
// drive's folder is its name and a folder's name is the folder.
[[nodiscard]] std::shared_ptr<ServicePathDB> NewDummyServicePathDB();

using MinPoolIDFunc = std::function<pellix::Result<std::string>()>;

// The layout of the service directories on disk.
class VolumeServicePaths {
 public:
  virtual ~VolumeServicePaths() = default;
  [[nodiscard]] virtual pellix::Result<std::vector<std::string>> AllServicePaths() const = 0;
  [[nodiscard]] virtual std::string GetServicePath(std::string_view pool_id) const = 0;
  // The service directory a cleaned absolute path lies in, and the rest of the path
  // (empty or beginning with "/").
  [[nodiscard]] virtual pellix::Result<std::pair<std::string, std::string>> ParseServicePath(std::string_view path) const = 0;
};

// One folder per pool inside `volume_dir`, each with its service folder inside.
[[nodiscard]] std::shared_ptr<VolumeServicePaths> NewMultiPoolVolumePaths(std::string volume_dir);
// One service directory for everything.
[[nodiscard]] std::shared_ptr<VolumeServicePaths> NewConstantVolumePaths(std::string dir);

class ServicePathHelper {
 public:
  ServicePathHelper(std::shared_ptr<ServicePathDB> db, std::shared_ptr<VolumeServicePaths> layout,
                    MinPoolIDFunc get_min_pool_id);

  [[nodiscard]] ServicePath GetServicePathByStoragePoolID(std::string_view pool_id) const;
  [[nodiscard]] pellix::Result<ServicePath> GetServicePathBySharedDriveName(std::string_view name) const;
  [[nodiscard]] pellix::Result<ServicePath> GetServicePathByPersonalDriveName(std::string_view username) const;
  [[nodiscard]] pellix::Result<ServicePath> GetServicePathByPolicyName(std::string_view policy_name) const;
  [[nodiscard]] pellix::Result<ServicePath> GetMinPoolServicePath() const;
  [[nodiscard]] pellix::Result<std::vector<ServicePath>> AllServicePaths() const;
  [[nodiscard]] pellix::Result<std::pair<ServicePath, std::string>> ParseServicePath(std::string_view path) const;
  [[nodiscard]] ServicePath GetUSBServicePath(std::string_view volume_uuid) const;

  [[nodiscard]] ServicePathDB& db() const { return *db_; }

 private:
  std::shared_ptr<ServicePathDB> db_;
  std::shared_ptr<VolumeServicePaths> layout_;
  MinPoolIDFunc get_min_pool_id_;
};

// --- The default resolver -------------------------------------------------------------

// The host root the fixed folders are read under ("/" on a console). Set by start-up
// before InitMultiPool and before any background task; resets the default resolver to
// the constant mode under the new root. A relative root is made absolute against the
// working folder at the call.
void SetHostRoot(std::string host_root);
[[nodiscard]] std::string HostRoot();
// A fixed host folder ("/volume", "/usbvolume", "/srv/.tavix-drive") under the host root.
[[nodiscard]] std::string HostDir(std::string_view fixed);

// Switches the default resolver to the pool mode over <host root>/volume with the given
// lookups and minimum-pool function. Called once by start-up.
void InitMultiPool(std::shared_ptr<ServicePathDB> db, MinPoolIDFunc get_min_pool_id);
// Installs a resolver of the caller's choice (tests).
void SetDefaultHelper(std::shared_ptr<const ServicePathHelper> helper);
// The resolver in force; holding it keeps it alive across a switch.
[[nodiscard]] std::shared_ptr<const ServicePathHelper> DefaultHelper();
// Names the resolver in force: another value after every SetHostRoot, InitMultiPool and
// SetDefaultHelper, never one named before. A path built from a drive's fields under one
// value is the same path while it stays.
[[nodiscard]] const void* LayoutIdentity();

[[nodiscard]] ServicePath GetServicePathByStoragePoolID(std::string_view pool_id);
[[nodiscard]] pellix::Result<ServicePath> GetServicePathBySharedDriveName(std::string_view name);
[[nodiscard]] pellix::Result<ServicePath> GetServicePathByPersonalDriveName(std::string_view username);
[[nodiscard]] pellix::Result<ServicePath> GetServicePathByPolicyName(std::string_view policy_name);
[[nodiscard]] pellix::Result<ServicePath> GetMinPoolServicePath();
[[nodiscard]] pellix::Result<std::vector<ServicePath>> AllServicePaths();
[[nodiscard]] pellix::Result<std::pair<ServicePath, std::string>> ParseServicePath(std::string_view path);
[[nodiscard]] ServicePath GetUSBServicePath(std::string_view volume_uuid);

[[nodiscard]] std::string GetServicePathHomeDir(std::string_view pool_id);
[[nodiscard]] std::string GetServicePathSharedDriveDir(std::string_view pool_id);
[[nodiscard]] std::string GetServicePathUserTrashcanDir(std::string_view pool_id);
// The folder a removed user's personal drive is moved to; the user name is reduced to one
// safe folder-name segment.
[[nodiscard]] std::string NewTrashedPersonalDrivePath(std::string_view pool_id, std::string_view username);
[[nodiscard]] pellix::Result<std::vector<std::string>> AllUsersTrashcanPaths();
// True for a path inside one of the legacy folders that stay managed (".archives").
[[nodiscard]] bool IsLegacyServiceSubPath(std::string_view path);

}  // namespace tavix::tvpath
