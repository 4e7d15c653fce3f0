// How storage events name disks, pools, sizes, RAID levels and cache modes in their
// texts, mails and panel rows. Pure functions over the storage service's records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "panel.pb.h"
#include "pkg/storage/records.h"

namespace tavix::storageevent {

namespace pb = ::tavix::drive::sysevent;
using pkg::storage::DiskName;

// " on enclosure <index>" for a disk in an expansion enclosure, else " on console".
[[nodiscard]] std::string EnclosureSuffix(const DiskName& disk);
// The display name with its location: "HDD 5 on enclosure 2", "Bay 3 on console".
[[nodiscard]] std::string DiskText(const DiskName& disk);
// A disk under test: "M.2 SSD 1" for a cache slot, "HDD 3", or "Bay 3" without a type.
// The slot id is used as reported.
[[nodiscard]] std::string SmartTestDiskText(std::string_view type, std::string_view slot_id, bool cache_slot);
// Texts joined as a list: "A", "A and B", "A, B, and C"; "" for none.
[[nodiscard]] std::string JoinList(const std::vector<std::string>& items);
// The disks' display names as a list.
[[nodiscard]] std::string DrivesMailText(const std::vector<DiskName>& disks);
// "Enclosure <index>" when the first disk lies in an expansion enclosure, else "Console".
[[nodiscard]] std::string PoolLocationText(const std::vector<DiskName>& disks);
// The list followed by the first disk's location (" on console" for none).
[[nodiscard]] std::string DrivesTextWithEnclosure(const std::vector<DiskName>& disks);
// One panel entry per disk: its display name and slot id.
[[nodiscard]] pb::PanelDataHardDrives HardDrivesPanelData(const std::vector<DiskName>& disks);

// "Storage Pool <number>".
[[nodiscard]] std::string PoolText(std::int64_t number);
[[nodiscard]] std::string StoragePoolsText(const std::vector<std::int64_t>& numbers);
// One entry per number; the id at the same place, "" where the ids run out.
[[nodiscard]] pb::PanelDataStoragePools StoragePoolsPanelData(const std::vector<std::int64_t>& numbers,
                                                              const std::vector<std::string>& ids);

// Decimal size: below 10^12 bytes in GB, from there in TB, two decimals without a
// trailing ".00" ("960 GB", "1.50 TB", "4 TB").
[[nodiscard]] std::string SizeTextForLimit(std::int64_t bytes);
// "RAID 0" ... "RAID 10" for "raid0" ... "raid10"; "" for any other level.
[[nodiscard]] std::string RaidText(std::string_view level);
// "read-only" / "read-write" for "readOnly" / "readWrite"; "" for any other mode.
[[nodiscard]] std::string ModeText(std::string_view mode);
// The first byte upper-cased.
[[nodiscard]] std::string Capitalized(std::string text);
// "Quick" / "Extended" for "quick" / "extended"; "" for any other type.
[[nodiscard]] std::string SmartTestTypeText(std::string_view type);
// "Enclosure <index>".
[[nodiscard]] std::string EnclosureText(std::uint32_t index);

}  // namespace tavix::storageevent
