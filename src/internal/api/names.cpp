#include "internal/api/names.h"

#include "pkg/tvorm/codec.h"

namespace tavix::api {

model::UserFullName NFSUserFullName() {
  return model::UserFullName{.id = tvorm::kNilUuid, .first_name = "NFS", .last_name = "User", .full_name = "NFS User"};
}

pellix::Result<model::NameMap> UserFullNameMap(const pellix::Context& ctx, const zulmgo::helper::UsersGetter& identity,
                                              pellix::database::Service& db, std::string_view nfs_user,
                                              pellix::database::ReadCache* reads,
                                              zulmgo::helper::GetUsersOptions identity_options) {
  PX_ASSIGN_OR_RETURN(auto names, zulmgo::helper::GetUserFullNameMap(identity, identity_options));
  PX_ASSIGN_OR_RETURN(auto by_id, zulmgo::helper::GetIDUserFullNameMap(identity, identity_options));
  PX_ASSIGN_OR_RETURN(auto rows,
                      pellix::database::QueryThrough(reads, db, ctx, "SELECT id::text, username FROM users"));
  for (const auto& row : rows) {
    auto id = tvorm::ParseUuid(row[0].Text());
    if (!id) continue;
    if (auto it = by_id.find(*id); it != by_id.end()) names[std::string(row[1].Text())] = it->second;
  }
  if (!nfs_user.empty()) names[std::string(nfs_user)] = NFSUserFullName();
  return names;
}

OwnerNameCache::OwnerNameCache(std::shared_ptr<const zulmgo::helper::UsersGetter> identity,
                       std::shared_ptr<pellix::database::Service> db,
                       std::shared_ptr<pellix::database::ReadCache> reads,
                       brevane::service::http::auth::tavos::FeedProbe feed, std::function<std::string()> nfs_user)
    : identity_(std::move(identity)), db_(std::move(db)), reads_(std::move(reads)), feed_(std::move(feed)),
      nfs_user_(std::move(nfs_user)) {}

void OwnerNameCache::OnUserChanged() {
  std::lock_guard lock(mu_);
  ++changes_;
  kept_.reset();
}

pellix::Result<model::NameMap> OwnerNameCache::Get() {
  PX_ASSIGN_OR_RETURN(auto names, Users());
  if (auto nfs = nfs_user_ ? nfs_user_() : std::string(); !nfs.empty()) names[nfs] = NFSUserFullName();
  return names;
}

pellix::Result<model::NameMap> OwnerNameCache::Users() {
  const auto ctx = pellix::Context::Background();
  if (!reads_ || !feed_) return UserFullNameMap(ctx, *identity_, *db_, "");
  const auto feed = feed_();
  const auto rows = reads_->Changes();
  std::uint64_t changes = 0;
  {
    std::lock_guard lock(mu_);
    if (kept_ && feed.live && rows.live && kept_feed_.epoch == feed.epoch && kept_db_ == rows &&
        kept_changes_ == changes_) {
      return *kept_;
    }
    changes = changes_;
  }
  if (!feed.live || !rows.live) return UserFullNameMap(ctx, *identity_, *db_, "", reads_.get());
  // A map to keep asks the identity service anew: its own cached list may predate a
  // change the feed reported.
  auto names = UserFullNameMap(ctx, *identity_, *db_, "", reads_.get(), zulmgo::helper::WithNoCache());
  if (!names) return names;
  const auto feed_after = feed_();
  const auto rows_after = reads_->Changes();
  std::lock_guard lock(mu_);
  if (changes_ == changes && feed_after.live && feed_after.epoch == feed.epoch && rows_after == rows) {
    kept_ = std::make_shared<const model::NameMap>(*names);
    kept_feed_ = feed;
    kept_db_ = rows;
    kept_changes_ = changes;
  }
  return names;
}

}  // namespace tavix::api
