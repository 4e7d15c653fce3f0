// Personal drives kept in line with their pools as pools come and go: missing drive
// folders made again with their quota at provisioning, folders of a found pool without a
// profile registered, folders that belong to nobody moved to the pool's trash, the console
// owner's drive made on the first pool created, and the drives of a removed pool
// forgotten. Every hook only logs its failures; none stops the pool's provisioning.
#include <algorithm>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/tvdc/helper/helper.h"
#include "internal/tvpath/drivepath.h"
#include "internal/tvpath/servicepath.h"
#include "internal/userservice/driveopts.h"
#include "internal/userservice/userservice.h"
#include "pkg/tvorm/orm.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::userservice {

namespace cl = drive_config::client;
namespace fs = std::filesystem;

namespace {

// The entries of a pool's personal-drive home; directories flagged (links are not followed).
pellix::Result<std::vector<std::pair<std::string, bool>>> HomeEntries(const std::string& pool_id) {
  // Reads one level of the home folder and sorts it, so callers work through the names in the same
  // order on each run. A home that cannot be opened, a missing one included, is an error here,
  // while TrashNames takes a missing folder as empty.
  std::vector<std::pair<std::string, bool>> out;
  std::error_code ec;
  fs::directory_iterator it(tvpath::GetServicePathHomeDir(pool_id), ec);
  if (ec) return pellix::Failf("scan personal drives on disks err: {}", ec.message());
  for (const auto& e : it) {
    std::error_code sec;
    // The type is read with an error code of its own. An entry whose type cannot be read gives a
    // type other than directory, so it is still listed, with false, and does not end the scan.
    const bool dir = e.symlink_status(sec).type() == fs::file_type::directory;
    out.emplace_back(e.path().filename().string(), dir);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Picks users by the pool their applied profile names, whatever its quota or enable flag. A user
// listed here may thus have no personal drive, and both callers ask HasPersonalDrive before they
// touch one.
pellix::Result<std::vector<User>> UserService::UsersWithDriveOn(const std::string& pool_id) const {
  PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(pellix::Context::Background()));
  return tvorm::Find(conn, model::UserTable(),
                     "WHERE applied_policy_id IN (SELECT id FROM policies WHERE storage_pool_id = $1) ORDER BY id", pool_id);
}

// Works user by user: a failed check or step is logged with the username and the loop goes on, so
// one broken drive does not keep the others from being made. It can run again at any time, since
// what exists is kept and the quota is set anew.
void UserService::EnsurePersonalDrives(const std::string& pool_id) {
  auto users = UsersWithDriveOn(pool_id);
  if (!users) {
    log_->Error("ensure personal drives: get users err: {}", users.error());
    return;
  }
  const auto ctx = pellix::Context::Background();
  for (const User& u : *users) {
    auto has = u.HasPersonalDrive();
    if (!has) {
      log_->Error("ensure personal drives: check user ({}) drive err: {}", u.username, has.error());
      continue;
    }
    if (!*has) continue;
    auto drive = tvpath::NewPersonalDrivePath(pool_id, u.username);
    const std::string path = drive->String();
    cl::OptionList opts;
    // Dataset properties are passed along only where the drives lie on ZFS and a default property
    // converts; otherwise the option list stays empty.
    if (d_.zfs) {
      if (auto prop = ClientProp(model::DefaultPersonalDriveProp())) opts.push_back(cl::WithProperties(*prop));
    }
    // An existing folder is the normal case: the answer is not looked at.
    (void)d_.tvdc->DriveCreate(ctx, path, u.username, d_.tvdc_settings.drive_user, opts);
    // Runs whatever DriveCreate answered. If the folder could not be made, the failure shows up in
    // the log through this step or the quota step below.
    if (auto st = tvdc::helper::MakeDriveRoots(drive->GetServicePath().String(), path); !st) {
      log_->Error("ensure personal drives: make user drive ({}) roots err: {}", u.username, st.error());
    }
    // A folder made again starts without the user's limit, so the quota of the applied profile is
    // set on each run, for folders that were already there too.
    if (auto st = d_.tvdc->DriveQuotaSet(ctx, path, tvdc::helper::QuotaFormat(u.applied_policy->quota)); !st) {
      log_->Error("ensure personal drives: set user drive ({}) quota err: {}", u.username, st.error());
    }
  }
  log_->Info("ensured personal drives successfully");
}

// Chooses between two ways of bringing folders and profiles together. On a found pool folders are
// only registered; on any other the trash is matched with the profiles in both directions and then
// ownerless home folders are moved out. Each step logs its own failure and the next one still
// runs.
void UserService::EnsurePersonalDriveConsistency(const std::string& pool_id, bool storage_found, bool first_init) {
  if (storage_found) {
    if (auto st = RegisterOrphanPersonalDrives(pool_id); !st) {
      log_->Error("ensure personal drive consistency: register orphan personal drives err: {}", st.error());
    }
    // The return matters: registering gives a folder a profile but no user, and
    // MoveInvalidPersonalDrivesToTrash goes by users. Falling through would send the folders just
    // registered straight to the trash.
    return;
  }
  if (auto st = CleanupStorageProfilesInTrash(pool_id); !st) {
    log_->Error("ensure personal drive consistency: cleanup storage profiles in trash err: {}", st.error());
  }
  if (auto st = RecoverStorageProfilesFromTrash(pool_id, first_init); !st) {
    log_->Error("ensure personal drive consistency: recover storage profiles from trash err: {}", st.error());
  }
  if (auto st = MoveInvalidPersonalDrivesToTrash(pool_id); !st) {
    log_->Error("ensure personal drive consistency: move invalid personal drives to trash err: {}", st.error());
  }
}

namespace {

// Removed users' profiles: personal profiles no user applies (NOT EXISTS, so a user without
// a profile does not hide them all, as NOT IN over a list holding NULL would).
constexpr std::string_view kRemovedProfiles =
    "type = $1 AND NOT EXISTS (SELECT 1 FROM users u WHERE u.applied_policy_id = policies.id)";

// A trash folder that does not exist yet counts as empty. Any other open error is passed on,
// because CleanupStorageProfilesInTrash deletes the profiles whose names are not in this list: an
// unreadable trash taken for an empty one would cost the removed users' profiles.
pellix::Result<std::vector<std::string>> TrashNames(const std::string& pool_id) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(tvpath::GetServicePathUserTrashcanDir(pool_id), ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return pellix::Failf("scanned personal drives in trashcan err: {}", ec.message());
  for (const auto& e : it) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Deletes the profiles of removed users whose folder is no longer in the trash. Profile and folder
// are matched by name: with profiles Gil and Vanished and only a folder Gil in the trash, Vanished
// is deleted and Gil stays.
pellix::Status UserService::CleanupStorageProfilesInTrash(const std::string& pool_id) {
  PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(pellix::Context::Background()));
  auto profiles = tvorm::Find(conn, model::PolicyTable(),
                              "WHERE " + std::string(kRemovedProfiles) + " AND (storage_pool_id = $2 OR storage_pool_id = '')",
                              std::string(model::kPolicyTypePersonal), pool_id);
  if (!profiles) return pellix::Fail(pellix::Wrap(profiles.error(), "query storage profiles of removed users err"));
  // Must succeed before anything is deleted: on an error the macro returns here and the profiles
  // stay as they are.
  PX_ASSIGN_OR_RETURN(auto names, TrashNames(pool_id));
  const std::set<std::string> present(names.begin(), names.end());
  std::vector<Uuid> gone;
  std::vector<std::string> gone_names;
  for (const Policy& p : *profiles) {
    if (present.contains(p.name)) continue;
    gone.push_back(p.id);
    gone_names.push_back(p.name);
  }
  if (gone.empty()) return pellix::Ok();
  log_->Debug("cleanup storage profiles in trash: {}", fmt::join(gone_names, ", "));
  // One statement by id for the whole list. The ids come from the query above, so a profile that
  // shares a name with a deleted one but was not selected is not hit.
  if (auto st = tvorm::Exec(conn, "DELETE FROM policies WHERE id = ANY($1::uuid[])", gone); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "delete storage profiles err"));
  }
  return pellix::Ok();
}

// The reverse of the cleanup: a trash folder without a removed user's profile on this pool gets
// one. With Gil and Orphan in the trash and only Gil known, Orphan alone is inserted; on the next
// run both are known and nothing is added. With skip set, neither the database nor the trash is
// read.
pellix::Status UserService::RecoverStorageProfilesFromTrash(const std::string& pool_id, bool skip) {
  if (skip) return pellix::Ok();
  const auto ctx = pellix::Context::Background();
  std::set<std::string> known;
  {
    // The block ends the connection's life before InsertRemovedDriveProfiles opens a transaction
    // of its own; the names are copied into the set, which outlives it.
    PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(ctx));
    auto names = tvorm::Pluck<std::string>(conn,
                                           "SELECT name FROM policies WHERE " + std::string(kRemovedProfiles) +
                                               " AND storage_pool_id = $2",
                                           std::string(model::kPolicyTypePersonal), pool_id);
    if (!names) return pellix::Fail(pellix::Wrap(names.error(), "query removed personal drive name err"));
    known.insert(names->begin(), names->end());
  }
  PX_ASSIGN_OR_RETURN(auto trash, TrashNames(pool_id));
  std::vector<std::string> fresh;
  for (const std::string& name : trash) {
    if (!known.contains(name)) fresh.push_back(name);
  }
  if (fresh.empty()) return pellix::Ok();
  log_->Debug("recover storage profiles: {}", fmt::join(fresh, ", "));
  if (auto st = InsertRemovedDriveProfiles(pool_id, fresh); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "create storage profiles from removed personal drives err"));
  }
  return pellix::Ok();
}

