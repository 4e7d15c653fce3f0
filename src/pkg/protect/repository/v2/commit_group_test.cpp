/*
 * Drives CommitGroup with concurrent commits against a store opened in a temporary directory,
 * wrapped so that committed transactions and flushes are counted and a flush can be made to fail.
 * The tests hold the write lock while members line up behind it, which fixes the batches: the
 * first member has one to itself and those that queued meanwhile share the next. Once the lock is
 * released, the futures give each member its own status, and the wrapper's counters tell how many
 * transactions served them.
 */
#include "commit_group.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::repository::v2 {
namespace {

using pellix::testing::IsOk;
using ::testing::HasSubstr;

// The store under test, counting the transactions that committed.
class CountingStore final : public Store {
 public:
  explicit CountingStore(std::unique_ptr<Store> inner) : inner_(std::move(inner)) {}
  pellix::Result<std::unique_ptr<ReadTxn>> NewReadTxn() override { return inner_->NewReadTxn(); }
  // Both kinds of write transaction are wrapped, so a batch is counted whichever way it was
  // opened. Read transactions pass through uncounted.
  pellix::Result<std::unique_ptr<Txn>> NewTxn() override {
    PX_ASSIGN_OR_RETURN(std::unique_ptr<Txn> txn, inner_->NewTxn());
    return std::unique_ptr<Txn>(std::make_unique<Counted>(std::move(txn), &commits_));
  }
  pellix::Result<std::unique_ptr<Txn>> NewUnsyncedTxn() override {
    PX_ASSIGN_OR_RETURN(std::unique_ptr<Txn> txn, inner_->NewUnsyncedTxn());
    return std::unique_ptr<Txn>(std::make_unique<Counted>(std::move(txn), &commits_));
  }
  pellix::Status SyncCommits() override {
    // Counted before the injected failure is checked, so a failed flush still counts as an
    // attempt. When it fails here, the inner store is not asked to flush.
    ++syncs_;
    if (fail_sync_) return pellix::Failf("disk gone");
    return inner_->SyncCommits();
  }
  void FailSync() { fail_sync_ = true; }
  int syncs() const { return syncs_.load(); }
  pellix::Result<bool> CollectValueLogGarbage(double r) override { return inner_->CollectValueLogGarbage(r); }
  pellix::Status Close() override { return inner_->Close(); }
  int commits() const { return commits_.load(); }

 private:
  // Forwards to the inner transaction and adds to the store's counter. It keeps a bare pointer to
  // that counter, so it must not commit after its CountingStore is gone.
  class Counted final : public Txn {
   public:
    Counted(std::unique_ptr<Txn> t, std::atomic<int>* n) : t_(std::move(t)), n_(n) {}
    pellix::Result<std::string> Get(std::string_view k) override { return t_->Get(k); }
    pellix::Status IteratePrefix(std::string_view p, bool k, const VisitFunc& v) override { return t_->IteratePrefix(p, k, v); }
    pellix::Status Set(std::string_view k, std::string_view v) override { return t_->Set(k, v); }
    pellix::Status Delete(std::string_view k) override { return t_->Delete(k); }
    pellix::Status Commit() override {
      auto st = t_->Commit();
      // A failed commit or a discarded transaction leaves the count as it was.
      if (st) ++*n_;
      return st;
    }
    void Discard() override { t_->Discard(); }

