// The required collaborators of the remote backup managers that a test does not look at,
// each a stand-in that does nothing: a database pool that is never connected (every
// statement fails), users known only as active accounts, no WORM drives, no schedules,
// no remotes, destination and peer write-once checks that pass, a console without a
// name, no NFS-isolated drive, a sync worker that runs nothing. Members the test set stay
// as they are.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/drives/drives.h"
#include "internal/remotebackup/executor.h"
#include "internal/remotebackup/hooks.h"
#include "internal/remotebackup/local_server.h"
#include "internal/remotebackup/schedule.h"
#include "internal/remotebackup/task_manager.h"
#include "internal/remotebackup/validation.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pkg/tvorm/codec.h"

namespace tavix::remotebackup::rbtest {

// A pool over no server: nothing is connected, every statement fails.
inline std::shared_ptr<pellix::database::Service> UnconnectedDb() { return pellix::database::New({}); }

// Every user is an active account with nothing more known of it.
struct ActiveUsers final : UserDirectory {
  // Only the id can make this fail: text that ParseUuid rejects returns that parse error, so tests
  // must pass real UUID text as user ids. Fields other than id and user_status keep their
  // defaults.
  pellix::Result<model::TavosUser> GetUser(std::string_view id) const override {
    model::TavosUser u;
    PX_ASSIGN_OR_RETURN(u.id, tvorm::ParseUuid(id));
    u.user_status = std::string(model::kUserStatusActive);
    return u;
  }
};
struct NoWormDrives final : WormConfigLookup {
  pellix::Result<std::map<std::string, std::string>> WormInfoByDriveID(const pellix::Context&,
                                                                       const std::vector<std::string>&) override {
    // An empty map counts as success and says that none of the asked drives has a WORM
    // configuration. ValidateLocalWormDestination, for one, refuses only ids it finds in the map.
    return std::map<std::string, std::string>{};
  }
};
// The two methods answer differently: looking up an SSO id fails with kUnavailable, while the
// write-once check passes. A test that needs an SSO id has to set its own prober.
struct NoPeerWorm final : PeerWormProber {
  pellix::Result<std::string> LookupSsoID(const pellix::Context&, const Uuid&) override {
    return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "no identity service in this test"));
  }
  pellix::Status ValidateRemoteWormDestination(const pellix::Context&, std::string_view, std::string_view, std::string_view,
                                               bool) override {
    return pellix::Ok();
  }
};
// Both checks pass whatever the folder, the user or the keep flag, so a test about refused
// destinations must bring its own checker.
struct DriveChecksPass final : DestinationDriveChecker {
  pellix::Status ValidateDestinationDriveStatus(const pellix::Context&, std::string_view, const Uuid&) override {
    return pellix::Ok();
  }
  pellix::Status ValidateLocalWormDestination(const pellix::Context&, std::string_view, bool) override { return pellix::Ok(); }
};
struct NoSchedules final : ScheduleManager {
  pellix::Status ApplySchedule(const Uuid&, const SnapshotSchedule&) override { return pellix::Ok(); }
  // The tasks in the span are left as they came, so a next run time set by the test survives.
  void UpdateNextRunTime(std::span<RemoteBackupTask>) override {}
};
struct NoRemotes final : RemoteConfigManager {
  // Shared by the methods below, so that each of them fails with the same kind and text. Creating,
  // reading, updating and deleting a remote therefore all report kUnavailable.
  static pellix::Error None() { return pellix::Error(pellix::Kind::kUnavailable, "no remote configurations in this test"); }
  pellix::Result<CreatedRemote> CreateStaticRemote(const pellix::Context&, const Uuid&, std::string_view) override {
    return pellix::Fail(None());
  }
  pellix::Result<CreatedRemote> CreateStaticLocalRemote(const pellix::Context&, const Uuid&, const Uuid&) override {
    return pellix::Fail(None());
  }
  pellix::Result<RemoteBackupRemote> GetRemote(const pellix::Context&, std::string_view) override { return pellix::Fail(None()); }
  pellix::Result<rollback::Fn> UpdateRemote(const pellix::Context&, std::string_view, std::string_view) override {
    return pellix::Fail(None());
  }
  pellix::Result<rollback::Fn> DeleteRemote(const pellix::Context&, std::string_view) override { return pellix::Fail(None()); }
};
struct NoOverlap final : LocalServerManager {
  pellix::Status CheckLocalSrcDstOverlap(const pellix::Context&, const Uuid&, const std::vector<std::string>&,
                                         std::string_view) override {
    return pellix::Ok();
  }
};
// Listing succeeds with no entries, but moving fails: a caller that got Ok from a move could go on
// as if the folder were at its new place.
struct NoFolders final : DirOperator {
  pellix::Result<std::vector<std::string>> ListDir(const pellix::Context&, std::string_view, std::string_view) override {
    return std::vector<std::string>{};
  }
  pellix::Status MoveDir(const pellix::Context&, std::string_view, std::string_view, std::string_view) override {
    return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "no remote folders in this test"));
  }
};
struct UnnamedConsole final : SystemManager {
  std::string ConsoleName() const override { return {}; }
};
struct UnknownZone final : TimezoneSource {
  std::string Timezone() const override { return {}; }
};
struct NoNFSIsolation final : NFSIsolationChecker {
  pellix::Result<bool> IsSourceDirsNFSIsolated(const pellix::Context&, std::span<const std::string>) override { return false; }
  pellix::Result<bool> IsDestinationDirNFSIsolated(const pellix::Context&, std::string_view, std::string_view) override {
    return false;
  }
};
// Runs nothing: every sync fails at once.
struct NoSyncWorker final : SyncTaskWorker {
  void Start() override {}
  void Stop() override {}
  SyncOutcome Sync(const pellix::Context&, const SyncEventEmitter&, const ExecuteSyncParameters&) override {
    // The failure travels inside the outcome's err, since Sync returns no Result. The emitter is
    // never called, so a test sees no sync events from this worker.
    return SyncOutcome{.reports = {}, .err = pellix::Error(pellix::Kind::kUnavailable, "no sync worker in this test")};
  }
};
// No source folder resolves; the destination drive is not encrypted.
struct NoSources final : RunSources {
  SourcePaths GetSourcePaths(const pellix::Context&, std::span<const std::string> dirs, const model::User&) override {
    SourcePaths out;
    // Both lists get one default element per asked folder, so index i still belongs to dirs[i].
    // For two folders each list has two elements; leaving them empty would break a caller that
    // indexes by folder.
    out.helpers.resize(dirs.size());
    out.names.resize(dirs.size());
    return out;
  }
  pellix::Result<bool> ProbeDstDriveState(const pellix::Context&, const RemoteBackupTask&) override { return false; }
};