// Writes the profile form that stands for a drive without a user: personal, disabled, bound to the
// pool, applied by nobody. All names go in one transaction, and the first failed insert ends it
// with that error. Callers filter out known names first, as no check for duplicates is made here.
pellix::Status UserService::InsertRemovedDriveProfiles(const std::string& pool_id, const std::vector<std::string>& names) {
  return d_.db->WithTx(pellix::Context::Background(), [&](pellix::database::Tx& tx) -> pellix::Status {
    for (const std::string& name : names) {
      Policy p = model::GenUserPolicy(name, -1);
      p.type = std::string(model::kPolicyTypePersonal);
      // DeletePersonalDrivesOnStoragePoolRemoved looks for ownerless profiles with enable = false,
      // so an enabled one would be left behind when the pool goes.
      p.enable = false;
      // Both callers look up known names by this pool id. Without it the next run would not find
      // the profile and would insert another for the same folder.
      p.storage_pool_id = pool_id;
      PX_TRY(tvorm::Insert(tx, model::PolicyTable(), p));
    }
    return pellix::Ok();
  });
}

// Gives each home directory that no profile accounts for a disabled profile, and leaves the folder
// where it is.
pellix::Status UserService::RegisterOrphanPersonalDrives(const std::string& pool_id) {
  PX_ASSIGN_OR_RETURN(auto entries, HomeEntries(pool_id));
  const auto ctx = pellix::Context::Background();
  PX_ASSIGN_OR_RETURN(auto conn, d_.db->Acquire(ctx));
  // A profile that a user applies accounts for the folder of that username; one without a user
  // accounts for the folder of its own name. The second half is what makes a repeat run add
  // nothing: the profile inserted for a folder is found by p.name next time.
  auto known = tvorm::Pluck<std::string>(conn,
                                         "SELECT COALESCE(u.username, p.name) FROM policies p "
                                         "LEFT JOIN users u ON u.applied_policy_id = p.id "
                                         "WHERE p.type = $1 AND p.storage_pool_id = $2",
                                         std::string(model::kPolicyTypePersonal), pool_id);
  if (!known) return pellix::Fail(pellix::Wrap(known.error(), "query personal drive storage profiles err"));
  const std::set<std::string> names(known->begin(), known->end());
  std::vector<std::string> fresh;
  for (const auto& [name, dir] : entries) {
    // Plain files and links in the home folder are passed over; only real directories can become a
    // drive.
    if (dir && !names.contains(name)) fresh.push_back(name);
  }
  if (fresh.empty()) return pellix::Ok();
  if (auto st = InsertRemovedDriveProfiles(pool_id, fresh); !st) {
    return pellix::Fail(pellix::Wrap(st.error(), "create storage profiles from orphan personal drives err"));
  }
  log_->Info("registered {} orphan personal drives on storage-found pool {}", fresh.size(), pool_id);
  return pellix::Ok();
}

