/*
 * Exercises the store against a real database in a temporary directory: transaction isolation and
 * conflicts, prefix iteration, persistence across reopening, counters, a process that dies
 * mid-transaction, and refused opens. The fixture opens a fresh store for each test and checks
 * committed state through a separate snapshot, so a transaction's private view is not mistaken for
 * stored data. Counter tests compare the raw eight-byte mark as well as the numbers handed out.
 */
#include "store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "keys.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/kvstore/kvstore.h"

namespace tavix::repository::v2 {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using pellix::testing::IsOkAndHolds;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = OpenStore(dir_ / "index");
    ASSERT_THAT(s, IsOk());
    store_ = std::move(*s);
  }
  // Closes explicitly before opening the same directory again, so later reads come from what was
  // persisted. Sequences and transactions made earlier must not be used afterwards, as their store
  // is gone.
  void Reopen() {
    ASSERT_THAT(store_->Close(), IsOk());
    store_.reset();
    auto s = OpenStore(dir_ / "index");
    ASSERT_THAT(s, IsOk());
    store_ = std::move(*s);
  }
  // Reads in a new snapshot, so it sees committed data only. Any Get error, not just a missing
  // key, yields the "<missing>" text.
  std::string Stored(std::string_view key) {
    std::string out = "<missing>";
    EXPECT_THAT(store_->View([&](ReadTxn& t) {
      auto v = t.Get(key);
      if (v) out = *v;
      return pellix::Ok();
    }),
                IsOk());
    return out;
  }

  pellix::testing::TempDir dir_{"repostore"};
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, TransactionSeesItsOwnWritesAndOthersSeeThemOnlyAfterCommit) {
  auto txn = store_->NewTxn();
  ASSERT_THAT(txn, IsOk());
  ASSERT_THAT((*txn)->Set("k", "v1"), IsOk());
  EXPECT_THAT((*txn)->Get("k"), IsOkAndHolds(std::string("v1")));
  EXPECT_EQ(Stored("k"), "<missing>");
  ASSERT_THAT((*txn)->Delete("k"), IsOk());
  EXPECT_THAT((*txn)->Get("k"), ErrorIs(kErrKeyNotFound));
  ASSERT_THAT((*txn)->Set("k", "v2"), IsOk());
  ASSERT_THAT((*txn)->Commit(), IsOk());
  EXPECT_EQ(Stored("k"), "v2");
  // The store is still open; the error comes from the transaction, which Commit has finished.
  EXPECT_THAT((*txn)->Set("k", "late"), ErrorIs(kErrStoreClosed));
}

TEST_F(StoreTest, FailedUpdateAppliesNothing) {
  auto st = store_->Update([](Txn& t) -> pellix::Status {
    PX_TRY(t.Set("a", "1"));
    return pellix::Failf("stop");
  });
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(Stored("a"), "<missing>");
}

TEST_F(StoreTest, SnapshotDoesNotSeeLaterCommits) {
  ASSERT_THAT(store_->Update([](Txn& t) { return t.Set("a", "old"); }), IsOk());
  auto snap = store_->NewReadTxn();
  ASSERT_THAT(snap, IsOk());
  ASSERT_THAT(store_->Update([](Txn& t) { return t.Set("a", "new"); }), IsOk());
  EXPECT_THAT((*snap)->Get("a"), IsOkAndHolds(std::string("old")));
}

TEST_F(StoreTest, ConflictingWritersOneLoses) {
  ASSERT_THAT(store_->Update([](Txn& t) { return t.Set("n", "0"); }), IsOk());
  auto a = store_->NewTxn();
  auto b = store_->NewTxn();
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  // Both transactions read n before either commits. The commit of a changes a key that b has
  // registered through Get, so b must fail and its write is dropped.
  ASSERT_THAT((*a)->Get("n"), IsOk());
  ASSERT_THAT((*b)->Get("n"), IsOk());
  ASSERT_THAT((*a)->Set("n", "a"), IsOk());
  ASSERT_THAT((*b)->Set("n", "b"), IsOk());
  ASSERT_THAT((*a)->Commit(), IsOk());
  EXPECT_THAT((*b)->Commit(), ErrorIs(kErrTxnConflict));
  EXPECT_EQ(Stored("n"), "a");
}

