/*
 * Turns firmware disk messages into plain values: reason numbers become schema names, and SMART
 * attributes become the inputs of the health score. The score's SSD figure goes through
 * GetDiskInfoLifeSpan, so an unknown life stays absent there too.
 */
#include "pkg/storage/firmware/firmware.h"

#include <algorithm>

#include "tavix-protobufs/enum_name.h"

namespace tavix::pkg::storage::firmware {

using tavix::protobufs::EnumName;

std::vector<std::string> RiskReasonNames(const v2::DiskAbnormalInfo& info) {
  std::vector<std::string> out;
  for (int r : info.risk_reasons()) out.push_back(EnumName(v2::DiskRiskReason_descriptor(), r));
  return out;
}

std::vector<std::string> IncompatibleReasonNames(const v2::DiskAbnormalInfo& info) {
  std::vector<std::string> out;
  for (int r : info.incompatible_reasons()) out.push_back(EnumName(v2::DiskIncompatibleReason_descriptor(), r));
  return out;
}

std::optional<std::uint32_t> GetDiskInfoLifeSpan(const v2::DiskInfo& info) {
  if (!info.smart_attr().has_ssd()) return std::nullopt;
  const auto& ssd = info.smart_attr().ssd();
  // Presence decides, not the value, so an explicit 0 is returned as 0 and the percentage is not
  // consulted.
  if (ssd.has_lifespan()) return ssd.lifespan();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  std::uint32_t percent = ssd.lifespan_percent();
#pragma GCC diagnostic pop
  if (percent == 255) return std::nullopt;
  // An unset number also reads as 0, so the risk reasons have to confirm that the life is really
  // used up.
  if (percent == 0) {
    const auto& reasons = info.abnormal_info().risk_reasons();
    bool short_life = std::find(reasons.begin(), reasons.end(), v2::DISK_RISK_REASON_TOO_SHORT_LIFE_SPAN) != reasons.end();
    if (!short_life) return std::nullopt;
  }
  return percent;
}

HealthInputs HealthInputsOf(const v2::SlotDisk& slot) {
  HealthInputs in;
  // Reading an absent submessage yields default values, so without this check a disk lacking SMART
  // data would look like one with zero bad sectors.
  if (!slot.has_disk() || !slot.disk().has_info() || !slot.disk().info().has_smart_attr()) return in;
  const auto& info = slot.disk().info();
  const auto& attr = info.smart_attr();
  in.has_smart_attributes = true;
  in.hdd_bad_sector_count = attr.has_hdd() ? attr.hdd().bad_sector_count() : 0;
  in.ssd_life_span = GetDiskInfoLifeSpan(info);
  in.uncorrectable_sector_count = attr.uncorrectable_sector_count();
  in.smart_self_assessment = attr.smart_self_assessment();
  in.failed_smart_request_count = attr.failed_smart_request_count();
  return in;
}

}  // namespace tavix::pkg::storage::firmware
