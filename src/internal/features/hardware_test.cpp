/*
 * Checks the feature sets against a small table of system ids, the change from an unknown to a
 * known id, the parsing of model names and the completeness of the log definitions. The id comes
 * from a lambda, so a test can change it or count how often it is asked for.
 */
#include "internal/features/hardware.h"

#include <gtest/gtest.h>

#include <set>

namespace tavix::features {
namespace {

using F = HardwareFeature;

// 0x999 is left out on purpose of the table, as the ByModel test uses it for an id that has no
// model.
const utils::ModelIDs kModels{{0x100, "M1"}, {0x300, "M3"}, {0x600, "M6"}, {0x700, "M7"}};

std::set<F> Set(const std::vector<F>& v) { return {v.begin(), v.end()}; }

TEST(HardwareFeatures, ByModel) {
  struct Case {
    std::string name;
    std::int64_t sys_id;
    std::set<F> unsupported;
  };
  const std::vector<Case> cases{
      {"model 6 lacks USB, RAID type change and bad blocks", 0x600, {F::kUSBDrive, F::kRaidTypeChange, F::kBadBlocks}},
      {"model 1 lacks everything", 0x100,
       {F::kUSBDrive, F::kSSDCache, F::kHotSpare, F::kISCSI, F::kDiskEnclosure, F::kRaidTypeChange, F::kDriveOnlineState,
        F::kSharedWormDrive, F::kBadBlocks}},
      {"model 3 has hot spares, RAID type change and bad blocks", 0x300,
       {F::kUSBDrive, F::kSSDCache, F::kISCSI, F::kDiskEnclosure, F::kDriveOnlineState, F::kSharedWormDrive}},
      {"an unknown id has nothing", 0x999,
       {F::kUSBDrive, F::kSSDCache, F::kHotSpare, F::kISCSI, F::kDiskEnclosure, F::kRaidTypeChange, F::kDriveOnlineState,
        F::kSharedWormDrive, F::kBadBlocks}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own object, since the first answer is kept for the object's life.
    HardwareFeatures hw([id = c.sys_id] { return std::optional<std::int64_t>(id); }, kModels);
    EXPECT_EQ(Set(hw.Unsupported()), c.unsupported);
    // Has must be the exact complement of Unsupported for every feature.
    for (int f = 0; f < kHardwareFeatureCount; ++f) {
      EXPECT_EQ(hw.Has(static_cast<F>(f)), !c.unsupported.contains(static_cast<F>(f))) << f;
    }
  }
}

TEST(HardwareFeatures, UnknownUntilTheConsoleDescribesItsHardware) {
  std::optional<std::int64_t> id;
  int asked = 0;
  // Captured by reference, so later assignments to id are what the object sees the next time it
  // asks.
  HardwareFeatures hw([&] { ++asked; return id; }, kModels);
  EXPECT_FALSE(hw.Has(F::kISCSI));
  EXPECT_EQ(hw.Unsupported().size(), static_cast<std::size_t>(kHardwareFeatureCount));
  id = 0x600;
  EXPECT_TRUE(hw.Has(F::kISCSI)) << "nothing was kept while the id was unknown";
  // Once known, the list holds for the life of the process.
  id = 0x100;
  // Model 1 has no iSCSI, so true can only come from the list kept for model 6.
  EXPECT_TRUE(hw.Has(F::kISCSI));
  // Has and Unsupported each asked once while the id was unknown, and the first Has after that
  // asked a third time. The last Has did not ask.
  EXPECT_EQ(asked, 3);
}

TEST(HardwareFeatures, ModelNames) {
  // "M0" and "M-1" do parse as numbers but lie below 1; "M3a" fails on its trailing letter.
  for (auto [name, want] : std::vector<std::pair<std::string, int>>{
           {"M1", 1}, {"M10", 10}, {"M", 0}, {"X3", 0}, {"M3a", 0}, {"M0", 0}, {"M-1", 0}, {"", 0}}) {
    EXPECT_EQ(ModelNumber(name), want) << name;
  }
}

TEST(HardwareFeatures, LogDefinitionsCoverEveryFeature) {
  const auto& defs = HardwareFeatureSystemLogDefinitions();
  EXPECT_EQ(defs.at(F::kISCSI).type, "iscsi");
  EXPECT_EQ(defs.at(F::kSharedWormDrive).category, "activity");
  EXPECT_EQ(defs.at(F::kBadBlocks).general_event_names,
            (std::vector<std::string>{"StoragePoolBadBlocksDetected", "StoragePoolBadBlocksAtRisk"}));
  // Going by the count makes this fail when a feature is added without a log definition.
  for (int f = 0; f < kHardwareFeatureCount; ++f) EXPECT_TRUE(defs.contains(static_cast<F>(f))) << f;
}

}  // namespace
}  // namespace tavix::features
