// The task backup runner against real PostgreSQL, a chunk repository in a temporary
// folder and a stand-in of the Graph drive API: claims, engine runs, progress, outcomes,
// cancellation, shutdown and resumption, and the deletion of a user's data.
#include "pkg/protect/m365backup/taskrun/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>

#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/protect/m365backup/store_testing.h"
#include "pkg/protect/m365backup/taskrun/drive_standin_test.h"
#include "pkg/protect/msgraph/errors.h"
#include "pkg/protect/repository/v2/objects_fixture_test.h"
#include "pkg/protect/repository/v2/repository.h"
#include "pkg/tvorm/codec.h"

namespace tavix::m365backup::taskrun {
namespace {

namespace od = protect::m365backup::onedrive::testdata;
using namespace std::chrono_literals;
using pellix::restclient::testing::RawRequest;
using pellix::restclient::testing::Reply;
using pellix::restclient::testing::TestServer;

constexpr std::string_view kTenant = "tenant-1";
constexpr std::string_view kApp = "app-1";

struct FailureNote {
  std::string task_id, task_name, entity_id, display_name, code;
};

// The open task as the runner sees it, over the real task-scoped view.
class StandInTask final : public RunnerTask {
 public:
  StandInTask(TaskStore& store, Uuid id, std::filesystem::path dir, tavix::repository::v2::Repository& repo)
      : store_(store), view_(store.GetDB(), id), id_(id), dir_(std::move(dir)), repo_(repo) {
    std::filesystem::create_directories(dir_ / "users");
  }

  Uuid TaskID() const override { return id_; }
  TaskDB& DB() override { return view_; }
  pellix::Result<BackupState> FetchAndClaimBackup() override {
    if (hold_claims) return pellix::Fail(tvorm::kRecordNotFound);
    return view_.FetchAndClaimBackup({});
  }
  pellix::Status FinalizeBackup(BackupState& state) override {
    auto st = view_.FinalizeBackup(state);
    Note([&] { ++finalized; });
    return st;
  }
  pellix::Status SyncBackupState(const BackupID&) override {
    Note([&] { ++synced; });
    return pellix::Ok();
  }
  pellix::Status SetDataDeleting(std::string_view user_id, bool deleting) override {
    return view_.SetUserDataDeleting(user_id, deleting);
  }
  pellix::Status ResetBackupState(const BackupID& id) override {
    auto st = view_.ResetBackupState(id.entity_type, id.entity_id, id.service);
    Note([&] { ++resets; });
    return st;
  }
  pellix::Status DeleteSnapshots(const BackupID& id) override {
    return view_.DeleteSnapshots(id.entity_type, id.entity_id, id.service);
  }
  std::filesystem::path GetBackupDatabasePath(std::string_view user, M365Service s) const override {
    return dir_ / "users" / fmt::format("{}-{}.db", user, String(s));
  }
  std::string GetBackupErrorLogPath(std::string_view user, M365Service s) const override {
    return (dir_ / "users" / fmt::format("{}-{}-errors.log", user, String(s))).string();
  }
  pellix::Result<M365BackupTask> GetTask() override { return store_.GetTask(tvorm::ToString(id_)); }
  pellix::Result<GraphClientRef> GetGraphClient() override {
    std::lock_guard lock(mu_);
    return GraphClientRef{std::make_shared<msgraph::Client>(
                              msgraph::NewClient(msgraph::Endpoints{.graph_root = graph_url, .identity_root = graph_url})),
                          std::string(kApp)};
  }
  repository::v2::Repository& Repo() override { return repo_; }
  int ItemWorkerConcurrency() const override { return 2; }
  bool StoragePoolLocked() override { return locked; }
  BackupFailedCallback OnBackupFailed() const override {
    return [this](const std::string& t, const std::string& n, const std::string& e, const std::string& d,
                  const BackupErrorCode& c) {
      Note([&] { failures.push_back({t, n, e, d, c.String()}); });
    };
  }

  // Waits (bounded) until pred holds under the lock.
  template <typename P>
  bool WaitFor(P pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, pred);
  }
  template <typename F>
  void Note(F f) const {
    std::lock_guard lock(mu_);
    f();
    cv_.notify_all();
  }

