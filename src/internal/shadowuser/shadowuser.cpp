/*
 * Gives drive users a companion SMB account, named after the user's id, and keeps its OS account,
 * sealed password, share and administrator role in step with the user. A credential request opens
 * the stored password or makes the account; hooks, the start-up sync and the orphan cleanup reach
 * the same private steps. The database holds the sealed password, while changes to the system go
 * through the configuration service client. Accounts are made and passwords reset under one mutex,
 * and events are published after it is released. For an inactive user, the Advanced ACL switch
 * decides whether the account is disabled or deleted.
 */
#include "internal/shadowuser/shadowuser.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "internal/model/basic.h"
#include "internal/model/group.h"
#include "internal/model/service.h"
#include "pkg/tvorm/orm.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::shadowuser {

namespace tvdc = tavix::drive_config::client;
namespace subject = pellix::observer::subject;
using model::Uuid;
using pellix::Context;

namespace {

// The time cost used to seal and open passwords. A message sealed with another cost does not open
// with this one, so changing the value would make GetUserCred treat stored passwords as unreadable
// and reset them.
constexpr std::uint32_t kFasterHash = 1;

// Converts byte for byte between the two byte types, keeping length and order. The output is sized
// first because transform writes into existing elements.
pellix::database::Bytes ToDB(const secretpassword::Bytes& b) {
  pellix::database::Bytes out(b.size());
  std::transform(b.begin(), b.end(), out.begin(), [](std::uint8_t c) { return std::byte(c); });
  return out;
}

secretpassword::Bytes FromDB(const pellix::database::Bytes& b) {
  secretpassword::Bytes out(b.size());
  std::transform(b.begin(), b.end(), out.begin(), [](std::byte c) { return std::to_integer<std::uint8_t>(c); });
  return out;
}

std::string Text(const Uuid& id) { return tvorm::ToString(id); }

}  // namespace

// Returns the new password both in the clear, for the OS account and the caller, and sealed, for
// the database.
pellix::Result<secretpassword::Generated> Codec::Generate() const {
  return secret_->Generate(secretpassword::WithNonceHashTime(kFasterHash));
}
pellix::Result<secretpassword::Bytes> Codec::Encrypt(const std::string& password) const {
  return secret_->Encrypt(password, secretpassword::WithNonceHashTime(kFasterHash));
}
pellix::Result<std::string> Codec::Decrypt(const secretpassword::Bytes& message) const {
  return secret_->Decrypt(message, secretpassword::WithNonceHashTime(kFasterHash));
}
// Reconcile falls back to this when the faster cost does not open a message, and then seals the
// password again.
pellix::Result<std::string> Codec::DecryptSlowerHash(const secretpassword::Bytes& message) const {
  return secret_->Decrypt(message, secretpassword::WithNonceHashTime(secretpassword::kDefaultNonceHashTime));
}

namespace {

// A user's storage profile as the account needs it.
struct Profile {
  std::string pool_id;
  std::int64_t quota = 0;
  bool enable = false;
};

// Keeps no copy of users, policies or the ACL switch: each operation reads them again, so changes
// made elsewhere are seen at the next call. It must be owned by a shared_ptr, because the hooks
// capture shared_from_this and so keep the manager alive as long as they exist.
class ManagerImpl final : public Manager, public std::enable_shared_from_this<ManagerImpl> {
 public:
  // The comma runs the check before the options are moved from. codec_ is built from o_.secret, so
  // o_ must stay declared before codec_.
  explicit ManagerImpl(Options o) : o_((pellix::MustHave(o.Check()), std::move(o))), codec_(o_.secret), feed_(subject::New<UpdateUserEvent>({})) {}

  // --- lookups -----------------------------------------------------------------

  pellix::Result<std::optional<Uuid>> DriveUserOfShadowName(std::string_view name) const override {
    // Here nullopt means that the name is no shadow account, and an error means that this could
    // not be found out. A name of another form is answered without a query.
    if (!model::IsShadowUsername(name)) return std::optional<Uuid>();
    // The name carries the id; only the name made from it counts (not one that differs
    // in the unused bits).
    const auto [id, ok] = model::GetUserIDFromPrefixGeneratedUser(name);
    if (!ok || model::GenShadowUsername(id) != name) return std::optional<Uuid>();
    // A well-formed name is not enough: the account must also have a stored row.
    PX_ASSIGN_OR_RETURN(auto rows, o_.db->Query(Context::Background(), "SELECT 1 FROM shadow_user_secrets WHERE user_id = $1::uuid",
                                                Text(id)));
    if (rows.empty()) return std::optional<Uuid>();
    return std::optional<Uuid>(id);
  }

  pellix::Result<std::optional<Uuid>> DriveUserOfShadowUID(uid_t uid) const override {
    auto account = o_.accounts.UserByID(uid);
    // An unknown uid is an ordinary answer, not a failure; other lookup errors are passed on so
    // that they are not mistaken for it.
    if (!account && pellix::Is(account.error(), pellix::kNotFound)) return std::optional<Uuid>();
    if (!account) return pellix::Fail(account.error());
    return DriveUserOfShadowName(account->name);
  }

  // --- credentials -------------------------------------------------------------

