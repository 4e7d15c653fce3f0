/*
 * Runs compaction on repositories in a temporary directory and checks the pack bytes, index
 * entries and hints that remain. The usual path is to store objects, seal the packs, delete some
 * objects, select, compact and read the survivors back byte for byte. Sealing has to come before
 * compaction, because active packs are refused. Contents come from seeded random bytes, so the
 * expected data can be generated again for comparison, and the fixture can shut and reopen the
 * repository to check what lasts on disk.
 */
#include "pkg/protect/repository/v2/compaction.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "objects_fixture_test.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::repository::v2 {
namespace {

using pellix::testing::IsOk;
using testdata::Bg;
using testdata::RandomBytes;
using testdata::ReadAll;
using testdata::StoreString;
using ::testing::HasSubstr;

// With both thresholds at zero, a sealed pack with a single hint qualifies. The default floor of
// 1048576 fragmented bytes would leave out the 400000 dead bytes most tests here work with.
SelectionOptions Everything() {
  SelectionOptions o;
  o.MinDeletionRatio = 0;
  o.MinFragmentedBytes = 0;
  return o;
}

class CompactionTest : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override { Shut(); }
  void Open() {
    repo_ = testdata::MustOpen(dir_ / "repo");
    ASSERT_NE(repo_, nullptr);
    auto b = repo_->Bucket(Bg(), "/users/u1/drive");
    ASSERT_THAT(b, IsOk());
    bucket_ = std::make_unique<Bucket>(*b);
  }
  void Shut() {
    // The bucket came from the repository, so it goes first. Both pointers end up null, which lets
    // TearDown call this again after a failed reopen.
    bucket_.reset();
    if (repo_) {
      EXPECT_THAT(repo_->Close(), IsOk());
    }
    repo_.reset();
  }
  std::uint64_t PackBytes() { return testdata::PackBytes(dir_ / "repo" / "packs"); }
  std::vector<ChunkID> ChunksOf(std::string_view id) {
    std::vector<ChunkID> out;
    auto m = testdata::Manifest(repo_->db(), *bucket_, id);
    // Without a manifest the list is empty, so a test has to ask for the chunks before it deletes
    // the object.
    if (m) for (const auto& c : m->chunks()) out.push_back(ChunkIDFromBytes(c));
    return out;
  }
  std::vector<std::uint64_t> Select() {
    // A failed selection is reported here and returned as an empty list, so callers can go on to
    // check the size.
    auto p = SelectPacksForCompaction(*repo_, Bg(), Everything());
    EXPECT_THAT(p, IsOk());
    return p ? *p : std::vector<std::uint64_t>{};
  }
  // Stores "dead" and "live" into the same sealed pack, then deletes "dead".
  void MixedPack() {
    ASSERT_THAT(StoreString(*bucket_, "dead", dead_), IsOk());
    ASSERT_THAT(StoreString(*bucket_, "live", live_), IsOk());
    repo_->SealAllActivePacks();
    // Noted before the delete, while the object's manifest can still be read.
    dead_chunks_ = ChunksOf("dead");
    ASSERT_THAT(bucket_->Delete(Bg(), "dead"), IsOk());
  }

  pellix::testing::TempDir dir_{"compaction"};
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<Bucket> bucket_;
  std::string dead_ = RandomBytes(400000, 1);
  std::string live_ = RandomBytes(300000, 2);
  std::vector<ChunkID> dead_chunks_;
};

