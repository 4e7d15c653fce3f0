/*
 * Runs the writer manager against a real store and real pack files in a temporary folder, and
 * checks three things against each other: the pack files, their active records in the index and
 * the pack ids returned for chunks. The fixture opens store, id counter and manager in that order
 * and shuts them in reverse; reopening them stands for a restart. Most operations follow the path
 * write, sync, commit in a transaction, callback, close, and the failure tests leave it before the
 * commit. Further tests cover rotation limits, waiting for slots, recovery after a crash, sealing
 * and parallel writers.
 */
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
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
#include "pkg/protect/repository/v2/pack.h"
#include "pkg/protect/repository/v2/store.h"
#include "pkg/protect/repository/v2/writer_manager.h"

namespace tavix::repository::v2 {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using pellix::testing::IsOkAndHolds;
using ::testing::HasSubstr;
using ::testing::SizeIs;

ChunkID IDOf(int n) { return ComputeChunkID("chunk-" + std::to_string(n)); }
// The fixed length of 100 bytes matters: the size limits of the rotation cases are worked out from
// it.
std::string PayloadOf(int n) { return testdata::RandomBytes(100, static_cast<std::uint64_t>(n)); }

// A store, its pack id counter and a manager over a temporary folder.
class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override { Shut(); }

  // The manager gets raw pointers to the store and the counter, so those are opened first. A
  // failed ASSERT only leaves this function, with the later members still null; callers that must
  // stop then have to check them.
  void Open(std::uint64_t max_size = kMaxPackSize, int max_chunks = kMaxChunksPerPack) {
    std::filesystem::create_directories(packs_);
    auto db = OpenStore(dir_ / "index");
    ASSERT_THAT(db, IsOk());
    db_ = std::move(*db);
    auto seq = db_->GetSequence(kPackIDSeqKey, kPackIDLease);
    ASSERT_THAT(seq, IsOk());
    seq_ = std::move(*seq);
    auto m = NewPackWriterManager(db_.get(), seq_.get(), packs_, max_size, max_chunks);
    ASSERT_THAT(m, IsOk());
    manager_ = std::move(*m);
  }
  // Closes in reverse order, since the manager uses the counter and the store. The null checks
  // allow a call after a failed Open or a second call, as when a test shuts down itself and
  // TearDown follows.
  void Shut() {
    if (manager_) { EXPECT_THAT(manager_->Close(), IsOk()); }
    manager_.reset();
    if (seq_) { EXPECT_THAT(seq_->Release(), IsOk()); }
    seq_.reset();
    if (db_) { EXPECT_THAT(db_->Close(), IsOk()); }
    db_.reset();
  }
  // Acts as a clean restart: files and index stay, and the new manager recovers from them,
  // possibly under other limits.
  void Reopen(std::uint64_t max_size = kMaxPackSize, int max_chunks = kMaxChunksPerPack) {
    Shut();
    Open(max_size, max_chunks);
  }

