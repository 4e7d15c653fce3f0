// The record services the configuration backup drives, in their fixed order: which
// section each writes, which tables it owns and what it does in each restore pass.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/backup/data/data.h"
#include "internal/backup/data/records.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"

namespace tavix::backup {

// The hardware feature of consoles that can serve iSCSI.
inline constexpr int kISCSIHardwareFeature = 3;

// Required: device_id, system (Check, when the record services are made).
struct RecordDeps {
  pellix::logger::LoggerPtr logger;               // "backup"; null: nothing is logged
  std::function<std::string()> device_id;         // this console's device id
  std::shared_ptr<data::SystemBackup> system;     // the configuration service
  // Asked once per shared-drive restore; empty: a console without USB storage.
  std::function<bool()> has_usb_storage;
  // Brings the USB drive rows in line with the storage attached; empty: a console without
  // USB storage, nothing to do.
  std::function<pellix::Status(pellix::database::Querier&)> sync_usb_drives;
  // Whether the console's hardware has a feature (the iSCSI tables are restored only with
  // feature 3); empty: no feature.
  std::function<bool(int)> has_hardware_feature;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("backup::RecordDeps", {PX_MEMBER(device_id), PX_MEMBER(system)});
  }
};

// The record services of the subsystems this daemon has, in registration order.
[[nodiscard]] std::vector<std::shared_ptr<data::Service>> NewRecordServices(const RecordDeps& deps);

// The record service of one drive kind's snapshots (personal or shared), as the list above
// holds it; the snapshot tasks write its section again after each change.
[[nodiscard]] std::shared_ptr<data::Service> NewSnapshotRecords(bool personal, pellix::logger::LoggerPtr log);

// The row adjustments of sections whose older layouts carried other keys.
void PrepareNotificationConfig(boost::json::object& row);
void PrepareRemoteBackupRows(std::string_view table, boost::json::array& rows);

}  // namespace tavix::backup
