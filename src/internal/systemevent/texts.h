// The fixed texts of event parameters and storage events: sizes ("500 GB", "1.50 TB"),
// limits in gigabytes, snapshot times, personal drives, and how storage events name
// disks ("HDD 5 on enclosure 2"), lists of disks and pools, and their panel entries.
// All are pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/basic.h"
#include "panel.pb.h"
#include "pkg/storage/records.h"

namespace tavix::systemevent {

namespace pb = ::tavix::drive::sysevent;
namespace storage = ::tavix::pkg::storage;

// Decimal units: below 10^12 bytes in GB, else in TB, two decimals with ".00" dropped.
[[nodiscard]] std::string GetHumanReadableSizeForLimit(std::int64_t bytes);
// A limit in whole gigabytes: 0 or less is "the same size as the console".
[[nodiscard]] std::string LimitText(std::int64_t limit_gb);

// The time's standard text ("2024-05-01 13:45:07.5 +0200 CEST") in the local zone.
[[nodiscard]] std::string GetSnapshotTimestampText(model::Time t);
// The snapshot's name when it has one; otherwise its time, written as ZFS names
// snapshots when the pools are ZFS, else in the standard text.
[[nodiscard]] std::string GetSnapshotTimestampTextFromTimeAndName(model::Time t, std::string_view name,
                                                                  std::string_view file_system_type);
// "<name>'s personal drive".
[[nodiscard]] std::string GetPersonalDriveText(std::string_view name);

// "Storage Pool 3".
[[nodiscard]] std::string PoolText(std::int64_t number);
// A cache mode as events write it: "read-only" for "readOnly", "read-write" for
// "readWrite", "" for any other mode.
[[nodiscard]] std::string CacheModeText(std::string_view mode);

// A disk's display name and where it sits: "HDD 5 on enclosure 2", "Bay 3 on console".
[[nodiscard]] std::string GetDiskTextWithEnclosure(const storage::DiskName& disk);
// "M.2 SSD 1", "SSD 1", or "Bay 1" for an empty type; the slot id as given.
[[nodiscard]] std::string GetSmartTestDiskText(std::string_view type, std::string_view slot_id, bool m2);
// The display names: "A", "A and B", "A, B, and C".
[[nodiscard]] std::string FormatDrivesMailText(std::span<const storage::DiskName> disks);
// "Enclosure <n>" when the first disk is in an expansion enclosure, else "Console".
[[nodiscard]] std::string GetPoolLocationText(std::span<const storage::DiskName> disks);
// The drives mail text followed by where the first disk sits (" on console" alone for
// no disks).
[[nodiscard]] std::string FormatDrivesTextWithEnclosure(std::span<const storage::DiskName> disks);
// One panel entry per disk: display name and slot id.
[[nodiscard]] std::vector<pb::PanelDataHardDrives::Drive> GetHardDrivesPanelData(
    std::span<const storage::DiskName> disks);
// The pool texts joined like the drives mail text.
[[nodiscard]] std::string FormatStoragePoolsText(std::span<const std::int64_t> numbers);
// One panel entry per number; the id at the same position, "" past the end of `ids`.
[[nodiscard]] std::vector<pb::PanelDataStoragePools::StoragePool> GetStoragePoolsPanelData(
    std::span<const std::int64_t> numbers, std::span<const std::string> ids);

}  // namespace tavix::systemevent
