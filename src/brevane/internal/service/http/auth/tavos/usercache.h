// Console users resolved by id, kept between requests: a request of a user seen a moment
// ago costs no round trip to the core service. The core service's user feed keeps the
// entries true (feedcache.h): a change or removal of a user drops that user's entry at
// once, so a user removed in the console is refused from the next request on; while the
// feed is down every request looks its user up.
//
//   auto cache = std::make_shared<UserCache>(LookupThrough(core), feed, UserCacheOptions{});
//   AuthStrategy strategy(cache->Lookup(), log);
//   events.Subscribe("userChanged", ... cache->OnUserChanged(body) ...);
#pragma once

#include <memory>
#include <string>

#include "brevane/internal/service/http/auth/tavos/feedcache.h"
#include "brevane/internal/service/http/auth/tavos/tavos.h"

namespace brevane::service::http::auth::tavos {

// Only answers that name a user are kept; failures and unknown ids are looked up again.
class UserCache : public FeedCache<::brevane::auth::User>, public std::enable_shared_from_this<UserCache> {
 public:
  UserCache(UserLookup lookup, FeedProbe feed, UserCacheOptions options)
      : FeedCache(std::move(lookup), std::move(feed), std::move(options),
                  [](const ::brevane::auth::User& u) { return !u.UniqueID.empty(); }) {}
  // The cache as the strategy's look-up.
  [[nodiscard]] UserLookup Lookup() {
    return [self = shared_from_this()](const pellix::Context& ctx, const std::string& id) { return self->Get(ctx, id); };
  }
};

}  // namespace brevane::service::http::auth::tavos
