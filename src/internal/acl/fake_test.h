// In-memory collaborators of the ACL service for its tests: a store over maps, a mapper,
// local accounts, a shadow lookup and the group service, each with a switch that makes
// its next calls fail.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "internal/acl/interfaces.h"
#include "internal/acl/service.h"
#include "pkg/tvorm/codec.h"

namespace tavix::acl::fake {

// Builds the error of a switched-off backend: for "shared drive" the text is "shared drive:
// connection refused", with the code kInternal.
inline pellix::Error Down(std::string_view what) { return NewError(kInternal, fmt::format("{}: connection refused", what)); }

// An entry allowing `mask` to `sid`, inherited by the files and folders below.
inline ntacl::ACE Allow(std::uint32_t mask, std::string_view sid) {
  ntacl::ACE a;
  a.type = ntacl::kAccessAllowed;
  a.flags = ntacl::ACEFlags(0x03);
  a.mask = mask;
  // The parse result is used unchecked, so the text has to be a well-formed SID.
  a.sid = *ntacl::ParseSID(sid);
  return a;
}

// Tests fill and read the public fields directly, while the service goes through the methods. The
// failing switch reaches only the methods that call Check; others, such as FinishJob, GroupRID,
// IsManager and ListJobs, go on working while it is set.
class Store : public ACLStore {
 public:
  // Taken inside the methods that read or change the maps. It is not recursive, so a test that
  // holds it must not call such a method.
  std::mutex mu;
  std::map<Uuid, Job> jobs;
  std::map<Uuid, model::SharedDrive> drives;
  // The transparent comparison lets a lookup by string_view work without building a string.
  std::map<std::string, Uuid, std::less<>> users;  // name → id
  std::map<std::uint32_t, Uuid> group_rids;
  std::map<Uuid, std::vector<RoleAssignment>> assignments;  // by drive
  std::map<Uuid, std::vector<GroupGrant>> grants;           // by drive
  std::map<Uuid, std::uint32_t> rid_of_group;
  // Ids in the order of the calls, with repeats, and also those of drives the store does not hold.
  std::vector<Uuid> stamped, cleared;
  // Counts the replacements that got past the failing switch; a refused call is not counted.
  std::atomic<int> replaced_migrations{0};
  std::set<Uuid> managers;
  bool service_enabled = false;
  bool enabled_by_default = false;
  std::int64_t reset_count = 0;
  // Atomic, so a test can flip it while the service's threads are calling in.
  std::atomic<bool> failing{false};
  // Raised before the failing check, so refused lookups count too. This lets a test tell a cached
  // answer from a repeated question. Both directions, name to id and id to name, share the first
  // counter.
  std::atomic<int> user_lookups{0}, rid_lookups{0};

  // Callers put this in front of any change to the maps and before taking the lock, so a failing
  // call leaves the stored data as it was.
  pellix::Status Check(std::string_view what) {
    if (failing) return pellix::Fail(Down(what));
    return pellix::Ok();
  }

