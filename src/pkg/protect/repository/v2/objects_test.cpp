/*
 * Tests storing, reading, copying, deleting and listing objects against a real repository in a
 * temporary folder. The fixture opens the repository and one bucket before a test and closes them
 * afterwards; the tests act through the bucket and then look behind it, at the manifests, the
 * chunk index, the queue of pending releases and the size of the pack files. Reference counts tie
 * these together: a chunk's count must equal its occurrences in all manifests, plus those of
 * replaced or deleted versions whose release is still queued. Any check of final counts after an
 * overwrite therefore has to drain the queue first. The last tests cover a process that dies in
 * the middle of a store, and the memory needed for a 256 MiB object.
 */
#include <sys/resource.h>

#include <atomic>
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
#include "pkg/protect/repository/v2/release.h"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (g++ ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace tavix::repository::v2 {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using pellix::testing::IsOkAndHolds;
using testdata::Bg;
using testdata::CutReader;
using testdata::RandomBytes;
using testdata::ReadAll;
using testdata::StoreString;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Keeps one open repository and one bucket in it. A test that wants another chunker calls Shut and
// then Open again, and finds the same data because both the folder and the bucket path are fixed.
class ObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override { Shut(); }
  // The assertions are fatal, but they leave only this function. When SetUp is the caller, gtest
  // then skips the test body; a test that calls Open itself carries on with its next line.
  void Open(std::shared_ptr<ChunkerFactory> chunker = testdata::SmallChunks()) {
    repo_ = testdata::MustOpen(dir_ / "repo", std::move(chunker));
    ASSERT_NE(repo_, nullptr);
    auto b = repo_->Bucket(Bg(), "/users/u1/drive");
    ASSERT_THAT(b, IsOk());
    bucket_ = std::make_unique<Bucket>(*b);
  }
  // The bucket goes before the repository it came from. Calling this twice is fine: with repo_
  // empty there is nothing to close, so TearDown also works after a test has shut the repository
  // itself.
  void Shut() {
    bucket_.reset();
    if (repo_) { EXPECT_THAT(repo_->Close(), IsOk()); }
    repo_.reset();
  }
  // Reads the manifest straight from the database, so a chunk that occurs several times in the
  // object is listed several times. A missing manifest is recorded as a failure and gives an empty
  // list, over which a caller's loop would check nothing.
  std::vector<ChunkID> ChunksOf(std::string_view id) {
    std::vector<ChunkID> out;
    auto m = testdata::Manifest(repo_->db(), *bucket_, id);
    EXPECT_TRUE(m.has_value()) << id;
    if (m) {
      for (const auto& c : m->chunks()) out.push_back(ChunkIDFromBytes(c));
    }
    return out;
  }
  // A missing index entry is a failure, although 0 is returned for it. An expected count of 0
  // therefore also demands that the entry still exists.
  std::uint32_t Refcount(const ChunkID& id) {
    auto e = testdata::IndexEntry(repo_->db(), id);
    EXPECT_TRUE(e.has_value());
    return e ? e->refcount() : 0;
  }
  // Measured on disk, so an unchanged total shows that an operation appended no chunk data.
  std::uint64_t PackBytes() { return testdata::PackBytes(dir_ / "repo" / "packs"); }

  // Declared first and so destroyed last, after the repository whose files lie in it.
  pellix::testing::TempDir dir_{"objects"};
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<Bucket> bucket_;
};

TEST_F(ObjectsTest, StoredObjectsReadBackWhole) {
  struct Case {
    std::string name;
    std::string data;
  };
  // The sizes are chosen around the fixture's chunk limits: 4000 bytes is under the 4096 minimum,
  // so that object is a single short chunk, while 700000 bytes has to be split.
  const std::vector<Case> cases = {
      {"one byte", "x"},
      {"below the minimum chunk", RandomBytes(4000, 1)},
      {"many chunks", RandomBytes(700000, 2)},
      {"compressible", std::string(300000, 'a') + RandomBytes(5000, 3)},
  };
  for (const Case& c : cases) {
    ASSERT_THAT(StoreString(*bucket_, c.name, c.data, "meta " + c.name), IsOk()) << c.name;
  }
  // Reading starts only when all objects are stored, so a later store that damaged an earlier
  // object would show up here.
  for (const Case& c : cases) {
    EXPECT_THAT(ReadAll(*bucket_, c.name), IsOkAndHolds(c.data)) << c.name;
    EXPECT_THAT(bucket_->GetObjectSize(Bg(), c.name), IsOkAndHolds(c.data.size())) << c.name;
    EXPECT_THAT(bucket_->GetMetadata(Bg(), c.name), IsOkAndHolds("meta " + c.name)) << c.name;
  }
  // Holds wherever the boundaries fall: with at most 65536 bytes per chunk, 700000 bytes need at
  // least 11 chunks.
  EXPECT_GT(ChunksOf("many chunks").size(), 10u);
  // Reopening keeps everything.
  Shut();
  Open();
  for (const Case& c : cases) EXPECT_THAT(ReadAll(*bucket_, c.name), IsOkAndHolds(c.data)) << c.name;
}

