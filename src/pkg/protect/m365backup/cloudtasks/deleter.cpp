/*
 * Works off the deletion marks in the main database, which serve as the queue: a pass lists marked
 * tasks, then marked entities, skips those held by a copy or restore, and runs the others through
 * DoWipe. Marks are cleared only after a wipe is done or dropped, so an interrupted or failed one
 * starts again from its first step in a later pass, and its steps must bear repeating. The two
 * flags a pass returns go through DeletionBackoff, whose answer tells the loop when to run next.
 * Requests share with the worker only the store, the wake-up and the report sink, which has its
 * own mutex.
 */
#include "pkg/protect/m365backup/cloudtasks/deleter.h"

#include <mutex>
#include <utility>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "pkg/protect/m365backup/cloudcopy/cloudmeta/metadata.h"
#include "pkg/protect/m365backup/cloudcopy/cloudmeta/objects.h"
#include "pkg/protect/m365backup/cloudtasks/pass_loop.h"
#include "pkg/protect/m365backup/store.h"
#include "pkg/protect/m365backup/xqs_storage_keys.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup::cloudtasks {
namespace {

// kNotFinished keeps the database marks for a later pass. kDone and kDropped both complete the
// bookkeeping, but only kDone lets an entity's final state be published, since after a drop the
// data may still be there.
enum class Wipe { kNotFinished, kDone, kDropped };

// Matches through wrapped errors, so context added on the way up does not hide the cause. A
// missing and an expired subscription are treated alike.
bool IsNoSubscription(const pellix::Error& err) {
  return pellix::Is(err, xqs::kErrNoSubscription) || pellix::Is(err, xqs::kErrSubscriptionExpired);
}

// What a patch does with a state object.
enum class Patched { kKeep, kDrop };
using PatchFn = std::function<pellix::Result<Patched>(cloudmeta::CloudMetadataStateBody&)>;

}  // namespace

// A failure outranks pending, so a pass with both flags follows the back-off. The wait returned is
// the one from before the doubling: failures in a row give 5, 10, 20, 40, 60, 60 minutes.
std::optional<std::chrono::nanoseconds> DeletionBackoff::After(const DeletionPass& pass) {
  if (pass.failed) {
    const auto wait = backoff_;
    // The cap turns 80 minutes into 60. The explicit type is needed because the two arguments are
    // durations of different units.
    backoff_ = std::min<std::chrono::nanoseconds>(backoff_ * 2, kDeletionMaxBackoff);
    return wait;
  }
  // Reached by pending passes too: waiting for a copy is no failure, so the next failure starts at
  // 5 minutes again.
  backoff_ = kDeletionRetry;
  if (pass.pending) return std::chrono::nanoseconds(kDeletionRetry);
  return std::nullopt;
}

struct CloudDataDeleter::Impl {
  explicit Impl(CloudDataDeleterOptions o) : opts(std::move(o)) {
    if (!opts.logger) opts.logger = pellix::logger::Discard();
  }

  CloudDataDeleterOptions opts;
  std::mutex reports_mu;  // guards opts.reports after construction

  DeletionBackoff backoff;  // used by the passes only, which never overlap
  bool started = false;
  PassLoop passes;  // last: stopped before the members its passes use go

  const pellix::logger::LoggerPtr& Log() const { return opts.logger; }

  // Hands out a copy of the pointer, so the lock is not held during calls into the sink and a sink
  // replaced meanwhile lives until its caller is done.
  std::shared_ptr<CloudReportSink> Reports() {
    std::lock_guard lock(reports_mu);
    return opts.reports;
  }

  std::chrono::system_clock::time_point Now() const { return std::chrono::system_clock::now(); }

  // A failed deletion only sets a flag and the loop goes on, so one bad task or entity does not
  // hold up the rest. If either listing fails, nothing is wiped in this pass.
  DeletionPass Pass(const pellix::Context& ctx) {
    DeletionPass pass;
    auto tasks = opts.store->ListTaskCloudDataDeletions();
    if (!tasks) {
      Log()->Error("failed to list task xqs data deletions: {}", tasks.error());
      pass.failed = true;
      return pass;
    }
    auto entities = opts.store->ListCloudDataDeletions();
    if (!entities) {
      Log()->Error("failed to list xqs data deletions: {}", entities.error());
      pass.failed = true;
      return pass;
    }
    int waiting = 0;
    for (const auto& t : *tasks) {
      if (ctx.Done()) {
        // Counted as failed because the remaining deletions were not looked at; a clean result
        // would mean that no retry is needed.
        pass.failed = true;
        return pass;
      }
      const std::string id = tvorm::ToString(t.id);
      // Written before the check below, so the marker is in the cloud even while a copy or restore
      // holds the wipe back. Failing to write it is logged but neither stops the wipe nor fails
      // the pass.
      if (auto st = cloudmeta::UploadBytes(ctx, *opts.storage, TaskDeletionMarkerKey(t.id), "", {}); !st) {
        Log()->Error("failed to mark xqs data deletion of task {}: {}", id, st.error());
      }
      if (t.syncing || opts.restores->Has(id)) {
        pass.pending = true;
        continue;
      }
      if (!DeleteTask(ctx, waiting, t)) pass.failed = true;
    }
    for (const auto& e : *entities) {
      if (ctx.Done()) {
        pass.failed = true;
        return pass;
      }
      if (e.syncing || opts.restores->Has(tvorm::ToString(e.task_id))) {
        pass.pending = true;
        continue;
      }
      if (!DeleteEntity(ctx, waiting, e)) pass.failed = true;
    }
    // DoWipe stays silent about each wait and counts it here, so three deletions without a
    // subscription give one line with the number 3.
    if (waiting > 0) Log()->Error("{} xqs data deletion(s) wait for a subscription", waiting);
    return pass;
  }