   private:
    std::unique_ptr<Txn> t_;
    std::atomic<int>* n_;
  };
  std::unique_ptr<Store> inner_;
  // Atomic, because commits run on the threads of std::async while the test thread reads the
  // numbers.
  std::atomic<int> commits_{0};
  std::atomic<int> syncs_{0};
  std::atomic<bool> fail_sync_{false};
};

class CommitGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = OpenStore(dir_ / "index");
    ASSERT_THAT(s, IsOk());
    store_ = std::make_unique<CountingStore>(std::move(*s));
    group_ = std::make_unique<CommitGroup>(store_.get(), &write_mu_);
  }
  void TearDown() override { EXPECT_THAT(store_->Close(), IsOk()); }
  std::string Stored(const std::string& key) {
    // The marker differs from the values the tests store, so a missing key can be told from a
    // present one. A failed Get for another reason gives the marker too.
    std::string out = "<missing>";
    EXPECT_THAT(store_->View([&](ReadTxn& t) {
      if (auto v = t.Get(key)) out = *v;
      return pellix::Ok();
    }),
                IsOk());
    return out;
  }
  // A member that sets key to value, or fails when value is empty.
  CommitGroup::Member SetKey(const std::string& key, const std::string& value, std::atomic<int>* committed) {
    // Key and value are captured by copy because the member runs later on another thread. The
    // counter is captured as a pointer and must outlive the commit.
    return {[key, value](Txn& txn) -> pellix::Status {
              if (value.empty()) return pellix::Failf("no value for {}", key);
              return txn.Set(key, value);
            },
            [committed] { ++*committed; }};
  }
  // Starts n commits while the write lock is held, and waits until all but the first
  // (which holds its batch of one and waits for the lock) are queued behind it.
  std::vector<std::future<pellix::Status>> LineUp(const std::vector<CommitGroup::Member>& members) {
    // Needs at least one member. A future from std::async blocks in its destructor until its
    // commit ends, so the caller has to release the write lock before the results go out of scope,
    // or the test hangs.
    std::vector<std::future<pellix::Status>> results;
    results.push_back(std::async(std::launch::async, [this, m = members[0]] { return group_->Commit(m); }));
    while (!group_->Committing()) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // took its batch
    for (std::size_t i = 1; i < members.size(); ++i) {
      // These threads race to the queue, so the order inside the second batch is open. The tests
      // may rely on who shares the batch, not on who comes first in it.
      results.push_back(std::async(std::launch::async, [this, m = members[i]] { return group_->Commit(m); }));
    }
    while (group_->Queued() != members.size() - 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return results;
  }

  pellix::testing::TempDir dir_{"commitgroup"};
  std::unique_ptr<CountingStore> store_;
  std::mutex write_mu_;
  std::unique_ptr<CommitGroup> group_;
};

// Of six members, k0 takes a batch of one and blocks on the lock while k1 to k5 queue, which makes
// two transactions.
TEST_F(CommitGroupTest, StoresThatWaitMeanwhileShareOneTransaction) {
  std::atomic<int> committed{0};
  std::vector<CommitGroup::Member> members;
  for (int i = 0; i < 6; ++i) members.push_back(SetKey("k" + std::to_string(i), "v" + std::to_string(i), &committed));
  std::unique_lock held(write_mu_);
  auto results = LineUp(members);
  EXPECT_EQ(store_->commits(), 0) << "nothing commits without the write lock";
  held.unlock();
  for (auto& r : results) EXPECT_THAT(r.get(), IsOk());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Stored("k" + std::to_string(i)), "v" + std::to_string(i));
  EXPECT_EQ(committed.load(), 6) << "each member hears of its commit once";
  EXPECT_EQ(store_->commits(), 2) << "the first alone, then the five that waited together";
  // Whether the second batch commits before the first flush starts depends on timing, so one flush
  // and two are both right.
  EXPECT_GE(store_->syncs(), 1);
  EXPECT_LE(store_->syncs(), 2) << "at most one flush per transaction: a flush covers every commit before it";
}

TEST_F(CommitGroupTest, AFailedFlushFailsEveryMemberOfItsBatch) {
  std::atomic<int> committed{0};
  store_->FailSync();
  // A lone commit shows the flush error first. The flag stays set, so both batches of the line-up
  // below meet the same failure.
  EXPECT_THAT(group_->Commit(SetKey("k", "v", &committed)).error().message(), HasSubstr("sync index: disk gone"));
  std::unique_lock held(write_mu_);
  auto results = LineUp({SetKey("a", "1", &committed), SetKey("b", "2", &committed), SetKey("c", "3", &committed)});
  held.unlock();
  for (auto& r : results) {
    auto st = r.get();
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr("sync index: disk gone"));
  }
}

TEST_F(CommitGroupTest, AFailingMemberGetsItsOwnErrorAndTheOthersCommit) {
  std::atomic<int> committed{0};
  std::unique_lock held(write_mu_);
  // "first" goes alone, and "a", "bad" and "b" share the next batch. The empty value makes "bad"
  // fail inside the shared transaction, between two members that must still be stored.
  auto results = LineUp({SetKey("first", "1", &committed), SetKey("a", "2", &committed), SetKey("bad", "", &committed),
                         SetKey("b", "3", &committed)});
  held.unlock();
  EXPECT_THAT(results[0].get(), IsOk());
  EXPECT_THAT(results[1].get(), IsOk());
  auto bad = results[2].get();
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("no value for bad"));
  EXPECT_THAT(results[3].get(), IsOk());
  EXPECT_EQ(Stored("a"), "2");
  EXPECT_EQ(Stored("b"), "3");
  EXPECT_EQ(Stored("bad"), "<missing>");
  EXPECT_EQ(committed.load(), 3) << "the failed member hears of no commit, the others once each";
}

}  // namespace
}  // namespace tavix::repository::v2