TEST_F(ObjectsTest, EmptyOrAbsentStreamMakesAnEmptyObject) {
  // A null reader is accepted and means the same as a stream that ends at once.
  ASSERT_THAT(bucket_->Store(Bg(), "nothing", "", nullptr), IsOk());
  ASSERT_THAT(StoreString(*bucket_, "empty", ""), IsOk());
  for (const char* id : {"nothing", "empty"}) {
    EXPECT_THAT(bucket_->GetObjectSize(Bg(), id), IsOkAndHolds(0u));
    EXPECT_THAT(ReadAll(*bucket_, id), IsOkAndHolds(""));
    EXPECT_THAT(bucket_->GetMetadata(Bg(), id), IsOkAndHolds(""));
    EXPECT_TRUE(ChunksOf(id).empty());
  }
  ASSERT_THAT(bucket_->Delete(Bg(), "empty"), IsOk());
  // An object without chunks has nothing to release, and its deletion must not leave an entry in
  // the queue.
  EXPECT_EQ(testdata::CountKeys(repo_->db(), PendingReleasePrefix()), 0u);
}

TEST_F(ObjectsTest, SameContentTwiceCostsNoChunkBytes) {
  const std::string data = RandomBytes(400000, 7);
  ASSERT_THAT(StoreString(*bucket_, "a", data), IsOk());
  const std::uint64_t after_first = PackBytes();
  ASSERT_THAT(StoreString(*bucket_, "b", data), IsOk());
  // Every chunk of the second store has to be found in the index by its content, so nothing is
  // appended.
  EXPECT_EQ(PackBytes(), after_first);
  // In another bucket too.
  auto other = repo_->Bucket(Bg(), "/users/u2/drive");
  ASSERT_THAT(other, IsOk());
  ASSERT_THAT(StoreString(*other, "c", data), IsOk());
  EXPECT_EQ(PackBytes(), after_first);
  // The chunk index is shared by all buckets: "a" and "b" here and "c" in the other bucket make 3.
  // The data is random, so no chunk repeats inside one object and the count equals the number of
  // objects.
  for (const ChunkID& id : ChunksOf("a")) { EXPECT_EQ(Refcount(id), 3u); }
  EXPECT_THAT(ReadAll(*other, "c"), IsOkAndHolds(data));
}

TEST_F(ObjectsTest, RepeatedChunkInsideOneObjectIsCountedPerOccurrence) {
  const std::string block = RandomBytes(65536, 9);  // a whole maximal chunk
  std::string data;
  for (int i = 0; i < 4; ++i) data += block;
  ASSERT_THAT(StoreString(*bucket_, "rep", data), IsOk());
  auto chunks = ChunksOf("rep");
  ASSERT_FALSE(chunks.empty());
  std::map<ChunkID, std::uint32_t> occurrences;
  // Tallying the manifest makes the check independent of where the chunker cuts: a chunk listed
  // three times must have a count of 3, not 1.
  for (const ChunkID& id : chunks) ++occurrences[id];
  for (const auto& [id, n] : occurrences) { EXPECT_EQ(Refcount(id), n); }
  EXPECT_THAT(ReadAll(*bucket_, "rep"), IsOkAndHolds(data));
}

