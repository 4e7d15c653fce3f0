// A bounded map from text keys to values that keeps the most recently used entries and
// forgets each one a fixed time after it was stored. Every operation takes the map's one
// lock, so it is safe from any number of threads; values are copied in and out.
// An optional eviction callback sees every entry that leaves other than by being
// replaced under its own key or cleared: pushed out, expired (when noticed by a lookup or
// by PurgeExpired) or taken by Remove or RemoveIf. It runs after the lock is released, so it may use
// the map.
//
//   ExpiringLRU<Identity> ids(1024, std::chrono::minutes(5), pellix::clock::System());
//   ids.Put(sid_text, identity);
//   if (auto hit = ids.Get(sid_text)) use(hit->value);
#pragma once

#include <cstddef>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pellix/clock/clock.h"

namespace pellix::cache {

template <typename V>
class ExpiringLRU {
 public:
  struct Hit {
    V value;
    pellix::clock::TimePoint stored_at;
  };

  using EvictFunc = std::function<void(const std::string& key, V& value)>;

  ExpiringLRU(std::size_t max_entries, pellix::clock::Duration ttl, pellix::clock::Clock& clock,
              EvictFunc on_evict = nullptr)
      : max_entries_(max_entries == 0 ? 1 : max_entries), ttl_(ttl), clock_(clock), on_evict_(std::move(on_evict)) {}

  // The live entry of `key`, now the most recently used; an expired one is removed.
  std::optional<Hit> Get(const std::string& key) {
    std::vector<Entry> gone;
    std::optional<Hit> hit;
    {
      std::lock_guard lock(mu_);
      auto it = index_.find(key);
      if (it == index_.end()) return std::nullopt;
      if (clock_.Now() - it->second->stored_at >= ttl_) {
        Take(it, gone);
      } else {
        order_.splice(order_.begin(), order_, it->second);
        hit = Hit{it->second->value, it->second->stored_at};
      }
    }
    Evicted(gone);
    return hit;
  }

  // Whether `key` has a live entry; its place in the order is left alone.
  bool Contains(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    return it != index_.end() && clock_.Now() - it->second->stored_at < ttl_;
  }

  // Stores `value` under `key` stamped now, replacing an older entry; the least recently
  // used entry makes room when the map is full. True when an entry had to make room.
  bool Put(const std::string& key, V value) {
    std::vector<Entry> gone;
    bool pushed_out = false;
    {
      std::lock_guard lock(mu_);
      pushed_out = Store(key, std::move(value), gone);
    }
    Evicted(gone);
    return pushed_out;
  }

  // Stores `value` only when `key` has no live entry; true when it was stored. The test
  // and the store are one step, so of two racing callers exactly one stores.
  bool PutIfAbsent(const std::string& key, V value) {
    std::vector<Entry> gone;
    bool stored = false;
    {
      std::lock_guard lock(mu_);
      auto it = index_.find(key);
      if (it == index_.end() || clock_.Now() - it->second->stored_at >= ttl_) {
        Store(key, std::move(value), gone);
        stored = true;
      }
    }
    Evicted(gone);
    return stored;
  }

  void Remove(const std::string& key) {
    std::vector<Entry> gone;
    {
      std::lock_guard lock(mu_);
      if (auto it = index_.find(key); it != index_.end()) Take(it, gone);
    }
    Evicted(gone);
  }

  // Removes every expired entry (the eviction callback sees each); returns how many.
  std::size_t PurgeExpired() {
    std::vector<Entry> gone;
    {
      std::lock_guard lock(mu_);
      const auto now = clock_.Now();
      for (auto it = order_.begin(); it != order_.end();) {
        auto next = std::next(it);
        if (now - it->stored_at >= ttl_) Take(index_.find(it->key), gone);
        it = next;
      }
    }
    Evicted(gone);
    return gone.size();
  }

  // Removes every entry whose key `pred` accepts; one pass over all keys.
  // The eviction callback sees each, as with Remove.
  void RemoveIf(const std::function<bool(std::string_view)>& pred) {
    std::vector<Entry> gone;
    {
      std::lock_guard lock(mu_);
      for (auto it = order_.begin(); it != order_.end();) {
        auto next = std::next(it);
        if (pred(it->key)) Take(index_.find(it->key), gone);
        it = next;
      }
    }
    Evicted(gone);
  }

  void Clear() {
    std::lock_guard lock(mu_);
    order_.clear();
    index_.clear();
  }

  // Stored entries, live or expired but not yet noticed.
  std::size_t Len() const {
    std::lock_guard lock(mu_);
    return index_.size();
  }

 private:
  struct Entry {
    std::string key;
    V value;
    pellix::clock::TimePoint stored_at;
  };
  using Index = std::unordered_map<std::string, typename std::list<Entry>::iterator>;

  // With mu_ held; true when the least recently used entry made room.
  bool Store(const std::string& key, V value, std::vector<Entry>& gone) {
    const auto now = clock_.Now();
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->value = std::move(value);
      it->second->stored_at = now;
      order_.splice(order_.begin(), order_, it->second);
      return false;
    }
    bool pushed_out = false;
    if (index_.size() >= max_entries_) {
      Take(index_.find(order_.back().key), gone);
      pushed_out = true;
    }
    order_.push_front(Entry{key, std::move(value), now});
    index_.emplace(key, order_.begin());
    return pushed_out;
  }

  // With mu_ held: unlinks the entry, keeping it for the callback when there is one.
  void Take(typename Index::iterator it, std::vector<Entry>& gone) {
    if (on_evict_) gone.push_back(std::move(*it->second));
    order_.erase(it->second);
    index_.erase(it);
  }

  // Without mu_ held.
  void Evicted(std::vector<Entry>& gone) {
    for (auto& e : gone) on_evict_(e.key, e.value);
  }

  const std::size_t max_entries_;
  const pellix::clock::Duration ttl_;
  pellix::clock::Clock& clock_;
  const EvictFunc on_evict_;
  mutable std::mutex mu_;   // guards order_ and index_
  std::list<Entry> order_;  // most recently used first
  Index index_;
};

}  // namespace pellix::cache