// Starts from every entry in the home folder, strikes out the names of users who have a personal
// drive, and moves the rest to the trash. Failures on single folders are gathered, so the others
// are still moved, and come back joined as one error.
pellix::Status UserService::MoveInvalidPersonalDrivesToTrash(const std::string& pool_id) {
  std::vector<pellix::Error> failures;
  // Moves the gathered errors out, so it is to be called once, as the function's return value.
  auto finish = [&]() -> pellix::Status {
    if (failures.empty()) return pellix::Ok();
    auto err = pellix::Join(std::move(failures));
    log_->Error("move invalid personal drives to trash err: {}", err);
    return pellix::Fail(std::move(err));
  };
  std::vector<User> users;
  {
    auto conn = d_.db->Acquire(pellix::Context::Background());
    auto all = conn ? tvorm::Find(*conn, model::UserTable(), "ORDER BY id")
                    : pellix::Result<std::vector<User>>(pellix::Fail(conn.error()));
    // Stopping here is essential: with no user list, each folder would look like nobody's and be
    // moved to the trash.
    if (!all) {
      failures.push_back(pellix::Wrap(all.error(), "failed to get users from db"));
      return finish();
    }
    users = std::move(*all);
  }
  auto entries = HomeEntries(pool_id);
  if (!entries) {
    failures.push_back(entries.error());
    return finish();
  }
  std::set<std::string> candidates;
  for (const auto& [name, dir] : *entries) candidates.insert(name);
  for (const User& u : users) {
    auto has = u.HasPersonalDrive();
    if (!has) {
      failures.push_back(pellix::Wrapf(has.error(), "check user ({}) drive err", u.username));
      continue;
    }
    // The pool of the drive is not compared: a user with a drive on another pool keeps a folder of
    // that name here as well.
    if (*has) candidates.erase(u.username);
  }
  for (const std::string& name : candidates) {
    // MoveUserDriveToTrash works on a user, so one is put together in memory with the folder's
    // name and a profile on this pool. This function does not store it itself.
    User nobody;
    nobody.username = name;
    // The profile's name becomes the folder's name in the trash. A folder under a generated
    // username goes there as "Invalid User", any other under its own name.
    Policy p = model::GenUserPolicy(model::IsSysGenUsername(name) ? "Invalid User" : name, -1);
    p.type = std::string(model::kPolicyTypePersonal);
    p.storage_pool_id = pool_id;
    nobody.applied_policy = p;
    nobody.applied_policy_id = p.id;
    if (auto moved = MoveUserDriveToTrash(nullptr, nobody); !moved) {
      failures.push_back(pellix::Wrapf(moved.error(), "move personal drive ({}) to trash err", name));
    } else {
      log_->Info("move personal drive ({}) to trash successfully", name);
    }
  }
  return finish();
}

