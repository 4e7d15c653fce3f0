#include "commit_group.h"

namespace tavix::repository::v2 {

pellix::Status CommitGroup::Commit(Member member) {
  Waiting self{&member};
  std::unique_lock lock(mu_);
  queue_.push_back(&self);
  for (;;) {
    if (self.done) return std::move(self.result);
    if (!committing_) {
      // This thread commits what is waiting (its own member among it).
      committing_ = true;
      const std::size_t n = std::min(queue_.size(), kMaxMembers);
      std::vector<Waiting*> batch(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      lock.unlock();
      const bool landed = CommitBatch(batch);
      lock.lock();
      committing_ = false;  // the next batch may commit while this one is flushed
      cv_.notify_all();
      lock.unlock();
      pellix::Status synced = landed ? db_->SyncCommits() : pellix::Ok();
      lock.lock();
      for (Waiting* w : batch) {
        if (!synced && w->result) w->result = pellix::Fail(pellix::Wrap(synced.error(), "sync index"));
        w->done = true;
      }
      cv_.notify_all();
      continue;
    }
    cv_.wait(lock);
  }
}

bool CommitGroup::CommitBatch(const std::vector<Waiting*>& batch) {
  std::lock_guard write(*write_mu_);
  if (batch.size() > 1) {
    auto joint = db_->UpdateUnsynced([&](Txn& txn) -> pellix::Status {
      for (Waiting* w : batch) PX_TRY(w->member->body(txn));
      return pellix::Ok();
    });
    if (joint) {
      for (Waiting* w : batch) w->member->committed();
      return true;
    }
  }
  // Alone, or again one by one after the joint transaction failed: nothing of it landed.
  bool landed = false;
  for (Waiting* w : batch) {
    w->result = db_->UpdateUnsynced(w->member->body);
    if (w->result) {
      w->member->committed();
      landed = true;
    }
  }
  return landed;
}

}  // namespace tavix::repository::v2