  std::unique_ptr<PackWriter> Writer() {
    auto w = manager_->GetWriter(pellix::Context::Background());
    EXPECT_THAT(w, IsOk());
    return w ? std::move(*w) : nullptr;
  }
  // Writes chunks from..to-1 and commits them as one operation; returns their packs.
  std::vector<std::uint64_t> WriteAndCommit(int from, int to) {
    auto w = Writer();
    std::vector<std::uint64_t> packs;
    for (int i = from; i < to; ++i) {
      auto p = w->WriteChunk(IDOf(i), PayloadOf(i), true, false);
      EXPECT_THAT(p, IsOk());
      // A failed write adds an id that no test expects, so the list keeps one entry per chunk and
      // the comparison fails visibly.
      packs.push_back(p.value_or(~0ull));
    }
    EXPECT_THAT(w->Sync(), IsOk());
    // The bytes are synced before the transaction records their offset, and the callback follows
    // only after the transaction, as a real operation must do it.
    EXPECT_THAT(db_->Update([&](Txn& txn) { return w->Commit(txn); }), IsOk());
    w->CommittedCallback();
    EXPECT_THAT(w->Close(), IsOk());
    return packs;
  }
  // Measures the file itself, so bytes not yet committed and a footer count too; comparing it with
  // the recorded offset shows whether anything lies behind the committed end.
  std::uint64_t FileSize(std::uint64_t pack) { return std::filesystem::file_size(PackPath(packs_).Get(pack)); }
  bool FileExists(std::uint64_t pack) { return std::filesystem::exists(PackPath(packs_).Get(pack)); }
  // Every chunk of a sealed pack, by its footer.
  std::size_t SealedEntries(std::uint64_t pack) {
    auto r = OpenSealedReadOnlyPack(PackPath(packs_), pack, NewLZ4CompressorFactory()->NewCompressor(), nullptr);
    EXPECT_THAT(r, IsOk());
    if (!r) return 0;
    std::size_t n = (*r)->GetFooter()->entries_size();
    EXPECT_THAT((*r)->Close(), IsOk());
    return n;
  }
  // Every chunk id visible in an active pack up to its recorded offset.
  std::size_t ActiveEntries(std::uint64_t pack) {
    // Reads only up to the offset in the index, so records written but not committed are left out
    // of the count.
    auto rec = testdata::ActiveRecord(db_.get(), pack);
    EXPECT_TRUE(rec.has_value());
    if (!rec) return 0;
    auto entries = RebuildEntries(PackPath(packs_).Get(pack), rec->offset());
    EXPECT_THAT(entries, IsOk());
    return entries ? entries->size() : 0;
  }

  // Declared first because packs_ is built from it and members are destroyed in reverse order: the
  // folder outlives the store and the manager.
  pellix::testing::TempDir dir_{"writer"};
  std::filesystem::path packs_ = dir_ / "packs";
  std::unique_ptr<Store> db_;
  std::unique_ptr<Sequence> seq_;
  std::unique_ptr<PackWriterManager> manager_;
};

TEST_F(WriterTest, FirstWriterCreatesPackZeroAndTheCommitRecordsItsEnd) {
  auto w = Writer();
  ASSERT_TRUE(FileExists(0));
  auto rec = testdata::ActiveRecord(db_.get(), 0);
  ASSERT_TRUE(rec.has_value());
  // Offset 0 is what recovery later takes as the sign of a pack without committed data.
  EXPECT_EQ(rec->offset(), 0u);
  EXPECT_EQ(rec->entry_count(), 0u);

  EXPECT_THAT(w->WriteChunk(IDOf(1), PayloadOf(1), true, false), IsOkAndHolds(0u));
  EXPECT_THAT(w->WriteChunk(IDOf(2), PayloadOf(2), true, false), IsOkAndHolds(0u));
  ASSERT_THAT(w->Sync(), IsOk());
  // Before the commit the record still says nothing was committed.
  EXPECT_EQ(testdata::ActiveRecord(db_.get(), 0)->offset(), 0u);
  ASSERT_THAT(db_->Update([&](Txn& txn) { return w->Commit(txn); }), IsOk());
  w->CommittedCallback();
  ASSERT_THAT(w->Close(), IsOk());

  rec = testdata::ActiveRecord(db_.get(), 0);
  ASSERT_TRUE(rec.has_value());
  // Nothing may follow the committed end: the offset has to equal the file size, here two records.
  EXPECT_EQ(rec->offset(), FileSize(0));
  EXPECT_EQ(rec->entry_count(), 2u);
  // The idle pack is reused: no second pack appears.
  EXPECT_EQ(WriteAndCommit(3, 4), std::vector<std::uint64_t>{0});
  EXPECT_FALSE(FileExists(1));
}

TEST_F(WriterTest, ChunkAlreadyInThePackWritesNothing) {
  WriteAndCommit(1, 2);
  const std::uint64_t before = FileSize(0);
  // The id is known from an earlier, already committed operation, so the writer answers with the
  // existing pack and leaves the file alone. Closing without a commit has nothing to undo.
  auto w = Writer();
  EXPECT_THAT(w->WriteChunk(IDOf(1), PayloadOf(1), true, false), IsOkAndHolds(0u));
  EXPECT_EQ(FileSize(0), before);
  EXPECT_THAT(w->Close(), IsOk());
}

