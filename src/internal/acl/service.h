// The advanced ACL service's core object: built once at start-up from its collaborators,
// shared by every caller. It answers the service-wide settings and per-drive state,
// resolves the identities behind SIDs, keeps the descriptor and identity caches, resolves
// drive nodes to pool paths and SMB targets, and runs ACL jobs on a task manager of its
// own (4 workers, 256 places; a full queue refuses a task at once).
//
// Jobs a previous run left "pending" or "in-progress" are failed with "ACL_INTERRUPTED"
// while the service is built. Stop() refuses new tasks, cancels the running jobs'
// contexts and joins the workers; the wiring registers it as a teardown.
//
//   PX_ASSIGN_OR_RETURN(auto acl, acl::CoreService::New(std::move(deps)));
//   PX_ASSIGN_OR_RETURN(auto state, acl->State(ctx, acl::Ref{drive_id}));
//   ...
//   acl->Stop();
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/acl/cache/cache.h"
#include "internal/acl/eval/eval.h"
#include "internal/acl/identity.h"
#include "internal/acl/interfaces.h"
#include "internal/acl/resolver.h"
#include "internal/acl/types.h"
#include "internal/model/tavos_user.h"
#include "internal/model/trash_event.h"
#include "internal/model/user.h"
#include "pellix/clock/clock.h"
#include "pellix/executor/executor.h"
#include "pellix/fileio/fd.h"
#include "pellix/logger/logger.h"
#include "pellix/observer/subject/subject.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "pellix/required.h"
#include "pellix/thread/singleflight.h"

namespace tavix::acl {

// The task manager's refusals.
inline constexpr pellix::Sentinel kQueueAtCapacity{"queue is at capacity", pellix::Kind::kTooMany};
inline constexpr pellix::Sentinel kTaskExists{"task already exists", pellix::Kind::kConflict};
inline constexpr pellix::Sentinel kTasksStopped{"task manager stopped", pellix::Kind::kUnavailable};

// A task of the task manager: a name ("<job kind>:<job id>") and a function.
class FuncTask {
 public:
  FuncTask(std::string name, std::function<pellix::Status(const pellix::Context&)> run)
      : name_(std::move(name)), run_(std::move(run)) {}
  const std::string& Name() const { return name_; }
  pellix::Status Run(const pellix::Context& ctx);
  // The outcome of the last Run; success before any.
  const pellix::Status& Result() const { return result_; }

 private:
  std::string name_;
  std::function<pellix::Status(const pellix::Context&)> run_;
  pellix::Status result_;
};

// Runs named tasks on a pool of its own; a name is refused while a task of that name is
// queued or running.
class TaskManager {
 public:
  TaskManager(std::size_t workers, std::size_t max_queued, pellix::logger::LoggerPtr log);
  ~TaskManager();
  [[nodiscard]] pellix::Status Add(std::shared_ptr<FuncTask> task);
  // Refuses new tasks, cancels the running ones' context, drops the queued ones and joins.
  void Stop();

 private:
  pellix::logger::LoggerPtr log_;
  pellix::executor::Pool pool_;
  pellix::executor::TaskGroup group_;
  std::mutex mu_;  // guards names_, stopped_
  std::set<std::string> names_;
  bool stopped_ = false;
};

// Required: store, smb, tvdc, mapper, shares, groups, ledger and logger (Check, in New);
// the others say what their absence means.
struct Collaborators {
  std::shared_ptr<ACLStore> store;
  std::shared_ptr<Cmdable> smb;
  UserChangedRegistrar* user_changed = nullptr;  // may be null
  std::shared_ptr<TVDCClient> tvdc;
  std::shared_ptr<Mapper> mapper;
  std::shared_ptr<SharedDriveManager> shares;
  std::shared_ptr<GroupService> groups;
  // The console's users by id (display names of read views); may be empty.
  std::function<pellix::Result<std::map<Uuid, model::TavosUser>>(const pellix::Context&)> users;
  std::shared_ptr<WormLedger> ledger;
  pellix::logger::LoggerPtr logger;
  // Defaults: the system's account databases, shadow accounts found there.
  std::shared_ptr<LocalAccounts> accounts;
  std::shared_ptr<ShadowLookup> shadows;
  pellix::clock::Clock* clock = nullptr;  // the system clock when null

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("acl::Collaborators",
                                  {PX_MEMBER(store), PX_MEMBER(smb), PX_MEMBER(tvdc), PX_MEMBER(mapper), PX_MEMBER(shares),
                                   PX_MEMBER(groups), PX_MEMBER(ledger), PX_MEMBER(logger)});
  }
};

