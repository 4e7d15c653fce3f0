// The working iSCSI target service: LUNs and host groups kept in the five tables and
// applied to the kernel target one command at a time, with undo of half-done changes.
//
// Where the pieces live:
//   service.cpp      construction, the change frame, Shutdown and the context join
//   luns.cpp         LUN creation, deletion and update
//   lun_queries.cpp  LUN and host group reads, LUN status, pool unmount
//   host_groups.cpp  host group creation and deletion, mapping of LUNs into targets
//   host_group_update.cpp  host group update
//   sessions.cpp     sessions and interfaces in use
//   lifecycle.cpp    Init, the pool-ready callback, PostRestore
//   reconcile.cpp    start-up reconciliation with the kernel target (InitISCSIPath,
//                    RestoreTargetCLIConfig, SyncConfigFS, KnownPoolIDs, LunBackstorePoolID,
//                    UnmapLUNFromAllTargets, MigrateHostGroupPerformanceParams)
//   orphans.cpp      recovery of LUNs whose rows are gone (RecoverOrphanLUNs)
//   events.cpp       the activity events (EventReporter over the event center)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/iscsi/configfs.h"
#include "internal/iscsi/drive_manager.h"
#include "internal/iscsi/oplock.h"
#include "internal/iscsi/platform.h"
#include "internal/iscsi/service.h"
#include "internal/iscsi/tables.h"
#include "internal/iscsi/targetcli.h"
#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/executor/executor.h"
#include "pellix/logger/logger.h"
#include "pellix/required.h"
#include "pellix/thread/wait_group.h"

namespace tavix::drive_config::client {
class Client;
}

namespace tavix::iscsi {

// Everything the working service is built from. Pointers must outlive the service.
// Required: logger, db, service_dir, pools and events (Check, when the service is made,
// also on a console without iSCSI); the others say what their absence means.
struct ServiceDeps {
  pellix::logger::LoggerPtr logger;             // topic "iSCSI"
  pellix::database::Service* db = nullptr;      // the main database
  // Datasets (unless drive_manager is given); absent: the LUN folders a pool lacks are not
  // made again.
  drive_config::client::Client* tvdc = nullptr;
  std::string drive_user;                        // owner and group of the LUN datasets
  ServiceDirFn service_dir;                      // a pool's service directory
  std::shared_ptr<PoolSource> pools;
  InterfaceLister interfaces;  // absent: the console lists no network interface
  // The activity events of user changes (NoEvents() where none are wanted).
  std::shared_ptr<EventReporter> events;

  std::string configfs_root = "/config";
  // The programs run; the local run and the tests point them at the simulator's tools.
  std::string sudo = "sudo";
  ConfigFSTools configfs_tools;
  CommandRunner runner = DefaultCommandRunner();
  std::shared_ptr<DriveManager> drive_manager;  // absent: the configuration-service one
  // Splits an absolute path into the pool of the service directory it lies in and the
  // rest (empty or beginning with "/"); nullopt outside every service directory. Absent:
  // no path belongs to a pool.
  std::function<std::optional<std::pair<std::string, std::string>>(const std::string& path)> split_service_path;
  // The naming-authority part of the default host group's generated IQN.
  std::string default_iqn_prefix = "iqn.2025-01.local.tavix-drive";
  // How long a user change waits for the operation lock.
  pellix::Context::Clock::duration lock_wait = kOpLockTryTimeout;

  [[nodiscard]] pellix::Status Check() const {
    return pellix::RequireMembers("iscsi::ServiceDeps",
                                  {PX_MEMBER(logger), PX_MEMBER(db), PX_MEMBER(service_dir), PX_MEMBER(pools),
                                   PX_MEMBER(events)});
  }
};

// The working service when `supported` (the console's iSCSI feature gate), else the
// form that refuses every data operation.
[[nodiscard]] std::unique_ptr<ISCSIService> NewService(ServiceDeps deps, bool supported);

// The row of a LUN folder found without one, from its metadata record; the folder's name,
// the pool recovered and the backing file's size override what the record says.
[[nodiscard]] pellix::Result<ISCSILun> ValidateAndBuildLUN(const LUNMetadata& md, const std::string& drive_name,
                                                           const std::string& pool_id, std::int64_t file_size);
// The name unchanged when free, else "<name>-recovered-<n>" for the first free n up to
// 1024, else a random suffix; an empty name becomes "restore-<8 hex digits>".
[[nodiscard]] std::string ResolveNameConflict(const std::string& name, const std::set<std::string>& taken);

class Service final : public ISCSIService {
 public:
  explicit Service(ServiceDeps deps);
  ~Service() override;

