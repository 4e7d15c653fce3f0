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
  PX_ASSIGN_OR_RETURN(auto names, Shared());
  return *names;
}

pellix::Result<SharedNameMap> OwnerNameCache::Shared() {
  const auto ctx = pellix::Context::Background();
  const std::string nfs = nfs_user_ ? nfs_user_() : std::string();
  const auto made = [&](pellix::Result<model::NameMap> names) -> pellix::Result<SharedNameMap> {
    if (!names) return pellix::Fail(std::move(names).error());
    return std::make_shared<const model::NameMap>(std::move(*names));
  };
  if (!reads_ || !feed_) return made(UserFullNameMap(ctx, *identity_, *db_, nfs));
  const auto feed = feed_();
  const auto rows = reads_->Changes();
  std::uint64_t changes = 0;
  {
    std::shared_lock lock(mu_);  // the listings of every loop pass here
    if (kept_ && feed.live && rows.live && kept_feed_.epoch == feed.epoch && kept_db_ == rows &&
        kept_changes_ == changes_ && kept_nfs_ == nfs) {
      return kept_;
    }
    changes = changes_;
  }
  if (!feed.live || !rows.live) return made(UserFullNameMap(ctx, *identity_, *db_, nfs, reads_.get()));
  // A map to keep asks the identity service anew: its own cached list may predate a
  // change the feed reported.
  PX_ASSIGN_OR_RETURN(auto names,
                      made(UserFullNameMap(ctx, *identity_, *db_, nfs, reads_.get(), zulmgo::helper::WithNoCache())));
  const auto feed_after = feed_();
  const auto rows_after = reads_->Changes();
  std::lock_guard lock(mu_);
  if (changes_ == changes && feed_after.live && feed_after.epoch == feed.epoch && rows_after == rows) {
    kept_ = names;
    kept_feed_ = feed;
    kept_db_ = rows;
    kept_changes_ = changes;
    kept_nfs_ = nfs;
  }
  return names;
}

}  // namespace tavix::api

namespace tavix::api {

UserMapCache::UserMapCache(std::shared_ptr<const zulmgo::helper::UsersGetter> identity,
                           brevane::service::http::auth::tavos::FeedProbe feed)
    : identity_(std::move(identity)), feed_(std::move(feed)) {}

void UserMapCache::OnUserChanged() {
  std::lock_guard lock(mu_);
  ++changes_;
  kept_.reset();
}

pellix::Result<std::shared_ptr<const UserMapCache::UserMap>> UserMapCache::Shared() {
  const auto made = [](pellix::Result<UserMap> users) -> pellix::Result<std::shared_ptr<const UserMap>> {
    if (!users) return pellix::Fail(std::move(users).error());
    return std::make_shared<const UserMap>(std::move(*users));
  };
  const auto feed = feed_ ? feed_() : brevane::service::http::auth::tavos::FeedState{};
  std::uint64_t changes = 0;
  {
    std::lock_guard lock(mu_);
    if (kept_ && feed.live && kept_epoch_ == feed.epoch && kept_changes_ == changes_) return kept_;
    changes = changes_;
  }
  if (!feed.live) return made(zulmgo::helper::GetUserMap(*identity_));
  PX_ASSIGN_OR_RETURN(auto users, made(zulmgo::helper::GetUserMap(*identity_, zulmgo::helper::WithNoCache())));
  const auto after = feed_();
  std::lock_guard lock(mu_);
  if (changes_ == changes && after.live && after.epoch == feed.epoch) {
    kept_ = users;
    kept_epoch_ = feed.epoch;
    kept_changes_ = changes;
  }
  return users;
}

}  // namespace tavix::api
