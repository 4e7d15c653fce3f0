// The identity service's client: one per daemon, shared by every subsystem that asks the
// identity service about users, groups and assignments.
#include "cmd/tavix-drive/subsystems/identity.h"

#include <algorithm>

#include <fmt/format.h>

#include "brevane/application/event_manager.h"
#include "brevane/internal/service/http/auth/tavos/feedcache.h"
#include "brevane/internal/tavcore/tavcore.h"
#include "internal/api/names.h"
#include "internal/tvdc/helper/helper.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "pkg/tvorm/codec.h"

#include "cmd/tavix-drive/subsystems/settings.h"
#include "cmd/tavix-drive/subsystems/wiring.h"

namespace tavix::cmd::subsystems {

namespace {

constexpr std::string_view kCacheExpiryKey = "zulmgo.getUsersCacheExpiration";

// Holds a reference to the wiring, which therefore has to outlive it. The owner-name cache is
// looked up there at stop time because it is made on first use, possibly long after this object.
class Identity final : public subsystem::Subsystem {
 public:
  explicit Identity(Wiring& w) : w_(w) {}
  std::string_view Name() const override { return "identity"; }
  // The owner-name cache's thread asks the core client, which the application ends after
  // the subsystems: it stops first (the routes that read it have stopped before us).
  void Stop() override {
    // Null when nothing ever asked for owner names; there is then no cache to stop.
    if (w_.owner_names) w_.owner_names->Stop();
  }

