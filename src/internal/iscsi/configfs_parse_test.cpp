// Readers of the kernel target's info and static_sessions files and of the LUN metadata
// attribute, on sample contents.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/iscsi/configfs_parse.h"

namespace tavix::iscsi {
namespace {

using namespace std::string_view_literals;

TEST(ISCSIInfoSize, Table) {
  struct Case {
    std::string info;
    std::optional<std::int64_t> size;
  };
  // The first row is a full info text whose size needs more than 32 bits and which also holds
  // "SectorSize: 512" as a decoy. The rows after it cover a key without digits, a second space
  // before the digit and a number of twenty digits that does not fit.
  const std::vector<Case> cases = {
      {"Status: ACTIVATED  Max Queue Depth: 128  SectorSize: 512  HwMaxSectors: 16384\n"
       "        TCM FILEIO ID: 0        File: /mnt/p/.iSCSI/.lun/d/lun  Size: 10000000000  Mode: O_DSYNC\n",
       10000000000},
      {"Size: 42", 42},
      {"SectorSize: 512", std::nullopt},
      {"SectorSize: 512\tSize: 7", 7},
      {"Size: abc", std::nullopt},
      {"Size:  5", std::nullopt},
      {"Size: 99999999999999999999", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInfoSize(c.info), c.size) << c.info;
}

TEST(ISCSIStaticSessions, TrimsSkipsEmptyAndKeepsOrder) {
  // The sv suffix keeps the text whole; as a plain C string it would end at the first NUL. The
  // line holding only a NUL vanishes, "last\0x" becomes "lastx", and the repeated name stays.
  auto got = ParseStaticSessions("iqn.b:2\n\n  iqn.a:1 \r\n\0\n iqn.b:2\nlast\0x"sv);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"iqn.b:2", "iqn.a:1", "iqn.b:2", "lastx"}));
  auto empty = ParseStaticSessions("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // One byte above the limit of 65536.
  auto too_long = ParseStaticSessions(std::string(64 * 1024 + 1, 'x'));
  ASSERT_FALSE(too_long);
  // rfind with position 0 tests for a prefix, so the cause behind it may change freely.
  EXPECT_EQ(too_long.error().message().rfind("failed to read static_sessions file: ", 0), 0u);
}

TEST(ISCSILUNMetadata, EncodesKeysInOrderAndReadsBack) {
  LUNMetadata m{.id = "0f8b6c1e-3a5d-4e8f-9b2a-1c3d5e7f9a0b",
                .name = "lun \"one\"",
                .drive_name = "d",
                .storage_pool_id = "pool-1",
                .quota_gb = 3000,
                .provision_type = "thin",
                .data_sync = "standard",
                .record_size = "16K",
                .compression_level = "default",
                .emulate_tpu = "1",
                .emulate_tpws = "1"};
  const std::string json = EncodeLUNMetadata(m);
  // Comparing the exact text pins the key order and the escaping of quotes, which a round trip
  // alone would not show.
  EXPECT_EQ(json,
            R"({"id":"0f8b6c1e-3a5d-4e8f-9b2a-1c3d5e7f9a0b","name":"lun \"one\"","drive_name":"d",)"
            R"("storage_pool_id":"pool-1","quota_gb":3000,"provision_type":"thin","data_sync":"standard",)"
            R"("record_size":"16K","compression_level":"default","emulate_tpu":"1","emulate_tpws":"1"})");
  auto back = DecodeLUNMetadata(json);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(ISCSILUNMetadata, DecodeToleratesUnknownAndMissingKeysRefusesOthers) {
  auto partial = DecodeLUNMetadata(R"({"id":"x","extra":[1,2],"quota_gb":5})");
  ASSERT_TRUE(partial) << partial.error().message();
  EXPECT_EQ(partial->id, "x");
  EXPECT_EQ(partial->quota_gb, 5);
  EXPECT_EQ(partial->name, "");
  // The empty text and "{" fail in the parser, [] and "x" parse but are not objects, and the last
  // two hold a value of the wrong type.
  for (const char* bad : {"", "[]", "{", "\"x\"", R"({"quota_gb":"5"})", R"({"name":7})"}) {
    auto r = DecodeLUNMetadata(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message().rfind("failed to unmarshal LUN metadata: ", 0), 0u) << bad;
  }
}

}  // namespace
}  // namespace tavix::iscsi
