// Values about console users (their records, their roles) kept between requests and kept
// true by the core service's user feed: any change of a user drops that user's entry at
// once. The cache is trusted only while the feed's events reach the daemon; an entry made
// before the feed last stopped, or older than the expiry (the backstop), is looked up
// again, and while the feed is down every call looks its value up. An answer overtaken by
// a change or by a feed stop while it was being fetched is not kept.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/json/fwd.hpp>

#include "pellix/context.h"
#include "pellix/error.h"
#include "pellix/thread/brief_lock.h"

namespace brevane::service::http::auth::tavos {

// Required: none (tuning values, each with its default).
struct UserCacheOptions {
  std::size_t capacity = 4096;                              // entries kept; the least recently used go first
  std::chrono::nanoseconds ttl = std::chrono::seconds(30);  // zero or less: nothing is kept
  // The clock of the expiry; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Whether the feed's events reach the daemon now, and a count that moves on whenever
// they start or stop reaching it.
struct FeedState {
  bool live = false;
  std::uint64_t epoch = 0;
};
using FeedProbe = std::function<FeedState()>;

// The id as kept: a UUID text in its canonical form (lower-case, hyphenated), as the
// feed names users; none for anything else, which is always looked up.
[[nodiscard]] std::optional<std::string> CanonicalUserID(std::string_view id);
// Whether the id is in that form already.
[[nodiscard]] bool IsCanonicalUserID(std::string_view id);
// The user a body of the feed names ({"action": ..., "user": {"id": ...}}), canonical.
[[nodiscard]] std::optional<std::string> FeedUserID(const boost::json::value& body);

template <typename V>
class FeedCache {
 public:
  using Lookup = std::function<pellix::Result<V>(const pellix::Context& ctx, const std::string& id)>;
  // `keep` tells which answers are worth keeping (all when empty).
  FeedCache(Lookup lookup, FeedProbe feed, UserCacheOptions options, std::function<bool(const V&)> keep = {})
      : lookup_(std::move(lookup)), feed_(std::move(feed)), options_(std::move(options)), keep_(std::move(keep)) {}

  // The value of the id: the kept entry while it is valid, else the look-up's answer.
  [[nodiscard]] pellix::Result<V> Get(const pellix::Context& ctx, const std::string& id) {
    // The canonical form is the id itself, so the id serves as the key.
    const std::string* key = IsCanonicalUserID(id) ? &id : nullptr;
    if (!key || options_.ttl <= std::chrono::nanoseconds::zero() || options_.capacity == 0 || !feed_) {
      return lookup_(ctx, id);
    }
    const FeedState before = feed_();
    const auto now = Now();
    std::uint64_t changes = 0;
    std::shared_ptr<const V> kept;
    {
      pellix::thread::LockBriefly(mu_);  // every request's caller is read here
      std::lock_guard lock(mu_, std::adopt_lock);
      changes = changes_;
      if (auto it = entries_.find(*key); it != entries_.end()) {
        if (before.live && it->second.epoch == before.epoch && now < it->second.expires) {
          order_.splice(order_.begin(), order_, it->second.order);
          kept = it->second.value;
        } else {
          order_.erase(it->second.order);
          entries_.erase(it);
        }
      }
    }
    // Copied outside the lock: a user's record (a map, a list, texts) takes a while to
    // copy, and the callers of every loop and worker would queue for it meanwhile.
    if (kept) return *kept;
    auto value = lookup_(ctx, id);
    if (!value || (keep_ && !keep_(*value)) || !before.live) return value;
    // Kept only when no change was heard and the feed did not stop while the look-up ran:
    // the answer may otherwise predate a removal.
    const FeedState after = feed_();
    auto held = std::make_shared<const V>(*value);  // made before the lock, as above
    const auto expires = Now() + options_.ttl;
    std::lock_guard lock(mu_);
    if (changes_ == changes && after.live && after.epoch == before.epoch) Insert(*key, std::move(held), before.epoch, expires);
    return value;
  }

  // A body of the user feed: the user's entry is dropped; a body that names no user drops
  // every entry.
  void OnUserChanged(const boost::json::value& body) { Drop(FeedUserID(body)); }
  // Drops the user's entry (every entry for none).
  void Drop(const std::optional<std::string>& key) {
    std::lock_guard lock(mu_);
    ++changes_;
    if (!key) {
      entries_.clear();
      order_.clear();
      return;
    }
    if (auto it = entries_.find(*key); it != entries_.end()) {
      order_.erase(it->second.order);
      entries_.erase(it);
    }
  }
  // Entries kept now.
  [[nodiscard]] std::size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    std::shared_ptr<const V> value;
    std::uint64_t epoch = 0;
    std::chrono::steady_clock::time_point expires;
    std::list<std::string>::iterator order;
  };
  std::chrono::steady_clock::time_point Now() const {
    return options_.now ? options_.now() : std::chrono::steady_clock::now();
  }
  void Insert(const std::string& key, std::shared_ptr<const V> value, std::uint64_t epoch,
              std::chrono::steady_clock::time_point expires) {
    if (auto it = entries_.find(key); it != entries_.end()) {
      order_.erase(it->second.order);
      entries_.erase(it);
    }
    while (entries_.size() >= options_.capacity && !order_.empty()) {
      entries_.erase(order_.back());
      order_.pop_back();
    }
    order_.push_front(key);
    entries_.emplace(key, Entry{.value = std::move(value), .epoch = epoch, .expires = expires,
                                .order = order_.begin()});
  }

  const Lookup lookup_;
  const FeedProbe feed_;
  const UserCacheOptions options_;
  const std::function<bool(const V&)> keep_;
  mutable std::mutex mu_;
  std::uint64_t changes_ = 0;     // user changes heard; guarded by mu_
  std::list<std::string> order_;  // most recently used first; guarded by mu_
  std::unordered_map<std::string, Entry> entries_;  // by id; guarded by mu_
};

}  // namespace brevane::service::http::auth::tavos