  std::atomic<bool> hold_claims{false};
  std::atomic<bool> locked{false};
  std::string graph_url;
  int finalized = 0;
  int synced = 0;
  int resets = 0;
  mutable std::vector<FailureNote> failures;
  mutable std::mutex mu_;

 private:
  mutable std::condition_variable cv_;
  TaskStore& store_;
  TaskDB view_;
  Uuid id_;
  std::filesystem::path dir_;
  tavix::repository::v2::Repository& repo_;
};

class RecordingCloud final : public RunnerCloudCopy {
 public:
  bool HasReporter() const override { return true; }
  void ScheduleReport(const Uuid&) override { ++reports; }
  void SyncEnded(const Uuid&) override { ++ended; }
  void TriggerBackup(const Uuid&, EntityType, std::string_view entity_id, M365Service service) override {
    std::lock_guard lock(mu);
    copies.push_back(fmt::format("{}/{}", entity_id, String(service)));
  }
  std::atomic<int> reports{0};
  std::atomic<int> ended{0};
  std::mutex mu;
  std::vector<std::string> copies;
};

// A Graph server whose answers wait until the test lets them go; counts the requests
// that are waiting.
class BlockingGraph {
 public:
  BlockingGraph() : srv_([this](const RawRequest&) { return Handle(); }) {}
  ~BlockingGraph() { ReleaseAll(); }
  std::string URL() const { return srv_.URL(); }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return entered_ >= n; });
  }
  // Lets one waiting request go with a failure.
  void ReleaseOne() {
    std::lock_guard lock(mu_);
    ++tokens_;
    cv_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    all_ = true;
    cv_.notify_all();
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }

 private:
  std::string Handle() {
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return all_ || tokens_ > 0; });
    if (!all_) --tokens_;
    return Reply(400, od::GraphError("badArgument"), {{"Content-Type", "application/json"}});
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  int tokens_ = 0;
  bool all_ = false;
  TestServer srv_;
};

class RunnerTest : public testing::StoreTest {
 protected:
  static void SetUpTestSuite() {
    StoreTest::SetUpTestSuite();
    SetGraphErrorTests(GraphErrorTests{
        .has_code = [](const pellix::Error& e, std::string_view c) { return msgraph::HasErrorCode(e, {c}); },
        .has_status =
            [](const pellix::Error& e, std::span<const int> s) {
              for (int v : s) {
                if (msgraph::HasStatusCode(e, {v})) return true;
              }
              return false;
            },
        .is_sign_in_error = [](const pellix::Error& e, std::string_view n) { return msgraph::HasLoginError(e, {n}); },
    });
  }

  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(Store().CreateApplication(App(std::string(kTenant), std::string(kApp))));
    task_ = MakeTask(kTenant, "Nightly", {1});
    repo_ = tavix::repository::v2::testdata::MustOpen(dir_.path() / "repository");
    ASSERT_TRUE(repo_);
    standin_ = std::make_unique<StandInTask>(Store(), task_.id, dir_.path(), *repo_);
    standin_->graph_url = graph_.URL();
    AddUser("u1", "Una One");
    testdata::ServeOneFileDrive(graph_);
  }
  void TearDown() override {
    testdata::PrintLinesOnFailure(*lines_);
    if (runner_) runner_->Close();
    runner_.reset();
    standin_.reset();
    if (repo_) {
      EXPECT_TRUE(repo_->Close());
    }
    StoreTest::TearDown();
  }

  void AddUser(const std::string& id, const std::string& name) {
    User u = MakeUser(std::string(kTenant), id, id + "@contoso.test");
    u.display_name = name;
    ASSERT_TRUE(standin_->DB().CreateUser(u));
    ASSERT_TRUE(standin_->DB().EnableUsers({id}));
  }
  void Trigger(std::vector<std::string> ids = {}) {
    ASSERT_TRUE(standin_->DB().TriggerEntityBackups(EntityType::kUser, kPriorityManual, ids));
  }
  void StartRunner(std::int64_t concurrency = 5) {
    runner_ = TaskBackupManager::Start(*standin_, Store(), pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
                                       cloud_, concurrency, RunnerOptions{.progress_interval = 20ms});
  }
  bool WaitFinalized(int n) {
    return standin_->WaitFor([&] { return standin_->finalized >= n; });
  }
  BackupState State(const std::string& user = "u1", M365Service s = M365Service::kDrive) {
    auto st = standin_->DB().GetUserBackupState(user, s);
    EXPECT_TRUE(st) << st.error().message();
    return st ? *st : BackupState{};
  }
  std::vector<std::uint64_t> Versions(const std::string& user = "u1") {
    std::vector<std::uint64_t> out;
    auto snaps = standin_->DB().ListSnapshots(EntityType::kUser, user, M365Service::kDrive);
    EXPECT_TRUE(snaps);
    if (snaps) {
      for (const auto& s : *snaps) out.push_back(s.version);
    }
    return out;
  }

  pellix::testing::TempDir dir_{"m365-runner"};
  M365BackupTask task_;
  std::unique_ptr<tavix::repository::v2::Repository> repo_;
  std::unique_ptr<StandInTask> standin_;
  od::GraphStandIn graph_;
  std::shared_ptr<RecordingCloud> cloud_ = std::make_shared<RecordingCloud>();
  std::shared_ptr<od::Lines> lines_ = std::make_shared<od::Lines>();
  std::unique_ptr<TaskBackupManager> runner_;
};