TEST_F(ObjectsTest, StoreOverAnObjectReplacesItAndQueuesTheOldChunks) {
  const std::string v1 = RandomBytes(200000, 11);
  const std::string v2 = RandomBytes(200000, 12);
  ASSERT_THAT(StoreString(*bucket_, "doc", v1, "m1"), IsOk());
  // Has to be taken before the second store, which replaces the manifest these IDs are read from.
  const auto old_chunks = ChunksOf("doc");
  ASSERT_THAT(StoreString(*bucket_, "doc", v2, "m2"), IsOk());
  EXPECT_THAT(ReadAll(*bucket_, "doc"), IsOkAndHolds(v2));
  EXPECT_THAT(bucket_->GetMetadata(Bg(), "doc"), IsOkAndHolds("m2"));
  // The old version stays counted until its release is processed.
  for (const ChunkID& id : old_chunks) { EXPECT_EQ(Refcount(id), 1u); }
  // One entry stands for the whole replaced version, not one per chunk: 200000 bytes make at least
  // 4 chunks, yet the queue holds a single key.
  EXPECT_EQ(testdata::CountKeys(repo_->db(), PendingReleasePrefix()), 1u);
  ASSERT_THAT(DrainPendingReleases(*repo_, Bg()), IsOk());
  for (const ChunkID& id : old_chunks) { EXPECT_EQ(Refcount(id), 0u); }
  EXPECT_EQ(testdata::CountKeys(repo_->db(), PendingReleasePrefix()), 0u);
  for (const ChunkID& id : ChunksOf("doc")) { EXPECT_EQ(Refcount(id), 1u); }
}

TEST_F(ObjectsTest, FailingSourceLeavesThePreviousVersion) {
  const std::string v1 = RandomBytes(300000, 21);
  ASSERT_THAT(StoreString(*bucket_, "doc", v1, "m1"), IsOk());
  const std::uint64_t bytes = PackBytes();
  // The source breaks after 500000 of 600000 bytes. That is several times the largest chunk, so
  // complete chunks have already been cut when the error arrives.
  CutReader broken(RandomBytes(600000, 22), 500000, CutReader::AtCut::kFail);
  auto st = bucket_->Store(Bg(), "doc", "m2", &broken);
  EXPECT_THAT(st, ErrorIs(kErrSourceReaderFailed));
  // The same status must match both the store's own error and the reader's, so callers can still
  // find the cause.
  EXPECT_THAT(st, ErrorIs(CutReader::kBroken));
  EXPECT_THAT(st.error().message(), HasSubstr("source reader failed: connection reset"));
  // Neither the manifest nor the metadata may change before the new stream has been read to its
  // end.
  EXPECT_THAT(ReadAll(*bucket_, "doc"), IsOkAndHolds(v1));
  EXPECT_THAT(bucket_->GetMetadata(Bg(), "doc"), IsOkAndHolds("m1"));
  EXPECT_EQ(PackBytes(), bytes);  // the chunks it wrote were cut off
}

// An empty ID gives two different errors: Store, Copy, GetObjectSize and Exists call it invalid,
// while Delete, GetMetadata and the two reader calls report an object that was not found. Code
// that matches on these errors depends on the split.
TEST_F(ObjectsTest, EmptyIdentifiers) {
  EXPECT_THAT(StoreString(*bucket_, "", "x"), ErrorIs(kErrInvalidObjectID));
  EXPECT_THAT(bucket_->Copy(Bg(), "", "b", ""), ErrorIs(kErrInvalidObjectID));
  // "a" was never stored, so this also fixes the order of the checks: the destination ID is judged
  // before a missing source is reported.
  EXPECT_THAT(bucket_->Copy(Bg(), "a", "", ""), ErrorIs(kErrInvalidObjectID));
  EXPECT_THAT(bucket_->GetObjectSize(Bg(), ""), ErrorIs(kErrInvalidObjectID));
  EXPECT_THAT(bucket_->Exists(Bg(), ""), ErrorIs(kErrInvalidObjectID));
  EXPECT_THAT(bucket_->Delete(Bg(), ""), ErrorIs(kErrObjectNotFound));
  EXPECT_THAT(bucket_->GetMetadata(Bg(), ""), ErrorIs(kErrObjectNotFound));
  EXPECT_THAT(bucket_->GetSeekableReader(""), ErrorIs(kErrObjectNotFound));
  EXPECT_THAT(bucket_->GetObjectReader(""), ErrorIs(kErrObjectNotFound));
}

TEST_F(ObjectsTest, MissingObjects) {
  EXPECT_THAT(bucket_->Copy(Bg(), "nosuch", "b", ""), ErrorIs(kErrObjectNotFound));
  EXPECT_THAT(bucket_->Delete(Bg(), "nosuch"), ErrorIs(kErrObjectNotFound));
  EXPECT_THAT(bucket_->GetMetadata(Bg(), "nosuch"), ErrorIs(kErrObjectNotFound));
  EXPECT_THAT(bucket_->GetObjectSize(Bg(), "nosuch"), ErrorIs(kErrObjectNotFound));
  EXPECT_THAT(bucket_->GetSeekableReader("nosuch"), ErrorIs(kErrObjectNotFound));
  // For Exists a missing object is an ordinary answer, not an error.
  EXPECT_THAT(bucket_->Exists(Bg(), "nosuch"), IsOkAndHolds(false));
}