  pellix::Result<Credential> GetUserCred(const model::User& user) override {
    auto ctx = Context::Background();
    PX_ASSIGN_OR_RETURN(Account account, FindOrCreate(ctx, user, "failed to get shadow user credentials"));
    // An account made just now comes with its clear password, so there is nothing to decrypt.
    if (account.made) return std::move(*account.made);
    if (auto password = codec_.Decrypt(account.stored->second)) return Credential{model::GenShadowUsername(user.id), *password};
    o_.log->Warn("failed to decrypt shadow user password: {}, reset password", secretpassword::kDecryptSecretFailed.text());
    // A stored message that no longer opens cannot give the password back, so a new one is set on
    // the OS account and saved in the same drive_secrets row. The caller still gets a working
    // credential, but sessions or clients that kept the old password must fetch it again.
    auto reset = Reset(ctx, user.id, account.stored->first, user.IsManager());
    if (!reset) return pellix::Fail(pellix::Wrapf(reset.error(), "reset user password"));
    return reset;
  }

  pellix::Result<Credential> ResetUserCred(const model::User& user) override {
    auto ctx = Context::Background();
    PX_ASSIGN_OR_RETURN(Account account, FindOrCreate(ctx, user, "failed to reset shadow user credentials"));
    // A new account already has a fresh password; resetting it again would only change it twice.
    if (account.made) return std::move(*account.made);
    return Reset(ctx, user.id, account.stored->first, user.IsManager());
  }

  pellix::Status UpdateUserShadowShare(const model::User& user) override {
    auto ctx = Context::Background();
    auto profile = ProfileOf(ctx, user);
    // Two cases share this branch: the lookup failed, or it worked and the user has no policy.
    // Both are reported under the same "has personal drive" wrapper, with a cause of their own.
    if (!profile || !*profile) {
      pellix::Error cause = profile ? pellix::Error("no applied policy") : profile.error();
      o_.log->Error("failed to check user personal drive: {}", cause);
      return pellix::Fail(pellix::Wrapf(cause, "has personal drive"));
    }
    const std::string name = model::GenShadowUsername(user.id);
    // A quota other than 0 creates or refreshes the share, and quota 0 removes it.
    if ((*profile)->quota != 0) {
      if (auto st = UpdateShare(ctx, name, user.username, (*profile)->pool_id); !st) {
        o_.log->Error("update user shadow share: failed to update shadow share, user id {}: {}", Text(user.id), st.error());
        return pellix::Fail(pellix::Wrapf(st.error(), "update shadow share"));
      }
      return pellix::Ok();
    }
    if (auto st = DeleteShare(ctx, name); !st) {
      o_.log->Error("update user shadow share: failed to delete shadow share, user id {}: {}", Text(user.id), st.error());
      return pellix::Fail(pellix::Wrapf(st.error(), "delete shadow share"));
    }
    return pellix::Ok();
  }

  subject::Observable<UpdateUserEvent>& Observable() override { return *feed_; }

  // The order matters: accounts are sorted out first, so shares are touched only for users whose
  // account stays usable, and missing accounts are added last because Create sets up their shares
  // itself. If the account sync cannot read its lists, the shares and the backfill are skipped as
  // well.
  void Init() override {
    auto ctx = Context::Background();
    o_.log->Info("sync shadow users");
    auto kept = SyncAccounts(ctx);
    if (!kept) return;
    for (const auto& user : *kept) {
      auto profile = ProfileOf(ctx, user);
      // One unreadable or missing profile skips that user, not the rest.
      if (!profile || !*profile) continue;
      if ((*profile)->quota == 0) {
        (void)DeleteShare(ctx, model::GenShadowUsername(user.id));  // logged there; a missing share is fine
      } else if (auto st = UpdateShare(ctx, model::GenShadowUsername(user.id), user.username, (*profile)->pool_id); !st) {
        o_.log->Warn("sync shadow shares: failed to update shadow share for user {}: {}", model::GenShadowUsername(user.id), st.error());
      }
    }
    if (ACLOn(ctx)) Backfill(ctx);
    o_.log->Debug("finished syncing shadow users");
  }

  void OnLegacyPoolMigrated(const std::string& pool_id) override {
    auto ctx = Context::Background();
    auto rows = o_.db->Query(ctx,
                             "SELECT u.id::text, u.username, u.applied_policy_id::text FROM users u "
                             "JOIN policies p ON p.id = u.applied_policy_id WHERE p.storage_pool_id = $1 ORDER BY u.username",
                             pool_id);
    if (!rows) {
      o_.log->Error("update shadow share after legacy pool migration: get users err: {}", rows.error());
      return;
    }
    // Only the id, the username and the policy id are filled in. With no policy loaded, ProfileOf
    // reads the policies row again and so picks up the pool and quota stored now.
    for (const auto& row : *rows) {
      model::User user;
      auto id = tvorm::ParseUuid(row[0].Text());
      auto policy = tvorm::ParseUuid(row[2].Text());
      if (!id || !policy) continue;
      user.id = *id;
      user.username = std::string(row[1].Text());
      user.applied_policy_id = *policy;
      if (auto st = UpdateUserShadowShare(user); !st) {
        o_.log->Error("failed to update shadow share after legacy pool migration, user {}: {}", Text(user.id), st.error());
      }
    }
  }

