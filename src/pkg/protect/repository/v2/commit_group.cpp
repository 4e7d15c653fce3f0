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
      CommitBatch(batch);
      lock.lock();
      for (Waiting* w : batch) w->done = true;
      committing_ = false;
      cv_.notify_all();
      continue;
    }
    cv_.wait(lock);
  }
}

void CommitGroup::CommitBatch(const std::vector<Waiting*>& batch) {
  std::lock_guard write(*write_mu_);
  if (batch.size() > 1) {
    auto joint = db_->Update([&](Txn& txn) -> pellix::Status {
      for (Waiting* w : batch) PX_TRY(w->member->body(txn));
      return pellix::Ok();
    });
    if (joint) {
      for (Waiting* w : batch) w->member->committed();
      return;
    }
  }
  // Alone, or again one by one after the joint transaction failed: nothing of it landed.
  for (Waiting* w : batch) {
    w->result = db_->Update(w->member->body);
    if (w->result) w->member->committed();
  }
}

}  // namespace tavix::repository::v2