// One set of limits with the expected spread of records. The index in per_pack is the pack id,
// since a fresh repository counts from 0, and the last entry is the pack still active at the end.
struct RotationCase {
  std::string name;
  std::uint64_t max_size;
  int max_chunks;
  int chunks;                 // written by one operation into a fresh repository
  std::vector<std::size_t> per_pack;  // records per pack afterwards
};

class RotationTest : public WriterTest, public ::testing::WithParamInterface<RotationCase> {};

// A pack is sealed when the next chunk arrives, not when it fills up. Three chunks under a limit
// of three therefore stay in one active pack, giving {3}, while a seventh chunk opens a third
// pack, giving {3, 3, 1}. With a size limit of 278 two records of 139 bytes reach it exactly, so
// the third chunk rotates and five chunks give {2, 2, 1}.
TEST_P(RotationTest, FullPackIsSealedBeforeTheNextChunkAndLosesItsRecordWithTheCommit) {
  const RotationCase& c = GetParam();
  Reopen(c.max_size, c.max_chunks);
  auto w = Writer();
  std::vector<std::uint64_t> packs;
  for (int i = 0; i < c.chunks; ++i) {
    auto p = w->WriteChunk(IDOf(i), PayloadOf(i), true, false);
    ASSERT_THAT(p, IsOk());
    packs.push_back(*p);
  }
  ASSERT_THAT(w->Sync(), IsOk());
  // Packs below this index were rotated out and must be sealed; the pack at it is still active.
  const std::size_t last = c.per_pack.size() - 1;
  // Sealed packs keep their records until the commit.
  for (std::size_t p = 0; p < last; ++p) EXPECT_TRUE(testdata::ActiveRecord(db_.get(), p).has_value()) << p;
  ASSERT_THAT(db_->Update([&](Txn& txn) { return w->Commit(txn); }), IsOk());
  w->CommittedCallback();
  ASSERT_THAT(w->Close(), IsOk());

  for (std::size_t p = 0; p < last; ++p) {
    EXPECT_FALSE(testdata::ActiveRecord(db_.get(), p).has_value()) << p;
    // Counted through the footer, which shows that the pack was really sealed and not just dropped
    // from the index.
    EXPECT_EQ(SealedEntries(p), c.per_pack[p]) << p;
    EXPECT_LE(static_cast<int>(SealedEntries(p)), c.max_chunks);
  }
  EXPECT_EQ(ActiveEntries(last), c.per_pack[last]);
  // WriteChunk must name the pack that took the chunk after a rotation, not the one the writer
  // held before it.
  EXPECT_EQ(packs.back(), last);
}

// A record of a 100-byte payload is 1 + 38 + 100 = 139 bytes.
INSTANTIATE_TEST_SUITE_P(Limits, RotationTest,
                         ::testing::Values(RotationCase{"ChunkCount", kMaxPackSize, 3, 7, {3, 3, 1}},
                                           RotationCase{"ChunkCountExact", kMaxPackSize, 3, 3, {3}},
                                           RotationCase{"SizeReached", 278, kMaxChunksPerPack, 5, {2, 2, 1}},
                                           RotationCase{"SizeExceededByOneRecord", 279, kMaxChunksPerPack, 4, {3, 1}}),
                         [](const auto& info) { return info.param.name; });

