/*
 * Tests the offset table alone with made-up chunk lengths, then the reader and its stream face
 * against a real repository in a temporary directory. The fixture stores one object of 600000
 * random bytes as "obj", and the tests compare what they read with the matching part of data_.
 * Several tests depend on readers of equal content sharing one table, so what an earlier reader
 * has measured changes how many chunks a later one decodes. Others write manifests by hand to get
 * sizes or chunks that storing an object would not produce.
 */
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/context.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/protect/repository/v2/objects_fixture_test.h"
#include "pkg/protect/repository/v2/reader.h"
#include "pkg/protect/repository/v2/release.h"

namespace tavix::repository::v2 {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using pellix::testing::IsOkAndHolds;
using testdata::Bg;
using testdata::RandomBytes;
using testdata::StoreString;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Cuts the buffer to the count returned, so comparing the string checks the number of bytes as
// well as their values.
pellix::Result<std::string> ReadAt(SeekableObjectReader& r, std::int64_t off, std::size_t n) {
  std::string buf(n, '\0');
  PX_ASSIGN_OR_RETURN(std::size_t got, r.ReadAt(std::as_writable_bytes(std::span(buf)), off));
  buf.resize(got);
  return buf;
}

TEST(ObjectOffsetsTest, GrowsOnlyAtItsFrontier) {
  // Three chunks give four entries, of which only entry 0 is known at the start.
  ObjectOffsets t(3);
  EXPECT_EQ(t.Resolved(), 1u);
  t.Record(1, 50);  // not the frontier: ignored
  EXPECT_THAT(t.Known(), ElementsAre(0));
  t.Record(0, 10);
  t.Record(0, 99);  // repeated: ignored
  t.Record(1, 20);
  t.Record(2, 30);
  t.Record(3, 40);  // past the end: ignored
  EXPECT_THAT(t.Known(), ElementsAre(0, 10, 30, 60));
}

TEST(ObjectOffsetsTest, LocateMeasuresFromTheFrontierAsFarAsNeeded) {
  const std::vector<std::int64_t> lengths = {10, 20, 30};
  struct Case {
    std::int64_t off;
    std::size_t chunk;
    std::int64_t inner;
    std::size_t measured;  // chunks measured by a fresh table
  };
  // Offset 10 shows the stopping rule: once chunk 0 is measured the frontier stands at 10, which
  // already answers chunk 1 at 0, so chunk 1 itself is not measured. Offset 29 lies beyond 10 and
  // needs chunk 1 too, giving 29 - 10 = 19 inside it.
  for (const Case& c : std::vector<Case>{{0, 0, 0, 0}, {5, 0, 5, 1}, {10, 1, 0, 1}, {29, 1, 19, 2},
                                         {30, 2, 0, 2}, {59, 2, 29, 3}}) {
    ObjectOffsets t(lengths.size());
    std::vector<std::size_t> calls;
    auto got = t.Locate(c.off, [&](std::size_t i) -> pellix::Result<std::int64_t> {
      calls.push_back(i);
      return lengths[i];
    });
    ASSERT_THAT(got, IsOk()) << c.off;
    EXPECT_EQ(got->first, c.chunk) << c.off;
    EXPECT_EQ(got->second, c.inner) << c.off;
    EXPECT_EQ(calls.size(), c.measured) << c.off;
    // The table is fresh each time, so measuring must begin at chunk 0 and go up without gaps or
    // repeats.
    for (std::size_t i = 0; i < calls.size(); ++i) { EXPECT_EQ(calls[i], i); }
  }
  ObjectOffsets t(lengths.size());
  auto measure = [&](std::size_t i) -> pellix::Result<std::int64_t> { return lengths[i]; };
  // 10 + 20 + 30 = 60, so 60 is the first offset that no chunk holds; all three are measured
  // before that can be known.
  auto past = t.Locate(60, measure);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message(), "offset 60 exceeds object size 60");
  ObjectOffsets broken(lengths.size());
  auto failed = broken.Locate(15, [](std::size_t) -> pellix::Result<std::int64_t> {
    return pellix::Failf("disk gone");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "measure chunk 0: disk gone");
}

class ReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = testdata::MustOpen(dir_ / "repo");
    ASSERT_NE(repo_, nullptr);
    auto b = repo_->Bucket(Bg(), "/users/u1/mailbox");
    ASSERT_THAT(b, IsOk());
    bucket_ = std::make_unique<Bucket>(*b);
    data_ = RandomBytes(600000, 5);
    ASSERT_THAT(StoreString(*bucket_, "obj", data_), IsOk());
  }
  void TearDown() override {
    // The bucket came from the repository, so it is let go before the repository closes.
    bucket_.reset();
    if (repo_) { EXPECT_THAT(repo_->Close(), IsOk()); }
  }
  std::unique_ptr<SeekableObjectReader> Reader(std::string_view id = "obj") {
    auto r = bucket_->GetSeekableReader(id);
    EXPECT_THAT(r, IsOk());
    // A failed open is reported above and gives null, which a caller must not dereference.
    return r ? std::move(*r) : nullptr;
  }
  // Chunk boundaries of the stored object, measured by a full read.
  std::vector<std::int64_t> Boundaries() {
    auto r = Reader();
    // Reading from 0 to the end loads the chunks in order, and each load records its length at the
    // frontier. The table is complete afterwards: 0 first, the object's size last.
    EXPECT_THAT(ReadAt(*r, 0, data_.size()), IsOkAndHolds(data_));
    return r->offsets()->Known();
  }
  // Writes a manifest by hand (for objects whose recorded size lies).
  void PutManifest(std::string_view id, const pb::ObjectManifestValue& m) {
    auto v = EncodeValue(m);
    ASSERT_THAT(v, IsOk());
    // Written straight to the database, so the size and chunk list are stored exactly as given.
    ASSERT_THAT(repo_->db()->Update([&](Txn& txn) { return txn.Set(ObjectManifestKey(bucket_->ID(), id), *v); }), IsOk());
  }

  // Declared first and therefore destroyed last, after the repository that keeps its files there.
  pellix::testing::TempDir dir_{"reader"};
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<Bucket> bucket_;
  std::string data_;
};