// Required: none (tuning values, each with its default).
struct Options {
  bool trash_owner_baseline = true;
  // Each descriptor cache's bounds: a count of entries (0: none of its own) and the
  // memory it may take (0: the cache's default).
  std::size_t sd_cache_entries = 0;
  std::size_t sd_cache_bytes = cache::kDefaultMaxBytes;
  std::size_t workers = 4;
  std::size_t max_queued = 256;
};

using PreUserDeleteFn = std::function<pellix::Status(model::User user)>;

// One path of a batch read: its descriptor or its own failure.
struct ACLRead {
  std::shared_ptr<const ntacl::SecurityDescriptor> sd;  // set unless `err`; shared with the cache
  std::optional<pellix::Error> err;
};

// What a job's subtree write reports: nodes done (and the total, 0 when not counted) and
// the failures (true: the failure counts).
// Required: none (the arguments of one call).
struct WalkOptions {
  std::function<void(std::int64_t done, std::int64_t total)> progress;
  std::function<bool(std::string_view path, const pellix::Error&)> fail;
};

// Options of an update or replace job: a hook called with the job's node once the job
// has not failed (also after a partial success), and entries of unmanaged principals to
// drop from the node (each removal drops one matching entry).
// Required: none (the arguments of one call).
struct WriteOptions {
  std::function<void(const Ref&)> on_succeeded;
  std::vector<ntacl::ACE> removals;
};
using WriteOption = std::function<void(WriteOptions&)>;
WriteOption OnSucceeded(std::function<void(const Ref&)> fn);
WriteOption WithRemovals(std::vector<ntacl::ACE> aces);

// One entry of a descriptor with the identity of its SID.
struct ResolvedACE {
  Identity principal;
  ntacl::ACEType type = ntacl::kAccessAllowed;
  ntacl::AccessMask mask;
  ntacl::ACEFlags flags;
  // For an inherited entry of a single item's view: the ancestor whose explicit entry it
  // comes from (its path, or the drive's name for the root); empty otherwise.
  std::string inherited_from;
};

// The ACL view of one item (or drive root) for one caller: whether the drive is under
// ACLs, the kind of job in flight on the item, the caller's effective mask when it could
// be computed, and the entries the interface shows (shadow accounts and the built-in
// administrators left out).
struct ACLInfo {
  State state = State::kRBAC;
  Status status = Status::kIdle;
  bool inheritance_enabled = false;
  ntacl::AccessMask effective;
  bool has_effective = false;
  std::vector<ResolvedACE> aces;
};
using SharedACLInfo = std::shared_ptr<const ACLInfo>;
// One drive's root view of a batch, or the failure of its state query.
struct DriveACLView {
  ACLInfo acl;
  std::optional<pellix::Error> err;
};

// For each entry of `aces`, the label of the nearest ancestor (read through `reader`)
// holding the explicit inheritable entry it comes from: the ancestor's path, or
// `root_label` for the root; empty for explicit entries and those no ancestor explains.
// A trash item's walk ends at its drive's data root. A failed read ends the walk.
using SDReader = std::function<pellix::Result<ntacl::SecurityDescriptor>(const Ref&)>;
[[nodiscard]] pellix::Result<std::vector<std::string>> InheritedSources(const std::vector<ntacl::ACE>& aces,
                                                                        const SDReader& reader, const Ref& ref,
                                                                        std::string_view root_label);

// The root entries one user or group holds on one drive.
struct DriveACLEntry {
  Uuid drive_id{};
  std::string drive_name;
  ntacl::AccessMask effective;  // the user's mask over the whole root, when has_effective
  bool has_effective = false;
  std::vector<ResolvedACE> aces;
};
// The complete wanted root entries of a principal on one drive.
struct DriveACEsInput {
  Uuid drive_id{};
  std::vector<ntacl::ACE> aces;
};
// The principal's root entries on one drive replaced, optionally only where it has some.
struct DriveACEsPatch {
  Uuid drive_id{};
  std::vector<ntacl::ACE> aces;
  bool require_existing = false;
};
// One job a per-principal write started.
struct DriveJobRef {
  Uuid drive_id{};
  std::string drive_name;
  Uuid job_id{};
};

// The key of an entry: "type|flags|mask|SID" with the mask in hexadecimal ("0x1f01ff").
std::string ACEKey(const ntacl::ACE& ace);
// The same entries, in any order (duplicates count).
bool ACEsEqual(const std::vector<ntacl::ACE>& a, const std::vector<ntacl::ACE>& b);

