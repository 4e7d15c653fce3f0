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
      // The next batch may commit while this one waits for its flush: its first member
      // leads it.
      committing_ = false;
      if (!queue_.empty()) queue_.front()->cv.notify_one();
      lock.unlock();
      for (Waiting* w : batch) {
        if (w->result && w->member->landed) w->member->landed();
      }
      lock.lock();
      pellix::Status synced = pellix::Ok();
      if (landed) synced = Flushed(lock, ++landed_);
      for (Waiting* w : batch) {
        if (!synced && w->result) w->result = pellix::Fail(pellix::Wrap(synced.error(), "sync index"));
        w->done = true;
        if (w != &self) w->cv.notify_one();
      }
      continue;
    }
    self.cv.wait(lock);
  }
}

pellix::Status CommitGroup::Flushed(std::unique_lock<std::mutex>& lock, std::uint64_t batch) {
  for (;;) {
    if (flushed_ >= batch) return pellix::Ok();
    if (failed_ >= batch) return pellix::Fail(flush_error_);
    if (!flushing_) {
      // One flush at a time, covering every batch that landed before it began.
      flushing_ = true;
      const std::uint64_t upto = landed_;
      lock.unlock();
      pellix::Status st = db_->SyncCommits();
      lock.lock();
      flushing_ = false;
      if (st) {
        flushed_ = std::max(flushed_, upto);
      } else {
        failed_ = std::max(failed_, upto);
        flush_error_ = st.error();
      }
      flush_cv_.notify_all();  // the leaders of the batches that wait for a flush
      continue;
    }
    flush_cv_.wait(lock);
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