TEST_F(ObjectsTest, CopySharesChunksAndTakesNewMetadata) {
  const std::string data = RandomBytes(300000, 31);
  ASSERT_THAT(StoreString(*bucket_, "/items/a:1", data, "v1"), IsOk());
  const std::uint64_t bytes = PackBytes();
  ASSERT_THAT(bucket_->Copy(Bg(), "/items/a:1", "/items/a:2", "v2"), IsOk());
  // A copy adds references to existing chunks and writes no chunk data.
  EXPECT_EQ(PackBytes(), bytes);
  EXPECT_THAT(ReadAll(*bucket_, "/items/a:2"), IsOkAndHolds(data));
  EXPECT_THAT(bucket_->GetMetadata(Bg(), "/items/a:2"), IsOkAndHolds("v2"));
  EXPECT_THAT(bucket_->GetMetadata(Bg(), "/items/a:1"), IsOkAndHolds("v1"));
  for (const ChunkID& id : ChunksOf("/items/a:1")) { EXPECT_EQ(Refcount(id), 2u); }

  // Copying onto an existing destination replaces it.
  ASSERT_THAT(StoreString(*bucket_, "other", "short text"), IsOk());
  ASSERT_THAT(bucket_->Copy(Bg(), "/items/a:1", "other", "v3"), IsOk());
  EXPECT_THAT(ReadAll(*bucket_, "other"), IsOkAndHolds(data));

  // Onto itself: counts unchanged once the queued release is processed.
  ASSERT_THAT(DrainPendingReleases(*repo_, Bg()), IsOk());
  ASSERT_THAT(bucket_->Copy(Bg(), "/items/a:1", "/items/a:1", "self"), IsOk());
  ASSERT_THAT(DrainPendingReleases(*repo_, Bg()), IsOk());
  // The three holders are "/items/a:1", "/items/a:2" and "other". Copying onto itself replaces one
  // of them with an equal one, so the count has to come back to 3.
  for (const ChunkID& id : ChunksOf("/items/a:1")) { EXPECT_EQ(Refcount(id), 3u); }
  EXPECT_THAT(bucket_->GetMetadata(Bg(), "/items/a:1"), IsOkAndHolds("self"));
  EXPECT_THAT(ReadAll(*bucket_, "/items/a:1"), IsOkAndHolds(data));
}

TEST_F(ObjectsTest, DeleteReleasesTheChunksAtOnce) {
  const std::string data = RandomBytes(200000, 41);
  ASSERT_THAT(StoreString(*bucket_, "gone", data), IsOk());
  // Same data under a second ID, so each count starts at 2 and the two deletions can be followed
  // as 2, 1, 0.
  ASSERT_THAT(StoreString(*bucket_, "kept", data), IsOk());
  const auto chunks = ChunksOf("gone");
  ASSERT_THAT(bucket_->Delete(Bg(), "gone"), IsOk());
  EXPECT_THAT(bucket_->Exists(Bg(), "gone"), IsOkAndHolds(false));
  EXPECT_THAT(bucket_->GetMetadata(Bg(), "gone"), ErrorIs(kErrObjectNotFound));
  EXPECT_THAT(bucket_->Delete(Bg(), "gone"), ErrorIs(kErrObjectNotFound));
  // Unlike an overwrite, a successful Delete works off its own release, so no drain is needed
  // before the counts are checked.
  EXPECT_EQ(testdata::CountKeys(repo_->db(), PendingReleasePrefix()), 0u);
  for (const ChunkID& id : chunks) { EXPECT_EQ(Refcount(id), 1u); }
  ASSERT_THAT(bucket_->Delete(Bg(), "kept"), IsOk());
  // Count 0: the entry stays, with a hint for its pack, and a new store reuses it.
  for (const ChunkID& id : chunks) { EXPECT_EQ(Refcount(id), 0u); }
  EXPECT_GE(testdata::CountKeys(repo_->db(), DeletedChunkPrefix(0)), 1u);
  const std::uint64_t bytes = PackBytes();
  ASSERT_THAT(StoreString(*bucket_, "again", data), IsOk());
  // The chunks at count 0 are still in the pack, so the new store only raises them to 1 again.
  EXPECT_EQ(PackBytes(), bytes);
  for (const ChunkID& id : chunks) { EXPECT_EQ(Refcount(id), 1u); }
  EXPECT_THAT(ReadAll(*bucket_, "again"), IsOkAndHolds(data));
}