  pellix::Result<HostGroup> CreateHostGroup(const pellix::Context& ctx, CreateHostGroupOptions opts) override;
  pellix::Result<LUN> CreateLUN(const pellix::Context& ctx, CreateLunOptions opts) override;
  pellix::Status DeleteHostGroup(const pellix::Context& ctx, const DeleteHostGroupOptions& opts) override;
  pellix::Status DeleteLUN(const pellix::Context& ctx, const DeleteLunOptions& opts) override;
  pellix::Result<std::optional<std::vector<SessionInfo>>> GetAllSessions(const pellix::Context& ctx) override;
  pellix::Result<HostGroup> GetHostGroup(const pellix::Context& ctx, const Uuid& id) override;
  pellix::Result<LUN> GetLUN(const pellix::Context& ctx, const Uuid& id) override;
  void Init() override;
  pellix::Result<std::optional<std::vector<HostGroup>>> ListHostGroups(const pellix::Context& ctx) override;
  pellix::Result<std::optional<std::vector<LUN>>> ListLUNs(const pellix::Context& ctx,
                                                           const std::optional<ListLunsOptions>& opts) override;
  PoolReadyCallback OnStoragePoolReady() override;
  void PostRestore() override;
  void Shutdown() override;
  pellix::Status UnmountLUNsByPoolID(const pellix::Context& ctx, const std::string& pool_id) override;
  pellix::Result<HostGroup> UpdateHostGroup(const pellix::Context& ctx, const Uuid& id,
                                            UpdateHostGroupOptions opts) override;
  pellix::Result<LUN> UpdateLUN(const pellix::Context& ctx, const Uuid& id, UpdateLUNOptions opts) override;

  // ---- shared by the operations and the reconciliation ----
  TargetCLIManager& TargetCLI() { return targetcli_; }
  ConfigFSManager& ConfigFS() { return configfs_; }
  DriveManager& Drives() { return *drives_; }
  PoolSource& Pools() { return *deps_.pools; }
  pellix::database::Service& DB() { return *deps_.db; }
  const pellix::logger::LoggerPtr& Log() const { return deps_.logger; }
  OpLock& Lock() { return lock_; }
  // The service context (Background until Init).
  const pellix::Context& Ctx() const { return ctx_; }
  std::string ServiceDir(const std::string& pool_id) const { return deps_.service_dir(pool_id); }
  LunDrivePath DrivePath(const std::string& pool_id, const std::string& drive_name) const;

  [[nodiscard]] pellix::Result<OpLock::Release> AcquireOpLockTry(const pellix::Context& ctx);
  [[nodiscard]] pellix::Result<OpLock::Release> AcquireOpLockBlocking(const pellix::Context& ctx);

  // A context that ends when either given one ends (with its cause) or when released.
  // The watcher counts in the wait group.
  struct Joined {
    pellix::Context ctx;
    std::function<void()> release;
  };
  [[nodiscard]] Joined JoinContext(const pellix::Context& a, const pellix::Context& b);

  // The frame of a multi-step change, entered with the lock held and the options checked:
  // one transaction, one undo list whose post-rollback step saves the kernel configuration,
  // counted for Shutdown. The body's failure (or a failed commit, or an exception, which
  // becomes "panic: <what>") rolls the transaction back and runs the undo steps, and is
  // returned as it is; on_fail and on_success log the outcome.
  using ChangeBody = std::function<pellix::Status(pellix::database::Tx&, RollbackManager&)>;
  [[nodiscard]] pellix::Status RunChange(const pellix::Context& ctx, const ChangeBody& body,
                                         const std::function<void(const pellix::Error&)>& on_fail,
                                         const std::function<void()>& on_success);

  // A deletion: logged as it starts, run under the operation lock, its outcome logged
  // ("delete <what>: <id> failed: ..." or "... success").
  [[nodiscard]] pellix::Status RunDeletion(const pellix::Context& ctx, std::string_view what, const std::string& id,
                                           const std::function<pellix::Status()>& work);

  // Runs fn on a background task counted for Shutdown; dropped (and logged) when the
  // service is stopping or the pool is full.
  void Background(std::string what, std::function<void(const pellix::Context&)> fn);
  // Waits until the background tasks started so far have ended (tests).
  void WaitBackground();

  // Host groups (Part of the host group operations).
  [[nodiscard]] pellix::Result<int> GetNextLogicalIndex(pellix::database::Querier& q, const Uuid& target_id);
  [[nodiscard]] pellix::Status FillInterfaceIP(std::vector<NetworkInterface>& interfaces);
  [[nodiscard]] pellix::Status SetTargetPerformanceParameters(const pellix::Context& ctx, const std::string& iqn);
  // `target` is the working copy; rb may be null (no undo steps).
  [[nodiscard]] pellix::Status MapLUNsToTarget(const pellix::Context& ctx, pellix::database::Querier& q,
                                               ISCSITarget& target, RollbackManager* rb, const std::vector<Uuid>& lun_ids);
  [[nodiscard]] pellix::Status UnmapLUNsFromTarget(const pellix::Context& ctx, pellix::database::Querier& q,
                                                   ISCSITarget& target, RollbackManager* rb,
                                                   const std::vector<Uuid>& lun_ids);
  [[nodiscard]] HostGroup BuildHostGroup(const ISCSITarget& t, const std::map<std::string, utils::NetworkInterface>& by_ip);

