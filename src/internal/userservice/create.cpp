// Creating users: the identity-service user, the rows, the account, the SMB
// administrator right and the personal drive, each undone newest first when a later
// step fails.
#include <fmt/format.h>

#include <openssl/rand.h>

#include "internal/userservice/userservice.h"
#include "internal/userservice/undo.h"
#include "pkg/rollback/rollback.h"
#include "pkg/tvorm/orm.h"
#include "pkg/zulmgo/zulmgo.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::userservice {

namespace cl = drive_config::client;

// Builds a user in steps that can be taken back. CreateUserFromTavosUser turns an identity-service
// record into a User and passes it to CreateUser, which collects an UndoFn from the steps it may
// have to reverse and holds them until Done. The order matters: the id settled at the start keys
// the rows, the generated username and the rid that later steps write. The rid functions at the
// end keep one SMB identifier per user in user_rids, and CreateTVDCUser uses it when Advanced ACL
// is on. RandomSambaPassword gives that step a password for accounts that have none to use.
pellix::Result<std::string> RandomSambaPassword() {
  unsigned char raw[24];
  // RAND_bytes reports success as 1; any other result leaves the buffer unusable as a secret, so
  // no password is built from it.
  if (RAND_bytes(raw, sizeof raw) != 1) return pellix::Failf("userservice: gen samba password: random source failed");
  std::string out;
  // The two-digit format keeps leading zeros, so byte 0x0a becomes "0a" and the 24 bytes give
  // exactly 48 characters.
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

// Fills in a pool for a profile that wants a drive but names none. A profile with quota 0 or with
// a pool already set is returned untouched, so a second call on the same profile does no harm.
pellix::Status UserService::PickDefaultPool(Policy& profile) const {
  if (profile.quota == 0 || !profile.storage_pool_id.empty()) return pellix::Ok();
  // A missing pool service is treated like a service that finds no default pool, so both end in a
  // user without a drive instead of an error.
  auto pool = d_.pools ? d_.pools->DefaultPoolID() : pellix::Result<std::string>(pellix::Fail(kPoolIDNotFound));
  if (!pool && pellix::Is(pool.error(), kPoolIDNotFound)) {
    // No pool at all: the user gets no personal drive.
    profile.quota = 0;
    profile.enable = false;
    profile.disabled_at = tvorm::Now();
    return pellix::Ok();
  }
  // Other lookup errors do fail: they don't show that there is no pool, and switching the drive
  // off on a passing error would be stored with the user.
  if (!pool) return pellix::Fail(pellix::Wrap(pool.error(), "get default storage pool"));
  profile.storage_pool_id = *pool;
  return pellix::Ok();
}

// Runs the creation steps and fills in user as it goes, so the caller sees the final id, username
// and profile. A return before undo.Done() leaves the collected undo functions to take back the
// finished steps; after Done, later trouble no longer removes the user.
pellix::Status UserService::CreateUser(const pellix::Context& ctx, User& user, const CreateOptions& options) {
  Undo undo(fmt::format("create user ({})", user.username), log_);
  // Comes first because the identity service decides the id: CreateTavosUserStep overwrites
  // user.id, and the rows and the rid must be written under that value.
  if (options.create_tavos_user) {
    PX_ASSIGN_OR_RETURN(auto u, CreateTavosUserStep(ctx, user));
    undo.Append(std::move(u));
  }
  // Reached with a nil id when the identity step was skipped and the caller gave none. The id must
  // be settled before the next line, which derives a username from it.
  if (user.id.is_nil()) user.id = tvorm::NewUuid();
  if (user.username.empty()) user.username = model::GenSysUsername(user.id);
  {
    PX_ASSIGN_OR_RETURN(auto u, CreateDBUser(user));
    undo.Append(std::move(u));
  }
  {
    PX_ASSIGN_OR_RETURN(auto u, CreateTVDCUser(user));
    undo.Append(std::move(u));
  }
  // The administrator right needs both SMB access and the option. Without either one, the shares
  // of the user's drives are refreshed instead, and no undo is registered for that.
  if (user.HasSambaAccess() && options.create_manager_perm) {
    PX_ASSIGN_OR_RETURN(auto u, CreateSambaAdmin(user.username));
    undo.Append(std::move(u));
  } else {
    UpdateSambaConfigOfUserDrives(user.id, options.schedule_samba_config);
  }
  // Must run before the drive step, which takes its pool and quota from this profile. If no pool
  // exists, the quota is 0 from here on.
  if (user.applied_policy) PX_TRY(PickDefaultPool(*user.applied_policy));
  std::optional<model::DriveProp> props;
  // Drive properties are passed along just when a zfs dependency is configured; otherwise the
  // optional stays empty.
  if (d_.zfs) props = model::DefaultPersonalDriveProp();
  if (user.applied_policy) {
    PX_ASSIGN_OR_RETURN(auto u, CreatePersonalDriveStep(*user.applied_policy, props, false));
    undo.Append(std::move(u));
  }
  // Hooks run while the user can still be undone: the first failing hook ends the creation, and
  // the undo functions of the earlier hooks join those of the built-in steps.
  for (const auto& hook : hooks_.post_user_create) {
    auto r = hook(user);
    if (!r) return pellix::Fail(pellix::Wrap(r.error(), "post user create hook err"));
    undo.Append(std::move(*r));
  }
  undo.Done();
  FillUserSharedDrives(user);
  log_->Info("created user ({}, {}) successfully", user.username, tvorm::ToString(user.id));

  zulmgo::UserPermission perm;
  perm.user_id = user.id;
  perm.has_local_access = user.HasSambaAccess();
  // Reads the quota after PickDefaultPool may have set it to 0, so a user who found no pool isn't
  // given the personal drive assignment.
  perm.has_personal_drive = user.applied_policy && user.applied_policy->quota != 0;
  perm.has_shared_drives = user.HasSharedDrives();
  perm.has_usb_drives = options.add_usb_drive_assignment;
  // The task holds its own copy of perm, so it doesn't depend on this function's locals. A failure
  // is logged and the user stays created.
  Background("add user assignments", [this, perm] {
    if (auto st = d_.identity->AddUserAssignments(perm); !st) log_->Error("add user assignments err: {}", st.error());
  });
  if (options.create_manager_perm) PatchAlarmDefaultSetting(user.id);
  return pellix::Ok();
}

// Creates the identity-service user and takes over its id. The undo deactivates the user first and
// then deletes it; if the deactivation fails, the delete isn't tried.
pellix::Result<UndoFn> UserService::CreateTavosUserStep(const pellix::Context& ctx, User& user) {
  TavosUser t = user.ToTavosUser();
  // Clears the password in the copy sent to the identity service. user.password keeps its value
  // for the account step.
  if (user.must_change_password) t.password.clear();
  auto created = d_.identity->CreateUser(ctx, t);
  if (!created) return pellix::Fail(pellix::Wrap(created.error(), "failed to create zulm-go user"));
  user.id = created->id;
  log_->Debug("created tavos user successfully");
  const Uuid id = user.id;
  return UndoFn([this, id]() -> pellix::Status {
    if (auto st = d_.identity->UpdateUserStatus(tvorm::ToString(id), model::kUserStatusDeactivated); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "failed to deactivate zulm-go user"));
    }
    if (auto st = d_.identity->DeleteUser(id); !st) return pellix::Fail(pellix::Wrap(st.error(), "failed to delete zulm-go user"));
    log_->Debug("rolled back tavos user successfully");
    return pellix::Ok();
  });
}