TEST_F(ObjectsTest, DeleteWithAnEndedContextLeavesTheReleaseQueued) {
  ASSERT_THAT(StoreString(*bucket_, "gone", RandomBytes(100000, 42)), IsOk());
  const auto chunks = ChunksOf("gone");
  auto [ctx, cancel] = pellix::WithCancel(Bg());
  cancel();
  // The error does not mean that nothing happened: the object is already gone, and only the
  // release of its chunks is left for a later drain.
  EXPECT_THAT(bucket_->Delete(ctx, "gone"), ErrorIs(pellix::kCanceled));
  EXPECT_THAT(bucket_->Exists(Bg(), "gone"), IsOkAndHolds(false));
  EXPECT_EQ(testdata::CountKeys(repo_->db(), PendingReleasePrefix()), 1u);
  // Until that drain the chunks stay counted, which errs on the side of keeping data.
  for (const ChunkID& id : chunks) { EXPECT_EQ(Refcount(id), 1u); }
  ASSERT_THAT(DrainPendingReleases(*repo_, Bg()), IsOk());
  for (const ChunkID& id : chunks) { EXPECT_EQ(Refcount(id), 0u); }
}

TEST_F(ObjectsTest, ListingAndSizes) {
  EXPECT_THAT(bucket_->ListObjectIDs(Bg()), IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(bucket_->GetSizeByPrefix(Bg(), ""), IsOkAndHolds(0u));
  ASSERT_THAT(StoreString(*bucket_, "/v2/messages/b", std::string(300, 'b')), IsOk());
  ASSERT_THAT(StoreString(*bucket_, "/v1/messages/a", std::string(100, 'a')), IsOk());
  ASSERT_THAT(StoreString(*bucket_, "/v1/folders/f", ""), IsOk());
  ASSERT_THAT(StoreString(*bucket_, "/v10/messages/c", std::string(1000, 'c')), IsOk());
  auto other = repo_->Bucket(Bg(), "/users/u1/mailbox");
  ASSERT_THAT(other, IsOk());
  ASSERT_THAT(StoreString(*other, "/v1/messages/x", std::string(5000, 'x')), IsOk());

  // IDs come back in byte order, not in the order they were stored. "/" sorts before "0", which
  // puts "/v1/messages/a" ahead of "/v10/messages/c".
  EXPECT_THAT(bucket_->ListObjectIDs(Bg()),
              IsOkAndHolds(ElementsAre("/v1/folders/f", "/v1/messages/a", "/v10/messages/c", "/v2/messages/b")));
  EXPECT_THAT(bucket_->GetSizeByPrefix(Bg(), "/v1/"), IsOkAndHolds(100u));
  // The prefix is compared as plain text, not by path component: "/v1" also takes in
  // "/v10/messages/c", giving 100 + 0 + 1000 = 1100, while "/v1/" above gives 100.
  EXPECT_THAT(bucket_->GetSizeByPrefix(Bg(), "/v1"), IsOkAndHolds(1100u));
  // 300 + 100 + 0 + 1000; the 5000 bytes in the other bucket do not count.
  EXPECT_THAT(bucket_->GetSizeByPrefix(Bg(), ""), IsOkAndHolds(1400u));
  EXPECT_THAT(bucket_->GetSizeByPrefix(Bg(), "/v3/"), IsOkAndHolds(0u));
  EXPECT_THAT(other->ListObjectIDs(Bg()), IsOkAndHolds(ElementsAre("/v1/messages/x")));
  EXPECT_THAT(bucket_->Exists(Bg(), "/v1/folders/f"), IsOkAndHolds(true));
}

TEST_F(ObjectsTest, DeleteBucketRemovesItsObjects) {
  const std::string data = RandomBytes(100000, 51);
  ASSERT_THAT(StoreString(*bucket_, "a", data), IsOk());
  ASSERT_THAT(StoreString(*bucket_, "b", data), IsOk());
  const auto chunks = ChunksOf("a");
  ASSERT_THAT(repo_->DeleteBucket(Bg(), "/users/u1/drive"), IsOk());
  // Both objects referred to these chunks, so the count falls from 2 to 0, and the index entries
  // themselves remain.
  for (const ChunkID& id : chunks) { EXPECT_EQ(Refcount(id), 0u); }
  // The old bucket handle is used only for its ID, to show that no manifest and, below, no
  // metadata is left under it.
  EXPECT_EQ(testdata::CountKeys(repo_->db(), ObjectPrefix(kPrefixObjectManifest, bucket_->ID())), 0u);
  EXPECT_EQ(testdata::CountKeys(repo_->db(), ObjectPrefix(kPrefixObjectMeta, bucket_->ID())), 0u);
}

TEST_F(ObjectsTest, EncryptedChunksAndPlaintextChunksSideBySide) {
  std::vector<std::uint8_t> key(32, 7);
  auto enc = NewEncryptorWithKey(key);
  ASSERT_THAT(enc, IsOk());
  repo_->SetEncryptor(*enc);
  const std::string secret = RandomBytes(150000, 61);
  ASSERT_THAT(StoreString(*bucket_, "secret", secret), IsOk());
  for (const ChunkID& id : ChunksOf("secret")) {
    // Looks at the chunk as it lies in the pack instead of through the bucket, which would decrypt
    // it. The pack is still being filled, so it is opened as unsealed and only up to the offset in
    // its active record. Using the record of pack 0 for every chunk works because this little data
    // stays in the first pack.
    auto pack = OpenUnsealedReadOnlyPack(repo_->pack_path(), testdata::IndexEntry(repo_->db(), id)->pack_id(),
                                         testdata::ActiveRecord(repo_->db(), 0)->offset(), repo_->compressor(), nullptr);
    ASSERT_THAT(pack, IsOk());
    auto raw = (*pack)->ReadRawChunk(id);
    ASSERT_THAT(raw, IsOk());
    EXPECT_TRUE(raw->header.encrypted());
    // The flag is expected even though random bytes do not shrink.
    EXPECT_TRUE(raw->header.compressed());
    EXPECT_THAT((*pack)->Close(), IsOk());
  }
  EXPECT_THAT(ReadAll(*bucket_, "secret"), IsOkAndHolds(secret));

  // Without an encryptor: the known chunks are reused as they are, new ones are plaintext.
  repo_->SetEncryptor(nullptr);
  const std::uint64_t bytes = PackBytes();
  const std::string mixed = secret + RandomBytes(100000, 62);
  ASSERT_THAT(StoreString(*bucket_, "mixed", mixed), IsOk());
  // Only the part that was not known before is written; the chunks shared with "secret" are found
  // by content, whether encrypted or not.
  EXPECT_GT(PackBytes(), bytes);
  auto locked = ReadAll(*bucket_, "mixed");
  ASSERT_FALSE(locked.has_value());
  // The reused chunks are still encrypted, so one object now mixes both kinds and cannot be read
  // whole without the encryptor.
  EXPECT_THAT(locked, ErrorIs(kErrStoragePoolLocked));
  repo_->SetEncryptor(*enc);
  // With the encryptor back, the reader has to handle encrypted and plaintext chunks within one
  // stream.
  EXPECT_THAT(ReadAll(*bucket_, "mixed"), IsOkAndHolds(mixed));
}

TEST_F(ObjectsTest, PackRotatesAtItsChunkLimit) {
  // SetUp has already opened the repository with larger chunks, so it is closed first.
  Shut();
  Open(testdata::TinyChunks());
  // About 2,300 chunks of 64 to 256 bytes.
  const std::string data = RandomBytes(3000 * 128, 71);
  ASSERT_THAT(StoreString(*bucket_, "many", data), IsOk());
  const auto chunks = ChunksOf("many");
  ASSERT_GT(chunks.size(), static_cast<std::size_t>(kMaxChunksPerPack));
  EXPECT_FALSE(testdata::ActiveRecord(repo_->db(), 0).has_value());  // sealed with the commit
  // The same store carried on in the next pack, which is still open for writing and so has a
  // record.
  EXPECT_TRUE(testdata::ActiveRecord(repo_->db(), 1).has_value());
  std::size_t in_first = 0;
  for (const ChunkID& id : chunks) in_first += testdata::IndexEntry(repo_->db(), id)->pack_id() == 0 ? 1 : 0;
  // The first pack must be filled exactly to the limit, neither sealed early nor overfilled.
  // Random data gives distinct chunks, so none is counted twice here.
  EXPECT_EQ(in_first, static_cast<std::size_t>(kMaxChunksPerPack));
  EXPECT_THAT(ReadAll(*bucket_, "many"), IsOkAndHolds(data));
  Shut();
  Open(testdata::TinyChunks());
  // After a restart the object is read from a sealed pack and an unsealed one.
  EXPECT_THAT(ReadAll(*bucket_, "many"), IsOkAndHolds(data));
}

TEST_F(ObjectsTest, ConcurrentStoresAndReads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  // All threads store this content, so they compete for the same chunks and the same counts.
  const std::string shared = RandomBytes(120000, 81);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // The seeds differ for every thread and round: thread 1 starts at 1006, and the last one
        // used is 1000 + 7 * 6 + 5 = 1047.
        const std::string own = RandomBytes(60000, 1000 + t * kRounds + r);
        const std::string id = "t" + std::to_string(t) + "/" + std::to_string(r);
        ASSERT_THAT(StoreString(*bucket_, id, own + shared, id), IsOk());
        // From the second round on this overwrites the thread's own object with equal content, so
        // releases are queued for chunks that other threads are just then referring to.
        ASSERT_THAT(StoreString(*bucket_, "same/" + std::to_string(t), shared), IsOk());
        EXPECT_THAT(ReadAll(*bucket_, id), IsOkAndHolds(own + shared));
        EXPECT_THAT(ReadAll(*bucket_, "same/" + std::to_string(t)), IsOkAndHolds(shared));
        if (r % 2 == 1) { ASSERT_THAT(bucket_->Delete(Bg(), id), IsOk()); }
      }
    });
  }
  // Destroying the jthreads joins them. The drain and the count below need all stores and
  // deletions to be finished.
  threads.clear();
  ASSERT_THAT(DrainPendingReleases(*repo_, Bg()), IsOk());
  // Every count equals the occurrences in the manifests that remain.
  std::map<ChunkID, std::uint32_t> expected;
  auto ids = bucket_->ListObjectIDs(Bg());
  ASSERT_THAT(ids, IsOk());
  // Each thread deletes its odd rounds, 3 of 6, and keeps one "same/" object: 8 * 6 / 2 + 8 = 32.
  EXPECT_EQ(ids->size(), static_cast<std::size_t>(kThreads * kRounds / 2 + kThreads));
  for (const std::string& id : *ids) {
    for (const ChunkID& c : ChunksOf(id)) ++expected[c];
  }
  // A lost update would make a count too low, a reference never released too high. Only chunks
  // that some remaining object uses are compared.
  for (const auto& [c, n] : expected) { EXPECT_EQ(Refcount(c), n); }
}