  void CleanupOrphanedShadowUsers() override {
    auto ctx = Context::Background();
    // Shares are listed before users. The other way round, an account made between the two reads
    // would appear among the shares without its user in the list, and would be deleted as an
    // orphan.
    auto shares = o_.tvdc->SambaShadowShareList(ctx);
    if (!shares) {
      o_.log->Error("failed to list samba shadow shares for cleanup: {}", shares.error());
      return;
    }
    auto rows = o_.db->Query(ctx, "SELECT id::text FROM users");
    // Must stop here: with an empty name set, every shadow share would look orphaned.
    if (!rows) {
      o_.log->Error("failed to list users for shadow cleanup: {}", rows.error());
      return;
    }
    std::set<std::string> names;
    for (const auto& row : *rows) {
      if (auto id = tvorm::ParseUuid(row[0].Text())) names.insert(model::GenShadowUsername(*id));
    }
    for (const auto& share : *shares) {
      const std::string& user = share.valid_user;
      // Touches only names of the shadow form, the 6-character prefix in a total of 32, and leaves
      // other share users alone. A name that some existing user's id produces is kept.
      if (user.size() != 32 || !user.starts_with("qxshd-") || names.contains(user)) continue;
      o_.log->Info("cleaning up orphaned shadow user {}", user);
      // A failed share removal is logged and the OS user is still tried, so one stuck share does
      // not keep the account.
      if (auto st = o_.tvdc->SambaShadowShareDelete(ctx, user); !st) {
        o_.log->Error("failed to delete orphaned samba shadow share {}: {}", user, st.error());
      }
      if (auto st = o_.tvdc->UserDel(ctx, user); !st) o_.log->Error("failed to delete orphaned OS user {}: {}", user, st.error());
    }
  }

  // --- hooks -------------------------------------------------------------------

  userservice::PostUserCreateFn PostUserCreate() override {
    return [self = shared_from_this()](model::User user) -> pellix::Result<userservice::UndoFn> {
      auto ctx = Context::Background();
      if (!self->ACLOn(ctx)) return userservice::UndoFn();
      auto created = self->Ensure(ctx, user);
      if (!created) return pellix::Fail(pellix::Wrapf(created.error(), "ensure shadow user {}", Text(user.id)));
      if (!*created) return userservice::UndoFn();
      // Copies the id and takes a new context, since the undo may run after the hook's own user
      // and context are gone.
      return userservice::UndoFn([self, id = user.id] { return self->Delete(Context::Background(), id); });
    };
  }

  userservice::PostUserUpdateFn PostUserUpdate() override {
    return [self = shared_from_this()](model::User& user) -> pellix::Status {
      auto ctx = Context::Background();
      if (!self->ACLOn(ctx)) return pellix::Ok();
      PX_ASSIGN_OR_RETURN(bool created, self->Ensure(ctx, user));
      // Only an account made by this very call is switched off here; for one that existed,
      // PostUserStatusUpdate handles status changes.
      if (created && user.status != model::kUserStatusActive) {
        if (auto st = self->Switch(ctx, user.id, false); !st) return pellix::Fail(pellix::Wrapf(st.error(), "disable shadow user"));
      }
      return pellix::Ok();
    };
  }

  // With ACL on, the account is switched on or off and kept; with ACL off, a user going inactive
  // loses it, and a user going active gets nothing here, as a credential request makes the account
  // when needed. For example, a deactivated user is disabled with ACL on and deleted with ACL off.
  // Failures are logged and the hook still succeeds, so they do not block the status change.
  userservice::PostUserStatusUpdateFn PostUserStatusUpdate() override {
    return [self = shared_from_this()](model::User user) -> pellix::Status {
      auto ctx = Context::Background();
      const std::string& s = user.status;
      // A status in neither group changes nothing.
      const bool off = s == model::kUserStatusUnknown || s == model::kUserStatusDeactivated;
      const bool on = s == model::kUserStatusActive || s == model::kUserStatusPending;
      if (self->ACLOn(ctx)) {
        if (on) {
          if (auto st = self->Switch(ctx, user.id, true); !st) {
            self->o_.log->Warn("post user status update: failed to enable shadow user {}: {}", Text(user.id), st.error());
          }
        } else if (off) {
          if (auto st = self->Switch(ctx, user.id, false); !st) {
            self->o_.log->Warn("post user status update: failed to disable shadow user {}: {}", Text(user.id), st.error());
          }
        }
      } else if (off) {
        if (auto st = self->Delete(ctx, user.id); !st) {
          self->o_.log->Warn("post user status update: failed to delete shadow user {}: {}", Text(user.id), st.error());
        }
      }
      return pellix::Ok();
    };
  }

  userservice::PreUserDeleteFn PreUserDelete() override {
    return [self = shared_from_this()](model::User user) -> pellix::Status {
      // Succeeds even if the removal failed, so the user can still be deleted. If the database
      // rows were left behind, Reconcile finds them without a user at the next Init and removes
      // them.
      if (auto st = self->Delete(Context::Background(), user.id); !st) {
        self->o_.log->Warn("pre user delete: failed to delete shadow user {}: {}", Text(user.id), st.error());
      }
      return pellix::Ok();
    };
  }

  userservice::PostUserGroupsChangeFn PostUserGroupsChange() override {
    return [self = shared_from_this()](const Uuid& user_id, const std::vector<Uuid>& before,
                                       const std::vector<Uuid>& after) -> pellix::Status {
      auto manager = [](const std::vector<Uuid>& groups) {
        return std::find(groups.begin(), groups.end(), model::kManagerGroupID) != groups.end();
      };
      // Acts only when membership of the manager group flips. Going from {a} to {a, manager} adds
      // the role; going from {manager} to {manager, b} changes nothing.
      if (manager(before) != manager(after)) (void)self->Admin(Context::Background(), user_id, manager(after));  // logged there
      return pellix::Ok();
    };
  }