TEST_F(RunnerTest, ClaimedDriveRunsSucceedIntoTheRepositoryWithNewVersions) {
  Trigger();
  StartRunner();
  ASSERT_TRUE(WaitFinalized(1));
  BackupState s = State();
  EXPECT_EQ(s.status, Status::kSucceeded);
  EXPECT_TRUE(s.last_error.Empty());
  EXPECT_EQ(s.trigger_priority, 0);
  EXPECT_EQ(s.latest_version, 1u);
  EXPECT_GT(s.item_count, 0);
  EXPECT_EQ(s.error_count, 0);
  EXPECT_EQ(s.total_size, 5);
  EXPECT_TRUE(s.error_file_path.empty());
  EXPECT_TRUE(s.last_backup_time.has_value());
  EXPECT_EQ(Versions(), (std::vector<std::uint64_t>{1}));
  auto exists = repo_->BucketExists(pellix::Context::Background(), "/users/u1/drive");
  ASSERT_TRUE(exists);
  EXPECT_TRUE(*exists);
  EXPECT_TRUE(std::filesystem::exists(standin_->GetBackupDatabasePath("u1", M365Service::kDrive)));
  // The cloud copy is asked once per run (after the state is final); the reporter is told
  // of the start and end.
  // (Polled: the recording cloud wakes no one.)
  EXPECT_TRUE(pellix::testing::Eventually([&] {
    std::lock_guard lock(cloud_->mu);
    return !cloud_->copies.empty();
  }));
  {
    std::lock_guard lock(cloud_->mu);
    EXPECT_EQ(cloud_->copies, (std::vector<std::string>{"u1/drive"}));
  }
  EXPECT_EQ(cloud_->reports.load(), 1);
  EXPECT_TRUE(pellix::testing::Eventually([&] { return cloud_->ended.load() == 1; }));
  EXPECT_TRUE(lines_->Has("backup(user,u1,drive) succeeded"));

  // A second request is claimed at once (woken) and becomes version 2.
  Trigger();
  runner_->NotifyBackupRequested();
  ASSERT_TRUE(WaitFinalized(2));
  EXPECT_EQ(State().latest_version, 2u);
  EXPECT_EQ(State().status, Status::kSucceeded);
  EXPECT_EQ(Versions(), (std::vector<std::uint64_t>{2, 1}));
}