TEST_F(ReaderTest, ReadsAcrossEveryChunkBoundary) {
  const auto bounds = Boundaries();
  ASSERT_GT(bounds.size(), 10u);
  ASSERT_EQ(bounds.back(), static_cast<std::int64_t>(data_.size()));
  auto r = Reader();  // a new reader shares the table measured above
  // Inner boundaries only: the first entry is 0 and the last is the end of the object, where the
  // 7-byte read would come up short.
  for (std::size_t i = 1; i + 1 < bounds.size(); ++i) {
    const std::int64_t b = bounds[i];
    // Spanning the boundary in one call, then starting exactly on it, then just before.
    EXPECT_THAT(ReadAt(*r, b - 3, 7), IsOkAndHolds(data_.substr(b - 3, 7))) << b;
    // The read before this one stopped at b + 4, so this is a seek backwards onto the first byte
    // of a chunk.
    EXPECT_THAT(ReadAt(*r, b, 5), IsOkAndHolds(data_.substr(b, 5))) << b;
    // Goes back into the previous chunk, which the reader no longer keeps and has to decode again.
    EXPECT_THAT(ReadAt(*r, b - 1, 1), IsOkAndHolds(data_.substr(b - 1, 1))) << b;
  }
  // And backwards, from the last boundary to the first.
  for (std::size_t i = bounds.size() - 1; i-- > 0;) {
    // The loop header decrements before the body runs, so this starts at the last chunk's first
    // byte and leaves out the end of the object.
    EXPECT_THAT(ReadAt(*r, bounds[i], 3), IsOkAndHolds(data_.substr(bounds[i], 3))) << bounds[i];
  }
}

TEST_F(ReaderTest, StreamFaceSeeksToEveryBoundary) {
  const auto bounds = Boundaries();
  auto s = bucket_->GetObjectReader("obj");
  ASSERT_THAT(s, IsOk());
  std::string buf(10, '\0');
  // Includes the final entry, the object's size: the read there returns 0 bytes, and substr at
  // exactly the length gives an empty string to match.
  for (std::int64_t b : bounds) {
    ASSERT_THAT((*s)->Seek(b, eta::Whence::kStart), IsOkAndHolds(b));
    auto n = (*s)->Read(std::as_writable_bytes(std::span(buf)));
    ASSERT_THAT(n, IsOk());
    EXPECT_EQ(std::string(buf.data(), *n), data_.substr(static_cast<std::size_t>(b), 10)) << b;
    // Seeking by 0 from the current position moves nothing and reports how far the read advanced.
    EXPECT_THAT((*s)->Seek(0, eta::Whence::kCurrent), IsOkAndHolds(b + static_cast<std::int64_t>(*n)));
  }
  EXPECT_THAT((*s)->Seek(-5, eta::Whence::kEnd), IsOkAndHolds(static_cast<std::int64_t>(data_.size()) - 5));
  auto n = (*s)->Read(std::as_writable_bytes(std::span(buf)));
  EXPECT_THAT(n, IsOkAndHolds(5u));
  EXPECT_THAT((*s)->Close(), IsOk());
}