TEST_F(WriterTest, FailedOperationLeavesThePackAsItWas) {
  WriteAndCommit(1, 3);
  const std::uint64_t size = FileSize(0);
  {
    auto w = Writer();
    for (int i = 10; i < 13; ++i) { ASSERT_THAT(w->WriteChunk(IDOf(i), PayloadOf(i), true, false), IsOk()); }
    // Shows that the uncommitted records did reach the file, so the size check after Close proves
    // a real cut.
    EXPECT_GT(FileSize(0), size);
    EXPECT_THAT(w->Close(), IsOk());  // no commit: rolled back
  }
  EXPECT_EQ(FileSize(0), size);
  EXPECT_EQ(testdata::ActiveRecord(db_.get(), 0)->entry_count(), 2u);
  // The forgotten ids are written again, not taken for present.
  auto w = Writer();
  // If the roll-back cut the file but kept the ids in memory, this write would be taken for a
  // duplicate: it would return pack 0 without storing a byte.
  ASSERT_THAT(w->WriteChunk(IDOf(10), PayloadOf(10), true, false), IsOk());
  EXPECT_GT(FileSize(0), size);
  EXPECT_THAT(w->Close(), IsOk());
}

// Covers the longer roll-back path, where the writer has already sealed the pack it began with.
TEST_F(WriterTest, FailedOperationThatRotatedRemovesItsPacksAndReopensTheFirst) {
  Reopen(kMaxPackSize, 3);
  WriteAndCommit(1, 3);  // pack 0: two committed records
  const std::uint64_t committed = FileSize(0);
  {
    auto w = Writer();
    // The limit is 3 and pack 0 holds two records, so chunk 10 fills it, chunks 11 to 13 fill pack
    // 1 and chunks 14 to 16 go to pack 2. Close then has two packs to delete and one to reopen.
    for (int i = 10; i < 17; ++i) { ASSERT_THAT(w->WriteChunk(IDOf(i), PayloadOf(i), true, false), IsOk()); }
    ASSERT_TRUE(FileExists(1));
    ASSERT_TRUE(FileExists(2));
    EXPECT_THAT(w->Close(), IsOk());
  }
  EXPECT_FALSE(FileExists(1));
  EXPECT_FALSE(FileExists(2));
  EXPECT_FALSE(testdata::ActiveRecord(db_.get(), 1).has_value());
  EXPECT_FALSE(testdata::ActiveRecord(db_.get(), 2).has_value());
  // Pack 0 is active again, cut back to its committed records (footer gone).
  EXPECT_EQ(FileSize(0), committed);
  EXPECT_EQ(ActiveEntries(0), 2u);
  // Two committed records are below the limit of 3, so the chunk goes into pack 0 without a
  // rotation and brings it to three.
  EXPECT_EQ(WriteAndCommit(20, 21), std::vector<std::uint64_t>{0});
  EXPECT_EQ(ActiveEntries(0), 3u);
}

TEST_F(WriterTest, RotationThatCannotCreateTheNextPackKeepsTheFirstPack) {
  // The counter stands at the last id of group 0, and a file sits where group 10000's
  // folder would go, so creating pack 10000 fails.
  Shut();
  {
    // The store is opened on its own, without a counter or manager, so the stored mark can be
    // changed before either reads it.
    auto db = OpenStore(dir_ / "index");
    ASSERT_THAT(db, IsOk());
    std::string mark;
    AppendUint64(mark, 9999);
    ASSERT_THAT((*db)->Update([&](Txn& txn) { return txn.Set(kPackIDSeqKey, mark); }), IsOk());
    ASSERT_THAT((*db)->Close(), IsOk());
  }
  std::ofstream(packs_ / "10000") << "in the way";
  Open(kMaxPackSize, 2);
  // Two records reach the limit of 2, so the next chunk has to rotate and runs into the blocked
  // folder.
  ASSERT_EQ(WriteAndCommit(1, 3), (std::vector<std::uint64_t>{9999, 9999}));  // pack 9999 is full
  const std::uint64_t committed = FileSize(9999);
  {
    auto w = Writer();
    // The old pack is sealed and closed before the creation fails. The writer is left with 9999 as
    // its only rotated pack and as its current one, and Close must reopen that pack and not delete
    // it as one of its own.
    auto p = w->WriteChunk(IDOf(5), PayloadOf(5), true, false);
    ASSERT_FALSE(p.has_value());
    EXPECT_THAT(p.error().message(), HasSubstr("create new pack"));
    EXPECT_THAT(w->Close(), IsOk());
  }
  ASSERT_TRUE(FileExists(9999));
  EXPECT_EQ(FileSize(9999), committed);
  EXPECT_EQ(ActiveEntries(9999), 2u);
  // The blocking file is not ours to remove.
  EXPECT_TRUE(std::filesystem::is_regular_file(packs_ / "10000"));
}

