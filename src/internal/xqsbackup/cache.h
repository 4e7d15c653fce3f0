// The read-through caches of the cloud browse side. A Cache loads a missing key once,
// however many callers ask for it at the same time (they share the load's value or
// error), stores what the loader allows it to, and never stores an error. Invalidate
// drops a key and keeps every load running at that moment, of any key, from storing its
// value: a value read from the cloud before a snapshot was marked stale or rewritten is
// never cached after that.
//
// Two stores: a least-recently-used one bounded by entry count, and one bounded by entry
// count and by an estimated byte budget, whose entries also expire a fixed time after
// they were stored. Values are shared, not copied: every reader of a key gets the same
// object and treats it as read-only (hold them as std::shared_ptr<const X>).
//
//   auto trees = Cache<TreePtr>::New({.entries = 4096, .max_bytes = 256 << 20,
//                                     .ttl = std::chrono::minutes(10), .weigh = WeighTree});
//   auto tree = (*trees)->Get(ctx, key, [&](const pellix::Context& c) { return FetchTree(c, sha); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "pellix/clock/clock.h"
#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::xqsbackup {

// Required: none (tuning values, each with its default; `weigh` with a byte budget or a
// lifetime, which NewCacheWithOptions refuses without it).
template <typename T>
struct CacheOptions {
  int entries = 0;                      // entry capacity
  std::int64_t max_bytes = 0;           // byte budget; 0 or less: none
  std::chrono::nanoseconds ttl{0};      // lifetime of an entry; 0 or less: none
  std::function<std::int64_t(const T&)> weigh;  // required with a budget or a lifetime
  pellix::clock::Clock* clock = nullptr;        // null: the system clock
};

// One storage strategy; each locks itself.
template <typename T>
class CacheBackend {
 public:
  virtual ~CacheBackend() = default;
  virtual void Add(const std::string& key, T value) = 0;
  virtual std::optional<T> Get(const std::string& key) = 0;
  virtual std::size_t Length() = 0;
  virtual void Remove(const std::string& key) = 0;
};

// Least recently used entries beyond the capacity leave; bounded, with a budget, also by
// the sum of the entries' weights (a single entry heavier than the whole budget stays
// alone); with a lifetime, an entry read after it ran out is a miss and is dropped, and
// every add first drops the run of expired entries at the least recently used end.
// With neither budget nor lifetime it is the plain count-bounded store.
template <typename T>
class LruBackend final : public CacheBackend<T> {
 public:
  LruBackend(int max_entries, std::int64_t max_bytes, std::chrono::nanoseconds ttl,
             std::function<std::int64_t(const T&)> weigh, pellix::clock::Clock& clock)
      : max_entries_(max_entries < 0 ? 0 : static_cast<std::size_t>(max_entries)),
        max_bytes_(max_bytes),
        ttl_(ttl),
        weigh_(std::move(weigh)),
        clock_(clock) {}

  void Add(const std::string& key, T value) override {
    std::lock_guard lock(mu_);
    const std::int64_t bytes = weigh_ ? weigh_(value) : 0;
    const auto expire_at = ttl_.count() > 0 ? clock_.Now() + ttl_ : pellix::clock::TimePoint{};
    if (auto it = items_.find(key); it != items_.end()) {
      sum_bytes_ += bytes - it->second->bytes;
      it->second->val = std::move(value);
      it->second->bytes = bytes;
      it->second->expire_at = expire_at;
      ll_.splice(ll_.begin(), ll_, it->second);
    } else {
      ll_.push_front(Entry{key, std::move(value), bytes, expire_at});
      items_.emplace(key, ll_.begin());
      sum_bytes_ += bytes;
    }
    if (ttl_.count() > 0) {
      const auto now = clock_.Now();
      while (!ll_.empty() && Expired(ll_.back(), now)) Unlink(std::prev(ll_.end()));
    }
    while (!ll_.empty() && (ll_.size() > max_entries_ || (max_bytes_ > 0 && sum_bytes_ > max_bytes_ && ll_.size() > 1))) {
      Unlink(std::prev(ll_.end()));
    }
  }

  std::optional<T> Get(const std::string& key) override {
    std::lock_guard lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    if (ttl_.count() > 0 && Expired(*it->second, clock_.Now())) {
      Unlink(it->second);
      return std::nullopt;
    }
    ll_.splice(ll_.begin(), ll_, it->second);
    return it->second->val;
  }

  std::size_t Length() override {
    std::lock_guard lock(mu_);
    return ll_.size();
  }

  void Remove(const std::string& key) override {
    std::lock_guard lock(mu_);
    if (auto it = items_.find(key); it != items_.end()) Unlink(it->second);
  }

  // The sum of the stored weights (tests).
  std::int64_t SumBytes() {
    std::lock_guard lock(mu_);
    return sum_bytes_;
  }

 private:
  struct Entry {
    std::string key;
    T val;
    std::int64_t bytes = 0;
    pellix::clock::TimePoint expire_at{};
  };
  using List = std::list<Entry>;

  // Still valid at exactly its expiry.
  static bool Expired(const Entry& e, pellix::clock::TimePoint now) { return now > e.expire_at; }

  void Unlink(typename List::iterator it) {
    sum_bytes_ -= it->bytes;
    items_.erase(it->key);
    ll_.erase(it);
  }

  const std::size_t max_entries_;
  const std::int64_t max_bytes_;
  const std::chrono::nanoseconds ttl_;
  const std::function<std::int64_t(const T&)> weigh_;
  pellix::clock::Clock& clock_;
  std::mutex mu_;  // guards everything below
  List ll_;        // most recently used first
  std::unordered_map<std::string, typename List::iterator> items_;
  std::int64_t sum_bytes_ = 0;
};