// A row of guards, each of which logs its reason and leaves the owner as is; the drive is made
// only if all of them pass. A missing owner id, owner or profile, or an unsuitable pool, is a
// warning, while a failed lookup is an error.
void UserService::EnsureConsoleOwnerPersonalDriveOnFirstCreatedPool(const std::string& pool_id) {
  const Uuid owner_id = d_.console_owner_id ? d_.console_owner_id() : Uuid{};
  if (owner_id.is_nil()) {
    log_->Warn("console owner ID not available");
    return;
  }
  auto owner = FindUser(owner_id);
  // Tested before the general failure below, so that an owner who does not exist is told apart
  // from a lookup that went wrong.
  if (!owner && pellix::Is(owner.error(), tvorm::kRecordNotFound)) {
    log_->Warn("console owner user not found: {}", tvorm::ToString(owner_id));
    return;
  }
  if (!owner) {
    log_->Error("failed to get console owner user: {}", owner.error());
    return;
  }
  auto has = owner->HasPersonalDrive();
  if (!has) {
    log_->Error("failed to check console owner personal drive: {}", has.error());
    return;
  }
  // Makes the hook repeatable: once the owner has a drive, later calls end here and do not reset
  // its pool or quota.
  if (*has) {
    log_->Debug("console owner {} already has personal drive", tvorm::ToString(owner_id));
    return;
  }
  // Without a pool source the list is empty, which the size check further down turns into a
  // refusal.
  auto pools = d_.pools ? d_.pools->AllPools() : pellix::Result<std::vector<PoolInfo>>(std::vector<PoolInfo>{});
  if (!pools) {
    log_->Error("failed to get all storage pools: {}", pools.error());
    return;
  }
  if (pools->size() > 1) {
    log_->Warn("there are already {} storage pools, skipping console owner personal drive creation", pools->size());
    return;
  }
  // The size is compared first, so front() is not reached on an empty list. The single pool must
  // also be the one the hook was called for and be fully provisioned; one still provisioning is
  // refused.
  if (pools->size() != 1 || pools->front().id != pool_id || pools->front().state != PoolProvision::kProvisioned) {
    log_->Warn("storage pool {} is not the first provisioned pool, skipping console owner personal drive creation", pool_id);
    return;
  }
  if (!owner->applied_policy) {
    log_->Warn("console owner {} has no applied policy, cannot create personal drive", tvorm::ToString(owner_id));
    return;
  }
  // Works on a copy of the owner's own profile, so its id is kept and the drive is recorded on the
  // profile the owner already applies.
  Policy p = *owner->applied_policy;
  p.storage_pool_id = pool_id;
  p.enable = true;
  p.quota = -1;
  if (auto st = CreatePersonalDrive(p, std::nullopt); !st) {
    log_->Error("failed to create personal drive for console owner {}: {}", tvorm::ToString(owner_id), st.error());
    return;
  }
  log_->Info("successfully created personal drive for console owner {} after first pool creation", tvorm::ToString(owner_id));
}

