// The names shown beside files: every identity user by account name (and by the system
// account the users table gives them), plus the account NFS clients write as.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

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
// the NFS account is the one it was made with. A map to keep is made from the identity
// service's list asked anew, so a user renamed or removed in the console shows on the
// next request. While the feed is down, or without `reads`, every call makes the map as
// UserFullNameMap does. The kept map is one immutable snapshot, replaced whole when
// something changes: a request holding it costs a pointer copy.
class OwnerNameCache : public std::enable_shared_from_this<OwnerNameCache> {
 public:
  OwnerNameCache(std::shared_ptr<const zulmgo::helper::UsersGetter> identity, std::shared_ptr<pellix::database::Service> db,
             std::shared_ptr<pellix::database::ReadCache> reads, brevane::service::http::auth::tavos::FeedProbe feed,
             std::function<std::string()> nfs_user);

  // The map, with the NFS account (nfs_user(), when not empty) as NFSUserFullName: the
  // kept snapshot while it holds, else one made for this call.
  [[nodiscard]] pellix::Result<SharedNameMap> Shared();
  // A copy of Shared's map, for callers that change it.
  [[nodiscard]] pellix::Result<model::NameMap> Get();
  // A body of the user feed arrived: the kept map is made again on the next call.
  void OnUserChanged();
  // The calls as the routes take them.
  [[nodiscard]] std::function<pellix::Result<SharedNameMap>()> SharedFunc() {
    return [self = shared_from_this()] { return self->Shared(); };
  }
  [[nodiscard]] std::function<pellix::Result<model::NameMap>()> Func() {
    return [self = shared_from_this()] { return self->Get(); };
  }

 private:

  const std::shared_ptr<const zulmgo::helper::UsersGetter> identity_;
  const std::shared_ptr<pellix::database::Service> db_;
  const std::shared_ptr<pellix::database::ReadCache> reads_;
  const brevane::service::http::auth::tavos::FeedProbe feed_;
  const std::function<std::string()> nfs_user_;
  std::shared_mutex mu_;  // shared by the look-ups, taken alone to change what is kept
  std::shared_ptr<const model::NameMap> kept_;  // guarded by mu_
  brevane::service::http::auth::tavos::FeedState kept_feed_;  // what kept_ was made under; guarded by mu_
  pellix::database::ChangeState kept_db_;                     // guarded by mu_
  std::string kept_nfs_;                                      // guarded by mu_
  std::uint64_t changes_ = 0;       // user changes heard; guarded by mu_
  std::uint64_t kept_changes_ = 0;  // guarded by mu_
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
