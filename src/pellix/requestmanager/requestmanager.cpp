/*
 * Keeps the callbacks of pending requests in a table by id and settles each by taking its entry
 * out under the table's mutex: whoever gets the entry owns the callback, and later attempts find
 * nothing. Replies, rejections and replacements are posted to the scheduler, which also runs the
 * time-outs. The concurrent manager spreads ids over several such tables by hash, so unrelated
 * requests seldom contend for one mutex, while all its shards share one scheduler.
 */
#include "pellix/requestmanager/requestmanager.h"

#include <bit>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "pellix/requestmanager/scheduler.h"

namespace pellix::requestmanager {
namespace {

// Together with std::equal_to<>, is_transparent lets the map look up a string_view without
// building a string.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// The registered callbacks of one lock manager. Shared with the timers it arms, so a
// time-out that fires after the manager is gone finds nothing to do.
struct Table {
  struct Entry {
    Callback callback;
    // Handles from the scheduler start at 1, so 0 stands for no timer.
    Scheduler::Handle timer = 0;
  };
  std::mutex mu;
  bool closed = false;
  std::unordered_map<RequestID, Entry, StringHash, std::equal_to<>> pending;

  // Removes the id's entry; the caller then owns its callback.
  std::optional<Entry> Take(std::string_view id) {
    auto it = pending.find(id);
    if (it == pending.end()) return std::nullopt;
    Entry e = std::move(it->second);
    pending.erase(it);
    return e;
  }
};

class LockRequestManager final : public Manager {
 public:
  explicit LockRequestManager(std::shared_ptr<Scheduler> scheduler)
      : scheduler_(std::move(scheduler)), table_(std::make_shared<Table>()) {}

  // Moves the entries out under the lock and rejects them after releasing it, since a callback may
  // call code that needs the same mutex.
  ~LockRequestManager() override {
    std::vector<Table::Entry> left;
    {
      std::lock_guard lock(table_->mu);
      table_->closed = true;
      for (auto& [id, entry] : table_->pending) left.push_back(std::move(entry));
      table_->pending.clear();
    }
    for (auto& entry : left) {
      scheduler_->Cancel(entry.timer);
      if (entry.callback.reject) entry.callback.reject(Error(kClosed));
    }
  }

  void Register(RequestID id, Callback callback) override {
    // A negative time-out counts as zero, which makes the entry due now.
    auto when = std::chrono::steady_clock::now() + std::max(callback.timeout, std::chrono::steady_clock::duration::zero());
    std::optional<Table::Entry> replaced;
    {
      // At takes the scheduler's lock inside this one. That order cannot deadlock, because the
      // scheduler releases its own lock before it runs a callback that takes the table's.
      std::lock_guard lock(table_->mu);
      if (table_->closed) {
        Deliver(std::move(callback), Error(kClosed));
        return;
      }
      replaced = table_->Take(id);
      // The timer is armed under the lock, so it cannot fire before the entry exists.
      auto timer = scheduler_->At(when, [weak = std::weak_ptr<Table>(table_), id] {
        // Holding the table weakly keeps a long time-out from keeping it alive after its manager.
        auto table = weak.lock();
        if (!table) return;
        std::optional<Table::Entry> e;
        {
          std::lock_guard lock(table->mu);
          e = table->Take(id);
        }
        if (e && e->callback.reject) e->callback.reject(Error(kRequestTimeout));
      });
      table_->pending[id] = Table::Entry{std::move(callback), timer};
    }
    if (replaced) {
      scheduler_->Cancel(replaced->timer);
      Deliver(std::move(replaced->callback), Error(kReplaced));
    }
  }

  void UnRegister(std::string_view id) override {
    if (auto e = Remove(id)) scheduler_->Cancel(e->timer);
  }

  void InvokeResolve(std::string_view id, std::any value) override {
    auto e = Remove(id);
    if (!e) return;
    // Whether the timer was still waiting does not matter: taking the entry has already decided
    // that this reply settles the request.
    scheduler_->Cancel(e->timer);
    // The lambda is mutable so that the captured value can be moved into resolve instead of
    // copied.
    scheduler_->Post([cb = std::move(e->callback), value = std::move(value)]() mutable {
      if (cb.resolve) cb.resolve(std::move(value));
    });
  }

  void InvokeReject(std::string_view id, Error err) override {
    auto e = Remove(id);
    if (!e) return;
    scheduler_->Cancel(e->timer);
    Deliver(std::move(e->callback), std::move(err));
  }

 private:
  std::optional<Table::Entry> Remove(std::string_view id) {
    std::lock_guard lock(table_->mu);
    return table_->Take(id);
  }

  void Deliver(Callback cb, Error err) {
    if (!cb.reject) return;
    scheduler_->Post([reject = std::move(cb.reject), err = std::move(err)] { reject(err); });
  }

  // Posted deliveries hold their callback and not the manager, so those already due can still run
  // in the scheduler's destructor, after the table is gone.
  std::shared_ptr<Scheduler> scheduler_;
  std::shared_ptr<Table> table_;
};

class ConcurrentRequestManager final : public Manager {
 public:
  // Rounds the shard count up to a power of two, which ShardIndex needs for its mask: 0 gives 1
  // shard, 100 gives 128.
  ConcurrentRequestManager(std::uint32_t concurrency, logger::LoggerPtr log)
      : scheduler_(std::make_shared<Scheduler>(std::move(log))), concurrency_(std::bit_ceil(std::max(concurrency, 1u))) {
    managers_.reserve(concurrency_);
    for (std::uint32_t i = 0; i < concurrency_; ++i) managers_.push_back(std::make_unique<LockRequestManager>(scheduler_));
  }

  void InvokeReject(std::string_view id, Error err) override { Shard(id).InvokeReject(id, std::move(err)); }
  void InvokeResolve(std::string_view id, std::any value) override { Shard(id).InvokeResolve(id, std::move(value)); }
  void Register(RequestID id, Callback callback) override {
    // The shard is found in a statement of its own because the next one moves the id away.
    auto& shard = Shard(id);
    shard.Register(std::move(id), std::move(callback));
  }
  void UnRegister(std::string_view id) override { Shard(id).UnRegister(id); }

 private:
  Manager& Shard(std::string_view id) { return *managers_[ShardIndex(id, concurrency_)]; }

  // Declared first, destroyed last: the shards reject what is pending while the
  // scheduler still runs what is due.
  std::shared_ptr<Scheduler> scheduler_;
  std::uint32_t concurrency_;
  std::vector<std::unique_ptr<Manager>> managers_;
};

}  // namespace

// Bytes are read as unsigned, so those above 127 are not sign-extended, and the product wraps
// modulo 2^32. The mask is a remainder only for a power of two: an empty id keeps the start value,
// and 2166136261 & 127 is 69.
std::uint32_t ShardIndex(std::string_view id, std::uint32_t concurrency) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : id) {
    h ^= c;
    h *= 16777619u;
  }
  return h & (concurrency - 1);
}

std::unique_ptr<Manager> NewLockRequestManager(logger::LoggerPtr log) {
  return std::make_unique<LockRequestManager>(std::make_shared<Scheduler>(std::move(log)));
}

std::unique_ptr<Manager> NewConcurrentRequestManager(std::uint32_t concurrency, logger::LoggerPtr log) {
  return std::make_unique<ConcurrentRequestManager>(concurrency, std::move(log));
}

}  // namespace pellix::requestmanager
