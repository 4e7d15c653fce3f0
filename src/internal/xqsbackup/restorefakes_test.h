// Stand-ins for the tests of the restoration manager and its notifications: a notifier
// that records each drive-level call as one line, the restorations table in memory with
// switchable faults, an event reporter that keeps what it got, and a restore walk whose
// results and blocking the test scripts.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/xqsbackup/notifier.h"
#include "internal/xqsbackup/resolver.h"
#include "internal/xqsbackup/restore_manager.h"
#include "pellix/context.h"
#include "pkg/tvorm/codec.h"

namespace tavix::xqsbackup::testing {

// Records every drive-level call as one line.
class LineNotifier final : public RestoreNotifier {
 public:
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  static std::string J(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
    return s;
  }
  void Add(std::string s) {
    std::lock_guard l(mu_);
    lines_.push_back(std::move(s));
  }
  static std::string D(const Uuid& d) { return d == tvorm::kNilUuid ? "nil" : tvorm::ToString(d).substr(0, 2); }
  void OnDriveCancelled(const Uuid&, const Uuid&, const Uuid& d, const DriveType& t, const std::string& n,
                        const std::string&) override {
    Add("cancelled " + D(d) + " " + t + " " + n);
  }
  void OnDriveFailed(const Uuid&, const Uuid&, const Uuid& d, const DriveType& t, const std::string& n,
                     const std::string&, const std::vector<std::string>& r, const std::string& p) override {
    Add("failed " + D(d) + " " + t + " " + n + " [" + J(r) + "] " + p);
  }
  void OnDrivePartiallySuccessful(const Uuid&, const Uuid&, const Uuid& d, const DriveType& t, const std::string& n,
                                  const std::string&, const std::vector<std::string>& r,
                                  const std::string& p) override {
    Add("partial " + D(d) + " " + t + " " + n + " [" + J(r) + "] " + p);
  }
  void OnDriveSuccessful(const Uuid&, const Uuid&, const Uuid& d, const DriveType& t, const std::string& n,
                         const std::string&) override {
    Add("successful " + D(d) + " " + t + " " + n);
  }
  // Called after each idle notification, on the creating thread.
  std::function<void()> on_idle;
  void OnIdle(const Uuid&, const Uuid&, const Uuid& d, const DriveType& t, const std::string& n,
              const std::string&) override {
    Add("idle " + D(d) + " " + t + " " + n);
    if (on_idle) on_idle();
  }
  void OnInProgress(const Uuid&, const Uuid&, const Uuid& d, const DriveType& t, const std::string& n,
                    const std::string&, int p) override {
    Add("progress " + D(d) + " " + t + " " + n + " " + std::to_string(p));
  }
  void OnItemFailed(const Uuid&, const Uuid&, const Uuid&, const DriveType&, const RestoreSubjectType&,
                    const std::string&, const std::string&, const std::vector<std::string>&,
                    const std::string&) override {}
  void OnItemInProgress(const Uuid&, const Uuid&, const Uuid&, const DriveType&, const RestoreSubjectType&,
                        const std::string&, const std::string&) override {}
  void OnItemPartiallySuccessful(const Uuid&, const Uuid&, const Uuid&, const DriveType&, const RestoreSubjectType&,
                                 const std::string&, const std::string&, const std::vector<std::string>&,
                                 const std::string&) override {}
  void OnItemProgress(const Uuid&, const Uuid&, const Uuid&, const DriveType&, const RestoreSubjectType&,
                      const std::string&, const std::string&, int) override {}
  void OnItemSuccessful(const Uuid&, const Uuid&, const Uuid&, const DriveType&, const RestoreSubjectType&,
                        const std::string&, const std::string&) override {}
  void OnRestorationFinished(const Uuid&, const Uuid&, const RestoreStatus& s) override { Add("finished " + s); }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};


// The restorations table in memory; each fault fails its operation while set.
class MemRestorations final : public RestorationStore {
 public:
  std::optional<pellix::Error> fail_create, fail_final_status, fail_progress, fail_list, fail_mark, fail_task_name;
  std::string task_name = "nightly";

