// The five tables of the iSCSI target service: host groups (kernel targets), their
// initiator access lists, portals and LUN mappings, and the LUNs. The database is the
// source of truth; the kernel target is made to match it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/basic.h"
#include "pkg/tvorm/orm.h"
#include "pkg/tvorm/table.h"

namespace tavix::iscsi {

using tvorm::Uuid;

// The host group seeded by the migrations; its IQN stays empty until the first
// reconciliation with the kernel target.
inline constexpr Uuid kDefaultHostGroupID = model::FixedUuid("d16597db-488a-4e2e-ac65-bbf843718a53");

struct ISCSITargetACL : model::Timestamps {
  Uuid id{};
  Uuid target_id{};
  std::string iqn;      // the initiator's IQN
  std::string os_type;  // an OSType value
  bool operator==(const ISCSITargetACL&) const = default;
};
const tvorm::Table<ISCSITargetACL>& ISCSITargetACLTable();

struct ISCSITargetPortal : model::Timestamps {
  Uuid target_id{};
  std::string ip_address;
  std::int32_t port = 0;
  bool operator==(const ISCSITargetPortal&) const = default;
};
const tvorm::Table<ISCSITargetPortal>& ISCSITargetPortalTable();

struct ISCSITarget;

// One LUN mapped into a host group at a logical index (the LUN number initiators see).
struct ISCSITargetLun : model::Timestamps {
  Uuid target_id{};
  Uuid lun_id{};
  std::int32_t logical_index = 0;
  bool operator==(const ISCSITargetLun&) const = default;
};
const tvorm::Table<ISCSITargetLun>& ISCSITargetLunTable();

struct ISCSITarget : model::Timestamps {
  Uuid id{};
  std::string name;
  std::string iqn;
  bool enabled = false;
  // Relations, filled by LoadTargetRelations.
  std::vector<ISCSITargetACL> acls;
  std::vector<ISCSITargetPortal> portals;
  std::vector<ISCSITargetLun> luns;
  bool operator==(const ISCSITarget&) const = default;
};
const tvorm::Table<ISCSITarget>& ISCSITargetTable();

struct ISCSILun : model::Timestamps {
  Uuid id{};
  std::string name;
  std::string drive_name;  // the dataset folder: a random UUID chosen at creation, not the id
  std::string storage_pool_id;
  std::int64_t quota_gb = 0;  // decimal gigabytes of 1000000000 bytes
  std::string provision_type;
  std::string data_sync;
  std::string record_size;
  std::string compression_level;
  std::int64_t usage_bytes = 0;  // not stored
  bool operator==(const ISCSILun&) const = default;
};
const tvorm::Table<ISCSILun>& ISCSILunTable();

// Fills the ACLs, portals and LUN mappings of each target (ordered by IQN, IP address and
// logical index).
[[nodiscard]] pellix::Status LoadTargetRelations(tvorm::db::Querier& q, std::vector<ISCSITarget>& targets);

// The order in which the configuration backup saves and restores the tables.
inline constexpr std::string_view kBackupTableOrder[] = {"iscsi_luns", "iscsi_targets", "iscsi_target_portals",
                                                         "iscsi_target_acls", "iscsi_target_luns"};

}  // namespace tavix::iscsi