// Writes the name claim, profile, user row, group rows and shared drive roles in one transaction,
// so a failure in one leaves none of them behind. The undo deletes the rows in a second
// transaction.
pellix::Result<UndoFn> UserService::CreateDBUser(User& user) {
  bool policy_inserted = false;
  auto st = d_.db->WithTx(pellix::Context::Background(), [&](pellix::database::Tx& tx) -> pellix::Status {
    PX_TRY(ClaimName(tx, user.username, user.id));
    if (user.applied_policy) {
      Policy& p = *user.applied_policy;
      // The profile may already be stored. It is inserted when its id is absent, and
      // policy_inserted remembers which case it was, so that the undo doesn't delete a profile
      // that existed before.
      PX_ASSIGN_OR_RETURN(auto present, tvorm::Pluck<Uuid>(tx, "SELECT id FROM policies WHERE id = $1", p.id));
      if (present.empty()) {
        if (auto ins = tvorm::Insert(tx, model::PolicyTable(), p); !ins) {
          return pellix::Fail(pellix::Wrap(ins.error(), "failed to create user"));
        }
        policy_inserted = true;
      }
      user.applied_policy_id = p.id;
    }
    if (auto ins = tvorm::Insert(tx, model::UserTable(), user); !ins) {
      return pellix::Fail(pellix::Wrap(ins.error(), "failed to create user"));
    }
    // One statement adds the groups: unnest turns the array into rows, so three group ids give
    // three relation rows. A null or empty list skips it.
    if (user.group_ids && !user.group_ids->empty()) {
      auto ins = tvorm::Exec(tx,
                             "INSERT INTO groups_users (group_id, user_id, created_at, updated_at) "
                             "SELECT g, $2, now(), now() FROM unnest($1::uuid[]) AS g",
                             *user.group_ids, user.id);
      if (!ins) return pellix::Fail(pellix::Wrap(ins.error(), "failed to create user group relations"));
    }
    if (user.shared_drives) {
      for (const auto& sd : *user.shared_drives) {
        auto ins = tvorm::Exec(tx,
                               "INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id, created_at, "
                               "updated_at) VALUES ($1, $2, $3, now(), now())",
                               sd.id, user.id, model::RoleID(sd.role));
        if (!ins) return pellix::Fail(pellix::Wrap(ins.error(), "failed to create user shared drive relations"));
      }
    }
    return pellix::Ok();
  });
  if (!st) return pellix::Fail(pellix::Wrap(st.error(), "failed to create db user"));
  log_->Debug("created database user successfully");
  // The undo may run after later steps have changed user, so it works on copies of the two ids.
  const Uuid id = user.id;
  const Uuid policy_id = user.applied_policy_id;
  return UndoFn([this, id, policy_id, policy_inserted]() -> pellix::Status {
    auto st = d_.db->WithTx(pellix::Context::Background(), [&](pellix::database::Tx& tx) -> pellix::Status {
      // Relation rows go before the users row they point to, and the profile goes last, after the
      // user that names it.
      for (std::string_view sql : {"DELETE FROM groups_users WHERE user_id = $1", "DELETE FROM policies_users WHERE user_id = $1",
                                   "DELETE FROM shared_drives_users_roles WHERE user_id = $1", "DELETE FROM users WHERE id = $1"}) {
        PX_TRY(tvorm::Exec(tx, sql, id));
      }
      // The profile this step wrote goes with the row; one that was there stays.
      if (policy_inserted) PX_TRY(tvorm::Exec(tx, "DELETE FROM policies WHERE id = $1", policy_id));
      return pellix::Ok();
    });
    if (!st) return pellix::Fail(pellix::Wrap(st.error(), "failed to delete user"));
    log_->Debug("rolled back database user successfully");
    return pellix::Ok();
  });
}