TEST_F(ReaderTest, StreamFaceEdges) {
  auto s = bucket_->GetObjectReader("obj");
  ASSERT_THAT(s, IsOk());
  // A value that none of the switch cases in Seek covers, to reach its default branch.
  auto bad = (*s)->Seek(0, static_cast<eta::Whence>(3));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Seek: invalid whence");
  auto before = (*s)->Seek(-1, eta::Whence::kStart);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message(), "Seek: invalid offset");
  EXPECT_THAT((*s)->Seek(0, eta::Whence::kEnd), IsOkAndHolds(static_cast<std::int64_t>(data_.size())));
  std::string buf(10, '\0');
  EXPECT_THAT((*s)->Read(std::as_writable_bytes(std::span(buf))), IsOkAndHolds(0u));
  // Past the end is accepted; reading there gives nothing.
  EXPECT_THAT((*s)->Seek(100, eta::Whence::kEnd), IsOkAndHolds(static_cast<std::int64_t>(data_.size()) + 100));
  EXPECT_THAT((*s)->Read(std::as_writable_bytes(std::span(buf))), IsOkAndHolds(0u));
}

TEST_F(ReaderTest, ShortReadAtTheEndThenNothing) {
  auto r = Reader();
  const std::int64_t size = static_cast<std::int64_t>(data_.size());
  // Starts at 599960 and asks for 100 bytes, of which 40 exist.
  EXPECT_THAT(ReadAt(*r, size - 40, 100), IsOkAndHolds(data_.substr(data_.size() - 40)));
  EXPECT_THAT(ReadAt(*r, size, 100), IsOkAndHolds(""));
  EXPECT_THAT(ReadAt(*r, size + 7, 100), IsOkAndHolds(""));
  auto neg = ReadAt(*r, -1, 10);
  ASSERT_FALSE(neg.has_value());
  // Refused before any seek is tried, so the message has no "seek to offset" in front.
  EXPECT_EQ(neg.error().message(), "invalid offset: -1");
}

TEST_F(ReaderTest, OffsetsAreMeasuredOncePerContent) {
  auto first = Reader();
  EXPECT_THAT(ReadAt(*first, 0, 10), IsOkAndHolds(data_.substr(0, 10)));
  EXPECT_EQ(first->ChunksDecoded(), 1u);  // offset 0 needs no measuring

  const std::int64_t deep = static_cast<std::int64_t>(data_.size()) - 10;
  auto second = Reader();
  // This offset lies in the last chunk, beyond its start, so that chunk is measured too.
  EXPECT_THAT(ReadAt(*second, deep, 10), IsOkAndHolds(data_.substr(data_.size() - 10)));
  // Chunk 0 was measured by the first reader; every later chunk up to the target (the
  // last one) is decoded once, the target's measurement serving the read.
  EXPECT_EQ(second->ChunksDecoded(), second->ChunkCount() - 1);

  // The same content under another id shares the table: no measuring at all.
  ASSERT_THAT(StoreString(*bucket_, "copy-by-content", data_), IsOk());
  auto third = Reader("copy-by-content");
  // Compares the pointers: both readers hold the very same table, not equal copies.
  EXPECT_EQ(third->offsets(), second->offsets());
  EXPECT_THAT(ReadAt(*third, deep, 10), IsOkAndHolds(data_.substr(data_.size() - 10)));
  // With the table complete, the chunk is found without measuring and only that one is decoded.
  EXPECT_EQ(third->ChunksDecoded(), 1u);
}

TEST_F(ReaderTest, SmallObjectsHavePrivateTables) {
  ASSERT_THAT(StoreString(*bucket_, "one", "a single chunk"), IsOk());
  ASSERT_THAT(StoreString(*bucket_, "one-again", "a single chunk"), IsOk());
  ASSERT_THAT(StoreString(*bucket_, "none", ""), IsOk());
  auto a = Reader("one");
  auto b = Reader("one-again");
  // Equal content, yet separate tables, because a list of fewer than 2 chunks bypasses the cache.
  EXPECT_NE(a->offsets(), b->offsets());
  auto none = Reader("none");
  EXPECT_EQ(none->ChunkCount(), 0u);
  EXPECT_THAT(none->offsets()->Known(), ElementsAre(0));
  // The size is 0, so ReadAt returns before it looks for a chunk; there is none to find.
  EXPECT_THAT(ReadAt(*none, 0, 10), IsOkAndHolds(""));
  EXPECT_THAT(ReadAt(*a, 2, 6), IsOkAndHolds("single"));
}

