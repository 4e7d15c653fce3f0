// Console users resolved by id, kept between requests: a request of a user seen a moment
// ago costs no round trip to the core service. The core service's user feed keeps the
// entries true: a change or removal of a user drops that user's entry at once, so a user
// removed in the console is refused from the next request on. The cache is trusted only
// while the feed's events reach the daemon; an entry made before the feed last stopped,
// or older than the expiry (the backstop), is looked up again, and while the feed is down
// every request looks its user up.
//
//   auto cache = std::make_shared<UserCache>(LookupThrough(core), feed, UserCacheOptions{});
//   AuthStrategy strategy(cache->Lookup(), log);
//   events.Subscribe("userChanged", ... cache->OnUserChanged(body) ...);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/json/fwd.hpp>

#include "brevane/internal/service/http/auth/tavos/tavos.h"

namespace brevane::service::http::auth::tavos {

struct UserCacheOptions {
  std::size_t capacity = 4096;                      // entries kept; the least recently used go first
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

class UserCache : public std::enable_shared_from_this<UserCache> {
 public:
  UserCache(UserLookup lookup, FeedProbe feed, UserCacheOptions options);

  // The user of the id: the kept entry while it is valid, else the look-up's answer (kept
  // when it names a user and the feed did not move meanwhile). Failures are not kept.
  [[nodiscard]] pellix::Result<::brevane::auth::User> Get(const pellix::Context& ctx, const std::string& id);
  // The cache as the strategy's look-up.
  [[nodiscard]] UserLookup Lookup();
  // A body of the user feed ({"action": ..., "user": {"id": ...}}): the user's entry is
  // dropped; a body that names no user drops every entry.
  void OnUserChanged(const boost::json::value& body);
  // Entries kept now.
  [[nodiscard]] std::size_t Size() const;

 private:
  struct Entry {
    ::brevane::auth::User user;
    std::uint64_t epoch = 0;
    std::chrono::steady_clock::time_point expires;
    std::list<std::string>::iterator order;
  };
  std::chrono::steady_clock::time_point Now() const;
  void Insert(const std::string& key, ::brevane::auth::User user, std::uint64_t epoch);

  const UserLookup lookup_;
  const FeedProbe feed_;
  const UserCacheOptions options_;
  mutable std::mutex mu_;
  std::uint64_t changes_ = 0;     // user changes heard; guarded by mu_
  std::list<std::string> order_;  // most recently used first; guarded by mu_
  std::unordered_map<std::string, Entry> entries_;  // by id; guarded by mu_
};

// The id as kept: a UUID text in its canonical form (lower-case, hyphenated), as the
// feed names users; none for anything else, which is always looked up.
[[nodiscard]] std::optional<std::string> CanonicalUserID(std::string_view id);

}  // namespace brevane::service::http::auth::tavos