// An existing file must be neither overwritten nor appended to, and the search has to pass several
// of them in a row.
TEST_F(WriterTest, ExistingFileAtTheNextPackIDIsSkipped) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> taken;  // ids whose files exist before the rotation
    std::uint64_t next;                // the pack the next chunk lands in
  };
  for (const Case& c : {Case{"one", {1}, 2}, Case{"several", {1, 2, 3}, 4}}) {
    SCOPED_TRACE(c.name);
    Shut();
    // Both index and packs are wiped, so each case starts counting at pack 0 again.
    std::filesystem::remove_all(dir_ / "index");
    std::filesystem::remove_all(packs_);
    Open(kMaxPackSize, 2);
    WriteAndCommit(1, 3);  // pack 0 is full
    // Placed after pack 0 is full, so the rotation of the next operation is the first to meet
    // these ids.
    for (std::uint64_t id : c.taken) std::ofstream(PackPath(packs_).Get(id)) << "in the way";
    // The first chunk finds pack 0 full and rotates; creation then tries the ids in turn. With 1,
    // 2 and 3 taken it ends at 4.
    EXPECT_EQ(WriteAndCommit(5, 6), std::vector<std::uint64_t>{c.next});
    EXPECT_EQ(ActiveEntries(c.next), 1u);
    // The files in the way are left as they were.
    for (std::uint64_t id : c.taken) EXPECT_EQ(pellix::testing::ReadFile(PackPath(packs_).Get(id)), "in the way");
  }
}

TEST_F(WriterTest, FifthWriterWaitsForASlot) {
  std::vector<std::unique_ptr<PackWriter>> held;
  // None of these writers has returned its pack when the next one asks, so there is no idle pack
  // to reuse and each call creates a new one, ids 0 to 3.
  for (int i = 0; i < 4; ++i) held.push_back(Writer());
  // Four writers hold four different packs.
  for (int i = 0; i < 4; ++i) { EXPECT_TRUE(FileExists(static_cast<std::uint64_t>(i))); }

  // An already cancelled context shows without any waiting that no slot is free: the call has to
  // wait and so fails at once.
  auto [cancelled, cancel] = pellix::WithCancel(pellix::Context::Background());
  cancel();
  auto refused = manager_->GetWriter(cancelled);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("acquire write slot"));
  // The cause must remain recognisable beneath the added "acquire write slot" text.
  EXPECT_THAT(refused, ErrorIs(pellix::kCanceled));

  std::atomic<bool> got{false};
  std::jthread fifth([&] {
    auto w = manager_->GetWriter(pellix::Context::Background());
    EXPECT_THAT(w, IsOk());
    got = true;
    if (w) { EXPECT_THAT((*w)->Close(), IsOk()); }
  });
  // Thread timing cannot make this fail wrongly, because the fifth writer gets no slot until the
  // close in the next statement.
  EXPECT_FALSE(got.load());
  EXPECT_THAT(held[2]->Close(), IsOk());
  // Joining first makes sure that the flag was set before it is read.
  fifth.join();
  EXPECT_TRUE(got.load());
  // held[2] is closed a second time here, which must succeed and not release another slot.
  for (auto& w : held) { EXPECT_THAT(w->Close(), IsOk()); }
}

// Taking all slots must shut out single writers until they are released, which is what sealing
// relies on.
TEST_F(WriterTest, AllSlotsExcludeEveryWriter) {
  ASSERT_THAT(manager_->AcquireAllWriterSlots(pellix::Context::Background()), IsOk());
  // The short deadline ends a wait that would otherwise last until the slots are released.
  auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), std::chrono::milliseconds(20));
  EXPECT_THAT(manager_->GetWriter(ctx), ErrorIs(pellix::kDeadlineExceeded));
  cancel();
  manager_->ReleaseAllWriterSlots();
  auto w = Writer();
  EXPECT_THAT(w->Close(), IsOk());
}