  userservice::PostUsernameChangeFn PostUsernameChange() override {
    return [self = shared_from_this()](model::User old_user, const std::string& new_username) -> pellix::Status {
      auto ctx = Context::Background();
      auto profile = self->ProfileOf(ctx, old_user);
      if (!profile) {
        self->o_.log->Error("failed to get user's storage profile: {}", profile.error());
        return pellix::Fail(profile.error());
      }
      // The name comes from the id, so a rename leaves the OS account and its password alone. Only
      // the login recorded in the share changes.
      const std::string name = model::GenShadowUsername(old_user.id);
      PX_ASSIGN_OR_RETURN(bool exists, self->o_.accounts.HasUser(name));
      // Without an account or a policy there is no share to rename.
      if (!exists || !*profile) return pellix::Ok();
      if (auto st = self->UpdateShare(ctx, name, new_username, (*profile)->pool_id); !st) {
        self->o_.log->Error("post username change: failed to update shadow share: {}", st.error());
        return st;
      }
      self->o_.log->Info("post username change: updated shadow share of shadow user {}", name);
      return pellix::Ok();
    };
  }

  userservice::PostPersonalDriveUpdateFn PostPersonalDriveStatusUpdate() override {
    return [self = shared_from_this()](const std::string& username, const std::string&, model::Policy profile) -> pellix::Status {
      auto ctx = Context::Background();
      // The hook is told the policy, not the user, so the owner is looked up through
      // applied_policy_id.
      auto row = self->o_.db->QueryRow(ctx, "SELECT id::text FROM users WHERE applied_policy_id = $1::uuid LIMIT 1", Text(profile.id));
      if (!row || !*row) {
        self->o_.log->Error("post personal drive status update: failed to get user id by storage profile id: {}",
                            row ? pellix::Error(pellix::kNotFound, "no user of the storage profile") : row.error());
        // From here on, lookup and share failures are logged and reported as success; a caller
        // cannot learn from the status whether the share was updated.
        return pellix::Ok();
      }
      auto user_id = tvorm::ParseUuid((**row)[0].Text());
      if (!user_id) return pellix::Ok();
      const std::string name = model::GenShadowUsername(*user_id);
      auto exists = self->o_.accounts.HasUser(name);
      if (!exists || !*exists) return pellix::Ok();
      if (profile.enable && profile.quota != 0) {
        if (auto st = self->UpdateShare(ctx, name, username, profile.storage_pool_id); !st) {
          self->o_.log->Error("post personal drive status update: failed to update shadow share: {}", st.error());
        }
      } else if (auto st = self->DeleteShare(ctx, name); !st) {
        self->o_.log->Error("post personal drive status update: failed to delete shadow share: {}", st.error());
      }
      return pellix::Ok();
    };
  }

  // Refreshes the share after a change of encryption state by running the personal drive hook with
  // freshly read rows; UpdateShare then reads the encryption state itself. The returned error
  // covers the lookups of owner, user and policy; the hook logs its share failures and returns
  // success.
  pellix::Status AfterEncryption(const Uuid& profile_id) override {
    auto ctx = Context::Background();
    const std::string id = Text(profile_id);
    auto owner = o_.db->QueryRow(ctx, "SELECT id::text FROM users WHERE applied_policy_id = $1::uuid LIMIT 1", id);
    // The query succeeds without a row when nobody has the policy. It is turned into an error
    // here, so the check below covers both cases and the dereference after it has a row.
    if (owner && !*owner) owner = pellix::Fail(pellix::Error(pellix::kNotFound, "no user of the storage profile"));
    if (!owner) return pellix::Fail(pellix::Wrapf(owner.error(), "get user by policy {}", id));
    const std::string user_id((**owner)[0].Text());
    PX_ASSIGN_OR_RETURN(auto conn, o_.db->Acquire(ctx));
    auto user = tvorm::First(conn, model::UserTable(), "WHERE id = $1::uuid", user_id);
    if (!user) return pellix::Fail(pellix::Wrapf(user.error(), "get user {}", user_id));
    auto profile = tvorm::First(conn, model::PolicyTable(), "WHERE id = $1::uuid", id);
    if (!profile) return pellix::Fail(pellix::Wrapf(profile.error(), "get policy {}", id));
    return PostPersonalDriveStatusUpdate()(user->username, "", *profile);
  }

 private:
  // --- common tests ------------------------------------------------------------

  // Whether the advanced ACL service is on; read anew at every use, false when unreadable.
  bool ACLOn(const Context& ctx) const {
    // A missing row counts as off, like an unreadable one.
    auto row = o_.db->QueryRow(ctx, "SELECT enable FROM services WHERE id = $1::uuid", Text(model::kACLService.id));
    if (!row || !*row) return false;
    auto on = (**row)[0].Bool();
    return on && *on;
  }

  pellix::Status CheckUser(const model::User& user, std::string_view what) const {
    if (user.id == Uuid{} || user.username.empty()) {
      o_.log->Error("{}: invalid user", what);
      return pellix::Fail(kInvalidUser);
    }
    // Either form of the policy will do: its id, or the policy already loaded with the user.
    if (user.applied_policy_id == Uuid{} && !user.applied_policy) {
      o_.log->Error("{}: user's applied policy is empty", what);
      return pellix::Fail(kInvalidUser);
    }
    return pellix::Ok();
  }

  // The user's applied storage profile: the one loaded with it, else the stored one;
  // nullopt when the user has none.
  pellix::Result<std::optional<Profile>> ProfileOf(const Context& ctx, const model::User& user) const {
    // A loaded policy wins over the database, so a caller can pass values that are not stored yet.
    if (user.applied_policy) {
      return std::optional<Profile>(Profile{user.applied_policy->storage_pool_id, user.applied_policy->quota, user.applied_policy->enable});
    }
    if (user.applied_policy_id == Uuid{}) return std::optional<Profile>();
    PX_ASSIGN_OR_RETURN(auto row, o_.db->QueryRow(ctx, "SELECT storage_pool_id, quota, enable FROM policies WHERE id = $1::uuid",
                                                  Text(user.applied_policy_id)));
    if (!row) return std::optional<Profile>();
    PX_ASSIGN_OR_RETURN(std::string pool, (*row)[0].String());
    PX_ASSIGN_OR_RETURN(std::int64_t quota, (*row)[1].Int());
    PX_ASSIGN_OR_RETURN(bool enable, (*row)[2].Bool());
    return std::optional<Profile>(Profile{pool, quota, enable});
  }

