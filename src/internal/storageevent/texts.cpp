#include "internal/storageevent/texts.h"

#include <cctype>
#include <cstdio>

#include <fmt/format.h>

namespace tavix::storageevent {

namespace {
bool InExpansion(const DiskName& d) { return d.enclosure_type == "expansion"; }
}  // namespace

std::string EnclosureSuffix(const DiskName& disk) {
  if (InExpansion(disk)) return fmt::format(" on enclosure {}", disk.enclosure_index);
  return " on console";
}

std::string DiskText(const DiskName& disk) { return disk.String() + EnclosureSuffix(disk); }

std::string SmartTestDiskText(std::string_view type, std::string_view slot_id, bool cache_slot) {
  if (type.empty()) return fmt::format("Bay {}", slot_id);
  if (cache_slot) return fmt::format("M.2 {} {}", type, slot_id);
  return fmt::format("{} {}", type, slot_id);
}

std::string JoinList(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  if (items.size() == 1) return items[0];
  if (items.size() == 2) return items[0] + " and " + items[1];
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? ", and " : ", ";
    out += items[i];
  }
  return out;
}

std::string DrivesMailText(const std::vector<DiskName>& disks) {
  std::vector<std::string> names;
  names.reserve(disks.size());
  for (const auto& d : disks) names.push_back(d.String());
  return JoinList(names);
}

std::string PoolLocationText(const std::vector<DiskName>& disks) {
  if (!disks.empty() && InExpansion(disks.front())) return fmt::format("Enclosure {}", disks.front().enclosure_index);
  return "Console";
}

std::string DrivesTextWithEnclosure(const std::vector<DiskName>& disks) {
  return DrivesMailText(disks) + (disks.empty() ? std::string(" on console") : EnclosureSuffix(disks.front()));
}

pb::PanelDataHardDrives HardDrivesPanelData(const std::vector<DiskName>& disks) {
  pb::PanelDataHardDrives out;
  for (const auto& d : disks) {
    auto* e = out.add_drives();
    e->set_name(d.String());
    e->set_id(d.slot_id);
  }
  return out;
}

std::string PoolText(std::int64_t number) { return fmt::format("Storage Pool {}", number); }

std::string StoragePoolsText(const std::vector<std::int64_t>& numbers) {
  std::vector<std::string> names;
  names.reserve(numbers.size());
  for (auto n : numbers) names.push_back(PoolText(n));
  return JoinList(names);
}

pb::PanelDataStoragePools StoragePoolsPanelData(const std::vector<std::int64_t>& numbers,
                                                const std::vector<std::string>& ids) {
  pb::PanelDataStoragePools out;
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    auto* e = out.add_storagepools();
    e->set_name(PoolText(numbers[i]));
    e->set_id(i < ids.size() ? ids[i] : std::string());
  }
  return out;
}

std::string SizeTextForLimit(std::int64_t bytes) {
  const bool tb = bytes >= 1'000'000'000'000LL;
  const double v = static_cast<double>(bytes) / (tb ? 1e12 : 1e9);
  std::string num = fmt::format("{:.2f}", v);
  if (num.size() >= 3 && num.ends_with(".00")) num.resize(num.size() - 3);
  return num + (tb ? " TB" : " GB");
}

std::string RaidText(std::string_view level) {
  for (std::string_view n : {"0", "1", "4", "5", "6", "10"}) {
    if (level.size() == 4 + n.size() && level.starts_with("raid") && level.substr(4) == n) return fmt::format("RAID {}", n);
  }
  return "";
}

std::string ModeText(std::string_view mode) {
  if (mode == "readOnly") return "read-only";
  if (mode == "readWrite") return "read-write";
  return "";
}

std::string Capitalized(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

std::string SmartTestTypeText(std::string_view type) {
  if (type == "quick") return "Quick";
  if (type == "extended") return "Extended";
  return "";
}

std::string EnclosureText(std::uint32_t index) { return fmt::format("Enclosure {}", index); }

}  // namespace tavix::storageevent