TEST_F(ReaderTest, ReaderIsASnapshotOfTheObject) {
  // Nothing is read before the object is replaced, so the later read depends on the chunk list
  // taken here and not on data already decoded.
  auto r = Reader();
  ASSERT_THAT(StoreString(*bucket_, "obj", "replaced"), IsOk());
  ASSERT_THAT(DrainPendingReleases(*repo_, Bg()), IsOk());
  // The old chunks are still in their pack until compaction removes them.
  EXPECT_THAT(ReadAt(*r, 1000, 20), IsOkAndHolds(data_.substr(1000, 20)));
  EXPECT_THAT(ReadAt(*Reader(), 0, 100), IsOkAndHolds("replaced"));
}

TEST_F(ReaderTest, ReadsFromSealedAndActivePacks) {
  const std::string more = RandomBytes(100000, 6);
  auto active = Reader();  // opened while pack 0 is active
  // This read makes the reader open pack 0 and keep it, which the read after the seal relies on.
  EXPECT_THAT(ReadAt(*active, 0, 100), IsOkAndHolds(data_.substr(0, 100)));
  ASSERT_TRUE(testdata::ActiveRecord(repo_->db(), 0).has_value());

  auto sealed = repo_->SealAllActivePacks();
  ASSERT_FALSE(sealed.error.has_value());
  // Without this record a new reader takes the sealed path in OpenPack; the check proves that the
  // two readers below really differ.
  ASSERT_FALSE(testdata::ActiveRecord(repo_->db(), 0).has_value());
  ASSERT_THAT(StoreString(*bucket_, "later", more), IsOk());  // goes into a new active pack

  // The pack open before the seal still serves; a fresh reader opens it through its footer.
  EXPECT_THAT(ReadAt(*active, 300000, 100), IsOkAndHolds(data_.substr(300000, 100)));
  EXPECT_THAT(ReadAt(*Reader(), 300000, 100), IsOkAndHolds(data_.substr(300000, 100)));
  EXPECT_THAT(ReadAt(*Reader("later"), 50000, 100), IsOkAndHolds(more.substr(50000, 100)));
}

TEST_F(ReaderTest, CloseKeepsTheReaderUsable) {
  auto r = Reader();
  EXPECT_THAT(ReadAt(*r, 0, 10), IsOkAndHolds(data_.substr(0, 10)));
  EXPECT_THAT(r->Close(), IsOk());
  // The first Close dropped the pack, so the second has nothing to close and succeeds.
  EXPECT_THAT(r->Close(), IsOk());
  // Far from the chunk still in memory, so a pack has to be opened again.
  EXPECT_THAT(ReadAt(*r, 400000, 10), IsOkAndHolds(data_.substr(400000, 10)));
}

TEST_F(ReaderTest, EncryptedChunksNeedTheKey) {
  std::vector<std::uint8_t> key(32, 3);
  auto enc = NewEncryptorWithKey(key);
  ASSERT_THAT(enc, IsOk());
  repo_->SetEncryptor(*enc);
  const std::string secret = RandomBytes(50000, 8);
  ASSERT_THAT(StoreString(*bucket_, "secret", secret), IsOk());
  // Opened while the encryptor is set. The reader holds its own reference, so clearing the
  // repository's encryptor next does not take the key from it.
  auto with_key = Reader("secret");
  repo_->SetEncryptor(nullptr);
  auto without = Reader("secret");
  EXPECT_THAT(ReadAt(*with_key, 0, 50), IsOkAndHolds(secret.substr(0, 50)));
  auto locked = ReadAt(*without, 0, 50);
  // The cause is still recognized under the context that ReadChunkByIndex and ReadAt wrap around
  // it.
  EXPECT_THAT(locked, ErrorIs(kErrStoragePoolLocked));
  EXPECT_THAT(locked.error().message(), HasSubstr("read chunk "));
  EXPECT_THAT(locked.error().message(), HasSubstr(" from pack 0: "));
  // Plaintext chunks read without the key.
  EXPECT_THAT(ReadAt(*Reader(), 0, 50), IsOkAndHolds(data_.substr(0, 50)));
}

