/*
 * Joins identity users with the users table into a map of full names, and keeps that map and a map
 * of users by id as immutable snapshots. A look-up compares the state a snapshot was made under
 * with the present one; on a mismatch OwnerNameCache still serves the old map and wakes its
 * thread, while UserMapCache makes the new one in the calling request. In OwnerNameCache, mu_ and
 * refresh_mu_ are never held together, and neither is held while the identity service or the
 * database is asked.
 */
#include "internal/api/names.h"

#include <pthread.h>

#include <chrono>

#include "pkg/tvorm/codec.h"

namespace tavix::api {

model::UserFullName NFSUserFullName() {
  return model::UserFullName{.id = tvorm::kNilUuid, .first_name = "NFS", .last_name = "User", .full_name = "NFS User"};
}

// Later writes win: account names first, then the table's user names, then the NFS account. With
// identity user "ann" and a table row giving her id the name "ann-sys", both keys lead to the same
// full name. If one of the three sources fails, the error is returned and no partial map.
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
    // A row whose id does not parse, or belongs to no identity user, adds nothing and leaves an
    // entry already under that name in place.
    if (!id) continue;
    if (auto it = by_id.find(*id); it != by_id.end()) names[std::string(row[1].Text())] = it->second;
  }
  if (!nfs_user.empty()) names[std::string(nfs_user)] = NFSUserFullName();
  return names;
}

namespace {

// While the feed is down, or after a failed make, the held map is made again no sooner.
constexpr auto kUnvouchedRefresh = std::chrono::seconds(1);

}  // namespace

OwnerNameCache::OwnerNameCache(std::shared_ptr<const zulmgo::helper::UsersGetter> identity,
                       std::shared_ptr<pellix::database::Service> db,
                       std::shared_ptr<pellix::database::ReadCache> reads,
                       brevane::service::http::auth::tavos::FeedProbe feed, std::function<std::string()> nfs_user)
    : identity_(std::move(identity)), db_(std::move(db)), reads_(std::move(reads)), feed_(std::move(feed)),
      nfs_user_(std::move(nfs_user)) {}

OwnerNameCache::~OwnerNameCache() { Stop(); }

// The thread is moved out under the lock but joined after it is released, since refresher() must
// take refresh_mu_ to see stopping_. A make under way is finished first. A second call finds no
// joinable thread.
void OwnerNameCache::Stop() {
  std::thread t;
  {
    std::lock_guard lock(refresh_mu_);
    stopping_ = true;
    t = std::move(refresher_);
  }
  refresh_cv_.notify_all();
  if (t.joinable()) t.join();
}

// The count goes up even when no map is held, so a first make already running sees that its data
// may be old. The thread is woken only if there is a map to replace.
void OwnerNameCache::OnUserChanged() {
  bool held = false;
  {
    std::lock_guard lock(mu_);
    ++changes_;
    held = kept_ != nullptr;
  }
  if (held) wantRefresh();
}

// Counts successful makes, whether or not their map was kept; maps built by Shared without reads_
// or feed_ are not included.
std::uint64_t OwnerNameCache::Made() const {
  std::shared_lock lock(mu_);
  return made_;
}

pellix::Result<model::NameMap> OwnerNameCache::Get() {
  PX_ASSIGN_OR_RETURN(auto names, Shared());
  return *names;
}

pellix::Result<SharedNameMap> OwnerNameCache::Shared() {
  if (!reads_ || !feed_) {
    const std::string nfs = nfs_user_ ? nfs_user_() : std::string();
    auto names = UserFullNameMap(pellix::Context::Background(), *identity_, *db_, nfs);
    if (!names) return pellix::Fail(std::move(names).error());
    return std::make_shared<const model::NameMap>(std::move(*names));
  }
  const std::string nfs = nfs_user_ ? nfs_user_() : std::string();
  const auto feed = feed_();
  const auto rows = reads_->Changes();
  SharedNameMap held;
  {
    std::shared_lock lock(mu_);  // the listings of every loop pass here
    // Everything must still match. If the map was made at epoch 1 and the feed is now at epoch 2,
    // it no longer holds even with changes_ equal, as reports may have been missed in between.
    if (kept_ && kept_true_ && feed.live && rows.live && kept_feed_.epoch == feed.epoch && kept_db_ == rows &&
        kept_changes_ == changes_ && kept_nfs_ == nfs) {
      return kept_;
    }
    held = kept_;
  }
  if (held) {
    wantRefresh();
    return held;
  }
  // Nothing to serve yet: the first requests wait for one map, made once.
  std::lock_guard first(first_mu_);
  {
    // Callers that waited on first_mu_ find the map here. If the make before them failed, kept_ is
    // still null and the next one tries for itself.
    std::shared_lock lock(mu_);
    if (kept_) return kept_;
  }
  return make();
}

