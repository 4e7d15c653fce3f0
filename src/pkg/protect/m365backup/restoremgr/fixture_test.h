// Test support of the restore manager: a pool folder with a real task (repository, task
// database, users u1 and u2 of tenant-a), restoration rows inserted oldest first, restore
// jobs the test scripts item by item, and the record of every announced change.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pellix/logger/logger.h"
#include "pkg/protect/m365backup/onedrive/backup_fixture_test.h"
#include "pkg/protect/m365backup/restoremgr/restore_manager.h"
#include "pkg/protect/m365backup/store_testing.h"
#include "pkg/protect/m365backup/task/console_backup.h"
#include "pkg/protect/m365backup/task/task_manager.h"
#include "pkg/protect/m365backup/task/testing/quiet_options.h"
#include "pkg/protect/m365backup/task_db.h"
#include "pkg/protect/m365backup/volumedb.h"
#include "pkg/protect/msgraph/client.h"
#include "pkg/protect/msgraph/errors.h"
#include "pkg/tvorm/orm.h"
#include "pkg/util/errorlog/errorlog.h"

namespace tavix::m365backup::restoremgr::testing {

namespace fs = std::filesystem;
namespace rs = protect::m365backup::restore;
using namespace std::chrono_literals;
using Lines = protect::m365backup::onedrive::testdata::Lines;

inline constexpr auto kWait = 60s;  // the longest any condition is awaited

// The Graph clients of the tasks, all pointing at one address the test may change.
class StandInFacade final : public TaskServiceFacade {
 public:
  // Affects clients built by later GetGraphClient calls; once SetClient has been used, url_ is no
  // longer read.
  void SetURL(std::string url) {
    std::lock_guard lock(mu_);
    url_ = std::move(url);
  }
  // Every later client is this one.
  void SetClient(msgraph::Client client) {
    std::lock_guard lock(mu_);
    // Held by shared_ptr so that all callers get the same client instance, together with whatever
    // state it keeps between calls.
    client_ = std::make_shared<msgraph::Client>(std::move(client));
  }
  pellix::Result<GraphClientRef> GetGraphClient(std::string_view) override {
    std::lock_guard lock(mu_);
    // A client given by the test wins; otherwise each call builds a new one, with the same address
    // for both Graph and identity requests. The default address stands until SetURL changes it.
    if (client_) return GraphClientRef{client_, "app-1"};
    return GraphClientRef{
        std::make_shared<msgraph::Client>(msgraph::NewClient(msgraph::Endpoints{.graph_root = url_, .identity_root = url_})),
        "app-1"};
  }
  // Slots are granted at once and releasing does nothing, so no test has to wait for one or
  // balance the calls.
  pellix::Status AcquireMigrationSlot(const pellix::Context&, std::string_view, std::string_view) override {
    return pellix::Ok();
  }
  void ReleaseMigrationSlot(std::string_view, std::string_view) override {}
  std::shared_ptr<TaskCloudCopy> CloudCopy() override { return nullptr; }
  int ItemWorkerConcurrency() override { return 2; }
  int TaskBackupConcurrency() override { return 2; }