  // The user's stored account (its drive_secrets id and message), or the credential of
  // an account made now because there was none.
  struct Account {
    std::optional<std::pair<std::string, secretpassword::Bytes>> stored;
    std::optional<Credential> made;
  };
  pellix::Result<Account> FindOrCreate(const Context& ctx, const model::User& user, std::string_view what) {
    PX_TRY(CheckUser(user, what));
    // Tried without the lock first, so requests for existing accounts do not wait while another
    // account is being made.
    PX_ASSIGN_OR_RETURN(auto stored, StoredMessage(ctx, user.id));
    if (stored) return Account{std::move(stored), std::nullopt};
    std::unique_lock lock(accounts_mu_);
    // Looked up again under the lock: another caller may have made the account meanwhile.
    PX_ASSIGN_OR_RETURN(stored, StoredMessage(ctx, user.id));
    if (stored) return Account{std::move(stored), std::nullopt};
    auto made = Create(ctx, user, user.IsManager());
    // Released before Publish because subscribers run on this thread: one that came back to reset
    // or make an account would lock a mutex its own thread still holds.
    lock.unlock();
    if (!made) return pellix::Fail(pellix::Wrapf(made.error(), "create shadow user"));
    Publish("create", user.id);
    return Account{std::nullopt, std::move(*made)};
  }

  // The stored message of the user's account and the id of its drive_secrets row.
  pellix::Result<std::optional<std::pair<std::string, secretpassword::Bytes>>> StoredMessage(const Context& ctx,
                                                                                              const Uuid& user_id) const {
    // The join starts at the link table, so a link without its secret row gives no result, the
    // same as no account at all.
    auto row = o_.db->QueryRow(ctx,
                               "SELECT d.id::text, d.message FROM shadow_user_secrets s JOIN drive_secrets d ON d.id = s.secret_id "
                               "WHERE s.user_id = $1::uuid",
                               Text(user_id));
    if (!row) {
      o_.log->Error("failed to get shadow user secret: {}", row.error());
      return pellix::Fail(row.error());
    }
    if (!*row) return std::optional<std::pair<std::string, secretpassword::Bytes>>();
    PX_ASSIGN_OR_RETURN(std::string id, (**row)[0].String());
    PX_ASSIGN_OR_RETURN(auto message, (**row)[1].Blob());
    return std::optional<std::pair<std::string, secretpassword::Bytes>>(std::pair{id, FromDB(message)});
  }

  // --- steps -------------------------------------------------------------------

  pellix::Status SetOSAccount(const Context& ctx, const std::string& name, const std::string& password, bool manager) {
    PX_ASSIGN_OR_RETURN(bool exists, o_.accounts.HasUser(name));
    if (!exists) {
      if (auto st = o_.tvdc->CreateLocalUser(ctx, name, password, false); !st) {
        return pellix::Fail(pellix::Wrapf(st.error(), "create local user"));
      }
    } else if (auto st = o_.tvdc->UserPasswd(ctx, name, password); !st) {
      return pellix::Fail(pellix::Wrapf(st.error(), "set password"));
    }
    if (manager) {
      if (auto st = o_.tvdc->SambaAdminAdd(ctx, name); !st) return pellix::Fail(pellix::Wrapf(st.error(), "add samba admin"));
    }
    return pellix::Ok();
  }

  // Runs with accounts_mu_ held by its caller. The OS account comes first and the rows second, so
  // a stored password always had an account it was set on; if saving fails, the account is deleted
  // again, because nobody would know its password.
  pellix::Result<Credential> Create(const Context& ctx, const model::User& user, bool manager) {
    const std::string name = model::GenShadowUsername(user.id);
    auto generated = codec_.Generate();
    if (!generated) {
      o_.log->Error("create new user: failed to generate shadow user password: {}", generated.error());
      return pellix::Fail(pellix::Wrapf(generated.error(), "gen password"));
    }
    if (auto st = SetOSAccount(ctx, name, generated->password, manager); !st) {
      o_.log->Error("create new user: failed to set os user: {}", st.error());
      return pellix::Fail(st.error());
    }
    if (auto st = SaveNew(ctx, user.id, generated->encrypted); !st) {
      o_.log->Error("create new user: failed to save shadow user secret: {}", st.error());
      // A failed cleanup is only logged; the caller gets the save error, which is the cause.
      if (auto undo = o_.tvdc->UserDel(ctx, name); !undo) {
        o_.log->Warn("create new user: cleanup orphan os account {} after db failure: {}", name, undo.error());
      }
      return pellix::Fail(pellix::Wrapf(st.error(), "shadow user secret"));
    }
    auto profile = ProfileOf(ctx, user);
    // An unreadable profile is treated like a missing drive: the account is made without a share.
    if (profile && *profile && (*profile)->enable && (*profile)->quota != 0) {
      if (auto st = UpdateShare(ctx, name, user.username, (*profile)->pool_id); !st) {
        return pellix::Fail(pellix::Wrapf(st.error(), "update shadow share"));
      }
    } else {
      o_.log->Info("create new user: user {} does not have personal drive, skip updating shadow share", Text(user.id));
    }
    o_.log->Info("created shadow user {}", name);
    return Credential{name, std::move(generated->password)};
  }