TEST_F(CompactionTest, RewriteReclaimsReleasedChunksAndKeepsLiveOnes) {
  MixedPack();
  const std::uint64_t before = PackBytes();
  auto packs = Select();
  ASSERT_EQ(packs.size(), 1u);
  auto stats = GetPackStats(*repo_, packs[0]);
  ASSERT_THAT(stats, IsOk());
  EXPECT_TRUE(stats->IsSealed);
  EXPECT_EQ(stats->DeletedChunks, static_cast<int>(dead_chunks_.size()));
  // The same order as in GetPackStats: dividing first and rounding down is part of the expected
  // value.
  EXPECT_EQ(stats->FragmentedBytes,
            stats->TotalSize / stats->ChunkCount * static_cast<std::uint64_t>(stats->DeletedChunks));

  auto r = Compact(*repo_, Bg(), packs[0]);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->NewPackID, packs[0]);
  EXPECT_EQ(r->ChunksDeleted, static_cast<int>(dead_chunks_.size()));
  EXPECT_EQ(r->ChunksRetained, stats->ChunkCount - r->ChunksDeleted);
  // The directory holds a single pack, so its total size is also the size of that pack, before and
  // after.
  EXPECT_EQ(r->OriginalSize, before);
  EXPECT_EQ(r->CompactedSize, PackBytes());
  // The dead object is 400000 random bytes, which hardly compress. Asking for a gain of more than
  // 390000 leaves about 10000 bytes of room for headers, the footer and other overhead.
  EXPECT_LT(PackBytes() + 390000, before);
  for (const ChunkID& id : dead_chunks_) EXPECT_FALSE(testdata::IndexEntry(repo_->db(), id).has_value());
  // A hint left behind would bring the pack back into each later selection.
  EXPECT_EQ(testdata::CountKeys(repo_->db(), std::string(1, static_cast<char>(kPrefixDeletedChunk))), 0u);
  EXPECT_FALSE(std::filesystem::exists(repo_->pack_path().Get(packs[0]).string() + ".compact-tmp"));
  EXPECT_EQ(ReadAll(*bucket_, "live").value_or(""), live_);
  // The same again after a reopen.
  Shut();
  Open();
  EXPECT_EQ(ReadAll(*bucket_, "live").value_or(""), live_);
  EXPECT_TRUE(Select().empty());
}

TEST_F(CompactionTest, PackWithNothingAliveIsDeleted) {
  ASSERT_THAT(StoreString(*bucket_, "dead", dead_), IsOk());
  repo_->SealAllActivePacks();
  ASSERT_THAT(bucket_->Delete(Bg(), "dead"), IsOk());
  auto packs = Select();
  ASSERT_EQ(packs.size(), 1u);
  auto r = Compact(*repo_, Bg(), packs[0]);
  ASSERT_THAT(r, IsOk());
  // The dropped chunks are all the pack holds, so Compact takes the deleting branch, and the zeros
  // in the result stand for a pack that no longer exists.
  EXPECT_EQ(r->NewPackID, 0u);
  EXPECT_EQ(r->CompactedSize, 0u);
  EXPECT_EQ(r->ChunksRetained, 0);
  EXPECT_DOUBLE_EQ(r->DeletionRatio, 1.0);
  EXPECT_FALSE(std::filesystem::exists(repo_->pack_path().Get(packs[0])));
}

TEST_F(CompactionTest, RefusedPacks) {
  // A pack still being written.
  ASSERT_THAT(StoreString(*bucket_, "a", live_), IsOk());
  auto packs = Select();
  EXPECT_TRUE(packs.empty());
  auto first = ChunksOf("a");
  ASSERT_FALSE(first.empty());
  // The index maps a chunk to the pack that holds it. The selection does not offer this pack, so
  // its id is found this way and given to Compact directly.
  auto pack_id = repo_->index()->Read(first[0]);
  ASSERT_THAT(pack_id, IsOk());
  auto r = Compact(*repo_, Bg(), *pack_id);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("pack is not sealed"));
  // A sealed pack without a hint.
  repo_->SealAllActivePacks();
  r = Compact(*repo_, Bg(), *pack_id);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("pack has no deletions"));
  // A chunk referenced again before compaction stays: its hint was a false positive.
  ASSERT_THAT(bucket_->Delete(Bg(), "a"), IsOk());
  // The same bytes as "a" give the same chunks, so storing "b" makes them live again while the
  // hints from the delete are still there.
  ASSERT_THAT(StoreString(*bucket_, "b", live_), IsOk());
  r = Compact(*repo_, Bg(), *pack_id);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("pack has no deletions"));
  EXPECT_EQ(ReadAll(*bucket_, "b").value_or(""), live_);
}

