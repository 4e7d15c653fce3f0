// Store commits gathered into one index transaction. Every store ends in a commit of the
// index under the repository's write lock; stores that reach their commit while another
// one is being committed wait for it and are then committed together, in the order they
// came, in one transaction. The flush to disk comes after the write lock is released, so
// the next batch commits while this one is flushed, and one flush covers every commit
// before it. Each store still returns only once its own changes are durable, and each
// gets its own answer: when the joint transaction fails, its members are committed again
// one by one; when the flush fails, every member of the batch fails.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "pellix/error.h"
#include "store.h"

namespace tavix::repository::v2 {

class CommitGroup {
 public:
  // The changes of one store inside the transaction, and what runs once it committed
  // (the write lock still held). body may run twice: again alone after a joint failure.
  struct Member {
    std::function<pellix::Status(Txn&)> body;
    std::function<void()> committed;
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
  };
  // Commits the batch under the write lock, without the flush; false when nothing landed.
  bool CommitBatch(const std::vector<Waiting*>& batch);

  Store* db_;
  std::mutex* write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Waiting*> queue_;  // guarded by mu_
  bool committing_ = false;      // a thread is committing a batch under the write lock (guarded by mu_)
};

}  // namespace tavix::repository::v2
