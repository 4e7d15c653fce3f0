// The Btrfs user-share manager and the one that does nothing.
#include "internal/usershare/usershare.h"

#include <optional>

#include "internal/tvpath/servicepath.h"
#include "internal/utils/lookups.h"
#include "pkg/tvorm/orm.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::usershare {
namespace {

namespace db = pellix::database;
namespace tvdcc = drive_config::client;
using model::Uuid;

// Stands in wherever user shares don't apply: each method answers Ok without reading its
// arguments, so callers can register the hooks and run the syncs without asking which kind of
// console they are on.
class NoopManager final : public Manager {
 public:
  pellix::Status SyncAll(const pellix::Context&) override { return pellix::Ok(); }
  pellix::Status SyncForUser(const pellix::Context&, const Uuid&) override { return pellix::Ok(); }
  pellix::Status PostUserStatusUpdate(const model::User&) override { return pellix::Ok(); }
  pellix::Status PostPersonalDriveUpdate(const std::string&, const std::string&, const model::Policy&) override {
    return pellix::Ok();
  }
  pellix::Status PostUsernameChange(const model::User&, const std::string&) override { return pellix::Ok(); }
  pellix::Status PreUserDelete(const model::User&) override { return pellix::Ok(); }
  pellix::Status AfterEncryption(const tvpath::DrivePath&, const Uuid&) override { return pellix::Ok(); }
};

// What a sync needs of a user and the storage profile applied to them.
struct UserProfile {
  // May be empty; such a user is never given a share, and Remove has nothing to delete for them.
  std::string username;
  // Empty when the user has no applied policy. The query then fills in quota 0, an empty pool id
  // and enabled false.
  std::optional<Uuid> profile_id;
  std::int64_t quota = 0;
  std::string storage_pool_id;
  bool enabled = false;
};

// Keeps no share state of its own. Every hook ends in SyncForUser, which decides from the
// database, or in Remove, which needs only a name. The hooks take no context, so they run under a
// background one.
class BtrfsManager final : public Manager {
 public:
  // A null log is replaced by a discarding one, so the methods log without a check. db and tvdc
  // must not be null.
  BtrfsManager(pellix::logger::LoggerPtr log, std::shared_ptr<db::Service> db, std::shared_ptr<tvdcc::Client> tvdc)
      : log_(log ? std::move(log) : pellix::logger::Discard()), db_(std::move(db)), tvdc_(std::move(tvdc)) {}

  // Fails only when the list of users can't be read. Errors of a single user end up in the log.
  pellix::Status SyncAll(const pellix::Context& ctx) override {
    auto users = db_->Query(ctx, "SELECT id, username FROM users WHERE applied_policy_id IS NOT NULL ORDER BY username");
    if (!users) return pellix::Fail(pellix::Wrap(users.error(), "list users"));
    for (const auto& row : *users) {
      Uuid id{};
      if (auto st = tvorm::Codec<Uuid>::Decode(row[0], id); !st) {
        log_->Warn("sync user-share for {}: {}", row[1].Text(), st.error());
        continue;
      }
      // Reads the user again by id, so one deleted since the list was taken counts as done.
      if (auto st = SyncForUser(ctx, id); !st) log_->Warn("sync user-share for {}: {}", row[1].Text(), st.error());
    }
    log_->Info("synced user-share state for all users");
    return pellix::Ok();
  }

