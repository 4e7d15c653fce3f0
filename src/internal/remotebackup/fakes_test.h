// Stand-ins for the run executor's tests: a notification manager whose notifications
// become one event named by their kind (pushes recorded in order, and can be held back),
// an event center that keeps each report, a log that keeps its lines, and run records.
#pragma once

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/remotebackup/notifier.h"
#include "internal/model/user.h"
#include "internal/remotebackup/outcome_events.h"
#include "pellix/database/database.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup::testing {

class FakeNotification final : public notification::Notification {
 public:
  FakeNotification(std::string kind, boost::json::object body) : kind_(std::move(kind)), body_(std::move(body)) {}
  std::vector<notification::event::Event> Events() override { return {notification::event::Event(kind_, true, {}, body_)}; }

 private:
  std::string kind_;
  boost::json::object body_;
};

struct Pushed {
  std::string kind;
  boost::json::object body;
};

class FakeNotifMgr final : public TaskRunNotifMgr {
 public:
  notification::NotificationPtr NewRemoteBackupTaskRunStartedNotification(std::string id, std::string name) override {
    return Make("started", {{"taskID", id}, {"taskName", name}});
  }
  notification::NotificationPtr NewRemoteBackupTaskRunProgressNotification(std::string id, std::string name,
                                                                           std::optional<std::chrono::nanoseconds> eta,
                                                                           double speed, double progress,
                                                                           std::string item) override {
    boost::json::object o{{"taskID", id}, {"taskName", name}, {"speed", speed}, {"progress", progress}, {"item", item}};
    if (eta) o["eta"] = static_cast<std::int64_t>(eta->count());
    return Make("progress", std::move(o));
  }
  notification::NotificationPtr NewRemoteBackupTaskRunSucceededNotification(std::string id, std::string name) override {
    return Make("succeeded", {{"taskID", id}, {"taskName", name}});
  }
  notification::NotificationPtr NewRemoteBackupTaskRunPartiallySuccessfulNotification(std::string id, std::string name,
                                                                                      const RemoteBackupTaskRun& run) override {
    return Make("partially successful", {{"taskID", id}, {"taskName", name}, {"run", tvorm::ToString(run.id)},
                                         {"status", run.status}});
  }
  notification::NotificationPtr NewRemoteBackupTaskRunFailedNotification(std::string id, std::string name,
                                                                         const RemoteBackupTaskRun& run) override {
    return Make("failed", {{"taskID", id}, {"taskName", name}, {"run", tvorm::ToString(run.id)}, {"status", run.status}});
  }
  void NotifyClients(const std::vector<notification::event::Event>& events) override {
    std::unique_lock l(mu);
    ++entered;
    cv.notify_all();
    cv.wait(l, [&] { return !hold; });
    for (const auto& e : events) pushed.push_back(Pushed{e.Name(), e.Body().as_object()});
    cv.notify_all();
  }

  void Hold() {
    std::lock_guard l(mu);
    hold = true;
  }
  void Release() {
    {
      std::lock_guard l(mu);
      hold = false;
    }
    cv.notify_all();
  }
  std::vector<Pushed> Snapshot() {
    std::lock_guard l(mu);
    return pushed;
  }
  std::vector<std::string> Kinds() {
    std::vector<std::string> out;
    for (const auto& p : Snapshot()) out.push_back(p.kind);
    return out;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int entered = 0;
  std::vector<Pushed> pushed;

 private:
  static notification::NotificationPtr Make(std::string kind, boost::json::object body) {
    return std::make_unique<FakeNotification>(std::move(kind), std::move(body));
  }
};

// Keeps the log lines of a logger for assertions.
class LogLines final : public pellix::logger::Writer {
 public:
  pellix::Status Write(std::string_view line) override {
    std::lock_guard l(mu_);
    lines_.emplace_back(line);
    return pellix::Ok();
  }
  bool Contains(std::string_view text) const {
    std::lock_guard l(mu_);
    for (const auto& s : lines_) {
      if (s.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Inserts one row; a failure fails the test.
template <typename T>
void InsertRow(pellix::database::Service& db, const tvorm::Table<T>& table, T& row) {
  auto conn = db.Acquire(pellix::Context::Background());
  ASSERT_TRUE(conn) << conn.error().message();
  auto st = tvorm::Insert(*conn, table, row);
  ASSERT_TRUE(st) << st.error().message();
}

// A new user with a made-up name.
inline Uuid InsertUser(pellix::database::Service& db) {
  model::User u;
  u.id = tvorm::NewUuid();
  u.username = "u" + tvorm::ToString(u.id).substr(0, 8);
  InsertRow(db, model::UserTable(), u);
  return u.id;
}

inline RemoteBackupTaskRun RunWith(std::string_view status) {
  RemoteBackupTaskRun r;
  r.id = tvorm::NewUuid();
  r.status = std::string(status);
  return r;
}

struct Reported {
  std::optional<model::SysEvent> legacy;  // absent for a catalogue-only report
  std::shared_ptr<const sysevent::Message> message;
  [[nodiscard]] std::string MessageName() const { return message ? message->GetDescriptor()->name() : std::string(); }
};

class FakeReporter final : public EventReporter {
 public:
  void ProcessAndReportNewEvent(model::SysEvent legacy, std::unique_ptr<const sysevent::Message> message) override {
    std::lock_guard l(mu_);
    got_.push_back(Reported{std::move(legacy), std::shared_ptr<const sysevent::Message>(std::move(message))});
  }
  void ReportNewEventOnly(std::unique_ptr<const sysevent::Message> message) override {
    std::lock_guard l(mu_);
    got_.push_back(Reported{std::nullopt, std::shared_ptr<const sysevent::Message>(std::move(message))});
  }
  void ProcessEvents(std::vector<model::SysEvent> events) override {
    std::lock_guard l(mu_);
    for (auto& e : events) got_.push_back(Reported{std::move(e), nullptr});
  }
  std::vector<Reported> Got() const {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Reported> got_;
};

}  // namespace tavix::remotebackup::testing