TEST_F(ReaderTest, RecordedSizeBeyondTheChunks) {
  ASSERT_THAT(StoreString(*bucket_, "short", data_.substr(0, 200000)), IsOk());
  auto r0 = Reader("short");
  ASSERT_THAT(ReadAt(*r0, 0, 200000), IsOk());
  auto stored = testdata::Manifest(repo_->db(), *bucket_, "short");
  ASSERT_TRUE(stored.has_value());
  pb::ObjectManifestValue m = *stored;
  // Only the size changes: the chunks still add up to 200000 bytes, 50000 short of what is
  // recorded.
  m.set_total_size(250000);
  PutManifest("lying", m);

  // Sequential: the real bytes, then unexpected end of file.
  auto s = bucket_->GetObjectReader("lying");
  ASSERT_THAT(s, IsOk());
  std::string all;
  // Three full reads cover 196608 bytes. The fourth gets the remaining 3392 before the chunks run
  // out and returns them as a short read; the fifth starts at 200000 with nothing to copy and gets
  // the error.
  std::string buf(65536, '\0');
  pellix::Status end = pellix::Ok();
  for (;;) {
    auto n = (*s)->Read(std::as_writable_bytes(std::span(buf)));
    if (!n) {
      end = pellix::Fail(n.error());
      break;
    }
    // A read of 0 bytes without an error would keep this loop running forever.
    ASSERT_GT(*n, 0u);
    all.append(buf.data(), *n);
  }
  EXPECT_THAT(end, ErrorIs(kErrUnexpectedEOF));
  EXPECT_EQ(all, data_.substr(0, 200000));

  // At an offset past the real end.
  auto r = Reader("lying");
  // Below the recorded 250000, so ReadAt lets it through; the table then measures to the end and
  // finds only 200000.
  auto past = ReadAt(*r, 220000, 10);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message(), "seek to offset 220000: offset 220000 exceeds object size 200000");
}

TEST_F(ReaderTest, RecordedSizeBelowTheChunksIsNeverReadPast) {
  auto stored = testdata::Manifest(repo_->db(), *bucket_, "obj");
  ASSERT_TRUE(stored.has_value());
  pb::ObjectManifestValue m = *stored;
  m.set_total_size(1000);
  PutManifest("cut", m);
  auto r = Reader("cut");
  EXPECT_THAT(ReadAt(*r, 0, 5000), IsOkAndHolds(data_.substr(0, 1000)));
  // 990 + 10 reaches the recorded size of 1000, and the read stops there although the chunks go
  // on.
  EXPECT_THAT(ReadAt(*r, 990, 5000), IsOkAndHolds(data_.substr(990, 10)));
  EXPECT_THAT(ReadAt(*r, 1000, 5000), IsOkAndHolds(""));
}

TEST_F(ReaderTest, MissingChunkIsReportedAndTheReaderRecovers) {
  pb::ObjectManifestValue m;
  m.set_total_size(20);
  // The id is computed but no such chunk is stored, so the index has no pack for it.
  ChunkID ghost = ComputeChunkID("never stored");
  m.add_chunks(std::string(ChunkIDView(ghost)));
  PutManifest("ghost", m);
  auto r = Reader("ghost");
  // Offset 0 needs no measuring, so the failure comes from loading the chunk and reads "read chunk
  // 0", not "measure chunk 0". It leaves the reader unloaded, and the second read goes through the
  // whole seek again.
  auto got = ReadAt(*r, 0, 10);
  EXPECT_THAT(got, ErrorIs(kErrChunkNotFound));
  EXPECT_THAT(got.error().message(),
              HasSubstr("seek to offset 0: read chunk 0: get pack id for chunk " + ChunkIDHex(ghost)));
  // Still usable afterwards.
  EXPECT_THAT(ReadAt(*r, 0, 10), ErrorIs(kErrChunkNotFound));
}

TEST_F(ReaderTest, ConcurrentReadersOfOneContent) {
  // The same bytes under another id, so all eight threads work on one shared table.
  ASSERT_THAT(StoreString(*bucket_, "twin", data_), IsOk());
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      auto r = Reader(t % 2 == 0 ? "obj" : "twin");
      ASSERT_NE(r, nullptr);
      // Jumps that force measuring from wherever the shared frontier is.
      for (std::int64_t off = static_cast<std::int64_t>(data_.size()) - 1 - t * 997; off > 0; off -= 45013) {
        auto got = ReadAt(*r, off, 3000);
        ASSERT_THAT(got, IsOk());
        // Near the end both sides shorten alike: thread 0 starts at 599999, where the read and
        // substr each give 1 byte.
        EXPECT_EQ(*got, data_.substr(static_cast<std::size_t>(off), 3000));
      }
    });
  }
  // Destroying a jthread joins it, so all measuring is over before the table is checked.
  threads.clear();
  // The shared table ends at the object's size.
  EXPECT_EQ(Reader()->offsets()->Known().back(), static_cast<std::int64_t>(data_.size()));
}

}  // namespace
}  // namespace tavix::repository::v2
