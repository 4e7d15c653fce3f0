// A text-keyed lookup that answers repeated keys from a least-recently-used cache of
// its own. Only successful answers are kept; a failure is asked again next time. The
// cache lives as long as the returned function (and its copies, which share it), so a
// request that builds one asks each key at most once while it holds fewer entries than
// the bound. Safe to call from several threads.
//
//   auto user = pellix::cache::WrapFuncWithCache<User>(
//       [&](const std::string& id) { return identity->GetUser(id); });
//   auto a = user(id);   // asks the identity service
//   auto b = user(id);   // answered from the cache
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "pellix/error.h"

namespace pellix::cache {

inline constexpr std::size_t kLookupCacheEntries = 128;

template <typename V>
using Lookup = std::function<pellix::Result<V>(const std::string&)>;

template <typename V>
[[nodiscard]] Lookup<V> WrapFuncWithCache(Lookup<V> lookup, std::size_t entries = kLookupCacheEntries) {
  struct State {
    std::mutex mu;
    std::list<std::pair<std::string, V>> order;  // most recently used first
    std::unordered_map<std::string, typename std::list<std::pair<std::string, V>>::iterator> index;
  };
  auto st = std::make_shared<State>();
  if (entries == 0) entries = 1;
  return [st, entries, lookup = std::move(lookup)](const std::string& key) -> pellix::Result<V> {
    {
      std::lock_guard lock(st->mu);
      if (auto it = st->index.find(key); it != st->index.end()) {
        st->order.splice(st->order.begin(), st->order, it->second);
        return it->second->second;
      }
    }
    auto got = lookup(key);
    if (!got) return got;
    std::lock_guard lock(st->mu);
    if (auto it = st->index.find(key); it != st->index.end()) {
      it->second->second = *got;
      st->order.splice(st->order.begin(), st->order, it->second);
      return got;
    }
    if (st->index.size() >= entries) {
      st->index.erase(st->order.back().first);
      st->order.pop_back();
    }
    st->order.emplace_front(key, *got);
    st->index.emplace(key, st->order.begin());
    return got;
  };
}

}  // namespace pellix::cache