// One local account that receives a drive member's role.
struct Assignment {
  Uuid user_id{};
  std::uint32_t unix_uid = 0;
  std::string role;
};
// One group grant.
struct GroupAssignment {
  Uuid group_id{};
  std::uint32_t rid = 0;
  std::string role;
};

// The caller of a request in NT terms; the zero value when it could not be resolved.
struct ResolvedCaller {
  eval::Principal principal;
  ntacl::SID shadow_sid;  // zero without a shadow account
};

// What the service tells about its jobs: a job's progress or end (the record as stored
// then), and the service migration going on or ended with its overall status.
struct JobEvent {
  enum class Kind { kProgress, kTerminal, kServiceMigrating, kServiceMigrationCompleted };
  Kind kind = Kind::kProgress;
  Job job;               // progress and terminal
  Uuid job_id{};         // the service migration's id for the others
  RunStatus status;      // completed
};
using JobEventHandler = std::function<void(const JobEvent&)>;

// The overall status of a migration from its drive jobs: "in-progress" while one runs,
// else "succeeded" when every one succeeded or was skipped (also for none),
// "partially-successful" when some did, "failed" when none did.
RunStatus MigrationStatus(const std::vector<Job>& jobs);

// The entry that stands in for an empty list on a drive root or a protected node:
// the built-in administrators with the editor mask, inherited by everything below.
ntacl::ACE AdminFloorACE();
// The descriptor every write of the service sets: self-relative, a DACL of these entries,
// no owner, group or SACL.
ntacl::SecurityDescriptor DACLOnly(std::vector<ntacl::ACE> aces);
// The role a combined allowed mask stands for on a drive: "owner" with every bit of the
// owner mask, else "editor" with any bit of changing content, else "viewer".
std::string RoleOfMask(ntacl::AccessMask mask);
// The role name of a role id ("admin", "owner", "editor", "viewer"); empty for others.
std::string RoleNameOf(const Uuid& role_id);
// "ACL_NO_SPACE" when `available` bytes cannot take `nodes` KiB-sized descriptor writes.
[[nodiscard]] pellix::Status CheckSpaceForNodes(std::int64_t nodes, std::uint64_t available);
// The same for the file system that holds `path`; no check when it cannot be asked.
[[nodiscard]] pellix::Status EnsureSpaceForNodes(const std::string& path, std::int64_t nodes);
// The node's parent (the root's parent is the root).
Ref ParentRef(const Ref& ref);

class CoreService {
 public:
  // Refuses a missing collaborator ("acl: New: ACLStore is required", ...), a wiring fault.
  [[nodiscard]] static pellix::Result<std::unique_ptr<CoreService>> New(Collaborators deps, Options opts = {});
  ~CoreService();
  CoreService(const CoreService&) = delete;
  CoreService& operator=(const CoreService&) = delete;

  // Settings and drive state.
  [[nodiscard]] pellix::Result<bool> ACLEnabled(const pellix::Context& ctx);
  [[nodiscard]] pellix::Result<bool> EnabledByDefault(const pellix::Context& ctx);
  [[nodiscard]] pellix::Status MarkEnabledByDefault(const pellix::Context& ctx);
  [[nodiscard]] pellix::Result<std::vector<ActiveDrive>> ActiveSharedDrives(const pellix::Context& ctx);
  [[nodiscard]] pellix::Result<DriveState> State(const pellix::Context& ctx, const Ref& ref);
  // True exactly when the drive root's state is "acl".
  [[nodiscard]] pellix::Result<bool> DriveInACLState(const pellix::Context& ctx, const Uuid& drive_id);

  // Jobs.
  [[nodiscard]] pellix::Result<std::optional<Job>> InFlightFor(const pellix::Context& ctx, const Ref& ref);
  [[nodiscard]] pellix::Result<std::map<std::string, Job>> InFlightForPaths(const pellix::Context& ctx, const Uuid& drive_id,
                                                                            const std::vector<std::string>& paths);
  [[nodiscard]] pellix::Result<Job> GetJob(const pellix::Context& ctx, const Uuid& id);
  [[nodiscard]] pellix::Result<std::vector<Job>> Jobs(const pellix::Context& ctx, const Filter& filter);
  // Deletes the terminal ones of the jobs (the migration id stands for every migration
  // job) and their error lists.
  [[nodiscard]] pellix::Result<std::int64_t> DeleteJobs(const pellix::Context& ctx, const std::vector<Uuid>& ids);
  // The job's error list opened read-only; "ACL_NOT_FOUND" for a job without one or a
  // list that cannot be opened.
  [[nodiscard]] pellix::Result<pellix::fileio::UniqueFd> JobErrorList(const pellix::Context& ctx, const Uuid& id);
  // Queues a task; a full queue or a name already known is refused at once.
  [[nodiscard]] pellix::Status AddTask(std::shared_ptr<FuncTask> task);