TEST_F(WriterTest, RecoveryDeletesNeverCommittedPacksAndCutsTornTails) {
  WriteAndCommit(1, 3);  // pack 0 committed
  const std::uint64_t committed = FileSize(0);
  std::vector<std::unique_ptr<PackWriter>> held;
  // Pack 0 is idle after the commit, so the first writer takes it and the second has to create
  // pack 1.
  held.push_back(Writer());  // takes pack 0
  held.push_back(Writer());  // creates pack 1 with offset 0
  // Closing without a commit makes both packs idle again; pack 1 keeps its file and its record
  // with offset 0, just what recovery has to clear away.
  for (auto& w : held) { ASSERT_THAT(w->Close(), IsOk()); }
  ASSERT_TRUE(FileExists(1));
  Shut();
  // A crash left bytes after pack 0's committed offset.
  {
    std::ofstream f(PackPath(packs_).Get(0), std::ios::app | std::ios::binary);
    // Appended behind the manager's back while all is shut, so only the offset in the index tells
    // where the valid data ends.
    f << std::string(77, 'x');
  }
  Open();
  // Opening alone must cut the 77 extra bytes; no writer has run since.
  EXPECT_EQ(FileSize(0), committed);
  EXPECT_EQ(ActiveEntries(0), 2u);
  EXPECT_FALSE(FileExists(1));
  EXPECT_FALSE(testdata::ActiveRecord(db_.get(), 1).has_value());
}

// Forks before anything of the store runs in this process.
class WriterCrashTest : public WriterTest {
 protected:
  // Leaves the fixture closed. The child process opens it first, and the parent only after the
  // crash; TearDown copes with members that are still null.
  void SetUp() override {}
};

TEST_F(WriterCrashTest, CrashAfterRotationBeforeCommitRecoversTheFirstPack) {
  // The child commits two records into pack 0, then an operation rotates into new packs
  // and the process dies before its commit.
  ASSERT_TRUE(testdata::RunAndCrash([&] {
    Open(kMaxPackSize, 3);
    // A failed ASSERT inside Open does not end this function, so the members are checked before
    // use.
    if (!db_ || !manager_) return false;
    WriteAndCommit(1, 3);
    auto w = manager_->GetWriter(pellix::Context::Background());
    if (!w) return false;
    // With a limit of 3 and two records in pack 0, chunk 10 fills that pack, 11 to 13 fill pack 1,
    // and 14 and 15 go to pack 2.
    for (int i = 10; i < 16; ++i) {
      if (!(*w)->WriteChunk(IDOf(i), PayloadOf(i), true, false)) return false;
    }
    // Both rotated files must exist at the moment of the crash; without them the checks in the
    // parent would pass without proving anything.
    return FileExists(1) && FileExists(2) && !::testing::Test::HasFailure();
  }));
  Open(kMaxPackSize, 3);
  EXPECT_TRUE(testdata::ActiveRecord(db_.get(), 0).has_value());
  EXPECT_EQ(ActiveEntries(0), 2u);
  // Pack 0 was sealed before the crash, so equality shows that the footer and the uncommitted
  // record are both gone.
  EXPECT_EQ(FileSize(0), testdata::ActiveRecord(db_.get(), 0)->offset());
  // The new packs had records with offset 0 only, so recovery deletes their files.
  EXPECT_FALSE(FileExists(1));
  EXPECT_FALSE(FileExists(2));
  // Writing goes on in pack 0.
  EXPECT_EQ(WriteAndCommit(20, 21), std::vector<std::uint64_t>{0});
}