TEST_F(RunnerTest, FailedRunsRecordTheCodeNotifyAndMarkRefusedCredentials) {
  struct Case {
    int status;
    std::string graph_code;
    std::string want_code;
    bool marks_auth;
  };
  const std::vector<Case> cases = {
      {401, "InvalidAuthenticationToken", "unauthorized", true},
      {403, "accessDenied", "forbidden", true},
      {400, "badArgument", "internal", false},
  };
  StartRunner();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_code);
    ExecScript("UPDATE m365_applications SET service_auth_status = '{}'::jsonb");
    graph_.Fail(std::string(od::kDrivePrefix) + "/root/delta", {c.status, c.graph_code});
    Trigger();
    runner_->NotifyBackupRequested();
    ++n;
    ASSERT_TRUE(standin_->WaitFor([&] { return standin_->failures.size() >= static_cast<std::size_t>(n); }));
    BackupState s = State();
    EXPECT_EQ(s.status, Status::kFailed);
    EXPECT_EQ(s.last_error.String(), c.want_code);
    EXPECT_TRUE(s.error_file_path.empty());
    auto app = Store().GetTenantApplication(kTenant);
    ASSERT_TRUE(app);
    auto it = app->service_auth_status.entries.find("onedrive");
    EXPECT_EQ(it != app->service_auth_status.entries.end() && it->second == "failed", c.marks_auth);
    std::lock_guard lock(standin_->mu_);
    ASSERT_EQ(standin_->failures.size(), static_cast<std::size_t>(n));
    const FailureNote& f = standin_->failures.back();
    EXPECT_EQ(f.task_id, tvorm::ToString(task_.id));
    EXPECT_EQ(f.task_name, "Nightly");
    EXPECT_EQ(f.entity_id, "u1");
    EXPECT_EQ(f.display_name, "Una One");
    EXPECT_EQ(f.code, c.want_code);
  }
  // The cloud copy is asked whatever the outcome.
  std::lock_guard lock(cloud_->mu);
  EXPECT_EQ(cloud_->copies.size(), cases.size());
}

TEST_F(RunnerTest, MailboxAndOtherServicesGoThroughTheirOwnPaths) {
  // The stand-in serves no mailbox: the mailbox engine opens its database and its run
  // fails; a service without an engine fails before anything is opened.
  InsertState(task_.id, "u1", M365Service::kMailbox, true, Status::kIdle, kPriorityManual);
  InsertState(task_.id, "u1", M365Service::kSharePoint, true, Status::kIdle, kPriorityManual);
  StartRunner();
  ASSERT_TRUE(standin_->WaitFor([&] { return standin_->failures.size() >= 2; }));
  BackupState mail = State("u1", M365Service::kMailbox);
  EXPECT_EQ(mail.status, Status::kFailed);
  EXPECT_EQ(mail.latest_version, 1u);
  EXPECT_TRUE(std::filesystem::exists(standin_->GetBackupDatabasePath("u1", M365Service::kMailbox)));
  BackupState other = State("u1", M365Service::kSharePoint);
  EXPECT_EQ(other.status, Status::kFailed);
  EXPECT_EQ(other.last_error.String(), "internal");
  EXPECT_FALSE(std::filesystem::exists(standin_->GetBackupDatabasePath("u1", M365Service::kSharePoint)));
  EXPECT_TRUE(lines_->Has("unknown service: sharepoint"));
}

TEST_F(RunnerTest, LockedEncryptedPoolFailsEachClaimWithoutOpeningTheEngine) {
  standin_->locked = true;
  Trigger();
  StartRunner();
  ASSERT_TRUE(standin_->WaitFor([&] { return !standin_->failures.empty(); }));
  BackupState s = State();
  EXPECT_EQ(s.status, Status::kFailed);
  EXPECT_EQ(s.last_error.String(), "storageLocked");
  EXPECT_TRUE(graph_.Targets().empty());
  EXPECT_FALSE(std::filesystem::exists(standin_->GetBackupDatabasePath("u1", M365Service::kDrive)));
  {
    std::lock_guard lock(cloud_->mu);
    EXPECT_TRUE(cloud_->copies.empty());
  }
  std::lock_guard lock(standin_->mu_);
  ASSERT_EQ(standin_->failures.size(), 1u);
  EXPECT_EQ(standin_->failures[0].code, "storageLocked");
}