  // Update and replace jobs (jobs.cpp). The node gets `aces` as its explicit entries
  // (with the entries of principals the service does not manage kept); an update keeps
  // every descendant's explicit entries and recomputes what it inherits, a replace leaves
  // descendants only what they inherit. Admission refuses a locked drive
  // ("DRIVE_UNAVAILABLE") and a job in flight on an overlapping path ("ACL_BUSY"); a job
  // the task queue refuses is failed at once. Answers the job's id; the job runs on the
  // service's workers, beyond the request.
  [[nodiscard]] pellix::Result<Uuid> UpdateChildren(const pellix::Context& ctx, const Ref& ref, std::vector<ntacl::ACE> aces,
                                                    const Uuid& created_by, const std::vector<WriteOption>& opts = {});
  [[nodiscard]] pellix::Result<Uuid> ReplaceChildren(const pellix::Context& ctx, const Ref& ref, std::vector<ntacl::ACE> aces,
                                                     const Uuid& created_by, const std::vector<WriteOption>& opts = {});
  // The admission of an update job without the availability check, recorded with
  // `source` ("drive", "user", "group").
  [[nodiscard]] pellix::Result<Uuid> EnqueueUpdateJob(const pellix::Context& ctx, std::vector<ntacl::ACE> aces,
                                                      std::string_view source, const std::vector<WriteOption>& opts,
                                                      const Ref& ref, const Uuid& created_by);
  // "drive" for the root, "folder" or "file" from the node on disk, empty when unknown.
  std::string JobTargetType(const pellix::Context& ctx, const Ref& ref);
  // `aces`, then the node's explicit entries of principals the service does not manage
  // (those equal to a requested entry left out), less one entry per removal.
  [[nodiscard]] pellix::Result<std::vector<ntacl::ACE>> WithUnmanagedPreserved(const pellix::Context& ctx,
                                                                               const std::vector<ntacl::ACE>& aces,
                                                                               const std::vector<ntacl::ACE>& removals,
                                                                               const Ref& ref);

  // One principal's root entries across the active shared drives (principal.cpp). The
  // listings leave out drives where the principal holds nothing (and drives that cannot
  // be read); a replace is the principal's complete set (drives not named lose its
  // entries), a patch rewrites the named drives only. Writes start one update job per
  // changed drive, sourced "user" or "group", after checking every drive for a job in
  // flight ("ACL_BUSY").
  [[nodiscard]] pellix::Result<std::vector<DriveACLEntry>> UserDriveACLs(const pellix::Context& ctx, std::string_view user_id);
  [[nodiscard]] pellix::Result<std::vector<DriveACLEntry>> GroupDriveACLs(const pellix::Context& ctx, std::string_view group_id);
  [[nodiscard]] pellix::Result<std::vector<DriveJobRef>> ReplaceUserDriveACLs(const pellix::Context& ctx, std::string_view user_id,
                                                                              const std::vector<DriveACEsInput>& inputs,
                                                                              const Uuid& created_by,
                                                                              const std::vector<WriteOption>& opts = {});
  [[nodiscard]] pellix::Result<std::vector<DriveJobRef>> ReplaceGroupDriveACLs(const pellix::Context& ctx,
                                                                               std::string_view group_id,
                                                                               const std::vector<DriveACEsInput>& inputs,
                                                                               const Uuid& created_by,
                                                                               const std::vector<WriteOption>& opts = {});
  [[nodiscard]] pellix::Result<std::vector<DriveJobRef>> PatchUserDriveACLs(const pellix::Context& ctx, std::string_view user_id,
                                                                            const std::vector<DriveACEsPatch>& patches,
                                                                            const Uuid& created_by,
                                                                            const std::vector<WriteOption>& opts = {});
  [[nodiscard]] pellix::Result<std::vector<DriveJobRef>> PatchGroupDriveACLs(const pellix::Context& ctx, std::string_view group_id,
                                                                             const std::vector<DriveACEsPatch>& patches,
                                                                             const Uuid& created_by,
                                                                             const std::vector<WriteOption>& opts = {});

