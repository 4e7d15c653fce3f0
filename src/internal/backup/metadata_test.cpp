// Reading a pool's configuration-backup history: missing, empty, corrupt and planted files,
// and a history of two entries.
#include "internal/backup/metadata.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "pellix/testing/temp_dir.h"

namespace tavix::backup {
namespace {

TEST(DiskMetadata, FilesThatHoldNoHistoryAreToldApart) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    std::string want;                    // the failure's text, or its start
    bool none;                           // kNoBackupMetadata
  };
  const std::vector<Case> cases{
      {"missing", std::nullopt, "pool has no backup metadata", true},
      {"empty history", R"({"backup_history": []})", "pool has no backup metadata", true},
      {"no history key", R"({})", "pool has no backup metadata", true},
      {"null history", R"({"backup_history": null})", "pool has no backup metadata", true},
      {"not JSON", "{\"backup_history\": [", "parse disk metadata: ", false},
      {"empty file", "", "parse disk metadata: ", false},
      {"history not a list", R"({"backup_history": "yesterday"})", "parse disk metadata: ", false},
      {"bad time", R"({"backup_history": [{"created_at": "last week"}]})", "parse disk metadata: ", false},
      {"not an object", R"([1, 2])", "parse disk metadata: ", false},
      {"nested past any history", std::string(100000, '['), "parse disk metadata: ", false},
      {"larger than a history grows", std::string(17 << 20, ' '), "read disk metadata: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pellix::testing::TempDir dir("backupmeta");
    if (c.content) dir.Write(std::string(kDiskMetadataFile), *c.content);
    auto got = ReadDiskMetadataFromPool(dir.path().string());
    ASSERT_FALSE(got);
    EXPECT_EQ(pellix::Is(got.error(), kNoBackupMetadata), c.none);
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
  }
}

TEST(DiskMetadata, AHistoryReadsNewestFirst) {
  pellix::testing::TempDir dir("backupmeta");
  dir.Write(std::string(kDiskMetadataFile), R"({
  "backup_history": [
    {"backup_id": "b2", "created_at": "2026-03-01T08:15:30.25+01:00", "mac": "00:11:22:33:44:55",
     "console_device_id": "dev-1", "console_name": "Office", "console_model": "TS-4", "hardware_id": "hw-1",
     "firmware_version": "5.1.0", "app_version": "2.3.0", "tavcore_created_at": 1772349330250},
    {"backup_id": "b1", "created_at": "2026-02-01T00:00:00Z", "console_name": "Old", "extra": true}
  ]
})");
  auto got = ReadDiskMetadataFromPool(dir.path().string());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->backup_history.size(), 2u);
  const auto latest = got->Latest();
  EXPECT_EQ(latest.backup_id, "b2");
  EXPECT_EQ(latest.console_name, "Office");
  EXPECT_EQ(latest.tavcore_created_at, 1772349330250);
  EXPECT_EQ(latest.created_at, *brevane::util::ParseRFC3339("2026-03-01T07:15:30.25Z"));
  EXPECT_EQ(got->backup_history[1].console_name, "Old");
  EXPECT_EQ(got->backup_history[1].tavcore_created_at, 0);
  EXPECT_EQ(DiskBackupMetadata{}.Latest(), BackupHistoryEntry{});
}

TEST(DiskMetadata, ALinkPlantedInPlaceOfTheFileIsNotFollowed) {
  pellix::testing::TempDir dir("backupmeta");
  dir.Write("elsewhere.json", R"({"backup_history": [{"backup_id": "planted"}]})");
  std::filesystem::create_symlink(dir.path() / "elsewhere.json", dir.path() / std::string(kDiskMetadataFile));
  auto got = ReadDiskMetadataFromPool(dir.path().string());
  ASSERT_FALSE(got);
  EXPECT_FALSE(pellix::Is(got.error(), kNoBackupMetadata));
  EXPECT_TRUE(got.error().message().starts_with("read disk metadata: ")) << got.error().message();
}

}  // namespace
}  // namespace tavix::backup