  std::vector<ActiveDrive> active;  // what ActiveSharedDrives lists
  pellix::Result<std::vector<ActiveDrive>> ActiveSharedDrives(const pellix::Context&) override {
    PX_TRY(Check("active shared drives"));
    std::lock_guard lock(mu);
    return active;
  }
  // Takes away the stamp but leaves acl_type alone, so a drive already on ACLs does not become a
  // migration candidate again. An unknown id is still noted.
  pellix::Status ClearProjected(const pellix::Context&, const Uuid& id) override {
    std::lock_guard lock(mu);
    cleared.push_back(id);
    if (auto it = drives.find(id); it != drives.end()) it->second.rbac_projected_at.reset();
    return pellix::Ok();
  }
  pellix::Status CreateJob(const pellix::Context&, Job& job) override {
    PX_TRY(Check("create job error"));
    std::lock_guard lock(mu);
    // The new id goes into the caller's object first and the copy is stored afterwards, so both
    // carry it. An id set by the caller is overwritten.
    job.id = tvorm::NewUuid();
    jobs[job.id] = job;
    return pellix::Ok();
  }
  // Removes finished jobs only and returns how many went. Given one finished, one running and one
  // unknown id, it returns 1 and the running job stays. An id listed twice counts once.
  pellix::Result<std::int64_t> DeleteJobs(const pellix::Context&, const std::vector<Uuid>& ids) override {
    PX_TRY(Check("delete jobs error"));
    std::lock_guard lock(mu);
    std::int64_t n = 0;
    for (const auto& id : ids) {
      auto it = jobs.find(id);
      if (it != jobs.end() && it->second.IsTerminal()) {
        jobs.erase(it);
        ++n;
      }
    }
    return n;
  }
  pellix::Result<std::vector<GroupGrant>> DriveGroupGrants(const pellix::Context&, const Uuid& id) override {
    PX_TRY(Check("drive group grants"));
    std::lock_guard lock(mu);
    // An id without grants gives an empty list, not an error, and leaves an empty entry behind in
    // the map.
    return grants[id];
  }
  pellix::Result<std::vector<Job>> DriveMigrationJobs(const pellix::Context&) override {
    PX_TRY(Check("list drive migration jobs error"));
    std::lock_guard lock(mu);
    std::vector<Job> out;
    // The jobs come out in the order of their random ids, so a test can't rely on the order in
    // which they were created.
    for (const auto& [id, j] : jobs) {
      if (j.type == kJobDriveMigration) out.push_back(j);
    }
    return out;
  }
  pellix::Result<std::vector<RoleAssignment>> DriveRoleAssignments(const pellix::Context&, const Uuid& id) override {
    PX_TRY(Check("drive role assignments"));
    std::lock_guard lock(mu);
    return assignments[id];
  }
  std::vector<DriveUser> drive_users;  // what DriveUsers lists
  pellix::Result<std::vector<DriveUser>> DriveUsers(const pellix::Context&) override {
    PX_TRY(Check("drive users"));
    // Read without the lock, so the list has to be set before other threads use the store.
    return drive_users;
  }
  pellix::Result<bool> EnabledByDefault(const pellix::Context&) override {
    PX_TRY(Check("read advanced-acl default-on flag"));
    return enabled_by_default;
  }
  // Takes running and pending jobs of every type to failed with the kInterrupted code and returns
  // their number. A second call finds none left and returns 0.
  pellix::Result<std::int64_t> FailOrphans(const pellix::Context&) override {
    PX_TRY(Check("fail orphans error"));
    std::lock_guard lock(mu);
    std::int64_t n = 0;
    for (auto& [id, j] : jobs) {
      if (j.status == kStatusInProgress || j.status == kStatusPending) {
        j.status = RunStatus(kStatusFailed);
        j.error_code = Code(kInterrupted.text());
        ++n;
      }
    }
    return n;
  }
  pellix::Status FinishJob(const pellix::Context&, const Uuid& id, std::string_view status, std::string_view code,
                           std::string_view path) override {
    std::lock_guard lock(mu);
    auto it = jobs.find(id);
    // A job that is gone is no error here, so a late finish after a deletion passes quietly.
    if (it == jobs.end()) return pellix::Ok();
    it->second.status = RunStatus(status);
    // An empty code or path keeps the value already stored, so finishing a job can't wipe an
    // earlier error.
    if (!code.empty()) it->second.error_code = Code(code);
    if (!path.empty()) it->second.error_list_path = std::string(path);
    return pellix::Ok();
  }
  // Returns a copy; changing it does not change the stored job. An unknown id is a kNotFound
  // error, unlike in FinishJob.
  pellix::Result<Job> GetJob(const pellix::Context&, const Uuid& id) override {
    PX_TRY(Check("get job error"));
    std::lock_guard lock(mu);
    auto it = jobs.find(id);
    if (it == jobs.end()) return pellix::Fail(NewError(kNotFound, "job not found"));
    return it->second;
  }
  pellix::Result<std::optional<std::int64_t>> GroupGID(const pellix::Context&, const Uuid&) override {
    // No group has a gid in this store, and the list variant below is likewise empty.
    return std::optional<std::int64_t>();
  }
  pellix::Result<std::vector<std::int64_t>> GroupGIDs(const pellix::Context&, const std::vector<std::string>&) override {
    return {};
  }
  // The result has three forms: an error while the store fails, an empty optional for an unknown
  // rid, and the id. Callers can thus tell "no such group" from "could not ask".
  pellix::Result<std::optional<Uuid>> GroupIDByRID(const pellix::Context&, std::uint32_t rid) override {
    ++rid_lookups;
    PX_TRY(Check("load group id by rid"));
    std::lock_guard lock(mu);
    auto it = group_rids.find(rid);
    if (it == group_rids.end()) return std::optional<Uuid>();
    return std::optional<Uuid>(it->second);
  }
  pellix::Result<std::optional<std::uint32_t>> GroupRID(const pellix::Context&, const Uuid& id) override {
    std::lock_guard lock(mu);
    auto it = rid_of_group.find(id);
    if (it == rid_of_group.end()) return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>(it->second);
  }
  pellix::Result<std::vector<std::uint32_t>> GroupRIDs(const pellix::Context&, const std::vector<std::string>& ids) override {
    std::lock_guard lock(mu);
    std::vector<std::uint32_t> out;
    for (const auto& id : ids) {
      auto parsed = tvorm::ParseUuid(id);
      // A malformed id is skipped, as is a group without a rid. The result can be shorter than the
      // input, so positions in the two lists do not correspond.
      if (!parsed) continue;
      if (auto it = rid_of_group.find(*parsed); it != rid_of_group.end()) out.push_back(it->second);
    }
    return out;
  }
  pellix::Result<bool> IsManager(const pellix::Context&, const Uuid& id) override {
    std::lock_guard lock(mu);
    return managers.contains(id);
  }
  // The filter is ignored and every job comes back, so filtering can't be tested through this
  // store.
  pellix::Result<std::vector<Job>> ListJobs(const pellix::Context&, const Filter&) override {
    std::lock_guard lock(mu);
    std::vector<Job> out;
    for (const auto& [id, j] : jobs) out.push_back(j);
    return out;
  }
  pellix::Status MarkEnabledByDefault(const pellix::Context&) override {
    PX_TRY(Check("mark advanced-acl enabled by default"));
    // Survives for the store's lifetime, so EnabledByDefault reports true from the next call on.
    enabled_by_default = true;
    return pellix::Ok();
  }
  // Shared drives never projected and not on ACLs yet.
  pellix::Result<std::vector<MigrationCandidate>> MigrationCandidates(const pellix::Context&) override {
    PX_TRY(Check("migration candidates"));
    std::lock_guard lock(mu);
    std::vector<MigrationCandidate> out;
    for (const auto& [id, d] : drives) {
      // Both conditions have to hold. A drive set up by ManageDrive has no stamp but its acl_type
      // is "acl", so it is not a candidate; a stamped drive fails on both counts.
      if (!d.rbac_projected_at && d.acl_type != "acl") out.push_back({id, d.status});
    }
    return out;
  }
  pellix::Status ReplaceMigrationJobs(const pellix::Context&, std::vector<Job>& fresh) override {
    PX_TRY(Check("replace migration jobs"));
    // Comes after the failing check, so the count equals the number of replacements carried out.
    ++replaced_migrations;
    std::lock_guard lock(mu);
    // Removes migration jobs whatever their status, running ones included; jobs of other types
    // stay.
    std::erase_if(jobs, [](const auto& kv) { return kv.second.type == kJobDriveMigration; });
    for (auto& j : fresh) {
      // The ids are written into the caller's list as well, so the caller can address the stored
      // jobs afterwards.
      j.id = tvorm::NewUuid();
      jobs[j.id] = j;
    }
    return pellix::Ok();
  }
  pellix::Result<std::int64_t> ResetMigrationState(const pellix::Context&) override {
    PX_TRY(Check("reset migration state"));
    // Hands back the number the test has set and changes no job or drive.
    return reset_count;
  }
  pellix::Result<std::vector<Job>> RunningInFlight(const pellix::Context&, const Uuid& drive_id) override {
    PX_TRY(Check("running jobs error"));
    std::lock_guard lock(mu);
    std::vector<Job> out;
    for (const auto& [id, j] : jobs) {
      // Pending jobs are left out, although FailOrphans treats them as unfinished too.
      if (j.drive_id == drive_id && j.status == kStatusInProgress) out.push_back(j);
    }
    return out;
  }
  pellix::Result<bool> ServiceEnabled(const pellix::Context&) override {
    PX_TRY(Check("read advanced-acl service flag"));
    return service_enabled;
  }
  pellix::Status SetJobProgress(const pellix::Context&, const Uuid& id, std::int64_t processed) override {
    std::lock_guard lock(mu);
    // The value replaces the old one and is not added to it. An unknown id is ignored and the call
    // still succeeds.
    if (auto it = jobs.find(id); it != jobs.end()) it->second.processed = processed;
    return pellix::Ok();
  }
  pellix::Status SetJobRunning(const pellix::Context&, const Uuid& id) override {
    std::lock_guard lock(mu);
    // The former status is not checked, so a finished job would be set running again.
    if (auto it = jobs.find(id); it != jobs.end()) it->second.status = RunStatus(kStatusInProgress);
    return pellix::Ok();
  }
  pellix::Status SetJobTotal(const pellix::Context&, const Uuid& id, std::int64_t total) override {
    std::lock_guard lock(mu);
    if (auto it = jobs.find(id); it != jobs.end()) it->second.total = total;
    return pellix::Ok();
  }
  pellix::Status SettlePendingMigration(const pellix::Context&, std::string_view status, std::string_view code) override {
    std::lock_guard lock(mu);
    for (auto& [id, j] : jobs) {
      // Migrations that are running or finished keep their status; only the ones still waiting are
      // settled.
      if (j.type == kJobDriveMigration && j.status == kStatusPending) {
        j.status = RunStatus(status);
        // Set even when the code is empty, which clears an earlier one, whereas FinishJob would
        // keep it.
        j.error_code = Code(code);
      }
    }
    return pellix::Ok();
  }
  pellix::Result<model::SharedDrive> SharedDriveByID(const pellix::Context&, const Uuid& id) override {
    PX_TRY(Check("shared drive"));
    std::lock_guard lock(mu);
    auto it = drives.find(id);
    // Here a missing drive is an error, while the lookup by name returns an empty optional for it.
    if (it == drives.end()) return pellix::Fail(NewError(kNotFound, "shared drive not found"));
    return it->second;
  }
  pellix::Result<std::optional<Uuid>> SharedDriveIDByName(const pellix::Context&, std::string_view name) override {
    std::lock_guard lock(mu);
    for (const auto& [id, d] : drives) {
      // A scan in id order, so with two drives of the same name the one with the smaller id is
      // found.
      if (d.name == name) return std::optional<Uuid>(id);
    }
    return std::optional<Uuid>();
  }
  // The counterpart of ClearProjected, but it also moves the drive to ACLs, and clearing does not
  // undo that part.
  pellix::Status StampProjected(const pellix::Context&, const Uuid& id) override {
    std::lock_guard lock(mu);
    stamped.push_back(id);
    if (auto it = drives.find(id); it != drives.end()) {
      // A default time is enough to mark the drive as projected, since the store only asks whether
      // a stamp is there.
      it->second.rbac_projected_at = model::Time{};
      it->second.acl_type = "acl";
    }
    return pellix::Ok();
  }
  pellix::Result<std::optional<Uuid>> UserIDByUsername(const pellix::Context&, std::string_view name) override {
    // Counted ahead of the failing check, so a test sees attempts and not just answers.
    ++user_lookups;
    PX_TRY(Check("load user id"));
    std::lock_guard lock(mu);
    auto it = users.find(name);
    if (it == users.end()) return std::optional<Uuid>();
    return std::optional<Uuid>(it->second);
  }
  pellix::Result<std::string> UsernameByID(const pellix::Context&, const Uuid& id) override {
    ++user_lookups;
    PX_TRY(Check("load user name"));
    std::lock_guard lock(mu);
    for (const auto& [name, uid] : users) {
      // The map is keyed by name, so this direction is a scan; if several names had the same id,
      // the alphabetically first would win.
      if (uid == id) return name;
    }
    return pellix::Fail(NewError(kNotFound, "user not found"));
  }
};

// The base is written with its namespace because this class has the same name.
class Mapper : public acl::Mapper {
 public:
  // The user SIDs used in the tests are this value plus one number, for example
  // S-1-5-21-100-200-300-1001.
  ntacl::SID machine = *ntacl::ParseSID("S-1-5-21-100-200-300");
  // The two directions are separate maps and are not kept in step. A test that needs both has to
  // fill both.
  std::map<std::string, std::uint32_t> sid_to_uid;  // by SID text
  std::map<std::uint32_t, ntacl::SID> uid_to_sid;
  std::map<std::string, ForeignIdentity> foreign;
  bool joined = false;  // a directory domain
  std::atomic<bool> failing{false};
  std::atomic<int> sid_lookups{0}, foreign_lookups{0};
  std::vector<std::string> changed_users;
  std::vector<std::uint32_t> evicted_uids;
  // Three states: an empty optional makes RefreshMachineSID fail, otherwise the value is what it
  // reports.
  std::optional<bool> refresh_result = false;