  // A drive's user entries (or group entries) on its root rebuilt from its member roles
  // (or group grants), as one update job sourced "drive" (rbacwrite.cpp); the all-zero id
  // when the root already holds exactly those entries. Entries of other principals stay.
  // Members or grants whose role is not owner, editor or viewer are skipped. Refuses a
  // drive not ACL-managed ("DRIVE_ACL_STATE_CONFLICT"), a locked one ("DRIVE_UNAVAILABLE")
  // and one with a job in flight ("ACL_BUSY").
  [[nodiscard]] pellix::Result<Uuid> ReplaceUserDriveACLFromRBAC(const pellix::Context& ctx, const Uuid& drive_id,
                                                                 const Uuid& created_by);
  [[nodiscard]] pellix::Result<Uuid> ReplaceGroupDriveACLFromRBAC(const pellix::Context& ctx, const Uuid& drive_id,
                                                                  const Uuid& created_by);

  // Items in a drive's trash (trash.cpp). A trashed item's descriptor composed as if it
  // inherited from the drive's data root through the trash (the trash root from the data
  // root, each folder on the way from the level above, explicit entries kept, protected
  // levels kept as they are), with its owner (the descriptor's, else the file's Unix
  // owner; the zero SID when unknown). `path` is inside the trash. Composed levels are
  // cached until the item leaves the trash or the drive root is rewritten.
  struct ComposedTrash {
    ntacl::SecurityDescriptor sd;
    ntacl::SID owner;
  };
  [[nodiscard]] pellix::Result<ComposedTrash> ComposedTrashACL(const pellix::Context& ctx, const Uuid& drive_id,
                                                               std::string_view path);
  // The same for several items of one trash: one resolution of all their levels, one
  // data-root read and one SMB session; each item carries its own failure (a failed root
  // read fails every item).
  struct ComposedTrashRead {
    ntacl::SecurityDescriptor sd;
    ntacl::SID owner;
    std::optional<pellix::Error> err;
  };
  [[nodiscard]] pellix::Result<std::vector<ComposedTrashRead>> BatchComposedTrashACL(const pellix::Context& ctx,
                                                                                    const Uuid& drive_id,
                                                                                    const std::vector<std::string>& paths);
  // The owner of a trashed item keeps read, traverse and delete on it (unless the
  // baseline is switched off).
  ntacl::AccessMask ApplyTrashBaseline(ntacl::AccessMask mask, const ResolvedCaller& caller, const ntacl::SID& owner) const;
  // An item left the trash (restored or deleted): its composed and raw descriptors go.
  void InvalidateTrash(const pellix::Context& ctx, std::string_view path, const Uuid& drive_id);
  // The drive's root was rewritten: every composed descriptor of its trash goes.
  void PurgeComposedTrash(const pellix::Context& ctx, const Uuid& drive_id);

  // Read views with resolved identities (view.cpp). `user_id` is the caller; when it
  // cannot be resolved the views carry no effective mask. A drive not under ACLs answers
  // its state and status alone (GetFilesACL: no views). An item whose descriptor cannot be
  // read answers no entries (and, for a manager, full rights) rather than a failure.
  [[nodiscard]] pellix::Result<ACLInfo> GetDriveACL(const pellix::Context& ctx, const Uuid& drive_id, std::string_view user_id);
  [[nodiscard]] pellix::Result<ACLInfo> GetFileACL(const pellix::Context& ctx, const Uuid& drive_id, std::string_view path,
                                                   std::string_view user_id, bool is_trash);
  // GetFilesACL hands out its views shared: items with equal descriptors and status share one.
  // `known` gives the descriptors the request read already (a listing's filter), by
  // in-drive path, null where it has none: those items are not looked up again.
  using KnownDescriptors = std::function<std::shared_ptr<const ntacl::SecurityDescriptor>(std::string_view path)>;
  [[nodiscard]] pellix::Result<std::vector<SharedACLInfo>> GetFilesACL(const pellix::Context& ctx, const Uuid& drive_id,
                                                                       const std::vector<std::string>& paths,
                                                                       std::string_view user_id, bool is_trash,
                                                                       const KnownDescriptors& known = nullptr);
  // One view per drive, in order; at most one SMB session for the whole batch.
  std::vector<DriveACLView> GetDrivesACL(const pellix::Context& ctx, const std::vector<Uuid>& drive_ids,
                                         std::string_view user_id);

