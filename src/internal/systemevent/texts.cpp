/*
 * Builds the wording that events use for sizes, snapshot times, pools and disks. Disk and pool
 * lists share one joiner and disk places one suffix helper, so the same thing reads alike in the
 * texts built on them. Where a list of disks gets a single place, the first disk alone decides it.
 * Snapshot times are handed on to the legacy formatters, whose output depends on the process's
 * time zone.
 */
#include "internal/systemevent/texts.h"

#include <fmt/format.h>

#include "internal/systemevent/legacy.h"

namespace tavix::systemevent {

namespace {

// "A", "A and B", "A, B, and C".
std::string JoinMail(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      // A pair takes no comma; from three names on, the last one does. With three names, i = 1
      // adds ", " and i = 2 adds ", and ".
      if (names.size() == 2) {
        out += " and ";
      } else {
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += names[i];
  }
  return out;
}

// The result starts with a blank because callers append it straight to a name. Any type other than
// expansion counts as the console.
std::string EnclosureSuffix(const storage::DiskName& disk) {
  if (disk.enclosure_type == storage::enclosure_type::kExpansion) {
    return fmt::format(" on enclosure {}", disk.enclosure_index);
  }
  return " on console";
}

}  // namespace

std::string GetHumanReadableSizeForLimit(std::int64_t bytes) {
  // The unit is picked before rounding: 999'996'000'000 bytes stay in GB, 999.996 rounds to
  // "1000.00", and the result is "1000 GB".
  const bool tera = bytes >= 1'000'000'000'000;
  const double q = static_cast<double>(bytes) / (tera ? 1e12 : 1e9);
  std::string number = fmt::format("{:.2f}", q);
  // Only a full ".00" goes, so 1.50 keeps its zero.
  if (number.ends_with(".00")) number.resize(number.size() - 3);
  return number + (tera ? " TB" : " GB");
}

std::string LimitText(std::int64_t limit_gb) {
  if (limit_gb <= 0) return "the same size as the console";
  // A limit past what bytes can hold is written from its terabytes.
  if (limit_gb > INT64_MAX / 1'000'000'000) {
    // The last limit that fits is 9,223,372,036; one more would overflow the multiplication below.
    // 9,223,372,037 becomes "9223372.04 TB" here.
    std::string number = fmt::format("{:.2f}", static_cast<double>(limit_gb) / 1e3);
    if (number.ends_with(".00")) number.resize(number.size() - 3);
    return number + " TB";
  }
  return GetHumanReadableSizeForLimit(limit_gb * 1'000'000'000);
}

std::string GetSnapshotTimestampText(model::Time t) { return FormatSnapshotTime(t); }

std::string GetSnapshotTimestampTextFromTimeAndName(model::Time t, std::string_view name,
                                                    std::string_view file_system_type) {
  if (!name.empty()) return std::string(name);
  if (file_system_type == "ZFS") return FormatSnapshotTimeZFS(t);
  return FormatSnapshotTime(t);
}

std::string GetPersonalDriveText(std::string_view name) { return fmt::format("{}'s personal drive", name); }

std::string PoolText(std::int64_t number) { return fmt::format("Storage Pool {}", number); }

std::string CacheModeText(std::string_view mode) {
  if (mode == "readOnly") return "read-only";
  if (mode == "readWrite") return "read-write";
  return "";
}

std::string GetDiskTextWithEnclosure(const storage::DiskName& disk) { return disk.String() + EnclosureSuffix(disk); }

std::string GetSmartTestDiskText(std::string_view type, std::string_view slot_id, bool m2) {
  // An empty type wins over m2, so an M.2 disk without a type is still written as a bay.
  if (type.empty()) return fmt::format("Bay {}", slot_id);
  if (m2) return fmt::format("M.2 {} {}", type, slot_id);
  return fmt::format("{} {}", type, slot_id);
}

std::string FormatDrivesMailText(std::span<const storage::DiskName> disks) {
  std::vector<std::string> names;
  names.reserve(disks.size());
  for (const auto& d : disks) names.push_back(d.String());
  return JoinMail(names);
}

std::string GetPoolLocationText(std::span<const storage::DiskName> disks) {
  // front() on an empty span is undefined, so emptiness is tested first.
  if (!disks.empty() && disks.front().enclosure_type == storage::enclosure_type::kExpansion) {
    return fmt::format("Enclosure {}", disks.front().enclosure_index);
  }
  return "Console";
}

std::string FormatDrivesTextWithEnclosure(std::span<const storage::DiskName> disks) {
  if (disks.empty()) return " on console";
  return FormatDrivesMailText(disks) + EnclosureSuffix(disks.front());
}

std::vector<pb::PanelDataHardDrives::Drive> GetHardDrivesPanelData(std::span<const storage::DiskName> disks) {
  std::vector<pb::PanelDataHardDrives::Drive> out;
  out.reserve(disks.size());
  for (const auto& d : disks) {
    auto& e = out.emplace_back();
    e.set_name(d.String());
    // The id keeps the raw slot id, for example "exp-2-5" beside the name "HDD 5".
    e.set_id(d.slot_id);
  }
  return out;
}

std::string FormatStoragePoolsText(std::span<const std::int64_t> numbers) {
  std::vector<std::string> names;
  names.reserve(numbers.size());
  for (std::int64_t n : numbers) names.push_back(PoolText(n));
  return JoinMail(names);
}

std::vector<pb::PanelDataStoragePools::StoragePool> GetStoragePoolsPanelData(std::span<const std::int64_t> numbers,
                                                                              std::span<const std::string> ids) {
  std::vector<pb::PanelDataStoragePools::StoragePool> out;
  out.reserve(numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    auto& e = out.emplace_back();
    e.set_name(PoolText(numbers[i]));
    // The numbers set how many entries there are: missing ids become empty and surplus ids are
    // ignored.
    e.set_id(i < ids.size() ? ids[i] : std::string());
  }
  return out;
}

}  // namespace tavix::systemevent