// Creates the account in one of three ways: with a pinned rid when Advanced ACL is on, whether or
// not the user has SMB access; as a local user when it is off and the user has SMB access;
// otherwise through CreateQXUser.
pellix::Result<UndoFn> UserService::CreateTVDCUser(const User& user) {
  const auto ctx = pellix::Context::Background();
  cl::OptionList opts;
  if (std::string root = RootPath(user); !root.empty()) opts.push_back(cl::WithRootPath(root));
  if (AdvancedACLEnabled(ctx)) {
    // The rid is stored before the account exists. If the account call fails and is tried again
    // for the same id, AllocateUserRID returns the same number.
    PX_ASSIGN_OR_RETURN(std::uint32_t rid, AllocateUserRID(ctx, user.id));
    auto has_drive = user.HasPersonalDrive();
    if (!has_drive) return pellix::Fail(pellix::Wrap(has_drive.error(), "check user drive err"));
    std::string password = user.password;
    // The account still needs a password when the user has no SMB access or none is known, so a
    // random one is used. It isn't written back to user or returned to the caller.
    if (!user.HasSambaAccess() || password.empty()) {
      PX_ASSIGN_OR_RETURN(password, RandomSambaPassword());
    }
    if (auto st = d_.tvdc->CreateLocalUserWithSID(ctx, user.username, password, rid, *has_drive, !user.HasSambaAccess(), opts);
        !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "tvdc create pinned user err"));
    }
  } else if (user.HasSambaAccess()) {
    auto has_drive = user.HasPersonalDrive();
    if (!has_drive) return pellix::Fail(pellix::Wrap(has_drive.error(), "check user drive err"));
    if (auto st = d_.tvdc->CreateLocalUser(ctx, user.username, user.password, *has_drive, opts); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "tvdc create local user err"));
    }
  } else {
    if (auto st = d_.tvdc->CreateQXUser(ctx, user.username, opts); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "tvdc create qx user err"));
    }
  }
  const std::string name = user.username;
  const bool smb = user.HasSambaAccess();
  // The undo tries UserDel even if SambaUserOff failed, logs both errors together and returns Ok,
  // so its own failures show up in the log alone.
  return UndoFn([this, name, smb]() -> pellix::Status {
    const auto ctx = pellix::Context::Background();
    std::vector<pellix::Error> failures;
    if (smb) {
      if (auto st = d_.tvdc->SambaUserOff(ctx, name); !st) failures.push_back(pellix::Wrap(st.error(), "tvdc samba user off err"));
    }
    if (auto st = d_.tvdc->UserDel(ctx, name); !st) failures.push_back(pellix::Wrap(st.error(), "tvdc user del err"));
    if (!failures.empty()) {
      log_->Error("failed to roll back tvdc user creation: {}", pellix::Join(std::move(failures)));
    } else {
      log_->Info("rolled back tvdc user creation successfully");
    }
    return pellix::Ok();
  });
}

