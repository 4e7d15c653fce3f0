/*
 * Pins the byte layout that the key builders and value encoders give, since records already stored
 * can be found and read only while those bytes stay the same. The expected strings are written out
 * as hexadecimal literals, so a change made to a builder and its decoder alike still fails here.
 * Further tests cover the sort order that prefix scans rely on, the length checks of the decoders
 * and the JSON form of the migration state.
 */
#include "keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/matchers.h"

namespace tavix::repository::v2 {
namespace {

using pellix::testing::IsOk;
using ::testing::HasSubstr;

std::string Hex(std::string_view b) { return HexBytes(b); }

// Fills the id with consecutive bytes, so a shifted, cut or reordered id shows up in a comparison.
// IDOf(0xa0) runs from a0 to bf.
ChunkID IDOf(std::uint8_t first) {
  ChunkID id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(first + i);
  return id;
}

TEST(KeyLayout, GoldenBytes) {
  // Reads as 12 for the kind, 00000005 for the bucket and 616263 for "abc". The id needs no length
  // or terminator because it runs to the end of the key.
  EXPECT_EQ(Hex(ObjectManifestKey(5, "abc")), "1200000005616263");
  EXPECT_EQ(Hex(ObjectMetaKey(5, "abc")), "1100000005616263");
  // 258 is 0x0102, a number with two different non-zero bytes, so a swapped byte order cannot pass
  // unnoticed.
  EXPECT_EQ(Hex(ActivePackKey(258)), "000000000000000102");
  EXPECT_EQ(Hex(PendingReleaseKey(1)), "130000000000000001");
  EXPECT_EQ(Hex(BucketKey("/users/u/drive")), "10" + Hex("/users/u/drive"));
  EXPECT_EQ(Hex(MigrationStateKey()), "20");
  const ChunkID id = IDOf(0xa0);
  EXPECT_EQ(Hex(ChunkIndexKey(id)), "01" + ChunkIDHex(id));
  EXPECT_EQ(Hex(DeletedChunkKey(7, id)), "020000000000000007" + ChunkIDHex(id));
  EXPECT_EQ(ChunkIndexKey(id).size(), 33u);
  EXPECT_EQ(DeletedChunkKey(7, id).size(), 41u);
  EXPECT_EQ(ChunkIDShortHex(id), "a0a1a2a3a4a5a6a7");
  EXPECT_EQ(kPackIDSeqKey, "pack_id_seq");
  EXPECT_EQ(kBucketIDSeqKey, "bucket_id_seq");
  EXPECT_EQ(kReleaseSeqKey, "release_seq");
}

TEST(KeyLayout, ValueEncodings) {
  pb::ActivePackValue ap;
  ap.set_offset(1000);
  ap.set_entry_count(3);
  // 08 and 10 are the protobuf tags of fields 1 and 2. 1000 is 7 × 128 + 104, so its varint is e8
  // (104 with the continuation bit set) followed by 07.
  EXPECT_EQ(Hex(EncodeValue(ap).value()), "08e8071003");
  pb::ChunkIndexValue ci;
  ci.set_pack_id(7);
  ci.set_refcount(2);
  EXPECT_EQ(Hex(EncodeValue(ci).value()), "08071002");
  // Defaults are left out: a fresh active pack and an entry of pack 0 with count 0 are empty.
  EXPECT_EQ(EncodeValue(pb::ActivePackValue{}).value(), "");
  // An empty stored value is therefore a valid record, not a missing one: it reads back as pack 0
  // with count 0.
  EXPECT_EQ(EncodeValue(pb::ChunkIndexValue{}).value(), "");
  pb::BucketValue bv;
  bv.set_bucket_id(1);
  bv.set_created_at(2);
  EXPECT_EQ(Hex(EncodeValue(bv).value()), "08011002");
}

TEST(KeyLayout, BigEndianNumbersSortNumerically) {
  // The object ids are in the opposite order to the bucket numbers, so only the number can decide.
  // In little-endian form bucket 256 (00 01 00 00) would sort before bucket 1 (01 00 00 00).
  EXPECT_LT(ObjectManifestKey(1, "z"), ObjectManifestKey(256, "a"));
  EXPECT_LT(ActivePackKey(255), ActivePackKey(256));
  // 9 and 10 would sort the other way round as decimal text.
  EXPECT_LT(PendingReleaseKey(9), PendingReleaseKey(10));
  // Counter keys begin with letters and sort after every prefixed kind.
  EXPECT_GT(std::string(kPackIDSeqKey), MigrationStateKey());
}

TEST(KeyDecoders, TakeTheParts) {
  const ChunkID id = IDOf(3);
  DeletedChunkEntry d;
  ASSERT_THAT(d.UnmarshalKey(DeletedChunkKey(99, id)), IsOk());
  EXPECT_EQ(d.pack_id, 99u);
  EXPECT_EQ(d.chunk_id, id);
  ObjectManifest m;
  ASSERT_THAT(m.UnmarshalKey(ObjectManifestKey(5, "abc")), IsOk());
  EXPECT_EQ(m.bucket_id, 5u);
  EXPECT_EQ(m.object_id, "abc");
  BucketEntry b;
  ASSERT_THAT(b.UnmarshalKey(BucketKey("x")), IsOk());
  EXPECT_EQ(b.name, "x");
  ActivePackEntry a;
  ASSERT_THAT(a.UnmarshalKey(ActivePackKey(258)), IsOk());
  EXPECT_EQ(a.pack_id, 258u);
}

// Fixed-length keys are tried one byte too short and one too long where both limits are listed.
// Object and bucket keys have only a lower limit, so they are given the bare prefix, that is, an
// empty id or name. The filler 'x' will do because the decoders look at the length and not at the
// prefix byte.
TEST(KeyDecoders, RejectBadLengthsWithTheLength) {
  struct Case {
    std::function<pellix::Status(std::string_view)> decode;
    std::string key;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](std::string_view k) { DeletedChunkEntry e; return e.UnmarshalKey(k); }, std::string(40, 'x'),
       "invalid deleted chunk key length: 40"},
      {[](std::string_view k) { DeletedChunkEntry e; return e.UnmarshalKey(k); }, std::string(42, 'x'),
       "invalid deleted chunk key length: 42"},
      {[](std::string_view k) { ObjectManifest e; return e.UnmarshalKey(k); }, ObjectManifestKey(5, ""),
       "invalid object manifest key length: 5"},
      {[](std::string_view k) { BucketEntry e; return e.UnmarshalKey(k); }, BucketPrefix(),
       "invalid bucket key length: 1"},
      {[](std::string_view k) { ActivePackEntry e; return e.UnmarshalKey(k); }, std::string(8, 'x'),
       "invalid active pack key length: 8"},
      {[](std::string_view k) { ActivePackEntry e; return e.UnmarshalKey(k); }, std::string(10, 'x'),
       "invalid active pack key length: 10"},
  };
  for (const auto& c : cases) {
    auto st = c.decode(c.key);
    // Has to stop the test on success, as error() may not be read from a status that holds a
    // value.
    ASSERT_FALSE(st.has_value()) << c.message;
    EXPECT_EQ(st.error().message(), c.message);
  }
}