// Two passes with different ends: profiles that users still apply are reset and kept, then
// disabled profiles nobody applies are deleted. Share links of the first group are removed in
// between. A failure on one drive is logged and the rest go on.
void UserService::DeletePersonalDrivesOnStoragePoolRemoved(const std::string& pool_id) {
  auto users = UsersWithDriveOn(pool_id);
  if (!users) {
    log_->Error("delete personal drive on storage pool removed: get users err: {}", users.error());
    return;
  }
  std::vector<Uuid> ids;
  for (const User& u : *users) {
    // Collected before the drive check, so that users without a drive, or whose check fails, are
    // also covered by the link removal and kept out of the second pass.
    ids.push_back(u.applied_policy_id);
    auto has = u.HasPersonalDrive();
    if (!has) {
      log_->Error("delete personal drive on storage pool removed: check user ({}) drive err: {}", u.username, has.error());
      continue;
    }
    if (!*has) continue;
    if (auto st = DeletePersonalDriveStep(*u.applied_policy, false, true); !st) {
      log_->Error("delete personal drive on storage pool removed: delete user ({}) drive err: {}", u.username, st.error());
    }
  }
  auto conn = d_.db->Acquire(pellix::Context::Background());
  if (!conn) {
    log_->Error("delete personal drive on storage pool removed: get policies err: {}", conn.error());
    return;
  }
  // The link remover is optional, and it is not called with an empty list. The profile's id, as
  // text, serves as the drive's id.
  if (!ids.empty() && d_.delete_drive_share_links) {
    std::vector<std::string> drive_ids;
    for (const auto& id : ids) drive_ids.push_back(tvorm::ToString(id));
    if (auto st = d_.delete_drive_share_links(drive_ids); !st) {
      log_->Error("delete personal drive on storage pool removed: delete file sharing failed: {}", st.error());
    }
  }
  // The id list guards users' profiles: if the first pass failed on a disabled one, it still names
  // this pool and would otherwise be deleted under its user. With no ids the condition holds for
  // all rows, so a pool with only ownerless profiles is still cleared.
  auto removed = tvorm::Find(*conn, model::PolicyTable(),
                             "WHERE storage_pool_id = $1 AND enable = false AND type = $2 AND NOT (id = ANY($3::uuid[]))",
                             pool_id, std::string(model::kPolicyTypePersonal), ids);
  if (!removed) {
    log_->Error("delete personal drive on storage pool removed: get policies err: {}", removed.error());
    return;
  }
  for (const Policy& p : *removed) {
    // True as the second argument, against false in the first pass, is what separates the two:
    // here the profile's row goes too, as no user needs it.
    if (auto st = DeletePersonalDriveStep(p, true, true); !st) {
      log_->Error("delete personal drive on storage pool removed: delete system trash err: {}", st.error());
    }
  }
  log_->Info("deleted personal drive on storage pool successfully");
}

}  // namespace tavix::userservice
