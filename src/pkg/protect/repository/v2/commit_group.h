// Store commits gathered into one index transaction. Every store ends in a commit of the
// index under the repository's write lock; stores that reach their commit while another
// one is being committed wait for it and are then committed together, in the order they
// came, in one transaction. The flush to disk comes after the write lock is released, so
// the next batch commits while this one is flushed, and one flush covers every commit
// before it: one flush runs at a time, and the batches that land meanwhile share the next.
// Each store still returns only once its own changes are durable, and each gets its own
// answer: when the joint transaction fails, its members are committed again one by one;
// when a flush fails, every member of the batches it covered fails.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "pellix/error.h"
#include "store.h"

namespace tavix::repository::v2 {

class CommitGroup {
 public:
  // The changes of one store inside the transaction, what runs once they committed (the
  // write lock still held), and what runs after that, once the write lock is released and
  // before the flush is waited for (may be empty). body may run twice: again alone after
  // a joint failure. Neither callback runs for a member whose changes did not commit.
  struct Member {
    std::function<pellix::Status(Txn&)> body;
    std::function<void()> committed;
    std::function<void()> landed;
  };

  CommitGroup(Store* db, std::mutex* write_mu) : db_(db), write_mu_(write_mu) {}

  // Commits the member's changes, with those of the stores waiting beside it; the result
  // is the member's own: its body's failure or the transaction's.
  [[nodiscard]] pellix::Status Commit(Member member);

  // Stores waiting for the commit that runs, and whether one runs (for tests that line
  // stores up behind a commit).
  std::size_t Queued() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  bool Committing() {
    std::lock_guard lock(mu_);
    return committing_;
  }

  // Most members in one transaction.
  static constexpr std::size_t kMaxMembers = 64;

 private:
  struct Waiting {
    Member* member;
    pellix::Status result = pellix::Ok();
    bool done = false;
    std::condition_variable cv;  // woken when done, or to lead the next batch
  };
  // Commits the batch under the write lock, without the flush; false when nothing landed.
  bool CommitBatch(const std::vector<Waiting*>& batch);
  // Waits (mu_ held through lock, released while waiting) until a flush that began after
  // batch number `batch` landed has ended; its outcome.
  [[nodiscard]] pellix::Status Flushed(std::unique_lock<std::mutex>& lock, std::uint64_t batch);

  Store* db_;
  std::mutex* write_mu_;
  std::mutex mu_;
  std::condition_variable flush_cv_;  // a flush ended
  std::vector<Waiting*> queue_;  // guarded by mu_
  bool committing_ = false;      // a thread is committing a batch under the write lock (guarded by mu_)
  // Batches that landed, numbered from 1; the highest one a flush covered and the highest
  // one a failed flush covered, with its error; whether a flush runs (all guarded by mu_).
  std::uint64_t landed_ = 0;
  std::uint64_t flushed_ = 0;
  std::uint64_t failed_ = 0;
  pellix::Error flush_error_{"no flush failed"};
  bool flushing_ = false;
};

}  // namespace tavix::repository::v2
