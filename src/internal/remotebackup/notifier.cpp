/*
 * Passes notifications from a running backup to a detached thread over a shared bounded queue.
 * Started, Progress and Finished have the manager build a notification and give it to Offer, which
 * queues it or drops it with a warning. The thread pops until the queue is closed and empty, so it
 * ends only after Close, which the destructor calls too.
 */
#include "internal/remotebackup/notifier.h"

#include <thread>
#include <utility>

#include "pellix/queue/bounded.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup {

struct TaskRunNotifier::State {
  explicit State(std::size_t capacity) : queue(capacity) {}
  pellix::queue::Bounded<notification::NotificationPtr> queue;
};

TaskRunNotifier::TaskRunNotifier(pellix::logger::LoggerPtr log, std::shared_ptr<BackgroundTasks> tasks,
                                 std::shared_ptr<TaskRunNotifMgr> mgr, const RemoteBackupTask& task, std::size_t capacity)
    : log_(log ? std::move(log) : pellix::logger::Discard()),
      mgr_(std::move(mgr)),
      task_id_(tvorm::ToString(task.id)),
      task_name_(task.name),
      state_(std::make_shared<State>(capacity)) {
  // Counted before the thread exists, so a Wait called right after construction cannot miss it.
  if (tasks) tasks->Add();
  // Captures shares of the queue, manager and counter instead of `this`, since the detached thread
  // may still be delivering after the notifier is destroyed.
  std::thread([state = state_, mgr = mgr_, tasks] {
    for (;;) {
      auto n = state->queue.Pop(pellix::Context::Background());
      if (!n) break;  // closed and drained
      if (mgr && *n) mgr->NotifyClients((*n)->Events());
    }
    if (tasks) tasks->Done();
  }).detach();
}

TaskRunNotifier::~TaskRunNotifier() { Close(); }

void TaskRunNotifier::Offer(notification::NotificationPtr n, std::string_view kind) {
  if (!n) return;
  // TryPush does not wait for room, so on a full queue the newest notification is the one lost,
  // even a final one.
  if (!state_->queue.TryPush(std::move(n))) log_->Warn("task run notification queue is full, dropping {} notification", kind);
}

void TaskRunNotifier::Started() {
  if (!mgr_) return;
  Offer(mgr_->NewRemoteBackupTaskRunStartedNotification(task_id_, task_name_), "started");
}

void TaskRunNotifier::Progress(const SyncStats& stats) {
  if (!mgr_) return;
  Offer(mgr_->NewRemoteBackupTaskRunProgressNotification(task_id_, task_name_, stats.eta, stats.speed, stats.progress,
                                                         stats.current_item),
        "progress");
}

void TaskRunNotifier::Finished(const RemoteBackupTaskRun& run) {
  if (!mgr_) return;
  if (run.status == model::kRunSucceeded) {
    Offer(mgr_->NewRemoteBackupTaskRunSucceededNotification(task_id_, task_name_), "succeeded");
  } else if (run.status == model::kRunPartiallySuccessful) {
    Offer(mgr_->NewRemoteBackupTaskRunPartiallySuccessfulNotification(task_id_, task_name_, run), "partially successful");
  } else if (run.status == model::kRunFailed) {
    Offer(mgr_->NewRemoteBackupTaskRunFailedNotification(task_id_, task_name_, run), "failed");
  } else {
    log_->Warn("can not send notification, unexpected status: {}", run.status);
  }
}

void TaskRunNotifier::Close() { state_->queue.Close(); }

}  // namespace tavix::remotebackup