// Grants the right and returns an undo that withdraws it. CreateUser calls this after the account
// step, so on undo the right is withdrawn before the account is deleted.
pellix::Result<UndoFn> UserService::CreateSambaAdmin(const std::string& username) {
  PX_TRY(d_.tvdc->SambaAdminAdd(pellix::Context::Background(), username));
  log_->Debug("created samba admin successfully");
  return UndoFn([this, username]() -> pellix::Status {
    if (auto st = d_.tvdc->SambaAdminDel(pellix::Context::Background(), username); !st) {
      return pellix::Fail(pellix::Wrap(st.error(), "del samba admin failed"));
    }
    log_->Debug("del samba admin successfully");
    return pellix::Ok();
  });
}

// Prepares a user from an identity-service record and then calls CreateUser. The options are taken
// by value because the administrator and USB settings are replaced here.
pellix::Status UserService::CreateUserFromTavosUser(const User* actor, const TavosUser& tavos_user, CreateOptions options) {
  const bool is_admin = tavos_user.IsAdmin();
  User user = GenDBUserFromTavosUser(tavos_user);
  PX_TRY(FillUserPassword(user));
  // An invalid credential, or a name another account holds in another case, leaves the
  // user without a local account of its own: the account of that name keeps its password.
  if (!ValidateUsernamePassword(user.username, user.password) ||
      RefuseHeldName(user.id, user.username, "the user gets no account of that name")) {
    user.username = model::GenSysUsername(user.id);
    user.password.clear();
  }
  if (!user.applied_policy) {
    return pellix::Fail(pellix::Wrap(pellix::Errorf("no applied policy"), "user has personal drive"));
  }
  // Choosing the pool here, before CreateUser, lets CreateDBUser store it with the profile. The
  // call inside CreateUser then finds a pool or quota 0 and returns at once.
  if (auto st = PickDefaultPool(*user.applied_policy); !st) return st;
  // USB drives come with the drive manager: none is known here yet.
  options.create_manager_perm = is_admin;
  options.add_usb_drive_assignment = false;
  if (auto st = CreateUser(pellix::Context::Background(), user, options); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "create user err"));
  }
  // The user is complete by now, so a full name that can't be set is a warning and doesn't fail
  // the creation.
  if (auto st = EnsureUserFullname(pellix::Context::Background(), user, tavos_user); !st) {
    log_->Warn("create user ({}): set samba fullname: {}", tvorm::ToString(user.id), st.error());
  }
  auto [legacy, catalogue] = UserAddedEvents(actor, tavos_user, user, is_admin);
  if (d_.events) {
    Background("user added events", [this, legacy = std::move(legacy), catalogue = std::move(catalogue)]() mutable {
      d_.events->ProcessAndReportNewEvent(std::move(legacy), std::move(catalogue));
    });
  }
  return pellix::Ok();
}