TEST_F(CompactionTest, ReaderOpenedBeforeTheRewriteReadsTheSameBytes) {
  MixedPack();
  auto reader = bucket_->GetObjectReader("live");
  ASSERT_THAT(reader, IsOk());
  // A short first read leaves the reader in the middle of the object, so the rest is read after
  // the pack has been replaced.
  std::string got(1000, '\0');
  auto n = (*reader)->Read(std::as_writable_bytes(std::span(got)));
  ASSERT_THAT(n, IsOk());
  got.resize(*n);
  auto packs = Select();
  ASSERT_EQ(packs.size(), 1u);
  ASSERT_THAT(Compact(*repo_, Bg(), packs[0]), IsOk());
  std::string buf(50000, '\0');
  for (;;) {
    auto m = (*reader)->Read(std::as_writable_bytes(std::span(buf)));
    ASSERT_THAT(m, IsOk());
    // A read of zero bytes marks the end of the object.
    if (*m == 0) break;
    got.append(buf.data(), *m);
  }
  EXPECT_EQ(got, live_);
  EXPECT_THAT((*reader)->Close(), IsOk());
  EXPECT_EQ(ReadAll(*bucket_, "live").value_or(""), live_);
}

TEST_F(CompactionTest, CrashInTheMiddleOfARewriteLosesNothing) {
  MixedPack();
  auto packs = Select();
  ASSERT_EQ(packs.size(), 1u);
  const std::uint64_t id = packs[0];
  const std::filesystem::path tmp = repo_->pack_path().Get(id).string() + ".compact-tmp";
  // Closed before the child starts, so that the two processes do not have the repository open at
  // the same time.
  Shut();
  // The child opens the repository, drops the dead chunks from the index, writes half a
  // rewrite and dies before the rename.
  ASSERT_TRUE(testdata::RunAndCrash([&] {
    Open();
    if (!repo_) return false;
    // The same lock Compact holds for these steps. The lambda returns false when a step fails
    // before the torn state has been reached.
    std::lock_guard lock(repo_->write_mu());
    auto dropped = repo_->index()->PrepareCompaction(id);
    if (!dropped || dropped->empty()) return false;
    // Creates the temporary file under the name a real rewrite uses. The pack is never sealed,
    // which is what a crash in mid-write leaves.
    auto pack = ActivePack::CreateAt(id, tmp);
    if (!pack) return false;
    return static_cast<bool>((*pack)->WriteChunk(ChunkID{}, "torn", false, false));
  }));
  Open();
  EXPECT_EQ(ReadAll(*bucket_, "live").value_or(""), live_);
  for (const ChunkID& c : dead_chunks_) EXPECT_FALSE(testdata::IndexEntry(repo_->db(), c).has_value());
  // The next compaction of the pack finishes the job: the chunks that lost their index
  // entries are dropped as well, so their bytes and hints do not stay for good.
  const std::uint64_t before = PackBytes();
  auto again = Select();
  // Hints are removed at the very end of a compaction, so they outlived the crash and still lead
  // to the pack.
  ASSERT_EQ(again.size(), 1u);
  auto r = Compact(*repo_, Bg(), id);
  ASSERT_THAT(r, IsOk());
  // The child already took these chunks out of the index, so they have to be found by comparing
  // the footer with the index.
  EXPECT_EQ(r->ChunksDeleted, static_cast<int>(dead_chunks_.size()));
  EXPECT_LT(PackBytes() + 390000, before);
  // The new rewrite uses the same temporary name, so the torn file does not stay beside the pack.
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_EQ(testdata::CountKeys(repo_->db(), std::string(1, static_cast<char>(kPrefixDeletedChunk))), 0u);
  EXPECT_EQ(ReadAll(*bucket_, "live").value_or(""), live_);
  // Once nothing in the pack lives, compaction deletes it.
  ASSERT_THAT(bucket_->Delete(Bg(), "live"), IsOk());
  // Called directly with the known id. The first rewrite kept the pack id, so it is still the
  // right one.
  ASSERT_THAT(Compact(*repo_, Bg(), id), IsOk());
  EXPECT_FALSE(std::filesystem::exists(repo_->pack_path().Get(id)));
}

