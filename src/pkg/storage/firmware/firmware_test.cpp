/*
 * Checks the life span rules, slot naming, reason names and health figures against messages built
 * in memory, so no device is needed. The health cases run HealthInputsOf into DiskHealthScore,
 * which ties the two together.
 */
#include "pkg/storage/firmware/firmware.h"

#include <gtest/gtest.h>

namespace tavix::pkg::storage::firmware {
namespace {

// Builds an SSD message; an empty lifespan leaves that field unset, which GetDiskInfoLifeSpan
// tells apart from an explicit 0.
v2::DiskInfo Ssd(std::optional<std::uint32_t> lifespan, std::uint32_t percent, std::vector<v2::DiskRiskReason> reasons) {
  v2::DiskInfo info;
  auto* ssd = info.mutable_smart_attr()->mutable_ssd();
  if (lifespan) ssd->set_lifespan(*lifespan);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ssd->set_lifespan_percent(percent);
#pragma GCC diagnostic pop
  for (auto r : reasons) info.mutable_abnormal_info()->add_risk_reasons(r);
  return info;
}

TEST(Firmware, LifeSpans) {
  struct Case {
    std::string what;
    v2::DiskInfo info;
    std::optional<std::uint32_t> want;
  };
  v2::DiskInfo hdd;
  hdd.mutable_smart_attr()->mutable_hdd()->set_bad_sector_count(3);
  // The explicit cases pair 40 and 0 with a percentage of 90, so a result of 90 would show that
  // the wrong field won.
  const std::vector<Case> cases = {
      {"explicit value wins over the percentage", Ssd(40, 90, {}), 40},
      {"explicit zero", Ssd(0, 90, {}), 0},
      {"percentage", Ssd(std::nullopt, 90, {}), 90},
      {"255 means none", Ssd(std::nullopt, 255, {}), std::nullopt},
      {"0 without the short-life reason", Ssd(std::nullopt, 0, {v2::DISK_RISK_REASON_SMART_CHECK_FAILED}), std::nullopt},
      {"0 with the short-life reason", Ssd(std::nullopt, 0, {v2::DISK_RISK_REASON_TOO_SHORT_LIFE_SPAN}), 0},
      {"a hard disk", hdd, std::nullopt},
      {"no attributes", v2::DiskInfo(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(GetDiskInfoLifeSpan(c.info), c.want) << c.what;
}

TEST(Firmware, SlotsReasonsAndHealthFigures) {
  SlotDisk main{.slot = {}};
  main.slot.set_index(3);
  EXPECT_EQ(main.GetSlotID(), "3");
  EXPECT_EQ(main.GetLocation(), "main");
  // The same slot index 3 reads as "3" in the main enclosure but "exp-1-3" here, so slots of
  // different enclosures do not collide.
  SlotDisk enclosure{.slot = main.slot, .enclosure_type = "expansion", .enclosure_index = 1};
  EXPECT_EQ(enclosure.GetSlotID(), "exp-1-3");
  EXPECT_EQ(enclosure.GetLocation(), "exp-1");
  EXPECT_EQ(SlotDisk{}.GetSlotID(), "0");

  v2::DiskAbnormalInfo abnormal;
  abnormal.add_risk_reasons(v2::DISK_RISK_REASON_SMART_CHECK_FAILED);
  abnormal.add_risk_reasons(v2::DISK_RISK_REASON_SMART_QUERY_FAILED);
  // 9 has no name in the schema, so it comes out as "9" and still keeps its place as the third
  // reason.
  abnormal.add_risk_reasons(static_cast<v2::DiskRiskReason>(9));
  abnormal.add_incompatible_reasons(v2::DISK_INCOMPATIBLE_REASON_SECTOR_FORMAT);
  EXPECT_EQ(RiskReasonNames(abnormal), (std::vector<std::string>{"DISK_RISK_REASON_SMART_CHECK_FAILED",
                                                                 "DISK_RISK_REASON_SMART_QUERY_FAILED", "9"}));
  EXPECT_EQ(IncompatibleReasonNames(abnormal), std::vector<std::string>{"DISK_INCOMPATIBLE_REASON_SECTOR_FORMAT"});

  // A slot without a disk, or a disk without SMART attributes, scores 0.
  v2::SlotDisk empty;
  empty.set_state(v2::SLOT_STATE_EMPTY_SLOT);
  EXPECT_EQ(DiskHealthScore("optimal", "HDD", HealthInputsOf(empty)), 0);
  v2::SlotDisk bare;
  bare.mutable_disk()->set_device("sda");
  EXPECT_EQ(DiskHealthScore("optimal", "HDD", HealthInputsOf(bare)), 0);

  v2::SlotDisk ssd;
  *ssd.mutable_disk()->mutable_info() = Ssd(std::nullopt, 255, {});
  // Ssd leaves the self-assessment unset, which reads as false, so it is switched on here before
  // scoring.
  ssd.mutable_disk()->mutable_info()->mutable_smart_attr()->set_smart_self_assessment(true);
  auto in = HealthInputsOf(ssd);
  EXPECT_TRUE(in.has_smart_attributes);
  // The percentage 255 gives no life span while has_smart_attributes stays true; an optimal SSD
  // with these inputs still scores 5.
  EXPECT_EQ(in.ssd_life_span, std::nullopt);
  EXPECT_EQ(DiskHealthScore("optimal", "SSD", in), 5);
}

}  // namespace
}  // namespace tavix::pkg::storage::firmware