// --- SMB relative identifiers -----------------------------------------------------

// The fixed id of the Advanced ACL service's row in the services table.
constexpr std::string_view kAdvancedACLServiceID = "5e9b8c7d-1a2b-4c3d-9e8f-0a1b2c3d4e5f";

// Returns true just for a stored, decodable true. A query error, a missing row or an undecodable
// value all count as off.
bool UserService::AdvancedACLEnabled(const pellix::Context& ctx) const {
  auto row = d_.db->QueryRow(ctx, "SELECT enable FROM services WHERE id = $1::uuid", std::string(kAdvancedACLServiceID));
  if (!row || !*row) return false;
  bool on = false;
  if (!tvorm::Codec<bool>::Decode((**row)[0], on)) return false;
  return on;
}

// Separates "no rid" from "could not read": a missing row or a NULL rid gives an empty optional,
// while query and decode errors are returned as errors.
pellix::Result<std::optional<std::uint32_t>> UserService::PinnedUserRID(const pellix::Context& ctx, const Uuid& user_id) const {
  auto row = d_.db->QueryRow(ctx, "SELECT rid FROM user_rids WHERE user_id = $1::uuid", tvorm::ToString(user_id));
  if (!row) return pellix::Fail(pellix::Wrapf(row.error(), "userservice: read user_rids for {}", tvorm::ToString(user_id)));
  if (!*row) return std::optional<std::uint32_t>{};
  std::optional<std::int64_t> rid;
  if (auto st = tvorm::Codec<std::optional<std::int64_t>>::Decode((**row)[0], rid); !st) {
    return pellix::Fail(pellix::Wrapf(st.error(), "userservice: read user_rids for {}", tvorm::ToString(user_id)));
  }
  if (!rid) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*rid));
}

// Gives a user one lasting rid. The insert does nothing if a row exists, and the number is then
// read back, so concurrent calls agree: a user already pinned at 5001 gets 5001 again, although
// nextval may have used up a sequence number.
pellix::Result<std::uint32_t> UserService::AllocateUserRID(const pellix::Context& ctx, const Uuid& user_id) const {
  if (auto r = d_.db->Query(ctx,
                            "INSERT INTO user_rids (user_id, rid) VALUES ($1::uuid, nextval('user_rid_seq')) "
                            "ON CONFLICT (user_id) DO NOTHING",
                            tvorm::ToString(user_id));
      !r) {
    return pellix::Fail(pellix::Wrapf(r.error(), "userservice: allocate rid for user {}", tvorm::ToString(user_id)));
  }
  PX_ASSIGN_OR_RETURN(auto pinned, PinnedUserRID(ctx, user_id));
  if (!pinned) return pellix::Failf("userservice: rid still absent for user {} after allocation", tvorm::ToString(user_id));
  return *pinned;
}

// Records a rid that the caller already knows instead of drawing one from the sequence. An
// existing row wins and the call still succeeds, so Ok doesn't prove that this rid is the stored
// one.
pellix::Status UserService::CaptureUserRID(const pellix::Context& ctx, std::uint32_t rid, const Uuid& user_id) const {
  // Widening to 64 bits keeps values above the signed 32-bit range, such as 3000000000, positive.
  if (auto r = d_.db->Query(ctx, "INSERT INTO user_rids (user_id, rid) VALUES ($1::uuid, $2) ON CONFLICT (user_id) DO NOTHING",
                            tvorm::ToString(user_id), static_cast<std::int64_t>(rid));
      !r) {
    return pellix::Fail(pellix::Wrapf(r.error(), "userservice: capture rid {} for user {}", rid, tvorm::ToString(user_id)));
  }
  return pellix::Ok();
}

}  // namespace tavix::userservice
