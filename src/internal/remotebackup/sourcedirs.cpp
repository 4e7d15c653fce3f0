/*
 * Turns a run's source folders into path helpers with drive names, and asks a peer console about
 * the drive a backup will write into. GetSourcePaths takes two ways: personal drive paths go
 * through the database to the profile's user and then to the identity service for that user's
 * name, while other folders are opened as the task's creator. ProbeDstDriveState needs an owner's
 * single-sign-on id, which comes from the task or from the same identity service. Both treat most
 * failures as something to log and get past, so one bad folder or an unreachable peer does not end
 * the run here.
 */
#include "internal/remotebackup/sourcedirs.h"

#include <fmt/format.h>

#include "internal/drivepath/drivepath.h"
#include "internal/remotebackup/destination.h"
#include "internal/remotebackup/errors.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup {
namespace {

using pellix::Context;

class DBPersonalDriveLookup final : public PersonalDriveLookup {
 public:
  explicit DBPersonalDriveLookup(std::shared_ptr<pellix::database::Service> db) : db_(std::move(db)) {}

  pellix::Result<model::User> UserByAppliedPolicyID(const Context& ctx, const Uuid& profile_id) override {
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    // Should several users share a profile, the order by created_at and id makes the choice
    // stable, and it matches the order in GetPersonalDriveByID, so the name and the path come from
    // the same user.
    return tvorm::First(conn, model::UserTable(), "WHERE applied_policy_id = $1 ORDER BY created_at, id", profile_id);
  }

  pellix::Result<PersonalDrive> GetPersonalDriveByID(const Context& ctx, const Uuid& profile_id) override {
    PX_ASSIGN_OR_RETURN(auto conn, db_->Acquire(ctx));
    PersonalDrive d;
    PX_ASSIGN_OR_RETURN(d.storage_profile, tvorm::First(conn, model::PolicyTable(), "WHERE id = $1", profile_id));
    // Find is used where UserByAppliedPolicyID uses First, because having no user is a valid
    // answer here: d.user then keeps its nil id, which GetPersonalDrivePathHelper reads as a
    // removed user's drive. A missing profile row is still an error.
    PX_ASSIGN_OR_RETURN(auto users, tvorm::Find(conn, model::UserTable(),
                                                "WHERE applied_policy_id = $1 ORDER BY created_at, id LIMIT 1", profile_id));
    if (!users.empty()) d.user = std::move(users.front());
    return d;
  }

 private:
  std::shared_ptr<pellix::database::Service> db_;
};

}  // namespace

std::shared_ptr<PersonalDriveLookup> NewDBPersonalDriveLookup(std::shared_ptr<pellix::database::Service> db) {
  return std::make_shared<DBPersonalDriveLookup>(std::move(db));
}

std::string GetPersonalDriveName(const model::User& user) {
  // The name becomes a folder at the destination, so characters unfit for a file name are replaced
  // after formatting: a first name of "Carol/C" gives "Carol_C's Drive".
  return SafeFilename(fmt::format("{}'s Drive", user.first_name.empty() ? user.username : user.first_name));
}

RunSourceResolver::RunSourceResolver(RunSourceOptions options) : o_(std::move(options)) {
  pellix::MustHave(o_.Check());
  if (!o_.log) o_.log = pellix::logger::Discard();
}

std::shared_ptr<RunSourceResolver> NewRunSourceResolver(RunSourceOptions options) {
  return std::make_shared<RunSourceResolver>(std::move(options));
}

SourcePaths RunSourceResolver::GetSourcePaths(const Context& ctx, std::span<const std::string> source_dirs,
                                              const model::User& creator) {
  // Fetched once for the whole list. If the fetch fails the map stays empty, so personal drives
  // are skipped below while other folders still resolve.
  std::map<Uuid, model::TavosUser> tavos;
  if (o_.users) {
    auto users = zulmgo::helper::GetUserMap(*o_.users, zulmgo::helper::WithNoCache());
    if (users) {
      tavos = std::move(*users);
    } else {
      o_.log->Error("failed to get TAVOS users: {}", users.error());
    }
  }
  SourcePaths out;
  // Both lists are sized up front and filled by index, so slot i belongs to source_dirs[i]. A
  // folder that fails keeps an empty helper and an empty name, and callers must test the helper
  // before using it.
  out.helpers.resize(source_dirs.size());
  out.names.resize(source_dirs.size());
  for (std::size_t i = 0; i < source_dirs.size(); ++i) {
    const std::string& dir = source_dirs[i];
    if (drivepath::IsPersonalDriveURLPath(dir)) {
      auto profile = drivepath::ParsePersonalDriveID(dir);
      if (!profile) {
        o_.log->Error("parsing personal drive id from {} failed: {}", dir, profile.error());
        continue;
      }
      // A profile that nobody has ends here with an error, so the removed-user branch of
      // GetPersonalDrivePathHelper is not reached from this loop.
      auto user = o_.drives->UserByAppliedPolicyID(ctx, *profile);
      if (!user) {
        o_.log->Error("failed to get user with applied policy id {}: {}", tvorm::ToString(*profile), user.error());
        continue;
      }
      const auto known = tavos.find(user->id);
      if (known == tavos.end()) {
        o_.log->Error("failed to get TAVOS user {}", tvorm::ToString(user->id));
        continue;
      }
      // The merge must come before GetPersonalDriveName, which prefers the first name carried by
      // the identity service's record.
      user->MergeTavosUser(known->second);
      if (auto ph = GetPersonalDrivePathHelper(ctx, dir)) {
        out.helpers[i] = std::move(*ph);
        out.names[i] = GetPersonalDriveName(*user);
      }
      continue;
    }
    auto ph = drivepath::NewPathHelper(creator.username, dir);
    if (!ph) {
      o_.log->Error("failed to get ({}) path helper: {}", dir, ph.error());
      continue;
    }
    // The name is read from the helper before the next line moves the helper away; swapping the
    // two would read a moved-from object.
    out.names[i] = ph->IsMyDrive() ? GetPersonalDriveName(creator) : ph->SharedDriveName();
    out.helpers[i] = std::move(*ph);
  }
  return out;
}

