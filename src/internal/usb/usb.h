// USB drives: the console's external-storage tool's list of attached disks and their
// volumes, and the drives kept in step with it (rows of shared_drives of type "usb",
// each id the name-based id of its volume's file-system UUID): synchronisation, eject,
// format and relabelling. The tool runs from the configured tool folders, under sudo
// for every command but the listing; device paths come only from the tool's own list,
// labels are checked before any tool runs and passed after "--".
//
//   usb::Manager m({.db = db, .tools = tools, .log = log});
//   auto r = m.SyncUSBDriveStatus(ctx);   // what arrived, what cannot be used, what went
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/storage/tools.h"

namespace tavix::usb {

inline constexpr std::string_view kTool = "tavextstorage";

inline constexpr pellix::Sentinel kStorageNotFound{"storage not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kVolumeNotFound{"volume not found", pellix::Kind::kNotFound};
inline constexpr pellix::Sentinel kInvalidLabel{"invalid label", pellix::Kind::kInvalid};
inline constexpr pellix::Sentinel kBeingConfigured{"drive is already being configured", pellix::Kind::kConflict};

struct DiskInfo {
  std::string path, model, vendor;
  std::int64_t size = 0;
  std::string serial;
};

struct Child {
  std::string path;
  std::uint64_t size = 0;
  std::string partuuid, uuid, fstype, mountpoint, fssize, fsused, label, rw_status;
  // An EFI system partition.
  [[nodiscard]] bool IsEFI() const { return fstype == "vfat" && label == "EFI"; }
};

struct ExtStorage {
  DiskInfo disk_info;
  std::vector<Child> children;
};

// The tool's listing: a JSON array of disks. Sizes may come as numbers or texts.
[[nodiscard]] pellix::Result<std::vector<ExtStorage>> ParseList(std::string_view json);

// A label the file system can carry: not empty, no control character, not starting with
// "-", and at most 11 bytes on vfat, 15 characters on exfat, 16 bytes on ext4.
[[nodiscard]] pellix::Status ValidateLabel(std::string_view label, std::string_view fstype);

// The drive id of a volume's file-system UUID, as text.
[[nodiscard]] std::string DriveID(std::string_view volume_uuid);

struct SyncResult {
  std::vector<std::string> injected, not_recognized, ejected, ejected_unsafely;
  pellix::Status error = pellix::Ok();
};

// Required: db, tools (Check, when the USB manager is made).
struct Deps {
  std::shared_ptr<pellix::database::Service> db;
  std::shared_ptr<const pkg::storage::Tools> tools;
  pellix::logger::LoggerPtr log;
  // While a format waits for the new volume's drive: synchronise on each try, for
  // consoles whose mount hooks do not reach the daemon.
  bool sync_while_waiting = false;

  [[nodiscard]] pellix::Status Check() const { return pellix::RequireMembers("usb::Deps", {PX_MEMBER(db), PX_MEMBER(tools)}); }
};

class Manager {
 public:
  explicit Manager(Deps d) : d_((pellix::MustHave(d.Check()), std::move(d))) {}

  [[nodiscard]] pellix::Result<std::vector<ExtStorage>> ListExtStorage(const pellix::Context& ctx) const;
  [[nodiscard]] SyncResult SyncUSBDriveStatus(const pellix::Context& ctx);
  // The same with every row read and written on `q` (a caller's transaction, such as a
  // configuration restore's), so the rows commit or roll back with the caller's work.
  [[nodiscard]] SyncResult SyncUSBDriveStatusOn(const pellix::Context& ctx, pellix::database::Querier& q);
  [[nodiscard]] pellix::Status EjectUSBDrive(const pellix::Context& ctx, const std::string& drive_id);
  // fstype: "exfat", "ext4" or "vfat". The drive's member roles move to the new volume's id.
  [[nodiscard]] pellix::Status FormatDrive(const pellix::Context& ctx, const std::string& drive_id, const std::string& fstype);
  [[nodiscard]] pellix::Status RenameUSBDrive(const pellix::Context& ctx, const std::string& drive_id, const std::string& label);
  [[nodiscard]] pellix::Result<std::map<std::string, Child>> GetUSBDriveInfoMap(const pellix::Context& ctx) const;

 private:
  // `on`: the caller's querier; null: the pooled connections.
  SyncResult Sync(const pellix::Context& ctx, pellix::database::Querier* on);
  pellix::Status Run(const pellix::Context& ctx, std::string_view what, std::vector<std::string> args) const;
  pellix::Result<Child> ChildByDriveID(const pellix::Context& ctx, const std::string& id) const;
  // Marks the drive as being formatted or relabelled until the result is let go; null
  // when it already is.
  std::shared_ptr<void> Configure(const std::string& id);

  Deps d_;
  std::mutex sync_mu_;
  std::mutex configuring_mu_;
  std::set<std::string> configuring_;
};

}  // namespace tavix::usb
