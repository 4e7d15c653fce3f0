// A bounded map from text keys to values that keeps the most recently used entries and
// forgets each one a fixed time after it was stored. Every operation takes the map's one
// lock, so it is safe from any number of threads; values are copied in and out.
//
//   ExpiringLRU<Identity> ids(1024, std::chrono::minutes(5), pellix::clock::System());
//   ids.Put(sid_text, identity);
//   if (auto hit = ids.Get(sid_text)) use(hit->value);
#pragma once

#include <cstddef>
#include <functional>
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

  ExpiringLRU(std::size_t max_entries, pellix::clock::Duration ttl, pellix::clock::Clock& clock)
      : max_entries_(max_entries == 0 ? 1 : max_entries), ttl_(ttl), clock_(clock) {}

  // The live entry of `key`, now the most recently used; an expired one is removed.
  std::optional<Hit> Get(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    if (clock_.Now() - it->second->stored_at >= ttl_) {
      order_.erase(it->second);
      index_.erase(it);
      return std::nullopt;
    }
    order_.splice(order_.begin(), order_, it->second);
    return Hit{it->second->value, it->second->stored_at};
  }

  // Stores `value` under `key` stamped now, replacing an older entry; the least recently
  // used entry makes room when the map is full.
  void Put(const std::string& key, V value) {
    std::lock_guard lock(mu_);
    const auto now = clock_.Now();
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->value = std::move(value);
      it->second->stored_at = now;
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    if (index_.size() >= max_entries_) {
      index_.erase(order_.back().key);
      order_.pop_back();
    }
    order_.push_front(Entry{key, std::move(value), now});
    index_.emplace(key, order_.begin());
  }

  void Remove(const std::string& key) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      order_.erase(it->second);
      index_.erase(it);
    }
  }

  // Removes every entry whose key `pred` accepts; one pass over all keys.
  void RemoveIf(const std::function<bool(std::string_view)>& pred) {
    std::lock_guard lock(mu_);
    for (auto it = order_.begin(); it != order_.end();) {
      if (pred(it->key)) {
        index_.erase(it->key);
        it = order_.erase(it);
      } else {
        ++it;
      }
    }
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

  const std::size_t max_entries_;
  const pellix::clock::Duration ttl_;
  pellix::clock::Clock& clock_;
  mutable std::mutex mu_;   // guards order_ and index_
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, typename std::list<Entry>::iterator> index_;
};

}  // namespace pellix::cache