TEST_F(StoreTest, PrefixIterationInByteOrderWithOwnWrites) {
  ASSERT_THAT(store_->Update([](Txn& t) -> pellix::Status {
    // Written out of order and with near misses: object 256 and the metadata key must both stay
    // out of a manifest scan for object 1.
    PX_TRY(t.Set(ObjectManifestKey(256, "a"), "x"));
    PX_TRY(t.Set(ObjectManifestKey(1, "b"), "y"));
    PX_TRY(t.Set(ObjectManifestKey(1, "a"), "z"));
    PX_TRY(t.Set(ObjectMetaKey(1, "a"), "meta"));
    return pellix::Ok();
  }),
              IsOk());
  std::vector<std::string> seen;
  auto collect = [&](std::string_view k, std::string_view v) {
    // Drops the five bytes that precede the name in these keys, leaving entries such as "a=z".
    seen.push_back(std::string(k.substr(5)) + "=" + std::string(v));
    return pellix::Ok();
  };
  ASSERT_THAT(store_->View([&](ReadTxn& t) { return t.IteratePrefix(ObjectPrefix(kPrefixObjectManifest, 1), false, collect); }),
              IsOk());
  EXPECT_THAT(seen, ::testing::ElementsAre("a=z", "b=y"));
  seen.clear();
  // Runs inside an uncommitted update, so the scan must merge pending changes with stored keys: c
  // appears and a is gone.
  ASSERT_THAT(store_->Update([&](Txn& t) -> pellix::Status {
    PX_TRY(t.Set(ObjectManifestKey(1, "c"), "new"));
    PX_TRY(t.Delete(ObjectManifestKey(1, "a")));
    return t.IteratePrefix(ObjectPrefix(kPrefixObjectManifest, 1), true, collect);
  }),
              IsOk());
  // Values are empty because the scan asked for keys only.
  EXPECT_THAT(seen, ::testing::ElementsAre("b=", "c="));
}

TEST_F(StoreTest, LargeValuesGoToBlobFilesAndSurviveReopen) {
  // Far above the default threshold of 2048 bytes, so the value is stored in a blob file.
  const std::string big(100000, 'b');
  ASSERT_THAT(store_->Update([&](Txn& t) { return t.Set("big", big); }), IsOk());
  Reopen();
  EXPECT_EQ(Stored("big"), big);
}

TEST_F(StoreTest, AnotherFormatNumberRefusesToOpen) {
  // The directory must be free first; otherwise the open below could fail because the store is in
  // use, whatever the format number.
  ASSERT_THAT(store_->Close(), IsOk());
  store_.reset();
  StoreOptions other;
  // Changes the comparator name from one ending in format-0x4c00 to one ending in format-0x4c01,
  // which the engine rejects.
  other.format_number = 0x4C01;
  EXPECT_FALSE(OpenStore(dir_ / "index", other).has_value());
  // The refused open must leave the existing store usable under its own number.
  EXPECT_THAT(OpenStore(dir_ / "index"), IsOk());
}

TEST_F(StoreTest, SequenceLeasesBlocksAndReleasesTheRest) {
  auto seq = store_->GetSequence("pack_id_seq", 10);
  ASSERT_THAT(seq, IsOk());
  // The first lease is taken by GetSequence, so the mark is 10 before any Next. The explicit
  // length is needed because the text contains zero bytes.
  EXPECT_EQ(Stored("pack_id_seq"), std::string("\0\0\0\0\0\0\0\x0a", 8));
  // Numbers 0 to 9 use up the first lease; the eleventh call takes another and moves the mark to
  // 20. Release then writes back 12, the first number not handed out.
  for (std::uint64_t want = 0; want < 12; ++want) EXPECT_THAT((*seq)->Next(), IsOkAndHolds(want));
  EXPECT_EQ(Stored("pack_id_seq"), std::string("\0\0\0\0\0\0\0\x14", 8));
  ASSERT_THAT((*seq)->Release(), IsOk());
  EXPECT_EQ(Stored("pack_id_seq"), std::string("\0\0\0\0\0\0\0\x0c", 8));
  auto again = store_->GetSequence("pack_id_seq", 10);
  ASSERT_THAT(again, IsOk());
  EXPECT_THAT((*again)->Next(), IsOkAndHolds(12u));
}

TEST_F(StoreTest, SequenceAfterCrashSkipsTheUnreleasedLease) {
  {
    auto seq = store_->GetSequence("pack_id_seq", 10);
    ASSERT_THAT(seq, IsOk());
    EXPECT_THAT((*seq)->Next(), IsOkAndHolds(0u));
    // No Release: the process died.
  }
  Reopen();
  auto seq = store_->GetSequence("pack_id_seq", 10);
  ASSERT_THAT(seq, IsOk());
  // The first lease had moved the mark to 10 and only 0 was handed out, so 1 to 9 are lost rather
  // than risked twice.
  EXPECT_THAT((*seq)->Next(), IsOkAndHolds(10u));
}

