#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/photobackup/attrs.h"
#include "internal/photobackup/index.h"
#include "internal/photobackup/xxh64.h"
#include "pellix/testing/matchers.h"

namespace tavix::photobackup {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using pellix::testing::IsOkAndHolds;

std::string Hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

std::string Bytes(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

std::string HexOf(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += fmt::format("{:02X} ", c);
  return out;
}

const std::string kFileMetadataDefinition =
    "41 FF 81 03 01 01 11 66 69 6C 65 4D 65 74 61 64 61 74 61 45 6E 74 72 79 01 FF 82 00 01 03 01 05 4D 74 69 6D 65 01 "
    "04 00 01 04 53 69 7A 65 01 04 00 01 0A 43 72 65 61 74 65 54 69 6D 65 01 04 00 00 00";

TEST(TypedRecord, FileMetadataIsTheWorkedExample) {
  std::string got = EncodeFileMetadata({.mtime = 1700000000, .size = 2048, .create_time = 1699990000});
  EXPECT_EQ(got.size(), 86u);
  EXPECT_EQ(Hex(got), kFileMetadataDefinition + " 13 FF 82 01 FC CA A7 E2 00 01 FE 10 00 01 FC CA A7 93 E0 00");
  EXPECT_EQ(Hex(EncodeFileMetadata({.mtime = 1700000000})), kFileMetadataDefinition + " 09 FF 82 01 FC CA A7 E2 00 00");
}

TEST(TypedRecord, DevicePreferencesBytes) {
  const std::string def = "38 FF 81 03 01 01 16 " + HexOf("devicePreferencesEntry") + "01 FF 82 00 01 01 01 0F " +
                          HexOf("OrganizeEnabled") + "01 02 00 00 00";
  EXPECT_EQ(Hex(EncodeDevicePreferences(true)), def + " 05 FF 82 01 01 00");
  EXPECT_EQ(Hex(EncodeDevicePreferences(false)), def + " 03 FF 82 00");
  EXPECT_THAT(DecodeDevicePreferences(EncodeDevicePreferences(true)), IsOkAndHolds(true));
  EXPECT_THAT(DecodeDevicePreferences(EncodeDevicePreferences(false)), IsOkAndHolds(false));
}

TEST(TypedRecord, IntegersRoundTripAtTheirBoundaries) {
  // 127 / 128 / 255 / 256 as unsigned and 65 / -65 as signed, through the Size field.
  const std::vector<std::int64_t> values{0,   1,   -1,  63,  64,      65, -65, 127, 128, 255, 256, std::int64_t{1} << 40,
                                         std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};
  for (std::int64_t v : values) {
    FileMetadata m{.mtime = v, .size = v == std::numeric_limits<std::int64_t>::min() ? 0 : -v, .create_time = v / 3};
    EXPECT_THAT(DecodeFileMetadata(EncodeFileMetadata(m)), IsOkAndHolds(m)) << v;
  }
  // Signed 65 is FF 82, -65 is FF 81, right after the first field's delta.
  EXPECT_NE(Hex(EncodeFileMetadata({.mtime = 65})).find("FF 82 01 FF 82 00"), std::string::npos);
  EXPECT_NE(Hex(EncodeFileMetadata({.mtime = -65})).find("FF 82 01 FF 81 00"), std::string::npos);
}

TEST(TypedRecord, ReaderTakesAnyDeclaredTypeIDAndIgnoresUnknownFields) {
  // Type 70 (signed FF 8C), an extra field "Extra" of type string, fields in another order.
  std::string def_body = Bytes("FF 8B 03 01 01 11") + "fileMetadataEntry" + Bytes("01 FF 8C 00 01 03 01 05") + "Extra" +
                         Bytes("01 0C 00 01 04") + "Size" + Bytes("01 04 00 01 05") + "Mtime" + Bytes("01 04 00 00 00");
  std::string value_body = Bytes("FF 8C 01 03") + "abc" + Bytes("01 FE 10 00 01 04 00");
  std::string stream = std::string(1, static_cast<char>(def_body.size())) + def_body +
                       std::string(1, static_cast<char>(value_body.size())) + value_body;
  EXPECT_THAT(DecodeFileMetadata(stream), IsOkAndHolds(FileMetadata{.mtime = 2, .size = 2048, .create_time = 0}));
}

TEST(TypedRecord, CorruptStreamsFailWithoutReadingPastTheEnd) {
  const std::string good = EncodeFileMetadata({.mtime = 1700000000, .size = 2048, .create_time = 1699990000});
  std::vector<std::string> bad{
      "",
      good.substr(0, 10),
      good.substr(0, good.size() - 1),
      Bytes("F8 FF FF FF FF FF FF FF FF"),  // a message length of 2^64-1
      Bytes("05 FF 82 01 01 00"),            // a value without its definition
      good + good.substr(66),                // two values
      EncodeDevicePreferences(true),         // a record of another type
      std::string(1, '\x7f') + std::string(10, '\x01'),
  };
  for (const auto& b : bad) EXPECT_FALSE(DecodeFileMetadata(b)) << Hex(b);
}

TEST(TimeEncoding, LayoutAndRoundTrip) {
  using namespace std::chrono;
  ZonedTime t{.at = system_clock::time_point(seconds(1700000000) + nanoseconds(123456789)), .offset_seconds = 3600};
  std::string b = EncodeTime(t);
  ASSERT_EQ(b.size(), 15u);
  // Version 1, seconds since year 1 (1700000000 + 62135596800 = 63835596800), nanoseconds, +60 minutes.
  EXPECT_EQ(Hex(b), "01 00 00 00 0E DC E5 E8 00 07 5B CD 15 00 3C");
  EXPECT_THAT(DecodeTime(b), IsOkAndHolds(t));
  ZonedTime utc{.at = system_clock::time_point(seconds(0)), .utc = true};
  EXPECT_EQ(Hex(EncodeTime(utc)).substr(Hex(EncodeTime(utc)).size() - 5), "FF FF");
  EXPECT_THAT(DecodeTime(EncodeTime(utc)), IsOkAndHolds(utc));
  ZonedTime odd{.at = system_clock::time_point(seconds(5)), .offset_seconds = 19800 + 30};
  ASSERT_EQ(EncodeTime(odd).size(), 16u);
  EXPECT_THAT(DecodeTime(EncodeTime(odd)), IsOkAndHolds(odd));
  for (std::string_view junk : {std::string_view(""), std::string_view("\x01\x02", 2), std::string_view("\x03xxxxxxxxxxxxxx", 15)}) {
    EXPECT_FALSE(DecodeTime(junk));
  }
  ZonedTime negative{.at = system_clock::time_point(seconds(5)), .offset_seconds = -(3 * 3600 + 30)};
  EXPECT_THAT(DecodeTime(EncodeTime(negative)), IsOkAndHolds(negative));
}

// Version 2 with an offset of 0 minutes and -94 seconds: stored again it would read as
// minute -1, the UTC marker. Seconds beyond their minute or of the other sign are refused.
TEST(TimeEncoding, ZoneOffsetSecondsOutsideTheirMinuteAreRefused) {
  auto v2 = [](std::uint16_t minutes, std::int8_t secs) {
    std::string b(1, '\x02');
    b += std::string("\x00\x00\x00\x0e\x22\x22\x22\x00", 8);
    b += std::string(4, '\0');
    b.push_back(static_cast<char>(minutes >> 8));
    b.push_back(static_cast<char>(minutes & 0xff));
    b.push_back(static_cast<char>(secs));
    return b;
  };
  for (auto [minutes, secs] : {std::pair<std::uint16_t, std::int8_t>{0, -94}, {0, 60}, {5, -10}, {0xfffe, 10}}) {
    auto t = DecodeTime(v2(minutes, secs));
    ASSERT_FALSE(t) << minutes << " " << int(secs);
    EXPECT_EQ(t.error().message(), "decode time: invalid zone offset");
  }
  EXPECT_TRUE(DecodeTime(v2(0, -30)));
  EXPECT_TRUE(DecodeTime(v2(0xfffe, -30)));
  // Seconds with the top bit set are far out of range, not a negative count.
  std::string far = v2(0, 0);
  far[1] = '\x80';
  auto t = DecodeTime(far);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "decode time: out of range");
}

TEST(Keys, ParseKeepsColonsInPaths) {
  auto k = FileHashKey("u1", "dev-0001", "0123456789abcdef", "/2024/a:b.jpg");
  EXPECT_EQ(k, "file-hash:u1:dev-0001:0123456789abcdef:/2024/a:b.jpg");
  auto p = ParseFileHashKey(k);
  EXPECT_EQ(p.hash, "0123456789abcdef");
  EXPECT_EQ(p.path, "/2024/a:b.jpg");
  auto short_key = ParseFileHashKey("file-hash:u1:dev");
  EXPECT_EQ(short_key.hash, "");
  EXPECT_EQ(short_key.path, "");
  auto d = ParseDeviceKey(kBackupFolderPrefix, "backup-folder:u1:dev-0001");
  EXPECT_EQ(d.user_id, "u1");
  EXPECT_EQ(d.device_id, "dev-0001");
  EXPECT_FALSE(std::string_view("file-hash.last-scan:u:d").starts_with(kFileHashPrefix));
}

PendingIndexEntry Marker() {
  return {.upload_id = "up-1",
          .final_path = "/volume/p/.srv/.tavix-drive/homes/bob/.data/Pixel/a.jpg",
          .size = 10,
          .created_at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)),
          .instance_id = "2f1c7d5e-8a3b-4c2d-9e6f-1a2b3c4d5e6f"};
}