TEST_F(CompactionTest, StoresAndReadsGoOnDuringCompaction) {
  for (int i = 0; i < 4; ++i) {
    // Makes four sealed packs, each with 200000 bytes to be dropped and 100000 to be kept, so
    // several rewrites run while the threads are busy.
    ASSERT_THAT(StoreString(*bucket_, "dead" + std::to_string(i), RandomBytes(200000, 100 + i)), IsOk());
    ASSERT_THAT(StoreString(*bucket_, "keep" + std::to_string(i), RandomBytes(100000, 200 + i)), IsOk());
    repo_->SealAllActivePacks();
  }
  for (int i = 0; i < 4; ++i) ASSERT_THAT(bucket_->Delete(Bg(), "dead" + std::to_string(i)), IsOk());
  // The threads only set flags, and the test thread checks them after the joins.
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    for (int i = 0; i < 8; ++i) {
      if (!StoreString(*bucket_, "new" + std::to_string(i), RandomBytes(60000, 300 + i))) failed = true;
    }
  });
  // Readers go on too and always see the same bytes.
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<bool> bad_read{false};
  std::thread reader([&] {
    // Seed 201 is the one "keep1" was stored with, 200 + 1.
    const std::string want = RandomBytes(100000, 201);
    // The second condition forces at least one read, even if the compactions and the writer finish
    // before this thread gets going.
    while (!done || reads == 0) {
      if (ReadAll(*bucket_, "keep1").value_or("") != want) bad_read = true;
      ++reads;
    }
  });
  // Runs on the test thread while the other two work. The writer competes for the write lock, and
  // the reader may meet a pack just as it is replaced.
  for (std::uint64_t id : Select()) EXPECT_THAT(Compact(*repo_, Bg(), id), IsOk());
  writer.join();
  done = true;
  reader.join();
  EXPECT_FALSE(failed);
  EXPECT_FALSE(bad_read);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ReadAll(*bucket_, "keep" + std::to_string(i)).value_or(""), RandomBytes(100000, 200 + i));
  }
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(ReadAll(*bucket_, "new" + std::to_string(i)).value_or(""), RandomBytes(60000, 300 + i));
  }
}