TEST_F(StoreTest, SequenceReleaseKeepsAMarkMovedByAnotherLease) {
  auto a = store_->GetSequence("s", 5);
  ASSERT_THAT(a, IsOk());
  auto b = store_->GetSequence("s", 5);  // leases 5..9
  ASSERT_THAT(b, IsOk());
  // The lease of a ends at 5 but the mark is now 10, so nothing is written. Storing 0 here would
  // let the numbers leased by b be handed out again.
  ASSERT_THAT((*a)->Release(), IsOk());
  EXPECT_EQ(Stored("s"), std::string("\0\0\0\0\0\0\0\x0a", 8));
}

TEST_F(StoreTest, SequenceIsSafeAcrossThreads) {
  // A lease of 3 is small on purpose: 200 calls need 67 leases, so threads often meet at a lease
  // boundary.
  auto seq = store_->GetSequence("s", 3);
  ASSERT_THAT(seq, IsOk());
  std::vector<std::uint64_t> got[4];
  {
    // The jthreads join at the end of this scope, before the vectors are read. Each thread fills
    // its own vector, so only the sequence is shared.
    std::vector<std::jthread> ts;
    for (auto& g : got) {
      ts.emplace_back([&seq, &g] {
        for (int i = 0; i < 50; ++i) g.push_back((*seq)->Next().value());
      });
    }
  }
  std::vector<std::uint64_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  // Equality with the index proves that there are neither duplicates nor gaps from 0 to 199.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i);
}

// A process that dies with a commit done and a transaction half made: after a restart
// the commit is there and nothing of the unfinished transaction is.
TEST_F(StoreTest, CrashKeepsCommitsAndDropsUnfinishedTransactions) {
  // Closed before the fork because the child opens the same directory, and a forked child inherits
  // memory but not the engine's background threads.
  ASSERT_THAT(store_->Close(), IsOk());
  store_.reset();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto s = OpenStore(dir_ / "index");
    // _exit skips destructors, so no Close or Discard runs in the child and it never returns into
    // the test runner. Each code tells the parent which step failed.
    if (!s) ::_exit(2);
    if (!(*s)->Update([](Txn& t) -> pellix::Status {
          PX_TRY(t.Set("committed", "yes"));
          return t.Set("also", "yes");
        })) {
      ::_exit(3);
    }
    // Leaves one new key and one overwrite pending, so the parent can check that neither a
    // half-made insert nor a half-made change survives.
    auto txn = (*s)->NewTxn();
    if (!txn || !(*txn)->Set("half", "no") || !(*txn)->Set("committed", "overwritten")) ::_exit(4);
    ::_exit(0);  // no close, no commit: the process is gone
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto s = OpenStore(dir_ / "index");
  ASSERT_THAT(s, IsOk());
  store_ = std::move(*s);
  EXPECT_EQ(Stored("committed"), "yes");
  EXPECT_EQ(Stored("also"), "yes");
  EXPECT_EQ(Stored("half"), "<missing>");
}

TEST_F(StoreTest, ClosedStoreRefusesWork) {
  ASSERT_THAT(store_->Close(), IsOk());
  EXPECT_THAT(store_->NewTxn(), ErrorIs(kErrStoreClosed));
  // The first Close emptied the store's handle, so this one finds nothing to do.
  EXPECT_THAT(store_->Close(), IsOk());
}

// The store's engine is a module loaded at the first open: without it the open is an
// error that names the module, and no index is made.
TEST(StoreModuleTest, AStoreWhoseEngineModuleIsMissingFailsToOpenWithTheReason) {
  // Uses no fixture, since StoreTest would first open a store with the default module.
  pellix::testing::TempDir dir("repostore-module");
  StoreOptions o;
  o.kv_module = (dir.path() / "absent" / std::string(pkg::kvstore::kModuleName)).string();
  auto s = OpenStore(dir / "index", o);
  ASSERT_FALSE(s);
  // The added "open index store" context must keep the original error recognizable, while the
  // message names both the directory and the module path.
  EXPECT_THAT(s, ErrorIs(pkg::kvstore::kErrModuleUnavailable));
  EXPECT_THAT(s.error().message(), ::testing::HasSubstr((dir / "index").string()));
  EXPECT_THAT(s.error().message(), ::testing::HasSubstr(o.kv_module));
  EXPECT_FALSE(std::filesystem::exists(dir / "index"));
}

}  // namespace
}  // namespace tavix::repository::v2