  std::optional<RestorationRow> Row(const Uuid& id) {
    std::lock_guard l(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t Size() {
    std::lock_guard l(mu_);
    return rows_.size();
  }
  void Put(RestorationRow row) {
    std::lock_guard l(mu_);
    order_.push_back(row.id);
    rows_[row.id] = std::move(row);
  }

  pellix::Result<std::string> ActiveRestoreStatusForTask(const pellix::Context&, const Uuid& task) override {
    std::lock_guard l(mu_);
    for (const auto& [id, r] : rows_) {
      if (r.task_id == task && (r.status == "idle" || r.status == "inProgress")) return r.status;
    }
    return std::string();
  }
  pellix::Status CreateRestoration(const pellix::Context&, const RestorationRow& row) override {
    if (fail_create) return pellix::Fail(*fail_create);
    Put(row);
    return pellix::Ok();
  }
  pellix::Status DeleteRestorationsForTask(const pellix::Context&, const Uuid&) override { return pellix::Ok(); }
  pellix::Result<RestorationRow> GetRestoration(const pellix::Context&, const Uuid& id) override {
    if (auto r = Row(id)) return *r;
    return pellix::Fail(pellix::Error(kErrRestorationNotFound, "xqsbackup: restoration not found: " + tvorm::ToString(id)));
  }
  pellix::Result<std::vector<Uuid>> ListInFlightRestorations(const pellix::Context&) override {
    if (fail_list) return pellix::Fail(*fail_list);
    std::lock_guard l(mu_);
    std::vector<Uuid> out;
    for (const auto& id : order_) {
      const auto& r = rows_.at(id);
      if (r.status == "idle" || r.status == "inProgress") out.push_back(id);
    }
    return out;
  }
  pellix::Status MarkRestorationCrashed(const pellix::Context&, const Uuid& id, model::Time at) override {
    if (fail_mark) return pellix::Fail(*fail_mark);
    std::lock_guard l(mu_);
    rows_.at(id).status = "failed";
    rows_.at(id).finished_at = at;
    return pellix::Ok();
  }
  pellix::Result<std::string> TaskName(const pellix::Context&, const Uuid&) override {
    if (fail_task_name) return pellix::Fail(*fail_task_name);
    return task_name;
  }
  pellix::Status UpdateRestorationErrorLog(const pellix::Context&, const Uuid& id, const std::string& p) override {
    std::lock_guard l(mu_);
    rows_.at(id).error_log_path = p;
    return pellix::Ok();
  }
  pellix::Status UpdateRestorationProgress(const pellix::Context&, const Uuid& id, std::int64_t total,
                                           std::int64_t processed, std::int64_t failed) override {
    if (fail_progress) return pellix::Fail(*fail_progress);
    std::lock_guard l(mu_);
    auto& r = rows_.at(id);
    r.progress_total = total;
    r.progress_processed = processed;
    r.progress_failed = failed;
    return pellix::Ok();
  }
  pellix::Status UpdateRestorationStatus(const pellix::Context&, const Uuid& id, const std::string& status,
                                         std::optional<model::Time> at) override {
    if (at && fail_final_status) return pellix::Fail(*fail_final_status);
    std::lock_guard l(mu_);
    auto& r = rows_.at(id);
    r.status = status;
    if (at) r.finished_at = at;
    return pellix::Ok();
  }

 private:
  std::mutex mu_;
  std::map<Uuid, RestorationRow> rows_;
  std::vector<Uuid> order_;
};

// Keeps every event reported, by type name.
class RecordingEvents final : public EventReporter {
 public:
  void ReportNewEventOnly(EventMessage m) override {
    std::lock_guard l(mu_);
    events_.push_back(std::move(m));
  }
  std::vector<std::string> Names() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      auto n = e->GetTypeName();
      out.push_back(n.substr(n.rfind('.') + 1));
    }
    return out;
  }
  template <typename M>
  std::optional<M> Last() {
    std::lock_guard l(mu_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (const auto* m = dynamic_cast<const M*>(it->get())) return *m;
    }
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::vector<EventMessage> events_;
};

// What a scripted walk reports; `block` holds Walk until the restoration's context ends
// or the test releases it.
struct WalkScript {
  std::optional<pellix::Error> walk_err;
  std::int64_t processed = 0;
  std::int64_t failed = 0;
  std::map<Uuid, DriveTally> tallies;
  bool any_list = false;
  bool all_done = true;
  std::vector<Uuid> pending;
  std::map<Uuid, pellix::Error> causes;
  bool block = false;
  bool cancel_is_walk_error = true;
};

class ScriptedWalks {
 public:
  WalkScript script;