  // LUN reads.
  void FillLUNStatus(const pellix::Context& ctx, std::vector<LUN>& luns);
  void FillHostGroupIds(const pellix::Context& ctx, std::vector<LUN>& luns);
  void FillActiveHostInitiators(const pellix::Context& ctx, std::vector<LUN>& luns);
  [[nodiscard]] pellix::Result<bool> IsLunExists(const pellix::Context& ctx, const Uuid& id);
  [[nodiscard]] pellix::Status UnmountLUN(const pellix::Context& ctx, const ISCSILun& row);

  // Sessions and interfaces.
  [[nodiscard]] pellix::Result<std::vector<SessionInfo>> GetTargetSessions(const pellix::Context& ctx,
                                                                           const std::string& iqn);
  [[nodiscard]] pellix::Result<std::vector<SessionInfo>> GetSessionInfo(const pellix::Context& ctx,
                                                                        const std::string& iqn,
                                                                        const std::string& initiator);
  [[nodiscard]] pellix::Result<std::vector<ActiveHostInitiator>> GetActiveLUNInitiators(const pellix::Context& ctx,
                                                                                        const Uuid& lun_id);
  // The same with the sessions read once for several LUNs: `sessions` is filled by the
  // first LUN that has mappings and reused by the next.
  [[nodiscard]] pellix::Result<std::vector<ActiveHostInitiator>> GetActiveLUNInitiators(
      const pellix::Context& ctx, const Uuid& lun_id,
      std::optional<pellix::Result<std::optional<std::vector<SessionInfo>>>>& sessions);
  [[nodiscard]] pellix::Status FillNetworkInterfaceInUse(const pellix::Context& ctx, const std::string& iqn,
                                                         std::vector<NetworkInterface>& interfaces,
                                                         const std::vector<HostInitiator>& initiators);
  std::map<std::string, utils::NetworkInterface> IPNetIfaceMap() const { return GetIPNetIfaceMap(deps_.interfaces); }
  std::map<std::string, utils::NetworkInterface> NetIfaceIPMap() const { return GetNetIfaceIPMap(deps_.interfaces); }

  EventReporter& Events() { return *events_; }

  // ---- start-up reconciliation and orphan recovery (reconcile.cpp, orphans.cpp) ----
  void InitISCSIPath(const std::string& pool_id);
  void MigrateHostGroupPerformanceParams(const pellix::Context& ctx);
  void RestoreTargetCLIConfig(const pellix::Context& ctx, const std::string& pool_id);
  void SyncConfigFS(const pellix::Context& ctx);
  [[nodiscard]] pellix::Result<std::set<std::string>> KnownPoolIDs();
  // The pool of a backing file of the form <service dir>/.iSCSI/.lun/<drive name>/lun.
  [[nodiscard]] std::optional<std::string> LunBackstorePoolID(const std::string& backing_file) const;
  [[nodiscard]] bool UnmapLUNFromAllTargets(const pellix::Context& ctx, const std::string& object_name,
                                            const std::map<std::string, ConfigfsTarget>& targets);
  void RecoverOrphanLUNs(const pellix::Context& ctx, const std::string& pool_id);

 private:
  struct LunFlags;
  // The passes of SyncConfigFS over one LUN row (true: usable) and one target row.
  bool SyncLUN(const pellix::Context& ctx, ConfigfsView& view, const ISCSILun& row,
               const std::set<std::string>& provisioned);
  void SyncBackstoreFile(const pellix::Context& ctx, const LunDrivePath& paths, LunFlags& f, const ISCSILun& row);
  void SetDefaultHostGroup(const pellix::Context& ctx, ISCSITarget& row);
  // Gives the default host group its IQN and portals at start-up when it has none, so that
  // it is never shown without an IQN while the first reconciliation waits for a pool.
  void FillDefaultHostGroupIQN(const pellix::Context& ctx);
  void SyncHostGroup(const pellix::Context& ctx, ConfigfsView& view, const std::set<Uuid>& usable, ISCSITarget& row);

  ServiceDeps deps_;
  TargetCLIManager targetcli_;
  ConfigFSManager configfs_;
  std::shared_ptr<DriveManager> drives_;
  std::shared_ptr<EventReporter> events_;
  OpLock lock_;
  pellix::thread::WaitGroup wg_;
  std::mutex ctx_mu_;  // guards ctx_ and cancel_ while Init and Shutdown write them
  pellix::Context ctx_ = pellix::Context::Background();
  std::optional<pellix::CancelFunc> cancel_;
  pellix::executor::TaskGroup background_;
};

}  // namespace tavix::iscsi
