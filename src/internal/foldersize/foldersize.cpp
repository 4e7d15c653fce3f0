/*
 * Runs folder measurements as pool tasks and hands each outcome to its waiters. StartOrJoin
 * registers a walk under its key and submits it; the task ends in Finish, which takes the walk out
 * of walks_ and then wakes the waiters. Wait picks up the result, and the first waiter to do so
 * fills the cache that Cached reads. The locks are taken one after another, never nested, so they
 * need no order among themselves.
 */
#include "internal/foldersize/foldersize.h"

namespace tavix::foldersize {

// slots_ and log_ must be declared before pool_, which reads them here. The pool needs a queue
// because Finish frees a slot while its worker is still leaving the task.
Sizer::Sizer(Options o)
    : ttl_(o.cache_ttl > std::chrono::nanoseconds::zero() ? o.cache_ttl : std::chrono::seconds(30)),
      slots_(o.walk_concurrency >= 1 ? static_cast<std::size_t>(o.walk_concurrency) : 5),
      clock_(o.clock ? o.clock : &pellix::clock::System()),
      measure_(o.measure ? std::move(o.measure) : Measure(dirusage::WalkContext)),
      log_(o.log ? o.log : pellix::logger::Discard()),
      pool_({.name = "foldersize", .workers = slots_, .max_queued = slots_, .logger = log_}) {}

Sizer::~Sizer() { Stop(); }

void Sizer::Stop() { group_.Stop(); }

std::optional<dirusage::Usage> Sizer::Cached(const std::string& key) {
  std::lock_guard lock(cache_mu_);
  auto it = cache_.find(key);
  // With a 30 s limit, an entry aged exactly 30 s still counts and one aged 31 s does not.
  if (it == cache_.end() || clock_->Now() - it->second.at > ttl_) return std::nullopt;
  return it->second.usage;
}

std::size_t Sizer::Walking() const {
  std::lock_guard lock(walks_mu_);
  return walks_.size();
}

pellix::Result<std::shared_ptr<Walk>> Sizer::StartOrJoin(const std::string& key, const std::string& path) {
  std::shared_ptr<Walk> walk;
  {
    std::lock_guard lock(walks_mu_);
    if (auto it = walks_.find(key); it != walks_.end()) return it->second;
    if (walks_.size() >= slots_) return pellix::Fail(kBusy);
    walk = std::make_shared<Walk>();
    // Registered before the task is submitted, so a second caller joins this walk and the slot is
    // already counted.
    walks_[key] = walk;
  }
  auto st = group_.Go([this, key, path, walk](const pellix::Context& ctx) {
    // The walk answers to the owner's teardown only, never to a waiter leaving.
    Finish(key, walk, measure_(ctx, path, &walk->progress_));
  });
  if (!st) {
    // Others may have joined already; without this they would wait forever and the slot would stay
    // taken.
    Finish(key, walk, pellix::Fail(pellix::Is(st.error(), pellix::executor::kPoolFull) ? pellix::Error(kBusy)
                                                                                         : st.error()));
    return pellix::Fail(kBusy);
  }
  return walk;
}

void Sizer::Finish(const std::string& key, const std::shared_ptr<Walk>& walk,
                   pellix::Result<dirusage::WalkResult> got) {
  {
    std::lock_guard lock(walks_mu_);
    if (auto it = walks_.find(key); it != walks_.end() && it->second == walk) walks_.erase(it);
  }
  {
    std::lock_guard lock(walk->mu_);
    if (got) {
      walk->result_ = *got;
    } else {
      walk->err_ = got.error();
    }
    walk->done_ = true;
  }
  walk->done_cv_.notify_all();
}

pellix::Result<dirusage::Usage> Sizer::Wait(const pellix::Context& ctx, const std::string& key,
                                            const std::shared_ptr<Walk>& walk) {
  dirusage::WalkResult result;
  bool cache = false;
  {
    std::unique_lock lock(walk->mu_);
    if (!pellix::Wait(ctx, walk->done_cv_, lock, [&] { return walk->done_; })) return pellix::Fail(ctx.Err());
    if (walk->err_) return pellix::Fail(*walk->err_);
    result = walk->result_;
    // A failed walk has returned above, so only a success claims the one cache write.
    cache = !std::exchange(walk->cached_, true);
  }
  if (result.skipped > 0) log_->Warn("folder size calculation for {} skipped {} unreadable entries", key, result.skipped);
  if (cache) {
    std::lock_guard lock(cache_mu_);
    const auto now = clock_->Now();
    if (now - last_sweep_ > ttl_) {
      std::erase_if(cache_, [&](const auto& kv) { return now - kv.second.at > ttl_; });
      last_sweep_ = now;
    }
    cache_[key] = {result.usage, now};
  }
  return result.usage;
}

}  // namespace tavix::foldersize