  // Runs the action once and sorts its outcome. Only a subscription error can lead to a drop, and
  // only when the request is old enough; other errors are retried without a time limit.
  Wipe DoWipe(const pellix::Context& ctx, const std::string& label, Time requested_at, int& waiting,
              const std::function<pellix::Status()>& action) {
    auto st = action();
    if (st) {
      Log()->Info("deleted xqs data of {} successfully", label);
      return Wipe::kDone;
    }
    // Checked before the error is judged: a wipe cut off by the service stopping is neither logged
    // as an error nor dropped.
    if (ctx.Done()) return Wipe::kNotFinished;
    if (IsNoSubscription(st.error())) {
      // The age counts from the request, not from the first refusal: at 189 days the deletion
      // still waits, at 190 it is dropped.
      if (Now() - requested_at >= kSubscriptionWaitLimit) {
        Log()->Warn("xqs data deletion of {} dropped: no subscription since {}", label,
                    cloudmeta::FormatMetadataTime(requested_at));
        return Wipe::kDropped;
      }
      ++waiting;
      return Wipe::kNotFinished;
    }
    Log()->Error("failed to delete xqs data of {}: {}", label, st.error());
    return Wipe::kNotFinished;
  }

  pellix::Status DeletePrefix(const pellix::Context& ctx, std::string_view prefix) {
    PX_TRY(opts.storage->DeletePrefix(ctx, prefix));
    // Unfinished uploads are removed in a step of their own after the stored objects; if it fails,
    // the whole wipe counts as unfinished.
    auto removed = opts.storage->RemoveIncompleteUploads(ctx, prefix);
    if (removed.error) return pellix::Fail(*removed.error);
    return pellix::Ok();
  }

  bool DeleteTask(const pellix::Context& ctx, int& waiting, const TaskCloudDataDeletion& t) {
    const std::string id = tvorm::ToString(t.id);
    const std::string label = "task " + id;
    // The order matters: each step returns early on failure, so the marker, deleted last, stays
    // until everything before it is gone.
    auto wiped = DoWipe(ctx, label, t.requested_at, waiting, [&]() -> pellix::Status {
      PX_TRY(DeletePrefix(ctx, TaskUsersPrefix(t.id)));
      PX_TRY(DeletePrefix(ctx, TaskRootKey(t.id)));
      PX_TRY(opts.storage->DeleteObject(ctx, TaskMetadataKey(t.id)));
      return opts.storage->DeleteObject(ctx, TaskDeletionMarkerKey(t.id));
    });
    if (wiped == Wipe::kNotFinished) return false;
    auto reports = Reports();
    if (reports) reports->Forget(id);
    auto kept = opts.store->FinishTaskCloudDataDeletion(t.id);
    if (!kept) {
      Log()->Error("failed to finish xqs data deletion of {}: {}", label, kept.error());
      return false;
    }
    // SyncEnded follows only when the store answers true. A task whose row went with its cloud
    // data gets Forget alone.
    if (*kept && reports) reports->SyncEnded(id);
    return true;
  }

  // Applies the patch to each state object of the entity and writes it back or deletes it. Stops
  // at the first error, leaving objects already handled in their new state.
  pellix::Status PatchEntityStates(const pellix::Context& ctx, const CloudDataDeletion& e, const PatchFn& patch) {
    PX_ASSIGN_OR_RETURN(auto prefix, MetadataEntityBackupStatesPrefix(e.task_id, e.entity_type, e.entity_id));
    std::vector<std::string> keys;
    PX_TRY(opts.storage->ListPrefixWithMetadata(ctx, prefix, [&](const xqs::ObjectInfo& info) -> pellix::Status {
      keys.push_back(info.key);
      return pellix::Ok();
    }));
    for (const auto& key : keys) {
      auto bytes = cloudmeta::DownloadSmall(ctx, *opts.storage, key);
      if (!bytes) return pellix::Fail(pellix::Wrapf(bytes.error(), "download {}", key));
      auto body = cloudmeta::ParseCloudBackupStateMetadata(*bytes);
      if (!body) return pellix::Fail(pellix::Wrapf(body.error(), "parse {}", key));
      auto what = patch(*body);
      if (!what) return pellix::Fail(pellix::Wrapf(what.error(), "patch {}", key));
      if (*what == Patched::kDrop) {
        PX_TRY(opts.storage->DeleteObject(ctx, key));
      } else {
        PX_TRY(cloudmeta::SyncMetadataObject(ctx, *opts.storage, key, boost::json::value_from(*body)));
      }
    }
    return pellix::Ok();
  }

