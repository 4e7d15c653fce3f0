// Run notifications: while a remote backup run executes, the web clients are told that it
// started, how far it has come and how it ended. One notifier per run builds each
// notification at once through the notification manager and hands it to the run's own
// delivery task through a bounded queue, so a slow push never holds up the run.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/notification/event/event.h"
#include "internal/notification/notification.h"
#include "internal/remotebackup/hooks.h"
#include "pellix/logger/logger.h"
#include "pellix/thread/wait_group.h"

namespace tavix::remotebackup {

// Counts background tasks that outlive the call that started them; Wait returns once
// every one has ended.
using BackgroundTasks = pellix::thread::WaitGroup;

// The operations of the realtime notification manager that run notifications use.
class TaskRunNotifMgr {
 public:
  virtual ~TaskRunNotifMgr() = default;
  [[nodiscard]] virtual notification::NotificationPtr NewRemoteBackupTaskRunStartedNotification(std::string task_id,
                                                                                               std::string task_name) = 0;
  [[nodiscard]] virtual notification::NotificationPtr NewRemoteBackupTaskRunProgressNotification(
      std::string task_id, std::string task_name, std::optional<std::chrono::nanoseconds> eta, double speed, double progress,
      std::string current_item) = 0;
  [[nodiscard]] virtual notification::NotificationPtr NewRemoteBackupTaskRunSucceededNotification(std::string task_id,
                                                                                                 std::string task_name) = 0;
  [[nodiscard]] virtual notification::NotificationPtr NewRemoteBackupTaskRunPartiallySuccessfulNotification(
      std::string task_id, std::string task_name, const RemoteBackupTaskRun& run) = 0;
  [[nodiscard]] virtual notification::NotificationPtr NewRemoteBackupTaskRunFailedNotification(std::string task_id,
                                                                                              std::string task_name,
                                                                                              const RemoteBackupTaskRun& run) = 0;
  virtual void NotifyClients(const std::vector<notification::event::Event>& events) = 0;
};

// What the adapter below needs of a notification manager.
template <typename M>
concept RunNotificationSource = requires(M& m, const RemoteBackupTaskRun& run,
                                         const std::vector<notification::event::Event>& events) {
  { m.NewRemoteBackupTaskRunStartedNotification(std::string(), std::string()) } -> std::same_as<notification::NotificationPtr>;
  {
    m.NewRemoteBackupTaskRunProgressNotification(std::string(), std::string(), std::optional<std::chrono::nanoseconds>(), 0.0,
                                                 0.0, std::string())
  } -> std::same_as<notification::NotificationPtr>;
  { m.NewRemoteBackupTaskRunSucceededNotification(std::string(), std::string()) } -> std::same_as<notification::NotificationPtr>;
  {
    m.NewRemoteBackupTaskRunPartiallySuccessfulNotification(std::string(), std::string(), run)
  } -> std::same_as<notification::NotificationPtr>;
  { m.NewRemoteBackupTaskRunFailedNotification(std::string(), std::string(), run) } -> std::same_as<notification::NotificationPtr>;
  m.NotifyClients(events);
};

// The notification manager of the daemon seen through TaskRunNotifMgr; `Manager` is
// notification::Manager (a template, so that this package need not link it).
template <RunNotificationSource Manager>
class TaskRunNotifMgrOf final : public TaskRunNotifMgr {
 public:
  explicit TaskRunNotifMgrOf(std::shared_ptr<Manager> m) : m_(std::move(m)) {}
  notification::NotificationPtr NewRemoteBackupTaskRunStartedNotification(std::string id, std::string name) override {
    return m_->NewRemoteBackupTaskRunStartedNotification(std::move(id), std::move(name));
  }
  notification::NotificationPtr NewRemoteBackupTaskRunProgressNotification(std::string id, std::string name,
                                                                           std::optional<std::chrono::nanoseconds> eta,
                                                                           double speed, double progress,
                                                                           std::string item) override {
    return m_->NewRemoteBackupTaskRunProgressNotification(std::move(id), std::move(name), eta, speed, progress,
                                                          std::move(item));
  }
  notification::NotificationPtr NewRemoteBackupTaskRunSucceededNotification(std::string id, std::string name) override {
    return m_->NewRemoteBackupTaskRunSucceededNotification(std::move(id), std::move(name));
  }
  notification::NotificationPtr NewRemoteBackupTaskRunPartiallySuccessfulNotification(std::string id, std::string name,
                                                                                      const RemoteBackupTaskRun& run) override {
    return m_->NewRemoteBackupTaskRunPartiallySuccessfulNotification(std::move(id), std::move(name), run);
  }
  notification::NotificationPtr NewRemoteBackupTaskRunFailedNotification(std::string id, std::string name,
                                                                         const RemoteBackupTaskRun& run) override {
    return m_->NewRemoteBackupTaskRunFailedNotification(std::move(id), std::move(name), run);
  }
  void NotifyClients(const std::vector<notification::event::Event>& events) override { m_->NotifyClients(events); }

 private:
  std::shared_ptr<Manager> m_;
};

// Room for this many notifications of one run waiting for delivery; beyond, new ones
// are dropped.
inline constexpr std::size_t kTaskRunNotifQueueCapacity = 1000;

// The notifications of one run. Started, Progress and Finished never wait; Close ends the
// delivery task once it has pushed what is queued. No operation may follow Close.
class TaskRunNotifier {
 public:
  // Starts the delivery task, counted in `tasks` until it ends. A null manager gives a
  // notifier that sends nothing.
  TaskRunNotifier(pellix::logger::LoggerPtr log, std::shared_ptr<BackgroundTasks> tasks, std::shared_ptr<TaskRunNotifMgr> mgr,
                  const RemoteBackupTask& task, std::size_t capacity = kTaskRunNotifQueueCapacity);
  // Closes the queue if that was not done yet.
  ~TaskRunNotifier();
  TaskRunNotifier(const TaskRunNotifier&) = delete;
  TaskRunNotifier& operator=(const TaskRunNotifier&) = delete;

  void Started();
  // ETA, speed, progress and current item of the snapshot; its byte count is not sent.
  void Progress(const SyncStats& stats);
  // The notification matching the final record's status; nothing for a status that is
  // not final.
  void Finished(const RemoteBackupTaskRun& run);
  void Close();

 private:
  struct State;
  void Offer(notification::NotificationPtr n, std::string_view kind);

  pellix::logger::LoggerPtr log_;
  std::shared_ptr<TaskRunNotifMgr> mgr_;
  std::string task_id_;
  std::string task_name_;
  std::shared_ptr<State> state_;
};

}  // namespace tavix::remotebackup