std::optional<drivepath::PathHelper> RunSourceResolver::GetPersonalDrivePathHelper(const Context& ctx,
                                                                                  std::string_view url_path) {
  auto profile = drivepath::ParsePersonalDriveID(url_path);
  if (!profile) {
    o_.log->Error("failed to parse personal drive id from {}: {}", url_path, profile.error());
    return std::nullopt;
  }
  auto drive = o_.drives->GetPersonalDriveByID(ctx, *profile);
  if (!drive) {
    o_.log->Error("failed to get personal drive {}: {}", tvorm::ToString(*profile), drive.error());
    return std::nullopt;
  }
  if (drive->user.id == tvorm::kNilUuid) {
    // With no user left there is no user name to build a path from, so the drive is found by its
    // profile's name and storage pool.
    auto ph = drivepath::NewPathHelperFromRemovedPersonalDrive(drive->storage_profile.name,
                                                               drive->storage_profile.storage_pool_id, "/");
    if (!ph) {
      o_.log->Error("failed to get removed personal drive ({}) path helper: {}", drive->storage_profile.name, ph.error());
      return std::nullopt;
    }
    return std::move(*ph);
  }
  auto ph = drivepath::NewPathHelperFromMyDrive(drive->user.username, "/");
  if (!ph) {
    o_.log->Error("failed to get my drive ({}) path helper: {}", drive->user.username, ph.error());
    return std::nullopt;
  }
  return std::move(*ph);
}

pellix::Result<std::string> RunSourceResolver::LookupSsoID(const Uuid& user_id) {
  if (!o_.users) return pellix::Failf("no sso id for user {}", tvorm::ToString(user_id));
  // A failed fetch is passed on as its own error, distinct from the "no sso id" error for a user
  // who is unknown or has an empty id.
  PX_ASSIGN_OR_RETURN(auto users, zulmgo::helper::GetUserMap(*o_.users, zulmgo::helper::WithNoCache()));
  const auto it = users.find(user_id);
  if (it == users.end() || it->second.sso_id.empty()) return pellix::Failf("no sso id for user {}", tvorm::ToString(user_id));
  return it->second.sso_id;
}

pellix::Result<std::string> RunSourceResolver::ResolveOwnerSsoID(const model::User& creator) {
  if (!creator.sso_id.empty()) return creator.sso_id;
  return LookupSsoID(creator.id);
}

pellix::Result<bool> RunSourceResolver::ProbeDstDriveState(const Context& ctx, const RemoteBackupTask& task) {
  // A false result means "carry on, no encrypted names expected"; it also covers tasks that cannot
  // be probed and probes that fail. The one error returned is kErrDriveMigrating.
  if (task.remote.type != model::kRemoteKnav || !o_.prober) return false;
  const std::string task_id = tvorm::ToString(task.id);
  if (!task.remote.tavix_device_id || task.remote.tavix_device_id->empty()) {
    o_.log->Warn("task {}: offsite knav task has no device id, skipping drive state probe", task_id);
    return false;
  }
  // The peer is asked about a drive, not a folder: "/Backups/Console_Task" gives "Backups". A
  // destination of "/" has no drive to ask about.
  const std::string drive = FirstPathSegment(task.destination_dir);
  if (drive.empty()) return false;
  auto sso = ResolveOwnerSsoID(task.created_by);
  if (!sso) {
    o_.log->Warn("task {}: failed to resolve owner sso id for drive state probe, proceeding: {}", task_id, sso.error());
    return false;
  }
  auto states = o_.prober->GetRemoteDriveStates(ctx, *task.remote.tavix_device_id, *sso, {drive},
                                                {std::string(kDriveStateACL), std::string(kDriveStateEncryption)});
  if (!states) {
    o_.log->Warn("task {}: drive state probe failed, proceeding: {}", task_id, states.error());
    return false;
  }
  const auto it = states->find(drive);
  if (it == states->end()) return false;
  // Tested before encryption, so a drive that is both migrating and encrypted reports the
  // migration.
  if (it->second.acl && it->second.acl->status == "migrating") return pellix::Fail(kErrDriveMigrating);
  if (!it->second.encryption) return false;
  const std::string& status = it->second.encryption->status;
  // A drive on its way into or out of encryption counts as encrypted too; "decrypted" or an
  // unknown status does not.
  return status == "encrypted" || status == "encrypting" || status == "decrypting";
}

}  // namespace tavix::remotebackup
