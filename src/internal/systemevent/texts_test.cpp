/*
 * Pins the exact wording of the event texts, from limits and sizes to disk and pool lists and
 * their panel entries. Disks come from one small builder, and the cases centre on the edges: empty
 * lists, two against three names, mixed enclosures and id lists of a different length than the
 * numbers.
 */
#include "internal/systemevent/texts.h"

#include <gtest/gtest.h>

namespace tavix::systemevent {
namespace {

// Without the last two arguments the disk sits in the main unit. The designated initializers must
// follow the order of DiskName's fields.
storage::DiskName Disk(std::string type, std::string slot, bool expansion = false, std::uint32_t index = 0) {
  return storage::DiskName{.type = std::move(type),
                           .slot_id = std::move(slot),
                           .enclosure_type = expansion ? "expansion" : "main",
                           .enclosure_index = index};
}

TEST(SizeTexts, LimitsAndSizes) {
  // 2048 GB gives 2.05 TB because units step by 1000, not 1024.
  const std::vector<std::pair<std::int64_t, std::string>> limits = {
      {0, "the same size as the console"}, {-1, "the same size as the console"},
      {1, "1 GB"},                          {1000, "1 TB"},
      {1500, "1.50 TB"},                    {2048, "2.05 TB"},
  };
  for (const auto& [gb, text] : limits) EXPECT_EQ(LimitText(gb), text) << gb;
  const std::vector<std::pair<std::int64_t, std::string>> sizes = {
      {500'000'000'000, "500 GB"},
      {1'500'000'000'000, "1.50 TB"},
      {2'250'000'000, "2.25 GB"},
      {999'996'000'000, "1000 GB"},
      {1'200'000'000, "1.20 GB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(GetHumanReadableSizeForLimit(bytes), text) << bytes;
  // A limit too large for bytes still gives a size, not an overflowed one.
  EXPECT_EQ(LimitText(INT64_MAX).back(), 'B');
  // An overflowed product could come out negative, which a minus sign would show.
  EXPECT_EQ(LimitText(INT64_MAX).find('-'), std::string::npos);
  EXPECT_EQ(GetPersonalDriveText("Ann Lee"), "Ann Lee's personal drive");
}

TEST(StorageTexts, DisksAndTheirPlaces) {
  // The 5 in the expected name is the last part of the slot id, while the enclosure number is
  // taken from enclosure_index.
  const auto enclosed = Disk("HDD", "exp-2-5", true, 2);
  EXPECT_EQ(GetDiskTextWithEnclosure(enclosed), "HDD 5 on enclosure 2");
  EXPECT_EQ(GetDiskTextWithEnclosure(Disk("", "3")), "Bay 3 on console");

  EXPECT_EQ(GetSmartTestDiskText("SSD", "1", true), "M.2 SSD 1");
  EXPECT_EQ(GetSmartTestDiskText("SSD", "1", false), "SSD 1");
  EXPECT_EQ(GetSmartTestDiskText("", "1", true), "Bay 1");
  EXPECT_EQ(GetSmartTestDiskText("", "1", false), "Bay 1");
  // This function gets the slot id as plain text, so exp-1-2 isn't shortened the way a DiskName's
  // display name is.
  EXPECT_EQ(GetSmartTestDiskText("HDD", "exp-1-2", false), "HDD exp-1-2");

  const std::vector<storage::DiskName> none;
  const std::vector<storage::DiskName> one = {Disk("HDD", "1")};
  const std::vector<storage::DiskName> two = {Disk("HDD", "1"), Disk("SSD", "2")};
  const std::vector<storage::DiskName> three = {Disk("HDD", "1"), Disk("SSD", "2"), Disk("", "3")};
  EXPECT_EQ(FormatDrivesMailText(none), "");
  EXPECT_EQ(FormatDrivesMailText(one), "HDD 1");
  EXPECT_EQ(FormatDrivesMailText(two), "HDD 1 and SSD 2");
  EXPECT_EQ(FormatDrivesMailText(three), "HDD 1, SSD 2, and Bay 3");

  // The first disk sits in the console, so the whole list is placed there although the second is
  // in enclosure 1; `outside` turns the order round.
  const std::vector<storage::DiskName> mixed = {Disk("HDD", "1"), Disk("HDD", "exp-1-4", true, 1)};
  EXPECT_EQ(GetPoolLocationText(mixed), "Console");
  EXPECT_EQ(FormatDrivesTextWithEnclosure(mixed), "HDD 1 and HDD 4 on console");
  const std::vector<storage::DiskName> outside = {enclosed, Disk("HDD", "4")};
  EXPECT_EQ(GetPoolLocationText(outside), "Enclosure 2");
  EXPECT_EQ(FormatDrivesTextWithEnclosure(outside), "HDD 5 and HDD 4 on enclosure 2");
  EXPECT_EQ(GetPoolLocationText(none), "Console");
  EXPECT_EQ(FormatDrivesTextWithEnclosure(none), " on console");
}

TEST(StorageTexts, PanelEntries) {
  const std::vector<storage::DiskName> disks = {Disk("HDD", "exp-2-5", true, 2), Disk("", "3")};
  const auto drives = GetHardDrivesPanelData(disks);
  // ASSERT ends the test here on a wrong size, since indexing a shorter vector below would be
  // undefined.
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[0].name(), "HDD 5");
  EXPECT_EQ(drives[0].id(), "exp-2-5");
  EXPECT_EQ(drives[1].name(), "Bay 3");
  EXPECT_EQ(drives[1].id(), "3");
  EXPECT_TRUE(GetHardDrivesPanelData({}).empty());

  // This is past the signed 32-bit limit of 2,147,483,647, so the number must be carried in 64
  // bits.
  EXPECT_EQ(PoolText(3'000'000'000), "Storage Pool 3000000000");
  EXPECT_EQ(FormatStoragePoolsText(std::vector<std::int64_t>{}), "");
  EXPECT_EQ(FormatStoragePoolsText(std::vector<std::int64_t>{1}), "Storage Pool 1");
  EXPECT_EQ(FormatStoragePoolsText(std::vector<std::int64_t>{1, 2}), "Storage Pool 1 and Storage Pool 2");
  EXPECT_EQ(FormatStoragePoolsText(std::vector<std::int64_t>{1, 2, 3}), "Storage Pool 1, Storage Pool 2, and Storage Pool 3");

  const std::vector<std::int64_t> numbers = {1, 2, 3};
  const std::vector<std::string> ids = {"p1"};
  const auto pools = GetStoragePoolsPanelData(numbers, ids);
  ASSERT_EQ(pools.size(), 3u);
  EXPECT_EQ(pools[0].name(), "Storage Pool 1");
  EXPECT_EQ(pools[0].id(), "p1");
  EXPECT_EQ(pools[1].id(), "");
  EXPECT_EQ(pools[2].name(), "Storage Pool 3");
  EXPECT_EQ(pools[2].id(), "");
  // With more ids than numbers, the count still follows the numbers.
  const std::vector<std::string> more = {"a", "b", "c"};
  EXPECT_EQ(GetStoragePoolsPanelData(std::vector<std::int64_t>{7}, more).size(), 1u);
}

}  // namespace
}  // namespace tavix::systemevent
