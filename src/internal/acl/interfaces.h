// The narrow interfaces through which the advanced ACL service reaches everything outside
// itself: the database (ACLStore), the SMB side (Cmdable), the SID mapping (Mapper), the
// shared-drive manager, the configuration service, the group service, the WORM ledger,
// the local account databases and the shadow accounts. The service is built and tested
// against these only; every implementation must be safe to call from request threads and
// the job workers at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/acl/ntacl/ntacl.h"
#include "internal/acl/types.h"
#include "internal/model/shared_drive.h"
#include "pellix/context.h"
#include "pellix/error.h"

namespace tavix::acl {

// The only SQL of the service. Every failure is an error of the service ("ACL_INTERNAL"
// unless said otherwise).
class ACLStore {
 public:
  virtual ~ACLStore() = default;
  virtual pellix::Result<std::vector<ActiveDrive>> ActiveSharedDrives(const pellix::Context& ctx) = 0;
  virtual pellix::Status ClearProjected(const pellix::Context& ctx, const Uuid& drive_id) = 0;
  // Inserts the job and writes its new id back.
  virtual pellix::Status CreateJob(const pellix::Context& ctx, Job& job) = 0;
  // Deletes those of the jobs that are terminal; how many went.
  virtual pellix::Result<std::int64_t> DeleteJobs(const pellix::Context& ctx, const std::vector<Uuid>& ids) = 0;
  virtual pellix::Result<std::vector<GroupGrant>> DriveGroupGrants(const pellix::Context& ctx, const Uuid& drive_id) = 0;
  // Oldest first.
  virtual pellix::Result<std::vector<Job>> DriveMigrationJobs(const pellix::Context& ctx) = 0;
  virtual pellix::Result<std::vector<RoleAssignment>> DriveRoleAssignments(const pellix::Context& ctx, const Uuid& drive_id) = 0;
  virtual pellix::Result<std::vector<DriveUser>> DriveUsers(const pellix::Context& ctx) = 0;
  virtual pellix::Result<bool> EnabledByDefault(const pellix::Context& ctx) = 0;
  virtual pellix::Result<std::int64_t> FailOrphans(const pellix::Context& ctx) = 0;
  // An empty code or path keeps the stored one.
  virtual pellix::Status FinishJob(const pellix::Context& ctx, const Uuid& id, std::string_view status, std::string_view code,
                                   std::string_view error_list_path) = 0;
  // A missing job is "ACL_NOT_FOUND" "job not found".
  virtual pellix::Result<Job> GetJob(const pellix::Context& ctx, const Uuid& id) = 0;
  virtual pellix::Result<std::optional<std::int64_t>> GroupGID(const pellix::Context& ctx, const Uuid& group_id) = 0;
  virtual pellix::Result<std::vector<std::int64_t>> GroupGIDs(const pellix::Context& ctx,
                                                              const std::vector<std::string>& group_ids) = 0;
  virtual pellix::Result<std::optional<Uuid>> GroupIDByRID(const pellix::Context& ctx, std::uint32_t rid) = 0;
  virtual pellix::Result<std::optional<std::uint32_t>> GroupRID(const pellix::Context& ctx, const Uuid& group_id) = 0;
  virtual pellix::Result<std::vector<std::uint32_t>> GroupRIDs(const pellix::Context& ctx,
                                                               const std::vector<std::string>& group_ids) = 0;
  virtual pellix::Result<bool> IsManager(const pellix::Context& ctx, const Uuid& user_id) = 0;
  // Newest first.
  virtual pellix::Result<std::vector<Job>> ListJobs(const pellix::Context& ctx, const Filter& filter) = 0;
  virtual pellix::Status MarkEnabledByDefault(const pellix::Context& ctx) = 0;
  virtual pellix::Result<std::vector<MigrationCandidate>> MigrationCandidates(const pellix::Context& ctx) = 0;
  // In one transaction: every migration job goes, the given ones come (ids written back).
  virtual pellix::Status ReplaceMigrationJobs(const pellix::Context& ctx, std::vector<Job>& jobs) = 0;
  virtual pellix::Result<std::int64_t> ResetMigrationState(const pellix::Context& ctx) = 0;
  virtual pellix::Result<std::vector<Job>> RunningInFlight(const pellix::Context& ctx, const Uuid& drive_id) = 0;
  virtual pellix::Result<bool> ServiceEnabled(const pellix::Context& ctx) = 0;
  virtual pellix::Status SetJobProgress(const pellix::Context& ctx, const Uuid& id, std::int64_t processed) = 0;
  virtual pellix::Status SetJobRunning(const pellix::Context& ctx, const Uuid& id) = 0;
  virtual pellix::Status SetJobTotal(const pellix::Context& ctx, const Uuid& id, std::int64_t total) = 0;
  virtual pellix::Status SettlePendingMigration(const pellix::Context& ctx, std::string_view status, std::string_view code) = 0;
  // A missing drive is "ACL_NOT_FOUND" "shared drive not found".
  virtual pellix::Result<model::SharedDrive> SharedDriveByID(const pellix::Context& ctx, const Uuid& drive_id) = 0;
  virtual pellix::Result<std::optional<Uuid>> SharedDriveIDByName(const pellix::Context& ctx, std::string_view name) = 0;
  virtual pellix::Status StampProjected(const pellix::Context& ctx, const Uuid& drive_id) = 0;
  virtual pellix::Result<std::optional<Uuid>> UserIDByUsername(const pellix::Context& ctx, std::string_view name) = 0;
  // A missing user is "ACL_NOT_FOUND" "user not found".
  virtual pellix::Result<std::string> UsernameByID(const pellix::Context& ctx, const Uuid& user_id) = 0;
};

// Options of a descriptor write.
// Required: none (the arguments of one call).
struct SetOptions {
  bool propagate = false;  // the whole subtree
  bool replace = false;    // with propagate: descendants get exactly what they inherit
  std::function<void(std::int64_t)> progress;
  std::function<bool(std::string_view path, const pellix::Error&)> on_fail;  // false: not counted
};
using SetOption = std::function<void(SetOptions&)>;
SetOptions ResolveSetOptions(const std::vector<SetOption>& opts);

class Session;

// Descriptor reads and writes on the SMB side.
class Cmdable {
 public:
  virtual ~Cmdable() = default;
  virtual pellix::Status DisableInheritance(const pellix::Context& ctx, const Target& target) = 0;
  virtual pellix::Status EnableInheritance(const pellix::Context& ctx, const Target& target) = 0;
  virtual pellix::Result<ntacl::SecurityDescriptor> Get(const pellix::Context& ctx, const Target& target) = 0;
  virtual pellix::Status Set(const pellix::Context& ctx, const Target& target, const ntacl::SecurityDescriptor& sd,
                             const std::vector<SetOption>& opts) = 0;
  virtual pellix::Result<std::unique_ptr<Session>> WithSession(const pellix::Context& ctx) = 0;
};

// One SMB connection for a batch of calls; belongs to one caller, who closes it.
class Session : public Cmdable {
 public:
  virtual pellix::Status Close() = 0;
};

// A SID of another domain resolved by the directory.
struct ForeignIdentity {
  std::string logon;
  std::string kind;  // "user", "group" or empty
};

// SIDs and Unix ids.
class Mapper {
 public:
  virtual ~Mapper() = default;
  // The directory lookup: without a directory domain "ACL_NOT_FOUND".
  virtual pellix::Result<ForeignIdentity> ForeignIdentityOf(const pellix::Context& ctx, const ntacl::SID& sid) = 0;
  virtual ntacl::SID MachineSID() = 0;
  virtual void OnUserChanged(std::string_view user_id) = 0;
  virtual void PreLocalUserDelete(std::uint32_t uid) = 0;
  virtual pellix::Result<bool> RefreshMachineSID() = 0;
  virtual pellix::Result<std::uint32_t> SIDToUID(const pellix::Context& ctx, const ntacl::SID& sid) = 0;
  // A uid the SMB password database does not know is "ACL_NOT_FOUND".
  virtual pellix::Result<ntacl::SID> UIDToSID(const pellix::Context& ctx, std::uint32_t uid) = 0;
};

class SharedDriveManager {
 public:
  virtual ~SharedDriveManager() = default;
  virtual bool DriveAvailable(const Uuid& drive_id) = 0;
  virtual pellix::Status ReloadSambaConfig(const model::SharedDrive& drive) = 0;
  virtual pellix::Status ReplaceDriveUserMembers(const Uuid& drive_id, const std::map<Uuid, Uuid>& members) = 0;
};

// The configuration-service calls for the SMB server.
class TVDCClient {
 public:
  virtual ~TVDCClient() = default;
  virtual pellix::Status SambaReload() = 0;
  virtual pellix::Status SambaUserOn(std::string_view name) = 0;
};

// The group service as the ACL service uses it, including the group lookup of identity
// resolution (GroupNameByID).
class GroupService {
 public:
  struct GidAndMembers {
    std::int64_t gid = 0;
    std::vector<std::string> member_names;
  };
  virtual ~GroupService() = default;
  virtual pellix::Result<GidAndMembers> EnsureGroupGid(const pellix::Context& ctx, const Uuid& group_id) = 0;
  virtual pellix::Result<std::vector<Uuid>> GetGroupIDsByUserID(const pellix::Context& ctx, const Uuid& user_id) = 0;
  virtual std::optional<std::string> GroupNameByID(const pellix::Context& ctx, const Uuid& group_id) = 0;
  virtual pellix::Status ReplaceDriveGroupMembers(const pellix::Context& ctx, const Uuid& drive_id,
                                                  const std::map<Uuid, std::string>& groups) = 0;
};

// Hands every console user change (its user id) to the registered handlers.
class UserChangedRegistrar {
 public:
  virtual ~UserChangedRegistrar() = default;
  virtual void Register(std::string name, std::function<void(const Uuid& user_id)> handler) = 0;
};

// The WORM ledger: whether a file of a drive is under retention.
class WormLedger {
 public:
  struct Record {
    std::uint64_t inode = 0;
  };
  virtual ~WormLedger() = default;
  virtual pellix::Result<std::optional<Record>> Get(const Uuid& drive_id, std::uint64_t inode) = 0;
};

// The local account databases (users and groups of the operating system). Lookups that
// find nothing answer an empty optional; other failures are errors.
class LocalAccounts {
 public:
  virtual ~LocalAccounts() = default;
  virtual pellix::Result<std::optional<std::uint32_t>> UIDByName(std::string_view name) = 0;
  virtual pellix::Result<std::optional<std::string>> NameByUID(std::uint32_t uid) = 0;
  virtual pellix::Result<std::optional<std::string>> GroupNameByGID(std::uint32_t gid) = 0;
};

// The accounts of the system's own user and group files under the host root, read anew at
// each look-up.
std::shared_ptr<LocalAccounts> SystemAccounts();

// The SID of a drive user's shadow SMB account, when it resolves.
class ShadowLookup {
 public:
  virtual ~ShadowLookup() = default;
  virtual std::optional<ntacl::SID> ShadowSID(const pellix::Context& ctx, const Uuid& user_id) = 0;
};

// The shadow account found by its name ("qxshd-…") in the local accounts and mapped to
// its SID by the mapper; any failure is "not found".
std::shared_ptr<ShadowLookup> NewAccountShadowLookup(std::shared_ptr<LocalAccounts> accounts, std::shared_ptr<Mapper> mapper);

}  // namespace tavix::acl