TEST_F(CompactionTest, TriggeredWorkerDrainsReleasesAndCompacts) {
  MixedPack();
  // Replacing an object leaves its old chunks queued for the worker.
  ASSERT_THAT(StoreString(*bucket_, "live", RandomBytes(50000, 9)), IsOk());
  // Seals the replacement as well. The garbage is now 400000 bytes of "dead" and 300000 of the old
  // "live", about 700000 in all, which is why the checks below ask for more than 600000.
  repo_->SealAllActivePacks();
  const std::uint64_t before = PackBytes();
  // With an interval of one hour no periodic tick comes due during the test, so the cycle must
  // come from the trigger.
  CompactionWorker worker(repo_.get(), pellix::logger::Discard(), std::chrono::hours(1), 10);
  // Set before Start, because the worker thread reads the options without a lock.
  worker.set_selection_opts(Everything());
  worker.Start();
  // The request is kept in a flag, so it is not lost if the thread has not begun to wait yet.
  worker.Trigger();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls because the cycle gives no signal when it ends. The deadline turns a cycle that never
  // reclaims the space into a failed check instead of a hang.
  while (PackBytes() + 600000 > before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Joins the thread, so the checks below see the state after a finished cycle.
  worker.Stop();
  EXPECT_LT(PackBytes() + 600000, before);
  EXPECT_EQ(testdata::CountKeys(repo_->db(), PendingReleasePrefix()), 0u);
  EXPECT_EQ(ReadAll(*bucket_, "live").value_or(""), RandomBytes(50000, 9));
}

TEST_F(CompactionTest, SelectionFollowsItsOptions) {
  // Three sealed packs whose dead parts grow: 100, 200 and 300 KB beside 100 KB alive.
  std::vector<std::uint64_t> pack_of;
  for (int i = 0; i < 3; ++i) {
    const std::string d = "d" + std::to_string(i);
    ASSERT_THAT(StoreString(*bucket_, d, RandomBytes(100000 * (i + 1), 10 + i)), IsOk());
    ASSERT_THAT(StoreString(*bucket_, "k" + std::to_string(i), RandomBytes(100000, 20 + i)), IsOk());
    repo_->SealAllActivePacks();
    // The pack is looked up before the delete, while the manifest still lists the chunks.
    auto where = repo_->index()->Read(ChunksOf(d).at(0));
    ASSERT_THAT(where, IsOk());
    pack_of.push_back(*where);
    ASSERT_THAT(bucket_->Delete(Bg(), d), IsOk());
  }
  auto active = StoreString(*bucket_, "active", RandomBytes(1000, 99));
  ASSERT_THAT(active, IsOk());
  auto active_pack = repo_->index()->Read(ChunksOf("active").at(0));
  ASSERT_THAT(active_pack, IsOk());
  auto st = GetPackStats(*repo_, *active_pack);
  ASSERT_THAT(st, IsOk());
  EXPECT_FALSE(st->IsSealed);
  // Statistics of an active pack stop before its file is measured, so the size stays 0 although
  // data was stored.
  EXPECT_EQ(st->TotalSize, 0u);

  struct Case {
    const char* name;
    SelectionOptions opts;
    std::vector<std::uint64_t> want;
  };
  SelectionOptions all = Everything();
  SelectionOptions two = all;
  two.MaxPacks = 2;
  SelectionOptions big = all;
  // This is 10485760 bytes, far above the 300000 dead bytes of the fullest pack.
  big.MinFragmentedBytes = 10ull << 20;
  SelectionOptions ratio = all;
  // Each pack keeps a live object of 100000 bytes, so its share of deleted chunks stays below
  // 0.99.
  ratio.MinDeletionRatio = 0.99;
  const std::vector<Case> cases = {
      {"all, most fragmented first", all, {pack_of[2], pack_of[1], pack_of[0]}},
      {"at most two", two, {pack_of[2], pack_of[1]}},
      {"none has 10 MiB of garbage", big, {}},
      {"every pack still lives", ratio, {}},
  };
  for (const Case& c : cases) {
    auto got = SelectPacksForCompaction(*repo_, Bg(), c.opts);
    ASSERT_THAT(got, IsOk()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // A scan cut short counts only the first pack's hints.
  auto counts = ScanDeletionTable(*repo_, Bg(), 1);
  // With a limit of 1 the scan stops at the second key but still succeeds, with the single hint it
  // has counted.
  ASSERT_THAT(counts, IsOk());
  ASSERT_EQ(counts->size(), 1u);
  EXPECT_EQ(counts->begin()->second, 1);
  // A cancelled scan reports it.
  auto [ctx, cancel] = pellix::WithCancel(Bg());
  cancel();
  // The context is checked at each hint key. Unlike the limit, cancellation counts as an error, so
  // the selection fails instead of giving a partial list.
  EXPECT_FALSE(SelectPacksForCompaction(*repo_, ctx, all));
}

TEST(SpanText, GoStyle) {
  using namespace std::chrono;
  // Seconds are written even when zero, and so are minutes after hours, while a fraction loses its
  // trailing zeros.
  EXPECT_EQ(SpanText(minutes(5)), "5m0s");
  EXPECT_EQ(SpanText(seconds(90)), "1m30s");
  EXPECT_EQ(SpanText(hours(2) + seconds(1)), "2h0m1s");
  EXPECT_EQ(SpanText(milliseconds(1500)), "1.5s");
  EXPECT_EQ(SpanText(milliseconds(250)), "250ms");
  EXPECT_EQ(SpanText(nanoseconds(0)), "0s");
}

}  // namespace
}  // namespace tavix::repository::v2