  // The order of the checks decides the answer: a failing directory gives kInternal, a machine
  // outside a domain gives kNotFound, and a joined one with an unknown SID gives an empty identity
  // as a success. A test of the last case therefore has to set joined.
  pellix::Result<ForeignIdentity> ForeignIdentityOf(const pellix::Context&, const ntacl::SID& sid) override {
    ++foreign_lookups;
    if (failing) return pellix::Fail(NewError(kInternal, "directory lookup: timeout"));
    if (!joined) {
      return pellix::Fail(
          NewError(kNotFound, fmt::format("unknown principal: {} (no AD backend on non-joined NAS)", sid.String())));
    }
    auto it = foreign.find(sid.String());
    if (it == foreign.end()) return ForeignIdentity{};
    return it->second;
  }
  ntacl::SID MachineSID() override { return machine; }
  // The two notifications only note their argument, so a test can check that the service passed
  // the event on, and in which order.
  void OnUserChanged(std::string_view id) override { changed_users.emplace_back(id); }
  void PreLocalUserDelete(std::uint32_t uid) override { evicted_uids.push_back(uid); }
  pellix::Result<bool> RefreshMachineSID() override {
    if (!refresh_result) return pellix::Fail(NewError(kInternal, "read machine SID"));
    return *refresh_result;
  }
  // The codes separate a lookup that could not run, kInternal, from a SID that has no uid,
  // kNotFound. The call is counted in either case.
  pellix::Result<std::uint32_t> SIDToUID(const pellix::Context&, const ntacl::SID& sid) override {
    ++sid_lookups;
    if (failing) return pellix::Fail(NewError(kInternal, "passdb: tdb locked"));
    auto it = sid_to_uid.find(sid.String());
    if (it == sid_to_uid.end()) return pellix::Fail(NewError(kNotFound, fmt::format("unknown principal: {}", sid.String())));
    return it->second;
  }
  // Follows the same two error codes as the other direction but keeps no count.
  pellix::Result<ntacl::SID> UIDToSID(const pellix::Context&, std::uint32_t uid) override {
    if (failing) return pellix::Fail(NewError(kInternal, "passdb: tdb locked"));
    auto it = uid_to_sid.find(uid);
    if (it == uid_to_sid.end()) {
      return pellix::Fail(NewError(kNotFound, fmt::format("unknown principal: uid {} not in passdb", uid)));
    }
    return it->second;
  }
};

// Each lookup has three results: an error while failing is set, an empty optional for an unknown
// name or number, and the value. An unknown account is therefore not an error, unlike in Mapper.
class Accounts : public LocalAccounts {
 public:
  std::map<std::string, std::uint32_t, std::less<>> users;
  std::map<std::uint32_t, std::string> groups;
  std::atomic<bool> failing{false};