  // After a drive was rolled back to a snapshot: a drive projected no later than the
  // snapshot gets its projection again; an ACL-managed drive otherwise takes its member
  // roles and group grants from the restored root.
  [[nodiscard]] pellix::Status PostSnapshotRestore(const pellix::Context& ctx, const Uuid& drive_id, Time snapshot_time);

  // Identities.
  Identity FromSID(const pellix::Context& ctx, const ntacl::SID& sid);
  [[nodiscard]] pellix::Result<WriteClassification> ClassifySIDForWrite(const pellix::Context& ctx, const ntacl::SID& sid);

  // Descriptors of one node (dacl.cpp). Reads go through the descriptor cache; every
  // write drops the cache entries of the subtree it touched.
  [[nodiscard]] pellix::Result<ntacl::SecurityDescriptor> ReadACL(const pellix::Context& ctx, const Ref& ref);
  // One SMB session for all the paths; per-path failures stay in their entries.
  [[nodiscard]] pellix::Result<std::vector<ACLRead>> BatchReadACL(const pellix::Context& ctx, const std::vector<std::string>& paths,
                                                                  const Uuid& drive_id, bool is_trash = false);
  // Writes the root's entries (inherited below, explicit entries below kept), then
  // brings the drive's member roles and group grants in line with them.
  [[nodiscard]] pellix::Status SetRootDACL(const pellix::Context& ctx, const Uuid& drive_id, std::vector<ntacl::ACE> aces);
  [[nodiscard]] pellix::Status DisableInheritance(const pellix::Context& ctx, const Ref& ref);
  [[nodiscard]] pellix::Status EnableInheritance(const pellix::Context& ctx, const Ref& ref);
  // The node and everything below keep only what they inherit (the root is left alone).
  [[nodiscard]] pellix::Status ResetToInheritedACL(const pellix::Context& ctx, const Ref& ref);
  // After a move or copy: explicit entries kept, inherited ones derived from the new place.
  [[nodiscard]] pellix::Status RebaseInheritedACL(const pellix::Context& ctx, const Ref& ref);
  // An item just made in the data tree of the drive of that display name keeps only what
  // its place gives it, when the drive is ACL-managed; otherwise nothing happens.
  [[nodiscard]] pellix::Status PlaceNewItem(const pellix::Context& ctx, std::string_view drive_name, std::string_view path);
  [[nodiscard]] pellix::Result<std::vector<ntacl::ACE>> ApplyAdminFloor(const pellix::Context& ctx, std::vector<ntacl::ACE> aces,
                                                                        const Ref& ref);
  // The node's descriptor over SMB, not through the cache.
  [[nodiscard]] pellix::Result<ntacl::SecurityDescriptor> ReadRefSD(const pellix::Context& ctx, const Ref& ref);

  // Roles and entries (projection.cpp).
  [[nodiscard]] pellix::Result<std::vector<ntacl::ACE>> BuildShareDACLWithGroups(const pellix::Context& ctx,
                                                                                 const std::vector<Assignment>& users,
                                                                                 const std::vector<GroupAssignment>& groups);
  // An ACL-mode drive never projected gets its roles as its root entries (service on).
  [[nodiscard]] pellix::Status ProjectDrive(const pellix::Context& ctx, const Uuid& drive_id);
  [[nodiscard]] pellix::Status ProjectRecreatedDrive(const pellix::Context& ctx, const Uuid& drive_id);
  // The migration's step for one drive: share reloaded, roles projected, drive stamped.
  [[nodiscard]] pellix::Status ProjectDriveForMigration(const pellix::Context& ctx, const WalkOptions& walk,
                                                        const Uuid& drive_id);
  // Root entries back to member roles and group grants. When an entry cannot be
  // resolved for a reason other than "no such principal", nothing is changed.
  void ProjectRootToRBAC(const pellix::Context& ctx, const std::vector<ntacl::ACE>& aces, const Uuid& drive_id);

  // The service-wide migration (migration.cpp): one job per shared drive still on roles,
  // run one drive after another by one task. Overlapping calls are serialised, so they
  // start one migration and never fail each other's pending jobs. Answers the service
  // migration's id; "ACL_NOTHING_TO_MIGRATE" when no drive needs it.
  [[nodiscard]] pellix::Result<Uuid> EnableAll(const pellix::Context& ctx);
  // Start-up wiring only, before the service is shared.
  void OnJobEvent(JobEventHandler handler);