 private:
  std::mutex mu_;
  std::string url_ = "http://127.0.0.1:9";
  std::shared_ptr<msgraph::Client> client_;
};

// A door that blocked items wait at until the test opens it or their session ends.
class Gate {
 public:
  // The flag changes under the mutex, so a waiter that has just found it false cannot miss the
  // notification. Nothing sets it back: after Open, later waiters pass straight through.
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True when opened, false when ctx ended first.
  bool Wait(const pellix::Context& ctx) {
    std::unique_lock lock(mu_);
    return pellix::Wait(ctx, cv_, lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
};

// One item of a scripted job, run on the manager's workers. Item ids say what happens:
// "ok…" is restored, "fail…" fails (one error-log line), "wait…" waits at the gate and is
// then restored, or, when its session ends first, counts nothing.
class ItemTask final : public rs::RestoreTask {
 public:
  // The gate and both counters are plain pointers into the ScriptedJobs that made the item, so
  // that object must outlive every submitted item. Session and log are shared and stay alive with
  // the item.
  ItemTask(std::string id, std::shared_ptr<rs::RestoreSession> session, std::shared_ptr<util::errorlog::Logger> log, Gate* gate,
           std::atomic<int>* running, std::atomic<int>* max_running)
      : id_(std::move(id)),
        session_(std::move(session)),
        log_(std::move(log)),
        gate_(gate),
        running_(running),
        max_running_(max_running) {}
  std::string ID() const override { return "item-" + id_; }
  pellix::Status Process() override {
    const int now = ++*running_;
    // Raises the recorded peak without a lock. With a peak of 2 and now at 3, it stores 3; if
    // another worker stored 4 meanwhile, the failed exchange reloads m as 4 and the loop ends, so
    // the peak never falls.
    for (int m = max_running_->load(); now > m && !max_running_->compare_exchange_weak(m, now);) {}
    pellix::Status st;
    if (id_.starts_with("fail")) {
      if (log_) log_->Log("{}: stand-in upload refused", id_);
      // The failure is both counted in the session and returned as the item's status.
      session_->IncrementFailed();
      st = pellix::Failf("{} refused", id_);
    } else if (id_.starts_with("wait") && !gate_->Wait(session_->Context())) {
      // Only an item whose session ended before the gate opened gets here. It returns the
      // context's error and touches neither counter.
      st = session_->Context().Check();
    } else {
      // Reached by any id without a special prefix, and also by "wait…" items once the gate
      // opened, because the condition above is then false.
      session_->IncrementProcessed();
    }
    // Lowered before TaskDone, so a job released by its last item no longer finds that item in
    // RunningItems. TaskDone runs on all three paths and answers the AddTask(1) made for this item
    // in Run.
    --*running_;
    session_->TaskDone();
    return st;
  }

 private:
  std::string id_;
  std::shared_ptr<rs::RestoreSession> session_;
  std::shared_ptr<util::errorlog::Logger> log_;
  Gate* gate_;
  std::atomic<int>* running_;
  std::atomic<int>* max_running_;
};

// Restore jobs that hand one ItemTask per item to the workers and wait for them, as the
// connectors do; a restoration's first item "jobfail" fails the whole job instead, and
// "jobauth" fails it as Graph refusing the application's token.
class ScriptedJobs final : public RestoreJobRunner {
 public:
  pellix::Status RunOneDrive(const RestoreJob& job) override { return Run(job, "drive"); }
  pellix::Status RunMailbox(const RestoreJob& job) override { return Run(job, "mailbox"); }

  // The gate of the "wait…" items. It is shared by all jobs of this object, so opening it releases
  // the waiting items of each of them.
  Gate& Items() { return items_; }
  // A job waits here after starting, before it hands out its items.
  void HoldJobs() { hold_jobs_ = true; }
  // Opens the gate for good: jobs started afterwards pass it too, even though hold_jobs_ stays
  // set.
  void ReleaseJobs() { jobs_.Open(); }
  // The job's outcome when it ends by cancellation (the connectors' wait reports success).
  void FailOnCancel(bool v) { fail_on_cancel_ = v; }

  // Returns a copy, so a test can inspect it while further jobs start.
  std::vector<std::string> Started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  // Counts starts since construction, not jobs now running; a restoration run twice counts twice.
  // False means kWait passed first.
  bool WaitStarted(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return started_.size() >= n; });
  }
  // Both peaks cover the whole life of the object and are never reset, so a test of concurrency
  // limits needs jobs that overlap, for example by means of the gates.
  int MaxRunningJobs() const { return max_jobs_; }
  int MaxRunningItems() const { return max_items_; }
  int RunningItems() const { return items_running_; }
  std::string LastKind() const {
    std::lock_guard lock(mu_);
    return last_kind_;
  }