TEST(PendingIndexEntry, JSONKeysInOrderAndEmptyOnesLeftOut) {
  auto e = Marker();
  e.checksum = "0a1b2c3d";
  std::string json = EncodePendingIndex(e);
  auto v = boost::json::parse(json).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"uploadId", "finalPath", "size", "checksum", "createdAt", "attempts",
                                            "instanceId"}));
  EXPECT_THAT(DecodePendingIndex(json), IsOkAndHolds(e));
  e.inode = 42;
  e.panics = 1;
  EXPECT_THAT(DecodePendingIndex(EncodePendingIndex(e)), IsOkAndHolds(e));
}

TEST(PendingIndexEntry, ValidateNamesTheFirstBrokenRule) {
  struct Case {
    std::function<void(PendingIndexEntry&)> change;
    std::string want;
  };
  std::vector<Case> cases{
      {[](auto& e) { e.upload_id = ""; }, "empty or too long upload id"},
      {[](auto& e) { e.upload_id = std::string(1025, 'x'); }, "empty or too long upload id"},
      {[](auto& e) { e.final_path = "relative/a.jpg"; }, "final path must be absolute, clean and bounded"},
      {[](auto& e) { e.final_path = "/a/../etc/passwd"; }, "final path must be absolute, clean and bounded"},
      {[](auto& e) { e.final_path = "/a//b"; }, "final path must be absolute, clean and bounded"},
      {[](auto& e) { e.local_id = std::string(65, 'l'); }, "local id too long"},
      {[](auto& e) { e.create_date = std::string(65, 'c'); }, "create date too long"},
      {[](auto& e) { e.asset_id = "not-a-uuid"; }, "invalid asset id"},
      {[](auto& e) { e.asset_type = "android_motion"; }, "unsupported asset type"},
      {[](auto& e) { e.size = -1; }, "negative size"},
      {[](auto& e) { e.checksum = std::string(17, 'a'); }, "checksum too long"},
      {[](auto& e) { e.checksum = "ABCDEF01"; }, "checksum must be lowercase hex"},
      {[](auto& e) { e.asset_role = "paired_video"; }, "unsupported asset role"},
      {[](auto& e) { e.created_at = {}; }, "zero created time"},
      {[](auto& e) { e.instance_id = "x"; }, "invalid instance id"},
      {[](auto& e) {
         e.upload_id = "";
         e.size = -1;
       },
       "empty or too long upload id"},
  };
  for (const auto& c : cases) {
    auto e = Marker();
    c.change(e);
    auto st = Validate(e);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_THAT(Validate(Marker()), IsOk());
}

TEST(PendingIndexEntry, HugeOrMalformedJSONIsRefused) {
  EXPECT_FALSE(DecodePendingIndex(std::string(70000, ' ')));
  EXPECT_FALSE(DecodePendingIndex("{\"uploadId\": 5}"));
  EXPECT_FALSE(DecodePendingIndex("[1,2"));
}

TEST(AssetValue, ResourcesNullWhenEmpty) {
  EXPECT_EQ(EncodeAsset({.type = "ios_live_photo", .primary_path = "/a.heic"}),
            R"({"type":"ios_live_photo","primaryPath":"/a.heic","resources":null})");
  AssetValue a{.type = "ios_live_photo", .primary_path = "/a.heic", .resources = {{"paired_video", "/v.mov", 7}}};
  EXPECT_EQ(EncodeAsset(a),
            R"({"type":"ios_live_photo","primaryPath":"/a.heic","resources":[{"role":"paired_video","path":"/v.mov","size":7}]})");
  auto back = DecodeAsset(EncodeAsset(a));
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->resources, a.resources);
}

