// The service's life: Init at start-up, the pool-ready callback, the found-pool export
// teardown after a configuration restore.
#include "internal/iscsi/helpers.h"
#include "internal/iscsi/iscsi_service.h"

namespace tavix::iscsi {

void Service::Init() {
  {
    std::lock_guard l(ctx_mu_);
    // cancel_ doubles as the started flag, so a second call returns before it migrates or restores
    // anything again.
    if (cancel_) return;  // once
    auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }
  {
    // Both start-up steps share this one ten-second budget, so a slow migration leaves less time
    // for the IQN fill.
    auto [mctx, release] = pellix::WithTimeout(ctx_, std::chrono::seconds(10));
    MigrateHostGroupPerformanceParams(mctx);
    FillDefaultHostGroupIQN(mctx);
    release();
  }
  const auto provisioned = deps_.pools->ProvisionedPoolIDs();
  for (const auto& id : provisioned) InitISCSIPath(id);
  // With no provisioned pool the restore and sync are not started here; OnStoragePoolReady runs
  // them once a pool arrives.
  if (provisioned.empty()) return;
  // Restore and sync run under the service's own context and end with it.
  Background("iSCSI start-up restore", [this](const pellix::Context&) {
    RestoreTargetCLIConfig(ctx_, "");
    SyncConfigFS(ctx_);
  });
}

PoolReadyCallback Service::OnStoragePoolReady() {
  return [this](const pellix::Context& ctx, const ReadyPool& pool) {
    wg_.Add();
    // The destructor lowers the count on each way out, the early return for a found pool included.
    struct Done {
      pellix::thread::WaitGroup& wg;
      ~Done() { wg.Done(); }
    } done{wg_};
    if (pool.is_found_pool) {
      deps_.logger->Info("skipping iSCSI setup for storage found pool {}", pool.pool_id);
      return;
    }
    // The work below stops when either the service's context or the caller's ends.
    auto joined = JoinContext(Ctx(), ctx);
    InitISCSIPath(pool.pool_id);
    RecoverOrphanLUNs(joined.ctx, pool.pool_id);
    RestoreTargetCLIConfig(joined.ctx, pool.pool_id);
    SyncConfigFS(joined.ctx);
    joined.release();
  };
}

void Service::PostRestore() {
  wg_.Add();
  struct Done {
    pellix::thread::WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{wg_};
  auto known = KnownPoolIDs();
  // A failed listing must stop the teardown: read as an empty set, it would make each pool look
  // found and remove the exports of known pools too.
  if (!known) {
    deps_.logger->Error("failed to list the storage pools for the found-pool export teardown: {}", known.error());
    return;
  }
  auto release = AcquireOpLockBlocking(Ctx());
  if (!release) {
    deps_.logger->Error("failed to acquire the iSCSI op lock for the found-pool export teardown: {}", release.error());
    return;
  }
  // Declared after done, so the op lock is given back before the wait group's count drops.
  detail::Unlock unlock{*release};
  auto view = configfs_.GetAllTargets(Ctx());
  if (!view) {
    deps_.logger->Error("failed to get iSCSI targets from configfs: {}", view.error());
    return;
  }
  int removed = 0;
  for (const auto& [name, lun] : view->luns) {
    auto pool = LunBackstorePoolID(lun.backstore_file_path);
    // With only p1 known, a LUN backed from p1 stays, one from p2 is torn down, and one whose path
    // yields no pool is left alone.
    if (!pool || known->contains(*pool)) continue;
    deps_.logger->Info("tearing down iSCSI LUN {} exported from found pool {}", name, *pool);
    const bool unmapped = UnmapLUNFromAllTargets(Ctx(), name, view->targets);
    if (auto st = targetcli_.DeleteLUN(Ctx(), name); !st) {
      deps_.logger->Error("failed to delete LUN {} exported from a found pool: {}", name, st.error());
      // A LUN that was unmapped but not deleted still counts, so that change is saved too.
      if (unmapped) ++removed;
    } else {
      ++removed;
    }
  }
  if (removed > 0) {
    if (auto st = targetcli_.SaveConfig(Ctx()); !st) {
      deps_.logger->Error("failed to save iSCSI config after tearing down found-pool exports: {}", st.error());
    } else {
      deps_.logger->Info("tore down {} iSCSI LUNs exported from found pools", removed);
    }
  }
}

}  // namespace tavix::iscsi