pellix::Result<SharedNameMap> OwnerNameCache::make() {
  const auto ctx = pellix::Context::Background();
  const std::string nfs = nfs_user_ ? nfs_user_() : std::string();
  const auto feed = feed_();
  const auto rows = reads_->Changes();
  std::uint64_t changes = 0;
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    changes = changes_;
    // Numbers the makes by their start: if make 8 has stored its map, make 7 finishing later
    // returns its own to its caller but does not replace the newer one.
    seq = ++started_;
  }
  const bool vouched = feed.live && rows.live;
  // A map to keep asks the identity service anew: its own cached list may predate a
  // change the feed reported.
  auto made = UserFullNameMap(ctx, *identity_, *db_, nfs, reads_.get(),
                              vouched ? zulmgo::helper::WithNoCache() : zulmgo::helper::GetUsersOptions{});
  if (!made) return pellix::Fail(std::move(made).error());
  auto names = std::make_shared<const model::NameMap>(std::move(*made));
  const auto feed_after = feed_();
  const auto rows_after = reads_->Changes();
  std::lock_guard lock(mu_);
  ++made_;
  if (seq > kept_seq_) {
    kept_ = names;
    kept_seq_ = seq;
    // The state is read before and after the queries, and the map is vouched for only if nothing
    // moved. If changes_ was 4 at the start and is 5 now, the map is kept and served, but the next
    // look-up asks for another.
    kept_true_ = vouched && changes_ == changes && feed_after.live && feed_after.epoch == feed.epoch &&
                 rows_after == rows;
    kept_feed_ = feed;
    kept_db_ = rows;
    kept_changes_ = changes;
    kept_nfs_ = nfs;
  }
  return names;
}

void OwnerNameCache::wantRefresh() {
  std::lock_guard lock(refresh_mu_);
  // Many requests fold into one: while the flag is set, further calls do nothing.
  if (stopping_ || refresh_wanted_) return;
  refresh_wanted_ = true;
  if (!refresher_.joinable()) {
    // The new thread blocks on refresh_mu_ until this call returns. It uses a bare this, which
    // stays valid because the destructor joins it.
    refresher_ = std::thread([this] { refresher(); });
    ::pthread_setname_np(refresher_.native_handle(), "owner-names");
  }
  refresh_cv_.notify_one();
}

void OwnerNameCache::refresher() {
  std::unique_lock lock(refresh_mu_);
  for (;;) {
    refresh_cv_.wait(lock, [&] { return stopping_ || refresh_wanted_; });
    if (stopping_) return;
    // Cleared before the make, so a change heard while it runs sets the flag again and leads to
    // one more make.
    refresh_wanted_ = false;
    lock.unlock();
    auto made = make();
    bool vouched = false;
    if (made) {
      std::shared_lock held(mu_);
      vouched = kept_true_;
    }
    // The wait below ends early only for stopping_: a refresh wanted after 0.1 s still waits out
    // the full second.
    lock.lock();
    // A map the feed cannot vouch for, or none, is made again a moment later, not at
    // every request's asking.
    if (!vouched) refresh_cv_.wait_for(lock, kUnvouchedRefresh, [&] { return stopping_; });
  }
}

}  // namespace tavix::api

namespace tavix::api {

UserMapCache::UserMapCache(std::shared_ptr<const zulmgo::helper::UsersGetter> identity,
                           brevane::service::http::auth::tavos::FeedProbe feed)
    : identity_(std::move(identity)), feed_(std::move(feed)) {}

// Drops the map at once, so the next caller waits for a new one; requests already holding the old
// map keep it. The raised count stops a make in progress from storing its result.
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
  // With the feed down the result goes to this caller only and is not stored.
  if (!feed.live) return made(zulmgo::helper::GetUserMap(*identity_));
  PX_ASSIGN_OR_RETURN(auto users, made(zulmgo::helper::GetUserMap(*identity_, zulmgo::helper::WithNoCache())));
  const auto after = feed_();
  std::lock_guard lock(mu_);
  // Unlike OwnerNameCache, a map overtaken by a change is not kept at all: its caller gets it, and
  // the next call asks again.
  if (changes_ == changes && after.live && after.epoch == feed.epoch) {
    kept_ = users;
    kept_epoch_ = feed.epoch;
    kept_changes_ = changes;
  }
  return users;
}

}  // namespace tavix::api