template <typename T>
class Cache {
 public:
  // What a loader gives: the value and whether it may be stored.
  struct Loaded {
    T value;
    bool cacheable = true;
  };
  using Loader = std::function<pellix::Result<T>(const pellix::Context&)>;
  using LoaderFunc = std::function<pellix::Result<Loaded>(const pellix::Context&)>;

  // With a byte budget or a lifetime the weigh function is required; otherwise the
  // count-bounded store, which refuses a capacity below 1.
  [[nodiscard]] static pellix::Result<std::unique_ptr<Cache>> New(CacheOptions<T> options) {
    auto& clock = options.clock != nullptr ? *options.clock : pellix::clock::System();
    std::unique_ptr<CacheBackend<T>> store;
    if (options.max_bytes > 0 || options.ttl.count() > 0) {
      if (!options.weigh) return pellix::Failf("xqsbackup: new cache: byte/ttl cache needs a Weigh func");
      store = std::make_unique<LruBackend<T>>(options.entries, options.max_bytes, options.ttl,
                                              std::move(options.weigh), clock);
    } else {
      if (options.entries < 1) {
        return pellix::Fail(pellix::Wrap(pellix::Error("must provide a positive size"), "xqsbackup: new cache"));
      }
      store = std::make_unique<LruBackend<T>>(options.entries, 0, std::chrono::nanoseconds{0}, nullptr, clock);
    }
    return std::unique_ptr<Cache>(new Cache(std::move(store)));
  }

  // The cached value, or the shared load's; every value the loader gives is stored.
  pellix::Result<T> Get(const pellix::Context& ctx, const std::string& key, const Loader& loader) {
    return GetFunc(ctx, key, [&](const pellix::Context& c) -> pellix::Result<Loaded> {
      PX_ASSIGN_OR_RETURN(T value, loader(c));
      return Loaded{std::move(value), true};
    });
  }

  // The cached value, or the value of the one load of the key under way (started now
  // when none is): callers that join it share its value or error. The load runs with the
  // context of the caller that started it. Its value is stored when the loader allows it
  // and no Invalidate happened since that caller began.
  pellix::Result<T> GetFunc(const pellix::Context& ctx, const std::string& key, const LoaderFunc& loader) {
    if (auto hit = store_->Get(key)) return std::move(*hit);
    std::uint64_t start_gen = 0;
    {
      std::lock_guard lock(mu_);
      start_gen = gen_;
    }
    std::shared_ptr<Flight> flight;
    bool leader = false;
    {
      std::lock_guard lock(sf_mu_);
      auto& slot = flights_[key];
      if (!slot) {
        slot = std::make_shared<Flight>();
        leader = true;
      }
      flight = slot;
    }
    if (!leader) {
      std::unique_lock lock(flight->mu);
      ++flight->waiting;
      flight->cv.wait(lock, [&] { return flight->result.has_value(); });
      return *flight->result;
    }
    std::optional<pellix::Result<T>> result;
    try {
      result = Load(ctx, key, loader, start_gen);
    } catch (...) {
      Finish(key, flight, pellix::Fail(pellix::Errorf("xqsbackup: cache load of {} threw", key)));
      throw;
    }
    Finish(key, flight, *result);
    return std::move(*result);
  }

  // Drops the key, keeps every load running now from storing its value, and lets the
  // next caller of the key start a new load instead of joining a running one.
  void Invalidate(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      ++gen_;
    }
    store_->Remove(key);
    std::lock_guard lock(sf_mu_);
    flights_.erase(key);
  }

  // How many callers wait for the load of the key under way (0 when none runs).
  [[nodiscard]] std::size_t Waiting(const std::string& key) {
    std::shared_ptr<Flight> flight;
    {
      std::lock_guard lock(sf_mu_);
      auto it = flights_.find(key);
      if (it == flights_.end()) return 0;
      flight = it->second;
    }
    std::lock_guard lock(flight->mu);
    return flight->waiting;
  }

  // Stored entries, expired ones not yet dropped included.
  [[nodiscard]] std::size_t Len() const { return store_->Length(); }

  CacheBackend<T>& Backend() { return *store_; }

 private:
  struct Flight {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<pellix::Result<T>> result;
    std::size_t waiting = 0;
  };

  explicit Cache(std::unique_ptr<CacheBackend<T>> store) : store_(std::move(store)) {}

  pellix::Result<T> Load(const pellix::Context& ctx, const std::string& key, const LoaderFunc& loader,
                         std::uint64_t start_gen) {
    if (auto hit = store_->Get(key)) return std::move(*hit);
    auto loaded = loader(ctx);
    if (!loaded) return pellix::Fail(std::move(loaded).error());
    if (loaded->cacheable) {
      std::lock_guard lock(mu_);
      if (gen_ == start_gen) store_->Add(key, loaded->value);
    }
    return std::move(loaded->value);
  }

  void Finish(const std::string& key, const std::shared_ptr<Flight>& flight, const pellix::Result<T>& result) {
    {
      std::lock_guard lock(sf_mu_);
      if (auto it = flights_.find(key); it != flights_.end() && it->second == flight) flights_.erase(it);
    }
    {
      std::lock_guard lock(flight->mu);
      flight->result = result;
    }
    flight->cv.notify_all();
  }

  std::unique_ptr<CacheBackend<T>> store_;
  std::mutex mu_;  // guards gen_; taken before the store's own lock
  std::uint64_t gen_ = 0;
  std::mutex sf_mu_;  // guards flights_
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace tavix::xqsbackup
