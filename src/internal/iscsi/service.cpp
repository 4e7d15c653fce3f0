/*
 * Builds and tears down the iSCSI service and supplies the frame its operations run in: one
 * transaction with undo steps for a change, a lock around a deletion, and a shared executor for
 * background work. Changes and background tasks are counted in wg_, which Shutdown waits on after
 * cancelling. Both turn exceptions into logged or returned errors, so the count is still brought
 * down when a body throws.
 */
#include "internal/iscsi/iscsi_service.h"

#include <stop_token>

#include "internal/iscsi/errors.h"
#include "internal/iscsi/helpers.h"

namespace tavix::iscsi {

Service::Service(ServiceDeps deps)
    : deps_((pellix::MustHave(deps.Check()), std::move(deps))),
      targetcli_(deps_.logger, deps_.configfs_root, deps_.runner, deps_.sudo),
      configfs_(deps_.logger, deps_.configfs_root, deps_.configfs_tools, deps_.runner),
      drives_(deps_.drive_manager ? deps_.drive_manager
                                  : std::shared_ptr<DriveManager>(
                                        NewZfsDriveManager(deps_.logger, deps_.tvdc, deps_.drive_user, deps_.service_dir))),
      events_(deps_.events),
      background_(pellix::executor::Shared("iscsi")) {}

// Shutdown returns early, without waiting, when no cancel function was ever stored. The executor
// is therefore waited for again here, since its tasks hold a raw this.
Service::~Service() {
  Shutdown();
  background_.Wait();
  configfs_.Stop();
}

std::unique_ptr<ISCSIService> NewService(ServiceDeps deps, bool supported) {
  // A wiring that leaves a member out fails on every console, not only where iSCSI runs.
  pellix::MustHave(deps.Check());
  if (!supported) return NewNoOpService();
  return std::make_unique<Service>(std::move(deps));
}

LunDrivePath Service::DrivePath(const std::string& pool_id, const std::string& drive_name) const {
  return LunDrivePath(deps_.service_dir(pool_id), drive_name);
}

pellix::Result<OpLock::Release> Service::AcquireOpLockTry(const pellix::Context& ctx) {
  return lock_.AcquireTry(ctx, deps_.lock_wait);
}

pellix::Result<OpLock::Release> Service::AcquireOpLockBlocking(const pellix::Context& ctx) {
  return lock_.AcquireBlocking(ctx);
}

// The joined context starts from Background and takes only cancellation and deadline from a and b.
// The returned function owns the stop callbacks, so the caller must keep it as long as the context
// is in use; dropping it cuts the link to a and b.
Service::Joined Service::JoinContext(const pellix::Context& a, const pellix::Context& b) {
  auto [joined, cancel] = pellix::WithCancel(pellix::Context::Background());
  // The earlier deadline of the two carries over, so the joined context reports it as such.
  std::optional<pellix::Context::Clock::time_point> deadline = a.deadline();
  // With a ending in 10 s and b in 5 s the join ends in 5 s; if just one has a deadline, that one
  // is taken.
  if (auto d = b.deadline(); d && (!deadline || *d < *deadline)) deadline = d;
  std::optional<pellix::CancelFunc> cancel_deadline;
  if (deadline) {
    auto [with_deadline, c] = pellix::WithDeadline(joined, *deadline);
    joined = with_deadline;
    cancel_deadline = c;
  }
  // Stop callbacks in place of a watcher task: either context ending cancels the join.
  struct Watch {
    pellix::CancelFunc cancel;
    std::optional<pellix::CancelFunc> cancel_deadline;
    std::optional<std::stop_callback<std::function<void()>>> on_a, on_b;
  };
  auto w = std::make_shared<Watch>();
  w->cancel = cancel;
  w->cancel_deadline = cancel_deadline;
  // If a has already ended, the stop_callback constructor runs the function at once, so the join
  // comes back cancelled.
  w->on_a.emplace(a.token(), std::function<void()>([c = cancel]() mutable { c(); }));
  w->on_b.emplace(b.token(), std::function<void()>([c = cancel]() mutable { c(); }));
  // The callbacks go first, so neither parent can fire into the join while it is released. A
  // second call finds w empty and does nothing.
  return {joined, [w]() mutable {
            if (!w) return;
            w->on_a.reset();
            w->on_b.reset();
            w->cancel();
            if (w->cancel_deadline) (*w->cancel_deadline)();
            w.reset();
          }};
}

// The body does its database work on the transaction and records undo steps for outside effects in
// rb. Exactly one of on_fail and on_success is called, on_fail before anything is undone. If Begin
// fails, the body never runs.
pellix::Status Service::RunChange(const pellix::Context& ctx, const ChangeBody& body,
                                  const std::function<void(const pellix::Error&)>& on_fail,
                                  const std::function<void()>& on_success) {
  auto tx = deps_.db->Begin(ctx);
  if (!tx) {
    auto err = pellix::Wrapf(tx.error(), "db begin failed");
    on_fail(err);
    return pellix::Fail(std::move(err));
  }
  RollbackManager rb(deps_.logger);
  rb.post_rollback_fns.push_back([this](const pellix::Context& c) {
    if (auto st = targetcli_.SaveConfig(c); !st) deps_.logger->Error("failed to save targetcli config: {}", st.error());
  });
  wg_.Add();
  pellix::Status result = pellix::Ok();
  try {
    result = body(*tx, rb);
  } catch (const std::exception& e) {
    result = pellix::Fail(pellix::Errorf("panic: {}", e.what()));
  } catch (...) {
    result = pellix::Fail(pellix::Error("panic: unknown exception"));
  }
  if (result) {
    // A failed commit replaces the result, so it takes the same undo path below as a failed body.
    if (auto st = tx->Commit(); !st) result = pellix::Fail(pellix::Wrapf(st.error(), "db commit failed"));
  }
  if (!result) {
    on_fail(result.error());
    (void)tx->Rollback();  // a failed rollback leaves nothing behind: the connection is dropped
    (void)rb.Rollback();   // its failures are logged step by step; the change's own error is kept
  } else {
    on_success();
  }
  wg_.Done();
  return result;
}

pellix::Status Service::RunDeletion(const pellix::Context& ctx, std::string_view what, const std::string& id,
                                    const std::function<pellix::Status()>& work) {
  deps_.logger->Info("deleting {}: {}", what, id);
  PX_ASSIGN_OR_RETURN(auto release, AcquireOpLockTry(ctx));
  detail::Unlock unlock{release};
  if (auto st = work(); !st) {
    detail::LogFailed(*deps_.logger, st.error(), "delete {}: {} failed: {}", what, id, st.error());
    return st;
  }
  deps_.logger->Info("delete {}: {} success", what, id);
  return pellix::Ok();
}

// The count goes up before the task is handed over, so a waiter cannot see zero in between. It
// comes down once, either at the end of the task or here when the executor refuses it.
void Service::Background(std::string what, std::function<void(const pellix::Context&)> fn) {
  wg_.Add();
  auto st = background_.Go([this, what, fn = std::move(fn)](const pellix::Context& ctx) {
    try {
      fn(ctx);
    } catch (const std::exception& e) {
      deps_.logger->Error("{} stopped: {}", what, e.what());
    } catch (...) {
      deps_.logger->Error("{} stopped: unknown exception", what);
    }
    wg_.Done();
  });
  if (!st) {
    deps_.logger->Warn("{} dropped: {}", what, st.error());
    wg_.Done();
  }
}

void Service::WaitBackground() {
  background_.Wait();
  configfs_.WaitWrites();
}

void Service::Shutdown() {
  std::optional<pellix::CancelFunc> cancel;
  {
    std::lock_guard l(ctx_mu_);
    // Copied under the mutex and called outside it, so whatever the cancellation triggers does not
    // run with ctx_mu_ held.
    cancel = cancel_;
  }
  if (!cancel) return;
  (*cancel)();
  // Queued event reports and metadata writes are finished before the service goes.
  background_.Wait();
  configfs_.WaitWrites();
  wg_.Wait();
}

}  // namespace tavix::iscsi