TEST(FileHashInfo, ParseTable) {
  struct Case {
    std::string value;
    std::optional<FileHashInfo> want;
    std::string error;
  };
  std::vector<Case> cases{
      {"0123456789abcdef,1700000000,2048", FileHashInfo{"0123456789abcdef", 1700000000, 2048}, ""},
      {"0123456789abcdef,-5,0", FileHashInfo{"0123456789abcdef", -5, 0}, ""},
      {"0123456789ABCDEF,1,2", std::nullopt, "invalid file hash value: invalid hash: 0123456789ABCDEF,1,2"},
      {"0123456789abcde,1,2", std::nullopt, "invalid file hash value: invalid hash: 0123456789abcde,1,2"},
      {"0123456789abcdef,1", std::nullopt, "invalid file hash value: 0123456789abcdef,1"},
      {"0123456789abcdef,1,2,3", std::nullopt, "invalid file hash value: 0123456789abcdef,1,2,3"},
      {"0123456789abcdef,x,2", std::nullopt, "invalid file hash value: parse mtime of 0123456789abcdef,x,2: "},
      {"0123456789abcdef,1,99999999999999999999", std::nullopt,
       "invalid file hash value: parse size of 0123456789abcdef,1,99999999999999999999: "},
  };
  for (const auto& c : cases) {
    auto got = ParseFileHashInfo(c.value);
    if (c.want) {
      EXPECT_THAT(got, IsOkAndHolds(*c.want)) << c.value;
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    }
  }
}