  // The decision rests on the stored rows alone, so callers must have written their change before
  // they call.
  pellix::Status SyncForUser(const pellix::Context& ctx, const Uuid& user_id) override {
    auto user = ReadUser(ctx, user_id);
    if (!user) return pellix::Fail(pellix::Wrapf(user.error(), "get user {}", tvorm::ToString(user_id)));
    // Without a row there is no username either, hence no name to delete a share under.
    if (!*user) return pellix::Ok();
    const UserProfile& u = **user;
    // All five conditions must hold. For example, an enabled profile with quota 5 and the name
    // "ann" is shared; the same profile with quota 0 leads to Remove, which also clears a share
    // made earlier.
    const bool shared =
        u.profile_id && u.enabled && u.quota != 0 && !model::IsSysGenUsername(u.username) && !u.username.empty();
    if (!shared) return Remove(ctx, u.username);
    // The dereference relies on shared being true, which implies a profile id. Users without a
    // share never reach this query.
    auto encrypted = Encrypted(ctx, *u.profile_id);
    if (!encrypted) return pellix::Fail(pellix::Wrapf(encrypted.error(), "check pd encryption for {}", u.username));
    // The root path depends only on the storage pool, so users on the same pool send the same root
    // and differ by username.
    return tvdc_->SambaUserShareUpdate(
        ctx, u.username,
        {tvdcc::WithRootPath(tvpath::GetServicePathByStoragePoolID(u.storage_pool_id).String()),
         tvdcc::WithEncrypted(*encrypted), tvdcc::WithFilesystem(tvdcc::SambaShareFilesystem::kBtrfs)});
  }

  pellix::Status PostUserStatusUpdate(const model::User& user) override {
    auto ctx = pellix::Context::Background();
    // The status has to be judged here, from the caller's argument, because SyncForUser doesn't
    // look at it.
    if (user.status == model::kUserStatusUnknown || user.status == model::kUserStatusDeactivated) {
      if (auto st = Remove(ctx, user.username); !st) log_->Warn("user-share: post-status delete {}: {}", user.username, st.error());
      return pellix::Ok();
    }
    if (auto st = SyncForUser(ctx, user.id); !st) log_->Warn("user-share: post-status sync {}: {}", user.username, st.error());
    return pellix::Ok();
  }

  // The user is found through profile.id and everything else is read from the database. The
  // username serves only the log message and the pool id is ignored.
  pellix::Status PostPersonalDriveUpdate(const std::string& username, const std::string&,
                                         const model::Policy& profile) override {
    auto ctx = pellix::Context::Background();
    auto id = utils::GetUserIDByStorageProfileID(ctx, *db_, profile.id);
    if (!id) {
      log_->Warn("user-share: post-pd-update lookup user for policy {}: {}", tvorm::ToString(profile.id), id.error());
      return pellix::Ok();
    }
    // A zero id means the lookup found no user for this profile, so there is nothing to sync.
    if (*id == Uuid{}) return pellix::Ok();
    if (auto st = SyncForUser(ctx, *id); !st) log_->Warn("user-share: post-pd-update sync {}: {}", username, st.error());
    return pellix::Ok();
  }

  // The service knows shares by username, so the old name must be removed explicitly; the sync
  // only touches the name now stored. The users row must already hold the new name, or the sync
  // would create the old share again.
  pellix::Status PostUsernameChange(const model::User& old_user, const std::string& new_username) override {
    auto ctx = pellix::Context::Background();
    if (auto st = Remove(ctx, old_user.username); !st) {
      log_->Warn("user-share: rename delete {}: {}", old_user.username, st.error());
    }
    // Runs even when the delete failed, so the user still gets a share under the new name.
    if (auto st = SyncForUser(ctx, old_user.id); !st) {
      log_->Warn("user-share: rename sync {} -> {}: {}", old_user.username, new_username, st.error());
    }
    return pellix::Ok();
  }

  // Works from the passed username without a query, so it doesn't depend on the user's rows.
  pellix::Status PreUserDelete(const model::User& user) override {
    if (auto st = Remove(pellix::Context::Background(), user.username); !st) {
      log_->Warn("user-share: pre-user-delete {}: {}", user.username, st.error());
    }
    return pellix::Ok();
  }