  // Writes the sealed password and the link to its user in one transaction, so neither row exists
  // without the other. An early return leaves before Commit.
  pellix::Status SaveNew(const Context& ctx, const Uuid& user_id, const secretpassword::Bytes& message) {
    PX_ASSIGN_OR_RETURN(auto tx, o_.db->Begin(ctx));
    const std::string secret_id = Text(tvorm::NewUuid());
    PX_TRY(tx.Query("INSERT INTO drive_secrets (id, created_at, updated_at, message) VALUES ($1::uuid, now(), now(), $2)",
                    secret_id, ToDB(message)));
    PX_TRY(tx.Query("INSERT INTO shadow_user_secrets (user_id, secret_id, created_at, updated_at) "
                    "VALUES ($1::uuid, $2::uuid, now(), now())",
                    Text(user_id), secret_id));
    return tx.Commit();
  }

  // Takes the lock inside ResetLocked, so it is free again when subscribers hear of the update. A
  // failed reset publishes nothing.
  pellix::Result<Credential> Reset(const Context& ctx, const Uuid& user_id, const std::string& secret_id, bool manager) {
    auto reset = ResetLocked(ctx, user_id, secret_id, manager);
    if (reset) Publish("update", user_id);
    return reset;
  }
  pellix::Result<Credential> ResetLocked(const Context& ctx, const Uuid& user_id, const std::string& secret_id, bool manager) {
    std::lock_guard lock(accounts_mu_);
    const std::string name = model::GenShadowUsername(user_id);
    auto generated = codec_.Generate();
    if (!generated) {
      o_.log->Error("reset user password: failed to generate shadow user password: {}", generated.error());
      return pellix::Fail(pellix::Wrapf(generated.error(), "gen password"));
    }
    // SetOSAccount also creates the account if it has gone missing, so a reset repairs a user who
    // has a stored row but no OS account.
    if (auto st = SetOSAccount(ctx, name, generated->password, manager); !st) {
      o_.log->Error("reset user password: failed to set os user: {}", st.error());
      return pellix::Fail(st.error());
    }
    // Overwrites the message in place. The row keeps its id, so the link in shadow_user_secrets
    // stays valid.
    auto saved = o_.db->Query(ctx, "UPDATE drive_secrets SET message = $2, updated_at = now() WHERE id = $1::uuid", secret_id,
                              ToDB(generated->encrypted));
    if (!saved) {
      o_.log->Error("reset user password: failed to save secret: {}", saved.error());
      return pellix::Fail(pellix::Wrapf(saved.error(), "shadow user secret"));
    }
    return Credential{name, std::move(generated->password)};
  }

  // Whether the account was made now.
  pellix::Result<bool> Ensure(const Context& ctx, const model::User& user) {
    // Only the id is checked, not the username or policy as in CheckUser, so users without a
    // storage policy get an account too.
    if (user.id == Uuid{}) return pellix::Fail(kInvalidUser);
    // Used twice, before and under the lock, so both checks ask the same question. It tests for
    // the link row only and does not look at the password.
    auto has = [&]() -> pellix::Result<bool> {
      auto row = o_.db->QueryRow(ctx, "SELECT 1 FROM shadow_user_secrets WHERE user_id = $1::uuid", Text(user.id));
      if (!row) return pellix::Fail(pellix::Wrapf(row.error(), "look up shadow user secret"));
      return row->has_value();
    };
    PX_ASSIGN_OR_RETURN(bool had, has());
    if (had) return false;
    std::unique_lock lock(accounts_mu_);
    // Again under the lock: another caller may have made the account meanwhile.
    PX_ASSIGN_OR_RETURN(had, has());
    if (had) return false;
    auto made = Create(ctx, user, user.IsManager());
    lock.unlock();
    if (!made) return pellix::Fail(pellix::Wrapf(made.error(), "create shadow user"));
    Publish("create", user.id);
    // True tells the caller that the account is new: PostUserCreate then offers an undo, and the
    // update hook and the backfill may switch it off.
    return true;
  }

  pellix::Status Switch(const Context& ctx, const Uuid& user_id, bool on) {
    const std::string name = model::GenShadowUsername(user_id);
    PX_ASSIGN_OR_RETURN(bool exists, o_.accounts.HasUser(name));
    // No account means nothing to switch, which counts as success, so hooks may call this for
    // users that never had one.
    if (!exists) return pellix::Ok();
    if (on) {
      if (auto st = o_.tvdc->SambaUserOn(ctx, name); !st) return pellix::Fail(pellix::Wrapf(st.error(), "samba user on"));
    } else if (auto st = o_.tvdc->SambaUserOff(ctx, name); !st) {
      return pellix::Fail(pellix::Wrapf(st.error(), "samba user off"));
    }
    return pellix::Ok();
  }

  // Removes the rows first, then the share, then the OS user. It can be called again after a
  // partial failure: deletes that match no row succeed, and the system steps are tried as long as
  // the OS account exists.
  pellix::Status Delete(const Context& ctx, const Uuid& user_id) {
    {
      auto tx = o_.db->Begin(ctx);
      pellix::Status st = tx ? pellix::Status(pellix::Ok()) : pellix::Status(pellix::Fail(tx.error()));
      if (st) {
        // The secrets must go before the links, because the subquery finds them through the links.
        // With the links gone first it would match nothing and leave the sealed password behind.
        auto del = tx->Query("DELETE FROM drive_secrets WHERE id IN (SELECT secret_id FROM shadow_user_secrets WHERE user_id = $1::uuid)",
                             Text(user_id));
        if (del) del = tx->Query("DELETE FROM shadow_user_secrets WHERE user_id = $1::uuid", Text(user_id));
        st = del ? tx->Commit() : pellix::Status(pellix::Fail(del.error()));
      }
      if (!st) {
        o_.log->Error("failed to delete drive secret: {}", st.error());
        return st;
      }
    }
    const std::string name = model::GenShadowUsername(user_id);
    PX_ASSIGN_OR_RETURN(bool exists, o_.accounts.HasUser(name));
    // With no OS account the work is done, and no delete event is published.
    if (!exists) return pellix::Ok();
    if (auto st = o_.tvdc->SambaShadowShareDelete(ctx, name); !st) {
      // Not fatal, since the share may never have existed, as for a user without a personal drive.
      o_.log->Warn("delete shadow user share {} (continuing): {}", name, st.error());
    }
    if (auto st = o_.tvdc->UserDel(ctx, name); !st) {
      o_.log->Error("failed to delete shadow user: {}", st.error());
      return st;
    }
    Publish("delete", user_id);
    o_.log->Info("removed shadow user {}", name);
    return pellix::Ok();
  }