// Forks before anything of the store runs in this process.
class ObjectsCrashTest : public ObjectsTest {
 protected:
  // A forked child gets only the calling thread, so the parent must not have a repository open at
  // that point. Tests of this class call Open themselves; TearDown still closes it.
  void SetUp() override {}
};

TEST_F(ObjectsCrashTest, CrashInTheMiddleOfAStoreLosesNothingCommitted) {
  const std::string kept = RandomBytes(300000, 91);
  const std::string partial = RandomBytes(600000, 92);
  std::uint64_t committed_end = 0;
  // The temporary folder was made before the fork, so parent and child use the same path.
  // RunAndCrash is true only for exit code 0, which here comes from CutReader ending the process;
  // each "return false" gives code 1 and so fails the test.
  ASSERT_TRUE(testdata::RunAndCrash([&] {
    Open();
    if (!StoreString(*bucket_, "kept", kept)) return false;
    // Dies after 500000 of 600000 bytes, when many chunks of the unfinished object have already
    // been cut.
    CutReader r(partial, 500000, CutReader::AtCut::kCrash);
    (void)bucket_->Store(Bg(), "partial", "", &r);
    return false;  // not reached: the reader ends the process
  }));
  // The first opening in this process, and the one that has to cope with what the child left
  // behind.
  Open();
  EXPECT_THAT(ReadAll(*bucket_, "kept"), IsOkAndHolds(kept));
  EXPECT_THAT(bucket_->Exists(Bg(), "partial"), IsOkAndHolds(false));
  EXPECT_THAT(bucket_->ListObjectIDs(Bg()), IsOkAndHolds(ElementsAre("kept")));
  // The pack was cut back to what the index covers.
  auto rec = testdata::ActiveRecord(repo_->db(), 0);
  ASSERT_TRUE(rec.has_value());
  committed_end = rec->offset();
  // There is a single pack, so the total size on disk can be compared with the offset recorded for
  // it: no byte of the interrupted store may remain past it.
  EXPECT_EQ(PackBytes(), committed_end);
  // The interrupted store must not have left extra references either.
  for (const ChunkID& id : ChunksOf("kept")) { EXPECT_EQ(Refcount(id), 1u); }
  // The interrupted object can be stored again.
  ASSERT_THAT(StoreString(*bucket_, "partial", partial), IsOk());
  EXPECT_THAT(ReadAll(*bucket_, "partial"), IsOkAndHolds(partial));
}