  bool DeleteEntity(const pellix::Context& ctx, int& waiting, const CloudDataDeletion& e) {
    const std::string task_id = tvorm::ToString(e.task_id);
    const std::string label = fmt::format("entity {} in task {}", e.entity_id, task_id);
    auto wiped = DoWipe(ctx, label, e.requested_at, waiting, [&]() -> pellix::Status {
      const std::string at = cloudmeta::FormatMetadataTime(e.requested_at);
      // Announces the deletion before any data goes. A failure here does not stop the wipe; a
      // missing subscription is not even logged, as DoWipe deals with it when the delete below
      // meets it.
      auto published = PatchEntityStates(ctx, e, [&](cloudmeta::CloudMetadataStateBody& b) -> pellix::Result<Patched> {
        b.xqs_backup_status = cloudmeta::XQSStatus{.status = std::string(cloudmeta::kXQSDataDeleting), .time = at};
        return Patched::kKeep;
      });
      if (!published && !IsNoSubscription(published.error())) {
        Log()->Warn("failed to publish the xqs data deletion of {}: {}, leaving its status", label, published.error());
      }
      PX_ASSIGN_OR_RETURN(auto prefix, EntityPrefix(e.task_id, e.entity_type, e.entity_id));
      return DeletePrefix(ctx, prefix);
    });
    if (wiped == Wipe::kNotFinished) return false;
    if (wiped == Wipe::kDone) {
      // Runs only after a real wipe. Its failure is just logged, and the bookkeeping below still
      // completes.
      auto st = PatchEntityStates(ctx, e, [&](cloudmeta::CloudMetadataStateBody& b) -> pellix::Result<Patched> {
        const auto service = cloudmeta::StateService(b).value_or(M365Service{0});
        auto local = opts.store->GetBackupState(ctx, e.task_id, e.entity_type, e.entity_id, service);
        // The database decides whether the service is enabled; the object's own value stands only
        // when there is no row. Any other database error fails the patch rather than risk dropping
        // an object on an old value.
        if (local) {
          b.enabled = local->enabled;
        } else if (!pellix::Is(local.error(), tvorm::kRecordNotFound)) {
          return pellix::Fail(local.error());
        }
        b.latest_version = 0;
        b.xqs_backup_status = cloudmeta::XQSStatus{.status = std::string(cloudmeta::kXQSNoBackupYet)};
        // An enabled service keeps its object, now with version 0 and no backup; a disabled one
        // has nothing left to show, so its object is deleted.
        return b.enabled ? Patched::kKeep : Patched::kDrop;
      });
      if (!st) Log()->Warn("failed to publish the xqs data deletion of {}: {}, leaving its status", label, st.error());
    }
    if (auto st = opts.store->FinishCloudDataDeletion(e.task_id, e.entity_type, e.entity_id); !st) {
      Log()->Error("failed to finish xqs data deletion of {}: {}", label, st.error());
      return false;
    }
    if (auto reports = Reports()) reports->SyncEnded(task_id);
    return true;
  }
};

// The comma operator runs Check before the options are moved into Impl.
CloudDataDeleter::CloudDataDeleter(CloudDataDeleterOptions options)
    : impl_((pellix::MustHave(options.Check()), std::make_unique<Impl>(std::move(options)))) {}

// The loop's callback holds a plain pointer to Impl, so the worker must have ended before impl_ is
// destroyed.
CloudDataDeleter::~CloudDataDeleter() { Stop(); }

void CloudDataDeleter::SetReportSink(std::shared_ptr<CloudReportSink> reports) {
  std::lock_guard lock(impl_->reports_mu);
  impl_->opts.reports = std::move(reports);
}

// Marks first, then wakes: a pass started before the marks are stored could miss them. A failed
// mark wakes nothing.
pellix::Status CloudDataDeleter::DeleteUserCloudData(const Uuid& task_id, std::string_view user_id) {
  PX_TRY(impl_->opts.store->MarkCloudDataDeleting(task_id, EntityType::kUser, user_id));
  impl_->passes.Wake();
  return pellix::Ok();
}

void CloudDataDeleter::Wake() { impl_->passes.Wake(); }

void CloudDataDeleter::Start(const pellix::Context& ctx) {
  if (impl_->started) return;
  impl_->started = true;
  impl_->passes.Start("xqs data deletion", ctx, impl_->Log(),
                      [impl = impl_.get()](const pellix::Context& c) { return impl->backoff.After(impl->Pass(c)); });
}

void CloudDataDeleter::Stop() {
  impl_->passes.Stop();
  impl_->started = false;
}

// Runs on the caller's thread and leaves the back-off untouched. Passes must not overlap, so do
// not call it while the worker runs.
DeletionPass CloudDataDeleter::ProcessCloudDeletions(const pellix::Context& ctx) { return impl_->Pass(ctx); }

}  // namespace tavix::m365backup::cloudtasks