 private:
  Wiring& w_;
};

}  // namespace

pellix::Result<IdentitySettings> IdentitySettings::From(const brevane::application::Config& root) {
  IdentitySettings s;
  // The port defaults to 0 when it is not configured and is bounded to 0 through 65535.
  PX_ASSIGN_OR_RETURN(s.port, IntSetting(root, "zulmgo.port", 0, 0, 65535));
  s.agent = fmt::format("{}/{}", root.GetString("manifest.name"), root.GetString("manifest.version"));
  // An absent key leaves cache_expiry at the default of the settings type.
  if (root.Has(kCacheExpiryKey)) {
    // A value that is no duration reads as the fallbacks, which differ.
    auto a = root.GetDuration(kCacheExpiryKey, std::chrono::nanoseconds::min());
    // Reading the key twice with opposite fallbacks exposes a value that cannot be parsed. A
    // setting of five minutes gives 300 seconds both times and passes; an unreadable one gives the
    // minimum and then the maximum, which differ, and is refused.
    auto b = root.GetDuration(kCacheExpiryKey, std::chrono::nanoseconds::max());
    if (a != b) {
      return pellix::Fail(
          pellix::Error(pellix::Kind::kInvalid, fmt::format("setting \"{}\": not a duration", kCacheExpiryKey)));
    }
    // Zero is accepted; only values below it are refused. The message quotes the setting as it was
    // written.
    if (a.count() < 0) {
      return pellix::Fail(pellix::Error(pellix::Kind::kInvalid,
                                        fmt::format("setting \"{}\": {} is negative", kCacheExpiryKey,
                                                    root.GetString(kCacheExpiryKey))));
    }
    s.cache_expiry = a;
  }
  return s;
}

zulmgo::Options IdentitySettings::ClientOptions() const {
  return zulmgo::Options{.port = port, .agent = agent, .cache_expiry = cache_expiry};
}

pellix::Result<std::unique_ptr<subsystem::Subsystem>> NewIdentity(Wiring& w) {
  PX_ASSIGN_OR_RETURN(auto settings, IdentitySettings::From(w.app.GetConfig().value_or(brevane::application::Config())));
  // Everything below that checks w.identity returns empty or null until this line has run, so this
  // subsystem has to be built before those that use the identity service.
  w.identity = std::make_shared<zulmgo::Client>(settings.ClientOptions());
  // The owner role of drive-permission checks: asked of the identity service once per
  // user and kept while the core service's user feed reports every change of that user.
  namespace tavos = brevane::service::http::auth::tavos;
  auto root = w.app.GetConfig().value_or(brevane::application::Config());
  tavos::UserCacheOptions options;
  // The option's own default is passed as the fallback, so an absent setting leaves it unchanged;
  // the capacity below works the same way.
  options.ttl = root.GetDuration("tavcore.userCacheTTL", options.ttl);
  // The clamp has to come before the cast: a configured -1 becomes 0, whereas casting it straight
  // to an unsigned 64-bit size would give 18446744073709551615.
  options.capacity = static_cast<std::size_t>(
      std::max<std::int64_t>(0, root.GetInt("tavcore.userCacheSize", static_cast<std::int64_t>(options.capacity))));
  // The closures below capture this client by reference, so it has to outlive the caches that call
  // them.
  auto& core = w.app.TavCoreClient();
  // Caches one yes-or-no answer per user id. On a miss the first function fetches the user and
  // keeps just the owner flag; a failed fetch is returned as an error, not as "not an owner".
  auto owners = std::make_shared<tavos::FeedCache<bool>>(
      [identity = w.identity](const pellix::Context&, const std::string& id) -> pellix::Result<bool> {
        PX_ASSIGN_OR_RETURN(auto u, identity->GetUser(id));
        return u.IsOwner();
      },
      [&core] {
        // Both fields are taken from a single Events call, so the live flag and the epoch describe
        // the same moment.
        auto link = core.Events();
        return tavos::FeedState{.live = link.live, .epoch = link.epoch};
      },
      options);
  // The subscription holds the cache strongly, so it lives as long as the subscription does. An
  // event without a body names no user and is ignored.
  w.app.GetEventManager().Subscribe(std::string(brevane::application::kUserChangedEvent),
                                    pellix::observer::subscriber::New<brevane::application::EventBody>(
                                        [owners](const brevane::application::EventBody& body) {
                                          if (body) owners->OnUserChanged(*body);
                                        }));
  // The lookup takes no context from its caller and runs under the background one, so a request
  // that is cancelled does not cancel it.
  w.identity_owner = [owners](std::string_view id) {
    return owners->Get(pellix::Context::Background(), std::string(id));
  };
  return std::make_unique<Identity>(w);
}

namespace {

// The daemon's one owner-name cache, made at the first call; null without a client.
std::shared_ptr<api::OwnerNameCache> OwnerNameCacheOf(Wiring& w) {
  if (!w.identity) return nullptr;
  // Creation and subscription share this branch, so later calls return the same cache without
  // adding a second event handler.
  if (!w.owner_names) {
    auto& core = w.app.TavCoreClient();
    w.owner_names = std::make_shared<api::OwnerNameCache>(
        w.identity, w.app.DBService(), w.access_reads,
        [&core] {
          auto link = core.Events();
          return brevane::service::http::auth::tavos::FeedState{.live = link.live, .epoch = link.epoch};
        },
        [] { return tvdc::helper::Get().nfs_user; });
    // The body is ignored: a change to any user is signalled to the cache as a whole. The weak
    // pointer keeps the subscription from holding the cache alive, and an event that arrives after
    // it is gone does nothing.
    w.app.GetEventManager().Subscribe(std::string(brevane::application::kUserChangedEvent),
                                      pellix::observer::subscriber::New<brevane::application::EventBody>(
                                          [names = std::weak_ptr<api::OwnerNameCache>(w.owner_names)](
                                              const brevane::application::EventBody&) {
                                            if (auto n = names.lock()) n->OnUserChanged();
                                          }));
  }
  return w.owner_names;
}

}  // namespace

std::function<pellix::Result<model::NameMap>()> OwnerNamesOf(Wiring& w) {
  auto names = OwnerNameCacheOf(w);
  // An empty std::function tells the caller that there is no identity client; test it before
  // calling, since calling an empty one throws.
  if (!names) return {};
  return names->Func();
}

std::function<pellix::Result<std::shared_ptr<const model::NameMap>>()> SharedOwnerNamesOf(Wiring& w) {
  auto names = OwnerNameCacheOf(w);
  // Draws on the same cache as OwnerNamesOf, but hands out a shared pointer to a read-only map
  // instead of a map by value.
  if (!names) return {};
  return names->SharedFunc();
}

std::function<pellix::Result<std::shared_ptr<const std::map<model::Uuid, model::TavosUser>>>()> IdentityUsersOf(
    Wiring& w) {
  if (!w.identity) return {};
  auto& core = w.app.TavCoreClient();
  // Unlike the owner-name cache, this one is not kept in the wiring: every call makes another
  // cache with its own subscription, so a caller should keep the returned function and reuse it.
  auto users = std::make_shared<api::UserMapCache>(w.identity, [&core] {
    auto link = core.Events();
    return brevane::service::http::auth::tavos::FeedState{.live = link.live, .epoch = link.epoch};
  });
  w.app.GetEventManager().Subscribe(std::string(brevane::application::kUserChangedEvent),
                                    pellix::observer::subscriber::New<brevane::application::EventBody>(
                                        [weak = std::weak_ptr<api::UserMapCache>(users)](
                                            const brevane::application::EventBody&) {
                                          if (auto u = weak.lock()) u->OnUserChanged();
                                        }));
  // The returned function is the cache's owner. Once its last copy is dropped the cache goes too,
  // and the weak pointer in the subscription above no longer resolves.
  return [users] { return users->Shared(); };
}

std::function<pellix::Result<model::TavosUser>(const std::string& user_id)> IdentityUserOf(Wiring& w) {
  if (!w.identity) return {};
  // Made once and kept in the wiring, so that all callers share one user map.
  if (!w.identity_user) {
    w.identity_user = [users = IdentityUsersOf(w), identity = w.identity](const std::string& id)
        -> pellix::Result<model::TavosUser> {
      // The shared map is tried first. An id that is no UUID, a map that failed to load or is
      // null, and a user missing from the map all fall through to a direct request, so a map error
      // is not reported by itself.
      if (auto parsed = tvorm::ParseUuid(id)) {
        if (auto map = users(); map && *map) {
          if (auto it = (*map)->find(*parsed); it != (*map)->end()) return it->second;
        }
      }
      return identity->GetUser(id);
    };
  }
  return w.identity_user;
}

std::function<pellix::Result<std::string>(const std::string& user_id)> IdentityFirstName(
    std::shared_ptr<zulmgo::Client> identity) {
  if (!identity) return {};
  // Asks the identity service on each call, without a cache. An empty first name is returned as it
  // is, and PersonalDriveArchiveName handles that case.
  return [identity](const std::string& user_id) -> pellix::Result<std::string> {
    PX_ASSIGN_OR_RETURN(auto user, identity->GetUser(user_id));
    return user.first_name;
  };
}

std::string PersonalDriveArchiveName(std::string_view first_name, std::string_view user_name) {
  // First name "Ann" with user name "ann01" gives "Ann's Drive"; an empty first name gives
  // "ann01's Drive".
  return fmt::format("{}'s Drive", first_name.empty() ? user_name : first_name);
}

}  // namespace tavix::cmd::subsystems