// Fills the options in place and touches only members that are null, so it must run after the test
// has set its own and before the options are handed on. Each call that finds no db makes a new
// unconnected pool.
inline void QuietCollaborators(ExecutorOptions& o) {
  if (!o.db) o.db = UnconnectedDb();
  if (!o.worker) o.worker = std::make_shared<NoSyncWorker>();
  if (!o.system) o.system = std::make_shared<UnnamedConsole>();
  if (!o.sources) o.sources = std::make_shared<NoSources>();
  if (!o.nfs) o.nfs = std::make_shared<NoNFSIsolation>();
}

inline void QuietCollaborators(TaskManagerOptions& o) {
  if (!o.db) o.db = UnconnectedDb();
  if (!o.users) o.users = std::make_shared<ActiveUsers>();
  if (!o.schedules) o.schedules = std::make_shared<NoSchedules>();
  if (!o.remotes) o.remotes = std::make_shared<NoRemotes>();
  if (!o.local) o.local = std::make_shared<NoOverlap>();
  if (!o.system) o.system = std::make_shared<UnnamedConsole>();
  if (!o.dirs) o.dirs = std::make_shared<NoFolders>();
  if (!o.drives) o.drives = std::make_shared<DriveChecksPass>();
  if (!o.peers) o.peers = std::make_shared<NoPeerWorm>();
  if (!o.run_executor) {
    if (!o.worker) o.worker = std::make_shared<NoSyncWorker>();
    if (!o.sources) o.sources = std::make_shared<NoSources>();
    if (!o.nfs) o.nfs = std::make_shared<NoNFSIsolation>();
  }
}

// The rclone client stays the test's: a local destination manager is built over a real one.
inline void QuietCollaborators(LocalServerManagerOptions& o) {
  // The pool has to come first, because the drive service on the next line is built over o.db. A
  // pool set by the test is thus also the one the default drives use.
  if (!o.db) o.db = UnconnectedDb();
  if (!o.drives) o.drives = std::make_shared<const drives::Drives>(o.db, drives::NoGroups());
  if (!o.users) o.users = std::make_shared<ActiveUsers>();
  if (!o.worm) o.worm = std::make_shared<NoWormDrives>();
}

// Takes the options by value, so filling the gaps does not change the caller's copy, and the same
// options can be used again for another manager. The rclone client must already be set, as nothing
// here supplies one.
inline std::shared_ptr<LocalDestinationManager> QuietLocalServerManager(LocalServerManagerOptions o) {
  QuietCollaborators(o);
  return NewLocalServerManager(std::move(o));
}

}  // namespace tavix::remotebackup::rbtest