TEST_F(RunnerTest, CancellingARunningBackupReturnsAfterItsFinalisation) {
  BlockingGraph blocking;
  standin_->graph_url = blocking.URL();
  Trigger();
  StartRunner();
  ASSERT_TRUE(blocking.WaitEntered(1));
  ASSERT_TRUE(runner_->CancelBackup(EntityType::kUser, "u1", M365Service::kDrive));
  // Finalised before CancelBackup returned.
  {
    std::lock_guard lock(standin_->mu_);
    EXPECT_EQ(standin_->finalized, 1);
  }
  BackupState s = State();
  EXPECT_EQ(s.status, Status::kSucceeded);
  EXPECT_EQ(s.last_error.String(), "cancelled");
  EXPECT_EQ(s.trigger_priority, 0);
  std::lock_guard lock(standin_->mu_);
  EXPECT_TRUE(standin_->failures.empty());
}

TEST_F(RunnerTest, CancellingARequestThatIsNotRunningClearsItAndReturnsAtOnce) {
  standin_->hold_claims = true;
  StartRunner();
  Exec("UPDATE m365_task_service_backup_states SET status = 6, trigger_priority = 100, trigger_time = now() "
       "WHERE entity_id = 'u1'");
  ASSERT_TRUE(runner_->CancelBackup(EntityType::kUser, "u1", M365Service::kDrive));
  BackupState s = State();
  EXPECT_EQ(s.trigger_priority, 0);
  EXPECT_EQ(s.status, Status::kIdle);
  std::lock_guard lock(standin_->mu_);
  EXPECT_EQ(standin_->synced, 1);
  EXPECT_EQ(standin_->finalized, 0);
}

TEST_F(RunnerTest, ARunCutOffByCloseIsResumedFirstWithTheSameVersion) {
  {
    BlockingGraph blocking;
    standin_->graph_url = blocking.URL();
    Trigger();
    StartRunner();
    ASSERT_TRUE(blocking.WaitEntered(1));
    runner_->Close();
    runner_.reset();
  }
  BackupState s = State();
  EXPECT_EQ(s.status, Status::kInProgress);
  EXPECT_EQ(s.latest_version, 1u);
  EXPECT_TRUE(lines_->Has("interrupted by shutdown, resuming on restart"));

  ASSERT_TRUE(standin_->DB().ResumeBackups());
  EXPECT_EQ(State().status, Status::kWaitingResume);
  EXPECT_EQ(State().trigger_priority, kPriorityResume);
  standin_->graph_url = graph_.URL();
  StartRunner();
  ASSERT_TRUE(WaitFinalized(2));
  s = State();
  EXPECT_EQ(s.status, Status::kSucceeded);
  EXPECT_EQ(s.latest_version, 1u);
  EXPECT_EQ(Versions(), (std::vector<std::uint64_t>{1}));
}

TEST_F(RunnerTest, ConcurrencyBoundsTheRunningBackupsAndAFreedSlotClaimsAtOnce) {
  for (int i = 2; i <= 7; ++i) AddUser(fmt::format("u{}", i), fmt::format("User {}", i));
  BlockingGraph blocking;
  standin_->graph_url = blocking.URL();
  Trigger();
  StartRunner(5);
  ASSERT_TRUE(blocking.WaitEntered(5));
  EXPECT_EQ(runner_->ActiveBackups(), 5u);
  auto count = [&](Status st) {
    auto all = standin_->DB().GetAllBackupStates();
    EXPECT_TRUE(all);
    return std::count_if(all->begin(), all->end(), [&](const BackupState& b) { return b.status == st; });
  };
  EXPECT_EQ(count(Status::kInProgress), 5);
  blocking.ReleaseOne();
  ASSERT_TRUE(blocking.WaitEntered(6));
  ASSERT_TRUE(WaitFinalized(1));
  EXPECT_EQ(count(Status::kInProgress), 5);
  EXPECT_EQ(count(Status::kFailed), 1);
  blocking.ReleaseAll();
  ASSERT_TRUE(WaitFinalized(7));
  EXPECT_EQ(count(Status::kFailed), 7);
}

