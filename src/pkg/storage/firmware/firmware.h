// What the storage backends take from the firmware's slot and disk messages: where a slot
// sits, a disk's risk reasons by name, an SSD's remaining life and the figures of the
// health score. The backends' side only: the service's public records stay free of the
// schema types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/storage/records.h"
#include "tavix/firmware/storage/v2/slot.pb.h"

namespace tavix::pkg::storage::firmware {

namespace v2 = tavix::firmware::storage::v2;

// A firmware slot with the enclosure it was read from.
struct SlotDisk {
  v2::SlotDisk slot;
  EnclosureType enclosure_type = std::string(enclosure_type::kMain);
  std::uint32_t enclosure_index = 0;

  [[nodiscard]] std::string GetSlotID() const { return SlotID(slot.index(), enclosure_type, enclosure_index); }
  [[nodiscard]] const EnclosureType& GetEnclosureType() const { return enclosure_type; }
  [[nodiscard]] std::uint32_t GetEnclosureIndex() const { return enclosure_index; }
  [[nodiscard]] std::string GetLocation() const { return Location(enclosure_type, enclosure_index); }
};

// The risk reasons by their value names, in the order received (a number the schema does
// not know stays its digits).
[[nodiscard]] std::vector<std::string> RiskReasonNames(const v2::DiskAbnormalInfo& info);
[[nodiscard]] std::vector<std::string> IncompatibleReasonNames(const v2::DiskAbnormalInfo& info);

// A disk's identity and SMART figures from its information message, into a backend's disk
// record (any record with these fields). A figure the message leaves out reads empty or 0.
template <typename Record>
void FillDiskFigures(Record& d, const v2::DiskInfo& info) {
  const auto& si = info.smart_info();
  if (si.type() == v2::DISK_TYPE_HDD) d.type = std::string(disk_type::kHDD);
  if (si.type() == v2::DISK_TYPE_SSD) d.type = std::string(disk_type::kSSD);
  d.rpm = si.has_hdd() ? si.hdd().rpm() : 0;
  d.model = si.model();
  d.serial = si.serial();
  d.firmware = si.firmware();
  d.size = si.size_bytes();
  d.sata = si.sata().version();
  d.ata = si.sata().ata_version();
  d.nvme_version = si.nvme().version();
  switch (si.sector_format()) {
    case v2::DISK_SECTOR_FORMAT_512E: d.sector_format = std::string(sector_format::k512E); break;
    case v2::DISK_SECTOR_FORMAT_512N: d.sector_format = std::string(sector_format::k512N); break;
    case v2::DISK_SECTOR_FORMAT_4KN: d.sector_format = std::string(sector_format::k4KN); break;
    default: break;
  }
  const auto& sa = info.smart_attr();
  d.temperature = sa.temperature_celsius();
  d.power_on_hours = sa.power_on_hours();
  d.bad_sector_count = sa.has_hdd() ? sa.hdd().bad_sector_count() : 0;
  d.uncorrectable_sector_count = sa.uncorrectable_sector_count();
  d.read_error_rate = sa.read_error_rate();
  d.smart_read_error_count = sa.failed_smart_request_count();
  d.risk_reasons = RiskReasonNames(info.abnormal_info());
}

// An SSD's remaining life in percent: the explicit value when sent; else the percentage,
// where 255 means none and 0 counts only with the too-short-life-span risk reason. Absent
// for a disk without SSD attributes.
[[nodiscard]] std::optional<std::uint32_t> GetDiskInfoLifeSpan(const v2::DiskInfo& info);

// The health score's figures of a disk; no disk, no information or no SMART attributes give
// has_smart_attributes false.
[[nodiscard]] HealthInputs HealthInputsOf(const v2::SlotDisk& slot);

// The reverse of FillDiskFigures, into the public disk record: a backend's disk record's
// type, state, identity, SMART and throughput figures, latest SMART test and device, with
// the health score of that state from `slot`. Where the disk sits (slot, pool, groups,
// spares) is the backend's to fill.
template <typename Record>
void FillDiskView(Disk& d, const Record& r, const v2::SlotDisk& slot) {
  d.type = r.type;
  d.state = r.State();
  d.rpm = r.rpm;
  d.model = r.model;
  d.size = r.size;
  d.sata = r.sata;
  d.ata = r.ata;
  d.nvme_version = r.nvme_version;
  d.firmware = r.firmware;
  d.sector_format = r.sector_format;
  d.serial = r.serial;
  d.temperature = r.temperature;
  d.power_on_hours = r.power_on_hours;
  d.bad_sector_count = r.bad_sector_count;
  d.uncorrectable_sector_count = r.uncorrectable_sector_count;
  d.life_span = r.LifeSpan();
  d.read_error_rate = r.read_error_rate;
  d.smart_read_error_count = r.smart_read_error_count;
  d.risk_reasons = r.risk_reasons;
  d.incompatible_reasons = r.incompatible_reasons;
  d.read_kbps = r.io_stat.read_kbps;
  d.write_kbps = r.io_stat.write_kbps;
  d.smart_test = r.latest_smart_test;
  d.smart_test_supported = !r.device.empty() && r.smart_test_supported;
  d.health_score = DiskHealthScore(d.state, r.type, HealthInputsOf(slot));
  d.device = r.device;
}

}  // namespace tavix::pkg::storage::firmware