TEST_F(WriterTest, SealAllSealsIdleAndOrphanedPacks) {
  WriteAndCommit(1, 3);
  {
    std::vector<std::unique_ptr<PackWriter>> held;
    // Takes idle pack 0, which forces the next writer to create pack 1.
    held.push_back(Writer());
    held.push_back(Writer());  // pack 1, nothing committed: idle with offset 0
    for (auto& w : held) { ASSERT_THAT(w->Close(), IsOk()); }
  }
  // An orphan: a record whose pack is not among the idle ones (pack 7, empty file).
  auto fd = PackPath(packs_).OpenPackFile(7, O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_THAT(fd, IsOk());
  ::close(*fd);
  ASSERT_THAT(db_->Update([](Txn& txn) { return txn.Set(ActivePackKey(7), ""); }), IsOk());

  // Sealing requires that no writer holds a pack, so the test takes all slots around the call as
  // real callers must.
  ASSERT_THAT(manager_->AcquireAllWriterSlots(pellix::Context::Background()), IsOk());
  auto result = manager_->SealAllActivePacks();
  manager_->ReleaseAllWriterSlots();
  EXPECT_FALSE(result.error.has_value());
  // Packs 0 and 1 come from the idle map, pack 7 from the scan for records without an idle pack.
  EXPECT_EQ(result.sealed, 3);
  EXPECT_EQ(testdata::CountKeys(db_.get(), ActivePackPrefix()), 0u);
  EXPECT_EQ(SealedEntries(0), 2u);
  // A pack without records is sealed as well, leaving a valid footer with no entries.
  EXPECT_EQ(SealedEntries(1), 0u);
  EXPECT_EQ(FileSize(7), 8u);  // a footer without entries
  // The next writer starts a fresh pack.
  EXPECT_EQ(WriteAndCommit(5, 6), std::vector<std::uint64_t>{2});
}

// Closing the manager does not seal: the record stays, and the next manager goes on appending to
// the same pack.
TEST_F(WriterTest, CloseKeepsIdlePacksActiveForTheNextOpen) {
  WriteAndCommit(1, 3);
  Reopen();
  EXPECT_TRUE(testdata::ActiveRecord(db_.get(), 0).has_value());
  EXPECT_EQ(WriteAndCommit(3, 4), std::vector<std::uint64_t>{0});
  EXPECT_EQ(ActiveEntries(0), 3u);
}

// Eight threads compete for four slots. Were a pack ever lent to two writers at once, records
// would be lost or mixed and the final count would not match.
TEST_F(WriterTest, ConcurrentWritersUseDistinctPacks) {
  constexpr int kThreads = 8;
  constexpr int kOps = 10;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int op = 0; op < kOps; ++op) {
        auto w = manager_->GetWriter(pellix::Context::Background());
        ASSERT_THAT(w, IsOk());
        for (int i = 0; i < 5; ++i) {
          // Gives each chunk its own number, from 0 up to (7 * 10 + 9) * 5 + 4 = 399, so no write
          // is skipped as a duplicate and the total can be compared exactly.
          int n = (t * kOps + op) * 5 + i;
          ASSERT_THAT((*w)->WriteChunk(IDOf(n), PayloadOf(n), true, false), IsOk());
        }
        ASSERT_THAT((*w)->Sync(), IsOk());
        ASSERT_THAT(db_->Update([&](Txn& txn) { return (*w)->Commit(txn); }), IsOk());
        (*w)->CommittedCallback();
        ASSERT_THAT((*w)->Close(), IsOk());
      }
    });
  }
  // Destroying a jthread joins it, so all operations have ended before the counting starts.
  threads.clear();
  std::size_t total = 0;
  for (std::uint64_t p = 0; p < 4; ++p) {
    // How many packs come into being depends on timing, from one to four, so packs without a
    // record are skipped.
    if (testdata::ActiveRecord(db_.get(), p)) total += ActiveEntries(p);
  }
  // 8 threads with 10 operations of 5 chunks make 400 records.
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kOps * 5));
  EXPECT_FALSE(FileExists(4));  // never more packs than slots
}

}  // namespace
}  // namespace tavix::repository::v2