  RestoreWalkFactory Factory() {
    return [this](RestoreWalkSetup setup) -> std::unique_ptr<RestoreWalk> {
      {
        std::lock_guard l(mu_);
        setups_.push_back(setup);
      }
      return std::make_unique<Scripted>(this, std::move(setup));
    };
  }
  std::vector<RestoreWalkSetup> Setups() {
    std::lock_guard l(mu_);
    return setups_;
  }
  int Walked() {
    std::lock_guard l(mu_);
    return walked_;
  }
  // Blocks until n walks are inside Walk.
  void WaitWalking(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return walking_ >= n; });
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  class Scripted final : public RestoreWalk {
   public:
    Scripted(ScriptedWalks* w, RestoreWalkSetup s) : w_(w), s_(std::move(s)) {}
    void StartProgress() override { w_->Call("start-progress"); }
    void StopProgress() override {}
    std::optional<pellix::Error> Walk() override {
      std::unique_lock l(w_->mu_);
      ++w_->walked_;
      ++w_->walking_;
      w_->cv_.notify_all();
      if (w_->script.block) {
        pellix::Wait(s_.ctx, w_->cv_any_, l, [&] { return w_->released_; });
        if (s_.ctx.Done() && w_->script.cancel_is_walk_error) return pellix::Error(pellix::kCanceled);
      }
      return w_->script.walk_err;
    }
    std::pair<std::int64_t, std::int64_t> Counts() override { return {w_->script.processed, w_->script.failed}; }
    DriveTally Tally(const Uuid& d) override {
      auto it = w_->script.tallies.find(d);
      return it == w_->script.tallies.end() ? DriveTally{} : it->second;
    }
    std::vector<std::string> AllReasons() override {
      std::vector<std::string> out;
      for (const auto& [d, t] : w_->script.tallies) out.insert(out.end(), t.reasons.begin(), t.reasons.end());
      return out;
    }
    bool AnyErrorList() override { return w_->script.any_list; }
    std::string ErrorListPath(const Uuid& d) override {
      return tvorm::ToString(s_.row->id) + "/" + tvorm::ToString(d) + ".csv";
    }
    void FlushErrorLists() override { w_->Call("flush"); }
    void CloseErrorLists() override { w_->Call("close"); }
    bool AllTargetsDone() override { return w_->script.all_done; }
    std::vector<Uuid> PendingDrives() override { return w_->script.pending; }
    std::map<Uuid, pellix::Error> DriveFailCauses() override { return w_->script.causes; }
    void FailUnwalked(const pellix::Error& err) override { w_->Call("fail-unwalked " + RestoreReasonCode(err)); }
    void RebaseLanded(const DriveOutcomeFn&) override { w_->Call("rebase"); }

   private:
    ScriptedWalks* w_;
    RestoreWalkSetup s_;
  };
  void Call(std::string c) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(c));
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable_any& cv_any_ = cv_;
  std::vector<RestoreWalkSetup> setups_;
  std::vector<std::string> calls_;
  int walked_ = 0;
  int walking_ = 0;
  bool released_ = false;
};

}  // namespace tavix::xqsbackup::testing