 private:
  // Records the start, waits at the job gate if held, then either fails by script or submits one
  // ItemTask per item and waits for the session to complete. An empty item list submits nothing
  // and goes straight to the wait.
  pellix::Status Run(const RestoreJob& job, std::string kind) {
    const int now = ++jobs_running_;
    for (int m = max_jobs_.load(); now > m && !max_jobs_.compare_exchange_weak(m, now);) {}
    {
      std::lock_guard lock(mu_);
      // Recorded before the hold below, so WaitStarted also sees a job that is still held at the
      // gate.
      started_.push_back(job.restoration->id);
      last_kind_ = std::move(kind);
    }
    cv_.notify_all();
    // Lowers the running count on each return path, including the scripted failures and a
    // cancelled hold.
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{jobs_running_};
    const auto& ctx = job.session->Context();
    // A session that ends while the job is held finishes it here, before any item is handed out.
    if (hold_jobs_ && !jobs_.Wait(ctx)) return Ended(ctx);
    const auto& items = job.restoration->items.items;
    // Only the first item is looked at: "jobfail" further down the list is an ordinary item and
    // counts as restored.
    if (!items.empty() && items.front() == "jobfail") return pellix::Failf("stand-in job cannot go on");
    if (!items.empty() && items.front() == "jobauth") {
      return pellix::Fail(msgraph::MakeError(msgraph::GraphAPIErrorResponse{
          .error = {.code = "InvalidAuthenticationToken", .message = "token expired"}, .status_code = 401}));
    }
    for (const auto& id : items) {
      // Must come before submit: a worker may finish the item before submit returns, and its
      // TaskDone would then precede the count it answers.
      job.session->AddTask(1);
      job.submit(std::make_shared<ItemTask>(id, job.session, job.error_log, &items_, &items_running_, &max_items_));
    }
    job.session->WaitForCompletion();
    // The wait does not say why it ended, so the context is asked whether the session was
    // cancelled.
    if (ctx.Done()) return Ended(ctx);
    return pellix::Ok();
  }
  // With fail_on_cancel_ set, as it is by default, a cancelled job returns the context's error;
  // otherwise it reports success and the manager has to notice the cancellation itself.
  pellix::Status Ended(const pellix::Context& ctx) {
    if (fail_on_cancel_) return ctx.Check();
    return pellix::Ok();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  std::string last_kind_;
  Gate items_;
  Gate jobs_;
  // Atomic because the test's thread sets these switches while jobs on other threads read them.
  std::atomic<bool> hold_jobs_{false};
  std::atomic<bool> fail_on_cancel_{true};
  std::atomic<int> jobs_running_{0};
  std::atomic<int> max_jobs_{0};
  std::atomic<int> items_running_{0};
  std::atomic<int> max_items_{0};
};

// Every change the manager announced, in order.
class Changes {
 public:
  // Keeps its own copy, since the manager's object is only lent for the call.
  void Add(const RestorationWithUsers& r) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(r);
    }
    cv_.notify_all();
  }
  std::vector<RestorationWithUsers> Of(const std::string& id) const {
    std::lock_guard lock(mu_);
    std::vector<RestorationWithUsers> out;
    for (const auto& r : seen_) {
      if (r.id == id) out.push_back(r);
    }
    return out;
  }
  // Repeats are kept: three in-progress announcements give kInProgress three times.
  std::vector<RestorationStatus> StatusesOf(const std::string& id) const {
    std::vector<RestorationStatus> out;
    for (const auto& r : Of(id)) out.push_back(r.status);
    return out;
  }
  // The restorations in the order their claim was announced (their first in-progress change).
  std::vector<std::string> ClaimOrder() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : seen_) {
      // Later in-progress changes of a known id are dropped. Announcements for A, B, A give the
      // order A, B.
      if (r.status == RestorationStatus::kInProgress && std::find(out.begin(), out.end(), r.id) == out.end()) {
        out.push_back(r.id);
      }
    }
    return out;
  }
  // Looks at every change so far, so one announced before the call still counts. The predicate
  // runs with mu_ held and must not call other methods of this object, which would lock it again.
  bool WaitFor(const std::function<bool(const RestorationWithUsers&)>& pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      for (const auto& r : seen_) {
        if (pred(r)) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RestorationWithUsers> seen_;
};

class RestoreFixture : public m365backup::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/m365restore-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "pool-1");
    store_ = std::make_shared<TaskStore>(Db());
    volumes_ = std::make_shared<VolumeDBManager>(nullptr);
    console_ = std::make_shared<ConsoleBackup>(store_, volumes_, nullptr);
    tasks_ = std::make_shared<TaskManager>(tasktest::Quiet(TaskManagerOptions{
        .store = store_,
        .service = facade_,
        .resolve_pool_path = PoolPath(),
        .logger = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
        .console_backup = console_,
    }));
    ASSERT_TRUE(Store().CreateApplication(App("tenant-a", "app-1")));
    task_ = MakeTask("tenant-a", "Restore source");
    ASSERT_TRUE(tasks_->InitTask(task_));
    TaskDB view(Db(), task_.id);
    ASSERT_TRUE(view.CreateUser(NamedUser("u1", "ann@contoso.test", "Ann")));
    ASSERT_TRUE(view.CreateUser(NamedUser("u2", "bob@contoso.test", "Bob")));
  }

  void TearDown() override {
    // Prints the captured log for failing tests only.
    if (HasFailure()) {
      for (const auto& l : lines_->Matching("")) std::cerr << l;
    }
    // The manager goes first because its jobs use the tasks, the store and this fixture's change
    // record. The folder is removed last, after the task manager and the volume databases are
    // closed.
    if (manager_) manager_->Close();
    manager_.reset();
    tasks_->Close();
    tasks_.reset();
    volumes_->CloseAll();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(root_, ec);
    StoreTest::TearDown();
  }

  // Reads root_ when called, not when made. It captures the fixture, so it must not be used after
  // the test has ended.
  StoragePoolPathFunc PoolPath() {
    return [this](std::string_view pool) -> pellix::Result<fs::path> { return root_ / pool; };
  }

  static User NamedUser(std::string id, std::string upn, std::string name) {
    User u = MakeUser("tenant-a", std::move(id), std::move(upn));
    u.display_name = std::move(name);
    return u;
  }

  // The fallback period of 1h is far beyond kWait, so a test that passes within its 60s wait did
  // not depend on it. The short progress period lets progress changes arrive while a test waits.
  RestoreManagerOptions Options() {
    return RestoreManagerOptions{
        .tasks = tasks_,
        .store = store_,
        .logger = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
        .resolve_pool_path = PoolPath(),
        .on_changed = [this](const pellix::Context&, const RestorationWithUsers& r) { changes_.Add(r); },
        .jobs = jobs_,
        .fallback_period = 1h,
        .progress_period = 20ms,
    };
  }

  // A second call destroys the earlier manager, and references returned before it dangle.
  RestoreManager& Manager(RestoreManagerOptions options) {
    manager_ = NewRestoreManager(std::move(options));
    return *manager_;
  }
  RestoreManager& Started() {
    auto& m = Manager(Options());
    EXPECT_TRUE(m.Start());
    return m;
  }

  // An idle drive restoration from u1 to u2, created `order` seconds after a fixed start.
  std::string Row(std::vector<std::string> items, int order, M365Service service = M365Service::kDrive,
                  const M365BackupTask* task = nullptr, std::int32_t total = 0) {
    // Writes the row straight to the table and does not notify the manager; a test with a running
    // manager has to do that itself.
    Restoration r;
    r.id = tvorm::ToString(tvorm::NewUuid());
    r.task_id = task ? task->id : task_.id;
    r.source_user_id = "u1";
    r.target_user_id = "u2";
    r.service = service;
    // Only the mailbox service gets the message action; any other service is inserted with the
    // drive action.
    r.action = service == M365Service::kMailbox ? RestoreAction::kMailboxMessages : RestoreAction::kOneDriveItems;
    r.version = 1;
    r.items.items = std::move(items);
    r.conflict_resolution = "skip";
    r.status = RestorationStatus::kIdle;
    r.progress.total_items = total;
    // Whole-second steps survive the cut to microseconds, so rows with orders 0 and 1 stay one
    // second apart and sort by age predictably.
    r.created_at = std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::time_point(std::chrono::seconds(1'770'000'000 + order)));
    auto conn = Db()->Acquire(Ctx());
    EXPECT_TRUE(conn);
    // EXPECT_TRUE does not stop the function, so a failed Acquire must be kept from being
    // dereferenced.
    if (conn) {
      auto st = tvorm::Insert(*conn, RestorationTable(), r);
      EXPECT_TRUE(st) << st.error().message();
    }
    return r.id;
  }

  // On a failed read the test is marked failed and an empty row is returned, so the caller can go
  // on without a crash.
  RestorationWithUsers Get(const std::string& id) {
    auto r = store_->GetRestoration(Ctx(), id);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : RestorationWithUsers{};
  }

  // Waits until the row reached a final status.
  RestorationWithUsers WaitEnded(const std::string& id) {
    // Waits on the announced changes but returns the row as the store holds it. After a timeout
    // the test has failed, yet the current row is still returned, whatever its status.
    EXPECT_TRUE(changes_.WaitFor([&](const RestorationWithUsers& r) {
      return r.id == id && r.status != RestorationStatus::kIdle && r.status != RestorationStatus::kInProgress;
    })) << id;
    return Get(id);
  }

  fs::path LogPath(const std::string& id) const { return RestoreErrorLogPath(root_ / "pool-1", id); }

  fs::path root_;
  std::shared_ptr<StandInFacade> facade_ = std::make_shared<StandInFacade>();
  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<VolumeDBManager> volumes_;
  std::shared_ptr<ConsoleBackup> console_;
  std::shared_ptr<TaskManager> tasks_;
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::shared_ptr<ScriptedJobs> jobs_ = std::make_shared<ScriptedJobs>();
  Changes changes_;
  M365BackupTask task_;
  // Declared last and so destroyed first, before the tasks, store and change record it works with,
  // even if TearDown did not reset it.
  std::unique_ptr<RestoreManager> manager_;
};

}  // namespace tavix::m365backup::restoremgr::testing