  pellix::Result<std::optional<std::uint32_t>> UIDByName(std::string_view name) override {
    if (failing) return pellix::Failf("lookup user {:?}: nss unavailable", name);
    auto it = users.find(name);
    if (it == users.end()) return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>(it->second);
  }
  pellix::Result<std::optional<std::string>> NameByUID(std::uint32_t uid) override {
    if (failing) return pellix::Failf("lookup uid {}: nss unavailable", uid);
    // The scan runs in name order, so of two names with the same uid the alphabetically first is
    // returned.
    for (const auto& [name, u] : users) {
      if (u == uid) return std::optional<std::string>(name);
    }
    return std::optional<std::string>();
  }
  pellix::Result<std::optional<std::string>> GroupNameByGID(std::uint32_t gid) override {
    if (failing) return pellix::Failf("lookup gid {}: nss unavailable", gid);
    auto it = groups.find(gid);
    if (it == groups.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
};

// Has no failing state: a missing shadow is an empty optional, and with an empty map no user has
// one.
class Shadows : public ShadowLookup {
 public:
  std::map<Uuid, ntacl::SID> sids;
  std::optional<ntacl::SID> ShadowSID(const pellix::Context&, const Uuid& id) override {
    auto it = sids.find(id);
    if (it == sids.end()) return std::nullopt;
    return it->second;
  }
};

class Groups : public GroupService {
 public:
  std::map<Uuid, std::string> names;
  std::map<Uuid, std::vector<std::string>> members;
  // Holds the member maps without the drive they were meant for, so a test with several drives has
  // to tell them apart by content.
  std::vector<std::map<Uuid, std::string>> replaced;  // every ReplaceDriveGroupMembers
  std::map<Uuid, std::vector<Uuid>> user_groups;
  pellix::Result<GidAndMembers> EnsureGroupGid(const pellix::Context&, const Uuid& id) override {
    // Every group gets the gid 5000, so groups can't be told apart by it. A group without members
    // gives an empty name list.
    return GidAndMembers{.gid = 5000, .member_names = members[id]};
  }
  pellix::Result<std::vector<Uuid>> GetGroupIDsByUserID(const pellix::Context&, const Uuid& id) override {
    return user_groups[id];
  }
  std::optional<std::string> GroupNameByID(const pellix::Context&, const Uuid& id) override {
    auto it = names.find(id);
    if (it == names.end()) return std::nullopt;
    return it->second;
  }
  std::mutex mu;  // jobs of several drives run at once
  pellix::Status ReplaceDriveGroupMembers(const pellix::Context&, const Uuid&, const std::map<Uuid, std::string>& m) override {
    std::lock_guard lock(mu);
    replaced.push_back(m);
    return pellix::Ok();
  }
};

// Answers without keeping anything: a descriptor passed to Set is discarded and Get returns an
// empty one. Suited to tests in which the SMB side plays no part; RecordingSMB is the one that
// remembers.
class SMB : public Cmdable {
 public:
  pellix::Status DisableInheritance(const pellix::Context&, const Target&) override { return pellix::Ok(); }
  pellix::Status EnableInheritance(const pellix::Context&, const Target&) override { return pellix::Ok(); }
  pellix::Result<ntacl::SecurityDescriptor> Get(const pellix::Context&, const Target&) override {
    return ntacl::SecurityDescriptor{};
  }
  pellix::Status Set(const pellix::Context&, const Target&, const ntacl::SecurityDescriptor&,
                     const std::vector<SetOption>&) override {
    return pellix::Ok();
  }
  pellix::Result<std::unique_ptr<Session>> WithSession(const pellix::Context&) override {
    // Sessions are refused with kNotSupported, while the direct calls succeed, so a caller that
    // insists on a session gets an error from this fake.
    return pellix::Fail(NewError(kNotSupported, "no sessions here"));
  }
};

// One flag answers for all drives, and the reloads are kept by name in the order they came. The
// member maps are stored without their drive id.
class Shares : public SharedDriveManager {
 public:
  bool available = true;
  std::vector<std::string> reloaded;                 // drive names
  std::vector<std::map<Uuid, Uuid>> replaced;        // every ReplaceDriveUserMembers
  std::mutex mu;  // jobs of several drives run at once
  bool DriveAvailable(const Uuid&) override { return available; }
  pellix::Status ReloadSambaConfig(const model::SharedDrive& d) override {
    std::lock_guard lock(mu);
    reloaded.push_back(d.name);
    return pellix::Ok();
  }
  pellix::Status ReplaceDriveUserMembers(const Uuid&, const std::map<Uuid, Uuid>& m) override {
    std::lock_guard lock(mu);
    replaced.push_back(m);
    return pellix::Ok();
  }
};

// SMB access over descriptors kept by target path, recording every write.
class RecordingSMB : public Cmdable {
 public:
  // The options are kept in their resolved form, so a test can read a field such as opts.propagate
  // without applying the option list itself.
  struct Write {
    Target target;
    ntacl::SecurityDescriptor sd;
    SetOptions opts;
  };
  std::mutex mu;
  // The drive is not part of the key: the same path on two drives shares one descriptor.
  std::map<std::string, ntacl::SecurityDescriptor> sds;  // by rel_path
  std::vector<Write> writes;
  // One text per call in call order, for example "off /docs" and then "on /docs". The descriptors
  // themselves are not changed by these calls.
  std::vector<std::string> inherit_calls;
  // Stays in force until the test resets it, so every Set fails while it holds a value.
  std::optional<pellix::Error> set_error;
  std::atomic<int> gets{0}, sessions{0};
  pellix::Status DisableInheritance(const pellix::Context&, const Target& t) override {
    std::lock_guard lock(mu);
    inherit_calls.push_back("off " + t.rel_path);
    return pellix::Ok();
  }
  pellix::Status EnableInheritance(const pellix::Context&, const Target& t) override {
    std::lock_guard lock(mu);
    inherit_calls.push_back("on " + t.rel_path);
    return pellix::Ok();
  }
  pellix::Result<ntacl::SecurityDescriptor> Get(const pellix::Context&, const Target& t) override {
    // Counted before the lookup, so reads of a missing path are included. A test can thus tell
    // that an item was dropped without being read.
    ++gets;
    std::lock_guard lock(mu);
    auto it = sds.find(t.rel_path);
    // A path with no descriptor is the simple way for a test to make reads fail.
    if (it == sds.end()) return pellix::Fail(NewError(kNotFound, "no such file " + t.rel_path));
    return it->second;
  }
  pellix::Status Set(const pellix::Context&, const Target& t, const ntacl::SecurityDescriptor& sd,
                     const std::vector<SetOption>& opts) override {
    std::lock_guard lock(mu);
    // Recorded before the error is looked at, so a refused write shows up in the list although the
    // stored descriptor stays as it was.
    writes.push_back({t, sd, ResolveSetOptions(opts)});
    if (set_error) return pellix::Fail(*set_error);
    // The whole descriptor is replaced, not merged: an owner left empty in the write is empty in
    // the next read.
    sds[t.rel_path] = sd;
    return pellix::Ok();
  }
  // A session that passes each call to the object that lent it, so reads and writes made through a
  // session are recorded in the same lists as direct ones.
  class Lent final : public Session {
   public:
    explicit Lent(RecordingSMB& smb) : smb_(smb) {}
    pellix::Status DisableInheritance(const pellix::Context& ctx, const Target& t) override { return smb_.DisableInheritance(ctx, t); }
    pellix::Status EnableInheritance(const pellix::Context& ctx, const Target& t) override { return smb_.EnableInheritance(ctx, t); }
    pellix::Result<ntacl::SecurityDescriptor> Get(const pellix::Context& ctx, const Target& t) override { return smb_.Get(ctx, t); }
    pellix::Status Set(const pellix::Context& ctx, const Target& t, const ntacl::SecurityDescriptor& sd,
                       const std::vector<SetOption>& opts) override {
      return smb_.Set(ctx, t, sd, opts);
    }
    // A session opened from a session is counted like any other and also refers to the lending
    // object.
    pellix::Result<std::unique_ptr<Session>> WithSession(const pellix::Context& ctx) override { return smb_.WithSession(ctx); }
    // Nothing is released here, and the session would go on working after it.
    pellix::Status Close() override { return pellix::Ok(); }

   private:
    // A plain reference, so the lending object has to outlive its sessions.
    RecordingSMB& smb_;
  };
  pellix::Result<std::unique_ptr<Session>> WithSession(const pellix::Context&) override {
    // Lets a test check how many sessions were opened, for instance whether one was shared by
    // several calls.
    ++sessions;
    return std::unique_ptr<Session>(std::make_unique<Lent>(*this));
  }
};

// Both calls succeed and leave no trace, so a test can't see whether the service made them.
class TVDC : public TVDCClient {
 public:
  pellix::Status SambaReload() override { return pellix::Ok(); }
  pellix::Status SambaUserOn(std::string_view) override { return pellix::Ok(); }
};

class Ledger : public WormLedger {
 public:
  // No file has a ledger record, so with this fake nothing is found for any drive and inode-like
  // number passed in.
  pellix::Result<std::optional<Record>> Get(const Uuid&, std::uint64_t) override { return std::optional<Record>(); }
};

class Registrar : public UserChangedRegistrar {
 public:
  std::map<std::string, std::function<void(const Uuid&)>> handlers;
  void Register(std::string name, std::function<void(const Uuid&)> handler) override {
    // A second registration under the same name replaces the first. A test fires an event by
    // calling the stored function itself.
    handlers[std::move(name)] = std::move(handler);
  }
};

// The service's collaborators over fakes: the given ones, the others silent defaults.
inline Collaborators Wire(std::shared_ptr<ACLStore> store, std::shared_ptr<Cmdable> smb, std::shared_ptr<acl::Mapper> mapper,
                          std::shared_ptr<LocalAccounts> accounts, std::shared_ptr<SharedDriveManager> shares,
                          std::shared_ptr<GroupService> groups) {
  // The fakes made in here can be reached only through the returned struct, so a test that needs,
  // say, a shadow replaces that member before building the service.
  Collaborators c;
  c.store = std::move(store);
  c.smb = std::move(smb);
  c.tvdc = std::make_shared<TVDC>();
  c.mapper = std::move(mapper);
  c.shares = std::move(shares);
  c.groups = std::move(groups);
  c.ledger = std::make_shared<Ledger>();
  c.logger = pellix::logger::Discard();
  c.accounts = std::move(accounts);
  // Left empty, so no user has a shadow unless the test supplies its own lookup.
  c.shadows = std::make_shared<Shadows>();
  return c;
}

// The shared drive `id` under ACLs in `store`, with the service switched on.
inline void ManageDrive(Store& store, const Uuid& id, std::string name) {
  // The stamp and the status keep their defaults; being on ACLs rests on acl_type alone. A drive
  // already stored under this id is overwritten.
  model::SharedDrive d;
  d.id = id;
  d.name = std::move(name);
  d.acl_type = "acl";
  store.drives[id] = d;
  // The switch belongs to the whole store, not to this drive. Neither change takes the lock, so
  // call this before other threads use the store.
  store.service_enabled = true;
}

// A job of that type in progress on `path` of the drive, stored in `store`.
inline void AddRunningJob(Store& store, const Uuid& drive, std::string_view type, std::string path) {
  Job j;
  // A new id each time, so repeated calls on the same path add separate jobs.
  j.id = tvorm::NewUuid();
  j.type = JobType(type);
  j.drive_id = drive;
  j.file_path = std::move(path);
  j.status = RunStatus(kStatusInProgress);
  // Locked because a test may add a job while the service is already at work on the store.
  std::lock_guard lock(store.mu);
  store.jobs[j.id] = j;
}
// An update job in progress on `path` of the drive, stored in `store`.
inline void AddRunningUpdate(Store& store, const Uuid& drive, std::string path) {
  AddRunningJob(store, drive, kJobACLUpdate, std::move(path));
}

// The SID the fakes give the n-th user of a ManagedDrive (0-based).
inline std::string UserSID(std::size_t n) { return fmt::format("S-1-5-21-100-200-300-{}", 1001 + n); }

// One ACL-managed drive over the fakes, for the tests of the routes that ask the service:
// the users in order (name, id) get uid 2001, 2002, ... and UserSID(0), UserSID(1), ...;
// the descriptors are the test's to set in `smb->sds` (by "/"-rooted path).
struct ManagedDrive {
  std::shared_ptr<Store> store = std::make_shared<Store>();
  std::shared_ptr<RecordingSMB> smb = std::make_shared<RecordingSMB>();
  std::shared_ptr<Mapper> mapper = std::make_shared<Mapper>();
  std::shared_ptr<Accounts> accounts = std::make_shared<Accounts>();
  // Stays null if the service could not be built, so a test should check it before the first call.
  std::shared_ptr<CoreService> svc;

  ManagedDrive(const Uuid& drive, std::string name, const std::vector<std::pair<std::string, Uuid>>& users) {
    ManageDrive(*store, drive, std::move(name));
    for (std::size_t i = 0; i < users.size(); ++i) {
      // The position ties the pieces together: the second user, i = 1, gets uid 2002 and the SID
      // ending in 1002. The uid and the last part of the SID differ, so code that mixes them up
      // does not pass by luck.
      const auto uid = static_cast<std::uint32_t>(2001 + i);
      store->users[users[i].first] = users[i].second;
      accounts->users[users[i].first] = uid;
      // Only the way from uid to SID is filled. SIDToUID answers kNotFound for these users until
      // the test fills sid_to_uid too.
      mapper->uid_to_sid[uid] = *ntacl::ParseSID(UserSID(i));
    }
    // The drive and the users are in place before the service is made, so whatever it reads at its
    // start already sees them.
    auto made = CoreService::New(Wire(store, smb, mapper, accounts, std::make_shared<Shares>(), std::make_shared<Groups>()));
    if (made) svc = std::move(*made);
  }
};

}  // namespace tavix::acl::fake