// Bytes on the heap that are in use now (freed memory held back by the sanitizer not
// counted).
std::size_t LiveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// A long deterministic stream produced on the fly; records the peak of the live heap.
class GeneratedReader final : public Reader {
 public:
  // The baseline is the heap in use before the store, so that the peak shows only what came on top
  // of it.
  GeneratedReader(std::uint64_t size, std::size_t baseline) : size_(size), baseline_(baseline) {}
  // The heap is sampled once per call, after the buffer is filled, so the peak reflects what the
  // store holds each time it asks for more data.
  pellix::Result<std::size_t> Read(std::span<std::byte> buf) override {
    if (pos_ >= size_) return std::size_t{0};
    std::size_t n = std::min<std::uint64_t>(buf.size(), size_ - pos_);
    for (std::size_t i = 0; i < n; ++i) {
      x_ ^= x_ << 13;
      x_ ^= x_ >> 7;
      x_ ^= x_ << 17;
      buf[i] = static_cast<std::byte>(x_ >> 24);
    }
    pos_ += n;
    // The inner minimum keeps the unsigned subtraction from wrapping when the heap has shrunk
    // below the baseline: 10 MiB in use against a baseline of 12 gives 0, and 15 gives 3.
    peak_ = std::max(peak_, LiveHeapBytes() - std::min(LiveHeapBytes(), baseline_));
    return n;
  }
  std::size_t peak() const { return peak_; }