  // Logs its own failures, which is why the groups hook discards the result. A missing account is
  // fine: Create gives a manager the role when the account is made.
  pellix::Status Admin(const Context& ctx, const Uuid& user_id, bool manager) {
    const std::string name = model::GenShadowUsername(user_id);
    PX_ASSIGN_OR_RETURN(bool exists, o_.accounts.HasUser(name));
    if (!exists) return pellix::Ok();
    if (manager) {
      if (auto st = o_.tvdc->SambaAdminAdd(ctx, name); !st) {
        o_.log->Error("failed to add the shadow user to samba admins: {}", st.error());
        return pellix::Fail(pellix::Wrapf(st.error(), "add samba admin"));
      }
      o_.log->Info("added shadow user {} to samba admins", name);
      return pellix::Ok();
    }
    if (auto st = o_.tvdc->SambaAdminDel(ctx, name); !st) {
      o_.log->Error("failed to delete the shadow user from samba admins: {}", st.error());
      return pellix::Fail(pellix::Wrapf(st.error(), "del samba admin"));
    }
    o_.log->Info("removed shadow user {} from samba admins", name);
    return pellix::Ok();
  }

  bool Encrypted(const Context& ctx, const std::string& login) const {
    // policy_id is compared as text, so the uuid is cast to match. A login without a users row, or
    // a policy without an encryption row, counts as not encrypted.
    auto row = o_.db->QueryRow(ctx,
                               "SELECT e.status FROM users u JOIN personal_drive_encryptions e ON e.policy_id = u.applied_policy_id::text "
                               "WHERE u.username = $1 LIMIT 1",
                               login);
    if (!row) {
      o_.log->Warn("shadow share: lookup encryption state for {}: {}", login, row.error());
      return false;
    }
    if (!*row) return false;
    const std::string status(( **row)[0].Text());
    // The two states in between count as encrypted as well, so the share is treated as encrypted
    // from the start of encryption until decryption has finished.
    return status == "encrypted" || status == "encrypting" || status == "decrypting";
  }

  // The single place where a share is written, so the filesystem, root folder and encryption flag
  // are worked out the same way for every caller. name is the shadow account, login the drive
  // user's own username.
  pellix::Status UpdateShare(const Context& ctx, const std::string& name, const std::string& login, const std::string& pool_id) {
    // The kind is matched exactly, including case; for example, "ZFS" gives kZfs and "zfs" gives
    // kUnspecified.
    const auto fs = o_.storage_kind == "ZFS"     ? tvdc::SambaShareFilesystem::kZfs
                    : o_.storage_kind == "Btrfs" ? tvdc::SambaShareFilesystem::kBtrfs
                                                 : tvdc::SambaShareFilesystem::kUnspecified;
    const std::string root = o_.pool_folder ? o_.pool_folder(pool_id) : std::string();
    auto st = o_.tvdc->SambaShadowShareUpdate(ctx, name, name, login,
                                              {tvdc::WithRootPath(root), tvdc::WithEncrypted(Encrypted(ctx, login)), tvdc::WithFilesystem(fs)});
    if (!st) o_.log->Error("failed to update samba shadow share: {}", st.error());
    return st;
  }

  pellix::Status DeleteShare(const Context& ctx, const std::string& name) {
    auto st = o_.tvdc->SambaShadowShareDelete(ctx, name);
    if (!st) o_.log->Error("failed to delete samba shadow share: {}", st.error());
    return st;
  }

  // --- reconciliation -----------------------------------------------------------

  // The users whose accounts stay usable.
  pellix::Result<std::vector<model::User>> SyncAccounts(const Context& ctx) {
    auto rows = o_.db->Query(ctx, "SELECT user_id::text FROM shadow_user_secrets");
    if (!rows) {
      o_.log->Error("failed to user ids of shadow user secrets: {}", rows.error());
      return pellix::Fail(rows.error());
    }
    std::map<Uuid, model::TavosUser> identity;
    if (o_.identity_users) {
      auto users = o_.identity_users();
      if (!users) {
        o_.log->Error("failed to get tavos users: {}", users.error());
        // Stops the whole sync: without the identity data, Reconcile would disable or delete
        // accounts by stored statuses that may be out of date.
        return pellix::Fail(users.error());
      }
      for (auto& u : *users) identity.emplace(u.id, std::move(u));
    }
    // Read once, so all accounts of this run are treated by the same rule.
    const bool acl = ACLOn(ctx);
    std::vector<model::User> kept;
    for (const auto& row : *rows) {
      auto id = tvorm::ParseUuid(row[0].Text());
      if (!id) continue;
      if (auto user = Reconcile(ctx, *id, identity, acl); user && *user) kept.push_back(std::move(**user));
    }
    return kept;
  }