TEST_F(RunnerTest, DeletingAUsersDataRemovesDatabaseBucketSnapshotsAndResetsTheState) {
  Trigger();
  StartRunner();
  ASSERT_TRUE(WaitFinalized(1));
  ASSERT_EQ(Versions().size(), 1u);

  // A user the task does not have: nothing happens.
  ASSERT_TRUE(runner_->TriggerUserDataDeletion("nobody"));

  // A write-ahead log left behind by an earlier crash goes with the database.
  const std::string db_path = standin_->GetBackupDatabasePath("u1", M365Service::kDrive).string();
  std::ofstream(db_path + "-wal") << "stale log";
  ASSERT_TRUE(runner_->TriggerUserDataDeletion("u1"));
  // The drive state and then the mailbox state (the latter has no data at all).
  ASSERT_TRUE(standin_->WaitFor([&] { return standin_->resets >= 2; }));
  EXPECT_FALSE(std::filesystem::exists(db_path));
  EXPECT_FALSE(std::filesystem::exists(db_path + "-wal"));
  auto exists = repo_->BucketExists(pellix::Context::Background(), "/users/u1/drive");
  ASSERT_TRUE(exists);
  EXPECT_FALSE(*exists);
  EXPECT_TRUE(Versions().empty());
  BackupState s = State();
  EXPECT_EQ(s.status, Status::kIdle);
  EXPECT_FALSE(s.data_deleting);
  EXPECT_EQ(s.total_size, 0);
  // The completion is logged after the last reset.
  EXPECT_TRUE(pellix::testing::Eventually([&] { return lines_->Has("user Una One(u1) data deletion completed"); }));
}

TEST_F(RunnerTest, AnEntityIdThatIsNotAPlainNameNeverReachesOutsideTheUsersFolder) {
  // "../escape" would put the engine database at <task>/escape-drive.db, beside "users".
  const std::string bad = "../escape";
  const std::filesystem::path outside = dir_.path() / "escape-drive.db";
  AddUser(bad, "Eve Escape");
  Trigger({bad});
  StartRunner();
  ASSERT_TRUE(WaitFinalized(1));
  BackupState s = State(bad);
  EXPECT_EQ(s.status, Status::kFailed);
  EXPECT_FALSE(std::filesystem::exists(outside));
  EXPECT_TRUE(lines_->Has("entity id is not a plain name"));

  // The data deletion of that user removes no file outside the folder either.
  std::ofstream(outside) << "not the runner's";
  ASSERT_TRUE(runner_->TriggerUserDataDeletion(bad));
  // The pass has begun once it cancelled the user's backup; Close lets it end.
  ASSERT_TRUE(standin_->WaitFor([&] { return standin_->synced >= 1; }));
  runner_->Close();
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(State(bad).data_deleting);  // still marked: nothing was reset
}

TEST(RunContextTest, CountsAreFlushedAndErrCarriesBothTheContextErrorAndTheCause) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<BackupState> saved;
  BackupState st;
  st.entity_id = "u1";
  auto log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, std::make_shared<od::Lines>());
  RunContext ctx(
      pellix::Context::Background(), st,
      [&](const BackupState& s) {
        std::lock_guard lock(mu);
        saved.push_back(s);
        cv.notify_all();
        return pellix::Ok();
      },
      log, 5ms);
  EXPECT_TRUE(ctx.Err());
  ctx.IncrementItems(3);
  ctx.IncrementErrors(1);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return !saved.empty(); }));
    EXPECT_EQ(saved.back().item_count, 3);
    EXPECT_EQ(saved.back().error_count, 1);
  }
  ctx.CancelBackup();
  auto err = ctx.Err();
  ASSERT_FALSE(err);
  EXPECT_TRUE(pellix::Is(err.error(), kErrBackupCancelled));
  EXPECT_TRUE(pellix::Is(err.error(), pellix::kCanceled));
  EXPECT_EQ(err.error().message(), "context canceled: backup cancelled");
  ctx.Close();
  EXPECT_EQ(ctx.State().item_count, 3);
}

TEST(RunContextTest, AClosedContextWithoutCauseIsNoCancellation) {
  auto log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, std::make_shared<od::Lines>());
  RunContext ctx(pellix::Context::Background(), BackupState{}, [](const BackupState&) { return pellix::Ok(); }, log, 1h);
  ctx.Close();
  ctx.Wait();
  auto err = ctx.Err();
  ASSERT_FALSE(err);
  EXPECT_TRUE(pellix::Is(err.error(), pellix::kCanceled));
  EXPECT_FALSE(pellix::Is(err.error(), kErrBackupCancelled));
}

}  // namespace
}  // namespace tavix::m365backup::taskrun
