/*
 * Joins two sources into one owner profile: the row of the users table and, where it answers, the
 * identity service. The row is read first and a failure there ends the lookup, so the service is
 * asked only about users that have a row. Its answer is merged into the loaded row in memory, and
 * the profile is copied from the result. Nothing is cached or written back, so each call reads the
 * table again.
 */
#include "internal/xqsbackup/owners.h"

#include <chrono>

#include "internal/model/user.h"
#include "pkg/tvorm/orm.h"

namespace tavix::xqsbackup {
namespace {

// A lookup waits this long at most for the users table.
constexpr std::chrono::seconds kReadTimeout{30};

class OwnerProfiles final : public OwnerProfileLookup {
 public:
  OwnerProfiles(std::shared_ptr<pellix::database::Service> db, IdentityUserFn identity)
      : db_(std::move(db)), identity_(std::move(identity)) {}

  pellix::Result<TaskConfigUser> OwnerProfile(const Uuid& user_id) override {
    const std::string id = tvorm::ToString(user_id);
    auto user = Read(user_id);
    if (!user) return pellix::Fail(pellix::Wrapf(std::move(user).error(), "get user {}", id));
    // The test is needed because calling an empty std::function throws. An error from the service
    // is dropped here whatever its kind, so an outage gives the same profile as an unknown user.
    if (identity_) {
      if (auto known = identity_(id); known) user->MergeTavosUser(*known);  // unknown there: the row alone
    }
    return TaskConfigUser{.sso_id = user->sso_id,
                                     .username = user->username,
                                     .full_name = user->full_name,
                                     .first_name = user->first_name,
                                     .last_name = user->last_name,
                                     .email = user->email,
                                     .avatar = user->avatar,
                                     .status = user->status};
  }

 private:
  pellix::Result<model::User> Read(const Uuid& user_id) {
    if (!db_) return pellix::Fail(pellix::Error("no database"));
    auto [ctx, cancel] = pellix::WithTimeout(pellix::Context::Background(), kReadTimeout);
    auto conn = db_->Acquire(ctx);
    if (!conn) {
      cancel();
      return pellix::Fail(std::move(conn).error());
    }
    auto user = tvorm::First(*conn, model::UserTable(), "WHERE id = $1", user_id);
    // Cancelled only after the query, since the connection was acquired under this context; the
    // early return above cancels for itself.
    cancel();
    return user;
  }

  std::shared_ptr<pellix::database::Service> db_;
  IdentityUserFn identity_;
};

}  // namespace

std::shared_ptr<OwnerProfileLookup> NewOwnerProfiles(std::shared_ptr<pellix::database::Service> db,
                                                               IdentityUserFn identity) {
  return std::make_shared<OwnerProfiles>(std::move(db), std::move(identity));
}

}  // namespace tavix::xqsbackup
