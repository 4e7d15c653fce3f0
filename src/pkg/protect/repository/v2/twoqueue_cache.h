// A two-queue LRU cache: entries seen once wait in a "recent" queue, entries seen again
// move to the "frequent" LRU queue, and a ghost list remembers keys lately evicted from
// the recent queue so that their return goes straight to the frequent one. No lock of
// its own: its owner guards it.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

#include "pellix/error.h"

namespace tavix::repository::v2 {

template <typename K, typename V, typename Hash = std::hash<K>>
class TwoQueueCache {
 public:
  // size > 0; both ratios in [0, 1]: "invalid cache size" / "invalid recent ratio" /
  // "invalid ghost ratio".
  [[nodiscard]] static pellix::Result<TwoQueueCache> New(std::size_t size, double recent_ratio, double ghost_ratio) {
    if (size == 0) return pellix::Failf("invalid cache size");
    if (recent_ratio < 0 || recent_ratio > 1) return pellix::Failf("invalid recent ratio");
    if (ghost_ratio < 0 || ghost_ratio > 1) return pellix::Failf("invalid ghost ratio");
    TwoQueueCache c;
    c.size_ = size;
    c.recent_size_ = static_cast<std::size_t>(static_cast<double>(size) * recent_ratio);
    c.ghost_size_ = static_cast<std::size_t>(static_cast<double>(size) * ghost_ratio);
    return c;
  }
  TwoQueueCache() = default;
  // Moving keeps the lists' iterators valid; a copy would not.
  TwoQueueCache(const TwoQueueCache&) = delete;
  TwoQueueCache& operator=(const TwoQueueCache&) = delete;
  TwoQueueCache(TwoQueueCache&&) noexcept = default;
  TwoQueueCache& operator=(TwoQueueCache&&) noexcept = default;

  // The value of key, marking it used.
  std::optional<V> Get(const K& key) {
    if (auto it = frequent_idx_.find(key); it != frequent_idx_.end()) {
      frequent_.splice(frequent_.begin(), frequent_, it->second);
      return it->second->second;
    }
    if (auto it = recent_idx_.find(key); it != recent_idx_.end()) {
      frequent_.splice(frequent_.begin(), recent_, it->second);
      frequent_idx_[key] = frequent_.begin();
      recent_idx_.erase(it);
      return frequent_.begin()->second;
    }
    return std::nullopt;
  }

  void Add(const K& key, V value) {
    if (auto it = frequent_idx_.find(key); it != frequent_idx_.end()) {
      it->second->second = std::move(value);
      frequent_.splice(frequent_.begin(), frequent_, it->second);
      return;
    }
    if (auto it = recent_idx_.find(key); it != recent_idx_.end()) {
      it->second->second = std::move(value);
      frequent_.splice(frequent_.begin(), recent_, it->second);
      frequent_idx_[key] = frequent_.begin();
      recent_idx_.erase(it);
      return;
    }
    if (auto it = ghost_idx_.find(key); it != ghost_idx_.end()) {
      ghost_.erase(it->second);
      ghost_idx_.erase(it);
      EnsureSpace(true);
      frequent_.emplace_front(key, std::move(value));
      frequent_idx_[key] = frequent_.begin();
      return;
    }
    EnsureSpace(false);
    recent_.emplace_front(key, std::move(value));
    recent_idx_[key] = recent_.begin();
  }

  std::size_t Len() const { return recent_.size() + frequent_.size(); }

 private:
  using Entry = std::pair<K, V>;
  using List = std::list<Entry>;

  void EnsureSpace(bool ghost_hit) {
    if (recent_.size() + frequent_.size() < size_) return;
    if (!recent_.empty() && (recent_.size() > recent_size_ || (recent_.size() == recent_size_ && !ghost_hit))) {
      K k = recent_.back().first;
      recent_idx_.erase(k);
      recent_.pop_back();
      ghost_.push_front(k);
      ghost_idx_[k] = ghost_.begin();
      if (ghost_.size() > ghost_size_) {
        ghost_idx_.erase(ghost_.back());
        ghost_.pop_back();
      }
      return;
    }
    if (!frequent_.empty()) {
      frequent_idx_.erase(frequent_.back().first);
      frequent_.pop_back();
    } else if (!recent_.empty()) {
      recent_idx_.erase(recent_.back().first);
      recent_.pop_back();
    }
  }

  std::size_t size_ = 0;
  std::size_t recent_size_ = 0;
  std::size_t ghost_size_ = 0;
  List recent_;
  List frequent_;
  std::list<K> ghost_;
  std::unordered_map<K, typename List::iterator, Hash> recent_idx_;
  std::unordered_map<K, typename List::iterator, Hash> frequent_idx_;
  std::unordered_map<K, typename std::list<K>::iterator, Hash> ghost_idx_;
};

}  // namespace tavix::repository::v2