  // Callers and their rights (caller.cpp).
  [[nodiscard]] pellix::Result<ResolvedCaller> ResolveCaller(const pellix::Context& ctx, std::string_view user_id);
  // The caller's mask on one item of the drive's data tree; every failure gives 0.
  ntacl::AccessMask EffectivePermission(const pellix::Context& ctx, const ResolvedCaller& caller, const Uuid& drive_id,
                                        std::string_view path);
  // The masks of many items with one batch read (no identity resolution); an item that
  // cannot be read gets 0.
  std::vector<ntacl::AccessMask> EffectivePermissions(const pellix::Context& ctx, const ResolvedCaller& caller,
                                                      const Uuid& drive_id, const std::vector<std::string>& paths);
  // The caller's masks on items of the drive's data tree, one after another: one SMB
  // session for all of them (opened at the first item the descriptor cache cannot answer,
  // closed when the function goes), masks only. An item that cannot be read gets 0. Not
  // for concurrent calls.
  std::function<ntacl::AccessMask(std::string_view path)> MaskReader(const pellix::Context& ctx,
                                                                     const ResolvedCaller& caller, const Uuid& drive_id);
  // MaskReader giving also the descriptor each mask comes from (null where none was read).
  struct MaskRead {
    ntacl::AccessMask mask;
    std::shared_ptr<const ntacl::SecurityDescriptor> sd;
  };
  std::function<MaskRead(std::string_view path)> DescriptorReader(const pellix::Context& ctx, const ResolvedCaller& caller,
                                                                  const Uuid& drive_id);
  // The SIDs written for a principal ("user": the account and its shadow; "group").
  [[nodiscard]] pellix::Result<std::vector<ntacl::SID>> ToSIDs(const pellix::Context& ctx, std::string_view kind,
                                                               std::string_view id);

  // Hooks: they log and never fail.
  PreUserDeleteFn PreUserDelete();
  void OnUserChanged(const Uuid& user_id);
  void PostRestore();
  // Start-up wiring only, before the service is shared.
  void AppendPreMigrationFns(std::vector<std::function<void()>> fns);

  // Refuses new tasks, cancels running jobs and joins the workers. Idempotent.
  void Stop();

  cache::Invalidator& SDCache() { return sd_cache_; }
  cache::Invalidator& ComposedCache() { return composed_cache_; }
  IdentityCache& IDCache() { return *id_cache_; }
  DriveResolver& Drives() { return *drives_; }
  bool TrashOwnerBaseline() const { return opts_.trash_owner_baseline; }