  // Decides one account's fate. No user: deleted. Not active: disabled or deleted, depending on
  // acl. Active with a password that opens: kept, after resealing if it used the slower cost.
  // Active with a password that opens with neither cost: deleted. An empty optional means that the
  // user needs no share update.
  pellix::Result<std::optional<model::User>> Reconcile(const Context& ctx, const Uuid& id, const std::map<Uuid, model::TavosUser>& identity,
                                                       bool acl) {
    auto found = o_.db->QueryRow(ctx, "SELECT id::text, username, status, applied_policy_id::text FROM users WHERE id = $1::uuid", Text(id));
    if (!found) return pellix::Fail(found.error());
    if (!*found) {
      o_.log->Info("user {} not found, removing", Text(id));
      PX_TRY(Delete(ctx, id));
      return std::optional<model::User>();
    }
    model::User user;
    user.id = id;
    PX_ASSIGN_OR_RETURN(user.username, (**found)[1].String());
    PX_ASSIGN_OR_RETURN(user.status, (**found)[2].String());
    if (auto policy = tvorm::ParseUuid((**found)[3].Text())) user.applied_policy_id = *policy;
    // Merged before the status test, so the identity service's status decides where it has one.
    if (auto it = identity.find(id); it != identity.end()) user.MergeTavosUser(it->second);
    if (user.status != model::kUserStatusActive) {
      if (acl) {
        o_.log->Info("user {} not active, disabling shadow (keep stable SID)", Text(id));
        // The account stays so that its SID does not change; deleting and making it again would
        // give a different one, and ACL entries naming the old SID would no longer match.
        PX_TRY(Switch(ctx, id, false));
      } else {
        o_.log->Info("user {} status is not active, removing shadow", Text(id));
        PX_TRY(Delete(ctx, id));
      }
      return std::optional<model::User>();
    }
    PX_ASSIGN_OR_RETURN(auto stored, StoredMessage(ctx, id));
    if (!stored) return std::optional<model::User>();
    auto faster = codec_.Decrypt(stored->second);
    if (faster) return std::optional<model::User>(std::move(user));
    // Sealed with the slower time cost before: sealed again with the faster one.
    auto slower = codec_.DecryptSlowerHash(stored->second);
    if (slower) {
      // The password itself stays the same, so the OS account need not be touched; only the stored
      // form changes, and the next run opens it at the first try.
      PX_ASSIGN_OR_RETURN(auto message, codec_.Encrypt(*slower));
      PX_TRY(o_.db->Query(ctx, "UPDATE drive_secrets SET message = $2, updated_at = now() WHERE id = $1::uuid", stored->first,
                          ToDB(message)));
      return std::optional<model::User>(std::move(user));
    }
    o_.log->Warn("sync: failed to decrypt shadow user password for user {}: {}; removing", Text(id), faster.error());
    // Nobody can use an account whose password is lost. Once it is gone, the next credential
    // request makes a new one.
    PX_TRY(Delete(ctx, id));
    return std::optional<model::User>();
  }

  // Makes the accounts that are missing while ACL is on. Users that have one are passed over by
  // Ensure, so it can run at every start.
  void Backfill(const Context& ctx) {
    auto conn = o_.db->Acquire(ctx);
    if (!conn) {
      o_.log->Warn("backfill shadow users: list users: {}", conn.error());
      return;
    }
    auto users = tvorm::Find(*conn, model::UserTable(), "");
    // The loading step runs on the whole list before any account is made; its failure is folded
    // into users, so one check below covers both.
    if (users) {
      if (auto st = model::User::AfterFindAll(*conn, *users); !st) users = pellix::Fail(st.error());
    }
    if (!users) {
      o_.log->Warn("backfill shadow users: list users: {}", users.error());
      return;
    }
    o_.log->Info("backfill shadow users: starting for {} users", users->size());
    int provisioned = 0, failed = 0;
    for (const auto& user : *users) {
      auto created = Ensure(ctx, user);
      if (created && *created && user.status != model::kUserStatusActive) {
        // A failed switch-off turns the result into a failure although the account was made. With
        // three users, one already provisioned, one new and active, one new and inactive whose
        // switch-off fails, the final line says provisioned 1, failed 1.
        if (auto st = Switch(ctx, user.id, false); !st) created = pellix::Fail(st.error());
      }
      if (!created) {
        o_.log->Warn("backfill shadow users: ensure {}: {}", Text(user.id), created.error());
        ++failed;
      } else if (*created) {
        ++provisioned;
      }
    }
    o_.log->Info("backfill shadow users: finished, provisioned {}, failed {}", provisioned, failed);
  }

  // On the caller's thread, no lock of ours held: subscribers see the events of one
  // caller in order.
  void Publish(std::string type, const Uuid& user_id) { feed_->Update(UpdateUserEvent{std::move(type), {user_id}}); }

  Options o_;
  Codec codec_;
  std::shared_ptr<subject::Subject<UpdateUserEvent>> feed_;
  // Accounts are made and their passwords reset one at a time. Two callers that both find
  // no account (a user sync beside a user-changed event) would otherwise both make it: the
  // second's password would replace the first's on the server while the first's is stored,
  // and the second's failed insert would remove the account the first made.
  std::mutex accounts_mu_;
};

}  // namespace

// Fills in the logger before construction, because the manager calls it without a null check.
// make_shared is required, as shared_from_this throws on an object that no shared_ptr owns.
std::shared_ptr<Manager> New(Options options) {
  if (!options.log) options.log = pellix::logger::Discard();
  return std::make_shared<ManagerImpl>(std::move(options));
}

}  // namespace tavix::shadowuser
