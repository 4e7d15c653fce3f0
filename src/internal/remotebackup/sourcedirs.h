// Where a run's data comes from and whether a peer console's drive can take it. The
// task's source folders become path helpers of the drive namespace with the display name
// of each folder's drive (the name of that drive's folder at the destination): personal
// drives named by their storage profile ("/personal/<profile id>") belong to the user who
// has that profile (or to a removed user), every other folder is read for the task's
// creator. Before a backup to a peer console, the peer is asked about the drive the
// backup writes into: one being migrated to advanced ACLs skips the run, an encrypted
// one makes the runner watch for names too long once encrypted.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/group.h"
#include "internal/model/user.h"
#include "internal/remotebackup/hooks.h"
#include "internal/remotebackup/drivestate.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pkg/zulmgo/helper/helper.h"

namespace tavix::remotebackup {

// A personal storage profile with the user who has it (the user's id is nil when none
// has it: the drive of a removed user).
struct PersonalDrive {
  model::Policy storage_profile;
  model::User user;
};

// The users and personal drives of the main database.
class PersonalDriveLookup {
 public:
  virtual ~PersonalDriveLookup() = default;
  // The first user whose personal storage profile is `profile_id`; tvorm's
  // kRecordNotFound when nobody has it.
  [[nodiscard]] virtual pellix::Result<model::User> UserByAppliedPolicyID(const pellix::Context& ctx,
                                                                          const Uuid& profile_id) = 0;
  [[nodiscard]] virtual pellix::Result<PersonalDrive> GetPersonalDriveByID(const pellix::Context& ctx,
                                                                           const Uuid& profile_id) = 0;
};
[[nodiscard]] std::shared_ptr<PersonalDriveLookup> NewDBPersonalDriveLookup(std::shared_ptr<pellix::database::Service> db);

// Required: users, drives, prober (Check, when the resolver is made).
struct RunSourceOptions {
  pellix::logger::LoggerPtr log;  // null: discarded
  std::shared_ptr<zulmgo::helper::UsersGetter> users;  // the identity service
  std::shared_ptr<PersonalDriveLookup> drives;
  // The peer-console drive-state request: the destination drive of a run to a peer.
  std::shared_ptr<DriveStateProber> prober;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("remotebackup::RunSourceOptions", {PX_MEMBER(users), PX_MEMBER(drives), PX_MEMBER(prober)});
  }
};

class RunSourceResolver final : public RunSources {
 public:
  explicit RunSourceResolver(RunSourceOptions options);

  [[nodiscard]] SourcePaths GetSourcePaths(const pellix::Context& ctx, std::span<const std::string> source_dirs,
                                           const model::User& creator) override;
  [[nodiscard]] pellix::Result<bool> ProbeDstDriveState(const pellix::Context& ctx, const RemoteBackupTask& task) override;

  // The helper of the whole personal drive of a "/personal/<profile id>" path.
  [[nodiscard]] std::optional<drivepath::PathHelper> GetPersonalDrivePathHelper(const pellix::Context& ctx,
                                                                               std::string_view url_path);
  // The creator's single-sign-on id: their own, else the identity service's.
  [[nodiscard]] pellix::Result<std::string> ResolveOwnerSsoID(const model::User& creator);
  [[nodiscard]] pellix::Result<std::string> LookupSsoID(const Uuid& user_id);

 private:
  RunSourceOptions o_;
};

[[nodiscard]] std::shared_ptr<RunSourceResolver> NewRunSourceResolver(RunSourceOptions options);

// "Ann's Drive" (the first name, else the user name), file-name safe.
[[nodiscard]] std::string GetPersonalDriveName(const model::User& user);

}  // namespace tavix::remotebackup