// Two bytes leave the rest of the id zero, and of 40 bytes only the first 32 are taken, so index
// 31 is the last one filled.
TEST(KeyDecoders, ChunkIDFromBytesPadsAndCuts) {
  ChunkID short_id = ChunkIDFromBytes("ab");
  EXPECT_EQ(short_id[0], 'a');
  EXPECT_EQ(short_id[1], 'b');
  EXPECT_EQ(short_id[2], 0);
  ChunkID long_id = ChunkIDFromBytes(std::string(40, 'q'));
  EXPECT_EQ(long_id[31], 'q');
}

TEST(MigrationStateJSON, KeysInOrderAndOptionalOnesLeftOut) {
  MigrationState s;
  s.target_encrypted = true;
  s.status = std::string(kMigrationInProgress);
  s.total_packs = 4;
  s.processed_packs = 1;
  // The five nanoseconds check that leading zeros of the fraction survive. This conversion
  // compiles only where the system clock ticks in nanoseconds or finer.
  s.started_at = MigrationState::Time(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5));
  // Compared as a whole string, so the order of the keys counts too. The unset times, the empty
  // error and the zero estimate must not appear.
  EXPECT_EQ(EncodeMigrationState(s),
            R"({"target_encrypted":true,"status":"inProgress","total_packs":4,"processed_packs":1,)"
            R"("started_at":"2023-11-14T22:13:20.000000005Z"})");
  s.completed_at = MigrationState::Time(std::chrono::seconds(1700000060));
  s.last_error = "boom";
  s.cached_eta_seconds = 12;
  auto back = DecodeMigrationState(EncodeMigrationState(s));
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->started_at, s.started_at);
  EXPECT_EQ(back->completed_at, s.completed_at);
  EXPECT_FALSE(back->last_processed_at.has_value());
  EXPECT_EQ(back->last_error, "boom");
  EXPECT_EQ(back->cached_eta_seconds, 12);
}

TEST(MigrationStateJSON, ReadsZoneOffsetsAndRejectsJunk) {
  auto s = DecodeMigrationState(R"({"status":"failed","started_at":"2023-11-15T00:13:20.5+02:00"})");
  ASSERT_THAT(s, IsOk());
  // 00:13:20.5 at +02:00 is 22:13:20.5 UTC on the day before, which is 1700000000.5 seconds after
  // the epoch.
  EXPECT_EQ(s->started_at, MigrationState::Time(std::chrono::seconds(1700000000) + std::chrono::milliseconds(500)));
  // In turn: not an object, cut short, a number where text belongs, not a time, a time without a
  // zone, and a year past 2262, the last that signed 64-bit nanoseconds since 1970 can hold.
  for (std::string_view bad : {"[]", "{", R"({"status":1})", R"({"started_at":"yesterday"})",
                               R"({"started_at":"2023-11-15T00:13:20"})",
                               R"({"started_at":"2923-11-14T22:13:20.0005Z"})"}) {
    EXPECT_FALSE(DecodeMigrationState(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tavix::repository::v2