 private:
  CoreService(Collaborators deps, Options opts);
  void FailOrphans();
  pellix::Status SetDACL(const pellix::Context& ctx, const std::vector<ntacl::ACE>& aces, const Ref& ref);
  pellix::Status CheckAvailable(const Uuid& drive_id);
  pellix::Status SwitchInheritance(const pellix::Context& ctx, const Ref& ref, bool on);
  pellix::Result<std::vector<Assignment>> LoadAssignments(const pellix::Context& ctx, const Uuid& drive_id);
  pellix::Result<std::pair<std::vector<GroupAssignment>, std::vector<std::string>>> ProjectGroupGrants(
      const pellix::Context& ctx, const Uuid& drive_id);
  pellix::Result<std::vector<std::string>> ProjectAssignments(const pellix::Context& ctx, const WalkOptions* walk,
                                                              const Uuid& drive_id);
  pellix::Status ReloadShareConfig(const pellix::Context& ctx, const Uuid& drive_id);
  pellix::Result<ntacl::SID> AccountSID(const pellix::Context& ctx, const Uuid& user_id);
  pellix::Result<std::vector<ntacl::SID>> UserGroupSIDs(const pellix::Context& ctx, const Uuid& user_id);
  pellix::Status RunServiceMigration(const pellix::Context& ctx);
  void MigrateDrive(const pellix::Context& ctx, const Job& job);
  void NotifyServiceMigrationDone(const pellix::Context& ctx);
  void SettlePendingMigration(const pellix::Context& ctx, std::string_view status, std::string_view code);
  pellix::Result<Uuid> Admit(const pellix::Context& ctx, JobType type, std::vector<ntacl::ACE> aces, std::string_view source,
                             const std::vector<WriteOption>& opts, const Ref& ref, const Uuid& created_by);
  // Creates the job's row and queues its task (the caller holds enqueue_mu_); a refused
  // task fails the row at once.
  pellix::Result<Uuid> QueueWriteJob(const pellix::Context& ctx, JobType type, std::vector<ntacl::ACE> aces,
                                     std::string_view source, WriteOptions wo, const Ref& ref, const Uuid& created_by);
  pellix::Status RunWriteJob(const pellix::Context& ctx, const Uuid& job_id, const Ref& ref, const std::vector<ntacl::ACE>& aces,
                             const WriteOptions& opts, bool replace);
  pellix::Result<std::vector<ntacl::ACE>> UnmanagedExplicit(const pellix::Context& ctx, const std::vector<ntacl::ACE>& aces,
                                                            const Ref& ref);
  pellix::Status SetTargetDACL(const pellix::Context& ctx, const std::vector<ntacl::ACE>& payload, const Ref& ref);
  void FinishWriteJob(const pellix::Context& ctx, const Uuid& id, std::string_view type, std::string_view status,
                      std::string_view code, std::string_view list);
  struct EnqueueDrive {
    Uuid id{};
    std::string name;
    std::vector<ntacl::ACE> aces;
  };
  pellix::Result<std::vector<ntacl::SID>> GroupSIDs(const pellix::Context& ctx, std::string_view group_id);
  pellix::Result<std::vector<DriveACLEntry>> DriveACLsMatching(const pellix::Context& ctx, const std::set<std::string>& sids,
                                                               const eval::Principal* principal);
  // The SIDs whose root entries are the principal's ("user": account and shadow; "group").
  pellix::Result<std::vector<ntacl::SID>> WrittenSIDs(const pellix::Context& ctx, std::string_view kind, std::string_view id);
  pellix::Result<std::vector<DriveJobRef>> ReplaceDriveACLs(const pellix::Context& ctx, std::string_view kind,
                                                            std::string_view id,
                                                            const std::vector<DriveACEsInput>& inputs, const Uuid& created_by,
                                                            const std::vector<WriteOption>& opts);
  pellix::Result<std::vector<DriveJobRef>> PatchDriveACLs(const pellix::Context& ctx, std::string_view kind,
                                                          std::string_view id,
                                                          const std::vector<DriveACEsPatch>& patches, const Uuid& created_by,
                                                          const std::vector<WriteOption>& opts);
  // The principals' preset roles (id to role) as root entries of that kind, written over
  // the root's current entries of that kind.
  pellix::Result<Uuid> ReplaceDriveACLFromRoles(const pellix::Context& ctx, std::string_view kind,
                                                const std::map<std::string, std::string>& roles, const Uuid& drive_id,
                                                const Uuid& created_by);
  pellix::Result<std::vector<DriveJobRef>> EnqueueDriveJobs(const pellix::Context& ctx, std::string_view kind,
                                                            const std::vector<EnqueueDrive>& drives, const Uuid& created_by,
                                                            const std::vector<WriteOption>& opts);
  void Publish(const JobEvent& e);
  void PublishJob(JobEvent::Kind kind, const Uuid& id);
  // Read views: one call's identities by SID text, and the entries of a descriptor with
  // the inheritance switch and the principal's mask.
  using IdentityMemo = std::map<std::string, Identity>;
  ACLInfo ExtractACLElements(const pellix::Context& ctx, IdentityMemo& memo, const ntacl::SecurityDescriptor& sd,
                             const eval::Principal& principal);
  std::optional<std::map<Uuid, model::TavosUser>> UserDisplayNames(const pellix::Context& ctx);
  pellix::Result<ACLInfo> GetACL(const pellix::Context& ctx, std::string_view user_id, const Ref& ref);

  Collaborators d_;
  const Options opts_;
  pellix::clock::Clock& clock_;
  cache::Cache sd_cache_;
  cache::Cache composed_cache_;
  std::shared_ptr<IdentityCache> id_cache_;
  std::unique_ptr<IdentityResolver> identities_;
  std::unique_ptr<DriveResolver> drives_;
  std::vector<std::function<void()>> pre_migration_fns_;
  std::mutex enqueue_mu_;  // serialises the in-flight check and the creation of a write job
  std::mutex enable_mu_;   // serialises EnableAll from its first read to the queued task
  std::vector<JobEventHandler> job_handlers_;
  TaskManager tasks_;
  // Concurrent view reads of one drive root share one read.
  pellix::thread::SingleFlight<std::string, pellix::Result<ntacl::SecurityDescriptor>> root_reads_;
};

// Follows a stream of entries leaving drives' trash: each one's composed and raw
// descriptors (and those below it) are dropped. The subscription holds the service
// weakly; values that arrive after it is gone are ignored.
void OnTrashRemovedEvents(const std::shared_ptr<CoreService>& svc,
                          pellix::observer::subject::Observable<model::TrashRemovedEvent>& subject);

}  // namespace tavix::acl