TEST(CreateTime, ParseTable) {
  using namespace std::chrono;
  EXPECT_THAT(ParseCreateTime("1700000000"), ErrorIs(kLegacyCreateTime));
  EXPECT_THAT(ParseCreateTime("0"), IsOkAndHolds(CreateTime{}));
  EXPECT_THAT(ParseCreateTime("2024-05-01T10:11:12+02:00"),
              IsOkAndHolds(CreateTime(sys_days(year(2024) / 5 / 1) + hours(8) + minutes(11) + seconds(12))));
  EXPECT_THAT(ParseCreateTime("2024-05-01T08:11:12.5Z"),
              IsOkAndHolds(CreateTime(sys_days(year(2024) / 5 / 1) + hours(8) + minutes(11) + seconds(12) + milliseconds(500))));
  auto bad = ParseCreateTime("yesterday");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse create time \"yesterday\": ")) << bad.error().message();
  // Written with whole seconds; the epoch is "0".
  EXPECT_EQ(FormatCreateTime(CreateTime{}), "0");
  auto t = CreateTime(seconds(1700000000) + milliseconds(700));
  EXPECT_THAT(ParseCreateTime(FormatCreateTime(t)), IsOkAndHolds(CreateTime(seconds(1700000000))));
}

TEST(DeviceIDs, SplitAndMatchExactly) {
  EXPECT_TRUE(ListsDevice("devAAAAA,devBBBBB", "devBBBBB"));
  EXPECT_FALSE(ListsDevice("devAAAAA,devBBBBB", "devbbbbb"));
  EXPECT_FALSE(ListsDevice("devAAAAA1", "devAAAAA"));
  EXPECT_EQ(SplitDeviceIDs("a,b,,c"), (std::vector<std::string>{"a", "b", "", "c"}));
}

// The published XXH64 vectors (seed 0).
TEST(XXH64Digest, KnownVectors) {
  struct Case {
    std::string in;
    std::uint64_t want;
  };
  std::vector<Case> cases{{"", 0xEF46DB3751D8E999ULL},
                          {"a", 0xD24EC4F1A98C6E5BULL},
                          {"abc", 0x44BC2CF5AD770999ULL},
                          {"Nobody inspects the spammish repetition", 0xFBCEA83C8A378BF1ULL}};
  for (const auto& c : cases) {
    XXH64 h;
    h.Update(c.in);
    EXPECT_EQ(h.Digest(), c.want) << c.in;
  }
}

TEST(XXH64Digest, PiecesGiveTheDigestOfTheWhole) {
  std::string data;
  for (int i = 0; i < 1027; ++i) data.push_back(static_cast<char>(i * 31 + 7));
  XXH64 whole;
  whole.Update(data);
  for (std::size_t piece : {1u, 3u, 31u, 32u, 33u, 100u}) {
    XXH64 h;
    for (std::size_t i = 0; i < data.size(); i += piece) h.Update(std::string_view(data).substr(i, piece));
    EXPECT_EQ(h.Digest(), whole.Digest()) << piece;
  }
}

}  // namespace
}  // namespace tavix::photobackup
