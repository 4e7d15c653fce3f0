// What a thread made of answers it read through one read cache, kept by the thread while
// the database reports no change: each value holds while the cache's change state is the
// one it was read under, and any change drops them all, as it drops the cache's own
// answers. No lock: an instance is one thread's (thread_local).
//
//   thread_local KeptPerThread<Uuid, Row, boost::hash<Uuid>> mine(256);
//   const ChangeState before = reads.Changes();
//   if (const Row* row = mine.Find(reads, before, id)) return *row;
//   Row row = ReadIt(...);
//   mine.Keep(reads, before, id, std::move(row));  // kept only if nothing changed meanwhile
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <utility>

#include "pellix/database/readcache.h"

namespace pellix::database {

template <typename Key, typename Value, typename Hash = std::hash<Key>, typename Equal = std::equal_to<>>
class KeptPerThread {
 public:
  explicit KeptPerThread(std::size_t capacity) : capacity_(capacity) {}

  // The value kept for `key`, while `reads` reports `now`; null when none holds.
  template <typename K>
  [[nodiscard]] const Value* Find(const ReadCache& reads, const ChangeState& now, const K& key) const {
    if (!now.live || cache_ != reads.Id() || state_ != now) return nullptr;
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }

  // Keeps `value`, read through `reads` from `before` on, unless the state moved since (or
  // nothing was heard): then it is left where it is and null comes back. Full, or under
  // another state than the kept ones: those go first.
  template <typename K>
  const Value* Keep(const ReadCache& reads, const ChangeState& before, K&& key, Value&& value) {
    if (!before.live || reads.Changes() != before) return nullptr;
    if (cache_ != reads.Id() || state_ != before || values_.size() >= capacity_) {
      values_.clear();
      cache_ = reads.Id();
      state_ = before;
    }
    return &values_.insert_or_assign(Key(std::forward<K>(key)), std::move(value)).first->second;
  }

 private:
  std::size_t capacity_;
  std::uint64_t cache_ = 0;
  ChangeState state_;
  std::unordered_map<Key, Value, Hash, Equal> values_;
};

}  // namespace pellix::database
