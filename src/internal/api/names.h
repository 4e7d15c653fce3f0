// The names shown beside files: every identity user by account name (and by the system
// account the users table gives them), plus the account NFS clients write as.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "brevane/internal/service/http/auth/tavos/feedcache.h"
#include "internal/model/file_item.h"
#include "pellix/database/database.h"
#include "pellix/database/readcache.h"
#include "pellix/error.h"
#include "pkg/zulmgo/helper/helper.h"

namespace tavix::api {

// The names of the NFS account: no console user stands behind it.
[[nodiscard]] model::UserFullName NFSUserFullName();

// Full names by account name: the identity service's users under their account names and
// under the user names the users table records for their ids, and `nfs_user` (when not
// empty) as NFSUserFullName, replacing whatever else had that name.
[[nodiscard]] pellix::Result<model::NameMap> UserFullNameMap(const pellix::Context& ctx,
                                                            const zulmgo::helper::UsersGetter& identity,
                                                            pellix::database::Service& db, std::string_view nfs_user,
                                                            pellix::database::ReadCache* reads = nullptr,
                                                            zulmgo::helper::GetUsersOptions identity_options = {});

// A names map handed out whole: never changed once made, so every holder may read it
// while a newer one replaces it.
using SharedNameMap = std::shared_ptr<const model::NameMap>;

// The map of UserFullNameMap kept between requests while it is known to be true: the
// core service's user feed is live and reported no change of a user since it was made
// (OnUserChanged), the users table is unchanged (its read cache's change state), and
// the NFS account is the one it was made with. A request never waits for a map to be
// made again, except the first: once something changed, the map held serves while a
// thread of the cache's own makes the next one, from the identity service's list asked
// anew (so a user renamed or removed in the console shows as soon as it is made), and a
// report of the feed starts that at once. While the feed is down the held map is made
// again at most once a second. Without `reads` or a feed every call makes the map as
// UserFullNameMap does. The kept map is one immutable snapshot, replaced whole: a
// request holding it costs a pointer copy.
class OwnerNameCache : public std::enable_shared_from_this<OwnerNameCache> {
 public:
  OwnerNameCache(std::shared_ptr<const zulmgo::helper::UsersGetter> identity, std::shared_ptr<pellix::database::Service> db,
             std::shared_ptr<pellix::database::ReadCache> reads, brevane::service::http::auth::tavos::FeedProbe feed,
             std::function<std::string()> nfs_user);
  ~OwnerNameCache();
  OwnerNameCache(const OwnerNameCache&) = delete;
  OwnerNameCache& operator=(const OwnerNameCache&) = delete;

  // The map, with the NFS account (nfs_user(), when not empty) as NFSUserFullName: the
  // map held (a newer one asked for when it no longer holds), or the first one made.
  [[nodiscard]] pellix::Result<SharedNameMap> Shared();
  // A copy of Shared's map, for callers that change it.
  [[nodiscard]] pellix::Result<model::NameMap> Get();
  // A body of the user feed arrived: the map is made again beside the requests.
  void OnUserChanged();
  // The calls as the routes take them.
  [[nodiscard]] std::function<pellix::Result<SharedNameMap>()> SharedFunc() {
    return [self = shared_from_this()] { return self->Shared(); };
  }
  [[nodiscard]] std::function<pellix::Result<model::NameMap>()> Func() {
    return [self = shared_from_this()] { return self->Get(); };
  }
  // Maps made so far (tests and diagnostics).
  [[nodiscard]] std::uint64_t Made() const;
  // Ends the cache's own thread and starts none again: after it returns nothing of the
  // cache's asks the feed or the identity service beside the callers (call it before
  // they go). The held map still serves. Idempotent; the destructor calls it.
  void Stop();

 private:
  // Makes the map and holds it unless a newer one is held; vouched for (kept_true_) when
  // the feed and the table's changes stayed live and silent meanwhile.
  [[nodiscard]] pellix::Result<SharedNameMap> make();
  void wantRefresh();
  void refresher();

  const std::shared_ptr<const zulmgo::helper::UsersGetter> identity_;
  const std::shared_ptr<pellix::database::Service> db_;
  const std::shared_ptr<pellix::database::ReadCache> reads_;
  const brevane::service::http::auth::tavos::FeedProbe feed_;
  const std::function<std::string()> nfs_user_;
  mutable std::shared_mutex mu_;  // shared by the look-ups, taken alone to change what is held
  std::shared_ptr<const model::NameMap> kept_;  // guarded by mu_
  bool kept_true_ = false;                      // guarded by mu_
  brevane::service::http::auth::tavos::FeedState kept_feed_;  // what kept_ was made under; guarded by mu_
  pellix::database::ChangeState kept_db_;                     // guarded by mu_
  std::string kept_nfs_;                                      // guarded by mu_
  std::uint64_t changes_ = 0;       // user changes heard; guarded by mu_
  std::uint64_t kept_changes_ = 0;  // guarded by mu_
  std::uint64_t started_ = 0;       // makes begun; guarded by mu_
  std::uint64_t kept_seq_ = 0;      // the make kept_ came from; guarded by mu_
  std::uint64_t made_ = 0;          // guarded by mu_

  std::mutex first_mu_;  // one request makes the first map, the others wait for it

  std::mutex refresh_mu_;
  std::condition_variable refresh_cv_;
  bool refresh_wanted_ = false;  // guarded by refresh_mu_
  bool stopping_ = false;        // guarded by refresh_mu_
  std::thread refresher_;        // started with the first refresh; guarded by refresh_mu_
};

}  // namespace tavix::api

namespace tavix::api {

// Every identity user by id, kept between calls while the core service's user feed is
// live and reported no change of a user since the map was made (OnUserChanged). A map to
// keep is made from the identity service's list asked anew; while the feed is down every
// call asks (the identity client's own cached list may serve it). The kept map is one
// immutable snapshot, replaced whole when something changes.
class UserMapCache : public std::enable_shared_from_this<UserMapCache> {
 public:
  using UserMap = std::map<model::Uuid, model::TavosUser>;
  UserMapCache(std::shared_ptr<const zulmgo::helper::UsersGetter> identity,
               brevane::service::http::auth::tavos::FeedProbe feed);
  [[nodiscard]] pellix::Result<std::shared_ptr<const UserMap>> Shared();
  // A body of the user feed arrived: the map is made again on the next call.
  void OnUserChanged();

 private:
  const std::shared_ptr<const zulmgo::helper::UsersGetter> identity_;
  const brevane::service::http::auth::tavos::FeedProbe feed_;
  std::mutex mu_;
  std::shared_ptr<const UserMap> kept_;  // guarded by mu_
  std::uint64_t kept_epoch_ = 0;         // guarded by mu_
  std::uint64_t changes_ = 0;            // guarded by mu_
  std::uint64_t kept_changes_ = 0;       // guarded by mu_
};

}  // namespace tavix::api