  // The encryption row must already show the final status, since the sync reads it to set the
  // encrypted flag.
  pellix::Status AfterEncryption(const tvpath::DrivePath& path, const Uuid& drive_id) override {
    if (path.driveType() != tvpath::DriveType::kPersonal) return pellix::Ok();
    auto ctx = pellix::Context::Background();
    // A personal drive's id is the id of its storage profile.
    auto id = utils::GetUserIDByStorageProfileID(ctx, *db_, drive_id);
    if (!id) return pellix::Fail(pellix::Wrapf(id.error(), "get user by policy {}", tvorm::ToString(drive_id)));
    if (*id == Uuid{}) return pellix::Ok();
    return SyncForUser(ctx, *id);
  }

 private:
  // An error means the query or a conversion failed; an empty optional means no such user. The
  // left join keeps users without a policy, whose username is still needed to remove their share.
  pellix::Result<std::optional<UserProfile>> ReadUser(const pellix::Context& ctx, const Uuid& id) {
    PX_ASSIGN_OR_RETURN(auto row, db_->QueryRow(ctx,
                                                "SELECT u.username, p.id, COALESCE(p.quota, 0), "
                                                "COALESCE(p.storage_pool_id, ''), COALESCE(p.enable, false) "
                                                "FROM users u LEFT JOIN policies p ON p.id = u.applied_policy_id "
                                                "WHERE u.id = $1",
                                                tvorm::ToString(id)));
    if (!row) return std::optional<UserProfile>();
    UserProfile u;
    u.username = std::string((*row)[0].Text());
    // The policy id is the one joined column without a COALESCE, so null here tells a missing
    // policy from one with quota 0.
    if (!(*row)[1].IsNull()) {
      Uuid profile{};
      PX_TRY(tvorm::Codec<Uuid>::Decode((*row)[1], profile));
      u.profile_id = profile;
    }
    PX_ASSIGN_OR_RETURN(u.quota, (*row)[2].Int());
    u.storage_pool_id = std::string((*row)[3].Text());
    PX_ASSIGN_OR_RETURN(u.enabled, (*row)[4].Bool());
    return std::optional<UserProfile>(std::move(u));
  }

  // Encrypted, being encrypted or being decrypted; no row is not encrypted.
  pellix::Result<bool> Encrypted(const pellix::Context& ctx, const Uuid& profile) {
    PX_ASSIGN_OR_RETURN(auto row, db_->QueryRow(ctx, "SELECT status FROM personal_drive_encryptions WHERE policy_id = $1",
                                                tvorm::ToString(profile)));
    if (!row) return false;
    const std::string_view status = (*row)[0].Text();
    return status == "encrypted" || status == "encrypting" || status == "decrypting";
  }

  // Removing a share the service no longer has is done already.
  pellix::Status Remove(const pellix::Context& ctx, const std::string& username) {
    // SyncForUser sends users with an empty name here too; no request is made for them.
    if (username.empty()) return pellix::Ok();
    auto st = tvdc_->SambaUserShareDelete(ctx, username);
    // A missing share is recognised by the error's message, so the comparison must come before
    // Wrapf adds its prefix.
    if (!st && st.error().message() != tvdcc::StatusText(404)) {
      return pellix::Fail(pellix::Wrapf(st.error(), "tvdc user-share delete {}", username));
    }
    return pellix::Ok();
  }

  pellix::logger::LoggerPtr log_;
  std::shared_ptr<db::Service> db_;
  std::shared_ptr<tvdcc::Client> tvdc_;
};

}  // namespace

std::shared_ptr<Manager> New(std::string_view storage_kind, pellix::logger::LoggerPtr log,
                             std::shared_ptr<db::Service> db, std::shared_ptr<tvdcc::Client> tvdc) {
  // The match is exact, including case: "Btrfs" with a client gets the working manager, while
  // "btrfs" or a null client gets the one that does nothing.
  if (storage_kind == "Btrfs" && tvdc) return std::make_shared<BtrfsManager>(std::move(log), std::move(db), std::move(tvdc));
  return std::make_shared<NoopManager>();
}

}  // namespace tavix::usershare