 private:
  std::uint64_t size_;
  std::size_t baseline_;
  std::uint64_t pos_ = 0;
  // Must not be zero, since xorshift would then yield zeros for ever. The test below starts from
  // the same value to reproduce the stream, so the two have to change together.
  std::uint64_t x_ = 88172645463325252ull;
  std::size_t peak_ = 0;
};

TEST_F(ObjectsTest, HugeObjectIsStreamedInBoundedMemory) {
  Shut();
  Open(nullptr);  // the repository's own chunk sizes (about 1 MiB)
  constexpr std::uint64_t kSize = 256ull << 20;
  // A quarter of the object's size, so a store or a reader that held the whole object in memory
  // would go far over it.
  constexpr std::size_t kBound = 64u << 20;
  // The baseline is taken with the repository already open, so its standing memory is not charged
  // to the store.
  GeneratedReader source(kSize, LiveHeapBytes());
  ASSERT_THAT(bucket_->Store(Bg(), "huge", "", &source, {WithSizeHint(static_cast<std::int64_t>(kSize))}), IsOk());
  EXPECT_LT(source.peak(), kBound);

  auto reader = bucket_->GetObjectReader("huge");
  ASSERT_THAT(reader, IsOk());
  // Taken after the reader is opened but before the 1 MiB buffer exists, so that buffer counts
  // towards the peak.
  const std::size_t baseline = LiveHeapBytes();
  std::size_t peak = 0;
  std::uint64_t total = 0;
  std::uint64_t x = 88172645463325252ull;
  bool same = true;
  std::string buf(1 << 20, '\0');
  for (;;) {
    auto n = (*reader)->Read(std::as_writable_bytes(std::span(buf)));
    ASSERT_THAT(n, IsOk());
    if (*n == 0) break;
    // Generates the expected bytes again instead of keeping 256 MiB for comparison, which would
    // spoil the measurement. After the first difference the comparison stops for good, because x
    // no longer keeps step with the stream, but the bytes are still counted.
    for (std::size_t i = 0; i < *n && same; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      same = static_cast<char>(x >> 24) == buf[i];
    }
    total += *n;
    peak = std::max(peak, LiveHeapBytes() - std::min(LiveHeapBytes(), baseline));
  }
  EXPECT_TRUE(same);
  EXPECT_EQ(total, kSize);
  EXPECT_LT(peak, kBound);
  EXPECT_THAT((*reader)->Close(), IsOk());
}

}  // namespace
}  // namespace tavix::repository::v2
