/*
 * Drives the restore manager end to end against the fixture's store and a fake job runner, then
 * checks stored rows, announced changes, started jobs and log lines. Most tests insert rows, start
 * a manager, signal it and wait for a row to end. Item names pick the outcome: "ok" items succeed,
 * "fail" items count as failed, "wait" items block until the item gate opens or the run is
 * cancelled, and "jobfail" or "jobauth" end the whole job with an error. Holding jobs or items
 * back is what makes states in the middle of a run observable without sleeps.
 */
#include "pkg/protect/m365backup/restoremgr/restore_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "pellix/required.h"
#include "pellix/testing/matchers.h"
#include "pkg/protect/m365backup/restoremgr/fixture_test.h"
#include "pkg/protect/m365backup/restoremgr/requests.h"
#include "pkg/protect/m365backup/taskrun/task_binding.h"

namespace tavix::m365backup::restoremgr::testing {
namespace {

using pellix::testing::ErrorIs;
using pellix::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A file that cannot be opened yields an empty string, so a missing log shows up as a failed text
// match in the caller and not as an exception.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Adds nothing of its own. GoogleTest builds a new fixture object for each test. The unnamed
// namespace reopened at the end of the file is the same one within this translation unit, so the
// test there can still use this class.
class RestoreManagerTest : public RestoreFixture {};

TEST_F(RestoreManagerTest, ACollaboratorLeftUnsetIsRefusedByName) {
  // Each name must equal the member's spelling in PX_MEMBER, because the expected message is built
  // from it. The lambdas capture nothing, which is what lets them convert to plain function
  // pointers.
  const std::pair<const char*, void (*)(RestoreManagerOptions&)> cases[] = {
      {"tasks", [](RestoreManagerOptions& o) { o.tasks = nullptr; }},
      {"store", [](RestoreManagerOptions& o) { o.store = nullptr; }},
      {"resolve_pool_path", [](RestoreManagerOptions& o) { o.resolve_pool_path = nullptr; }},
      {"on_changed", [](RestoreManagerOptions& o) { o.on_changed = nullptr; }},
  };
  for (const auto& [member, drop] : cases) {
    SCOPED_TRACE(member);
    // Options are built anew for each case: the move below consumes them, and exactly one member
    // may be missing or the message could name another.
    auto o = Options();
    drop(o);
    try {
      auto refused = NewRestoreManager(std::move(o));
      ADD_FAILURE() << "built without " << member;
    } catch (const pellix::MissingDependency& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("restoremgr::RestoreManagerOptions.") + member + " is required"), std::string::npos)
          << e.what();
    }
  }
  // The requests are checked for three members only; the status hook is not among them, whereas
  // the manager refuses to be built without one.
  const std::pair<const char*, void (*)(RestorationRequestsOptions&)> requests[] = {
      {"tasks", [](RestorationRequestsOptions& o) { o.tasks = nullptr; }},
      {"store", [](RestorationRequestsOptions& o) { o.store = nullptr; }},
      {"resolve_pool_path", [](RestorationRequestsOptions& o) { o.resolve_pool_path = nullptr; }},
  };
  for (const auto& [member, drop] : requests) {
    SCOPED_TRACE(member);
    RestorationRequestsOptions o{.tasks = tasks_, .store = store_, .resolve_pool_path = PoolPath(), .jobs = jobs_};
    drop(o);
    try {
      RestorationRequests refused(std::move(o));
      ADD_FAILURE() << "built without " << member;
    } catch (const pellix::MissingDependency& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("restoremgr::RestorationRequestsOptions.") + member + " is required"), std::string::npos)
          << e.what();
    }
  }
}

TEST_F(RestoreManagerTest, OneSignalClaimsOldestFirstAndRunsAtMostThreeAtOnce) {
  // Held jobs keep their slots, so the fourth and fifth rows are sure to be idle when they are
  // read below. Without the hold a quick job could free a slot first.
  jobs_->HoldJobs();
  std::vector<std::string> ids;
  // Inserting at the front turns the order round: row 5 is created first but ends at ids[4], and
  // row 1 lands at ids[0]. Claiming by insertion order would therefore fail the test.
  for (int i = 5; i >= 1; --i) ids.insert(ids.begin(), Row({"ok1"}, i));  // inserted newest first
  auto& m = Started();
  m.NotifyNewRestoration();

  ASSERT_TRUE(jobs_->WaitStarted(3));
  // Claims come from one loop and have a strict order. The claimed jobs then run concurrently and
  // may start in any order, hence the unordered match below.
  EXPECT_THAT(changes_.ClaimOrder(), ElementsAre(ids[0], ids[1], ids[2]));
  EXPECT_THAT(jobs_->Started(), ::testing::UnorderedElementsAre(ids[0], ids[1], ids[2]));
  EXPECT_EQ(Get(ids[3]).status, RestorationStatus::kIdle);
  EXPECT_EQ(Get(ids[4]).status, RestorationStatus::kIdle);

  jobs_->ReleaseJobs();
  for (const auto& id : ids) EXPECT_EQ(WaitEnded(id).status, RestorationStatus::kSucceeded) << id;
  EXPECT_THAT(changes_.ClaimOrder(), ElementsAreArray(ids));
  // Equality checks both sides of the limit: three jobs did overlap, and the two rows claimed
  // later never made it four.
  EXPECT_EQ(jobs_->MaxRunningJobs(), 3);
}

TEST_F(RestoreManagerTest, FallbackTimerClaimsWithoutASignal) {
  auto options = Options();
  // Shortened from the default of 30 s, as no signal is sent here and the test would otherwise
  // wait that long.
  options.fallback_period = 30ms;
  const auto id = Row({"ok1"}, 1);
  ASSERT_THAT(Manager(std::move(options)).Start(), IsOk());
  EXPECT_EQ(WaitEnded(id).status, RestorationStatus::kSucceeded);
  // The row's success alone would not tell what woke the loop; this line does.
  EXPECT_TRUE(lines_->Has("fallback timer fired, checking for idle restorations"));
}

TEST_F(RestoreManagerTest, FinalStatusFollowsTheJobAndTheItemCounts) {
  struct Case {
    std::vector<std::string> items;
    RestorationStatus want;
    std::int32_t processed;
    std::int32_t failed;
    std::vector<std::string> log_lines;  // empty: no error log
  };
  // Processed counts successes only: ok1, fail1, ok2 gives 2 processed and 1 failed, so partially
  // successful. With no success at all the result is failed. A job error fails the run even when
  // both counts are 0.
  const std::vector<Case> cases{
      {{"ok1", "ok2", "ok3"}, RestorationStatus::kSucceeded, 3, 0, {}},
      {{"ok1", "fail1", "ok2"}, RestorationStatus::kPartiallySuccessful, 2, 1, {"fail1: stand-in upload refused"}},
      {{"fail1", "fail2"},
       RestorationStatus::kFailed,
       0,
       2,
       {"fail1: stand-in upload refused", "fail2: stand-in upload refused"}},
      {{"jobfail"}, RestorationStatus::kFailed, 0, 0, {}},
  };
  std::vector<std::string> ids;
  // The last argument is the stored total. It stays 3 even for the case with two items, as the
  // progress check below expects. Four rows also exceed the three slots, so one has to wait for a
  // run to end.
  for (std::size_t i = 0; i < cases.size(); ++i)
    ids.push_back(Row(cases[i].items, static_cast<int>(i), M365Service::kDrive, nullptr, 3));
  Started().NotifyNewRestoration();

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.items.front());
    const auto got = WaitEnded(ids[i]);
    EXPECT_EQ(got.status, c.want);
    EXPECT_EQ(got.progress, (RestorationProgress{.total_items = 3, .processed_items = c.processed, .failed_items = c.failed}));
    EXPECT_TRUE(got.started_at.has_value());
    EXPECT_TRUE(got.completed_at.has_value());
    // Only the first and last entries are fixed, since stored progress changes may be announced in
    // between with the status still in progress.
    const auto statuses = changes_.StatusesOf(ids[i]);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), RestorationStatus::kInProgress);
    EXPECT_EQ(statuses.back(), c.want);
    // An error log exists only if an item failed. The "jobfail" run ends as failed, yet has no log
    // file and an empty error column.
    if (c.log_lines.empty()) {
      EXPECT_EQ(got.error, "");
      EXPECT_FALSE(fs::exists(LogPath(ids[i])));
      continue;
    }
    EXPECT_EQ(got.error, LogPath(ids[i]).string());
    auto text = ReadFile(LogPath(ids[i]));
    for (const auto& l : c.log_lines) EXPECT_THAT(text, HasSubstr(l + "\n"));
  }
  // Close waits for every thread, so whatever the runs log has been written before the check.
  manager_->Close();
  EXPECT_TRUE(lines_->Has("failed to restore file item-fail1: fail1 refused"));
}

TEST_F(RestoreManagerTest, UnknownServiceFailsWithoutRunningAJob) {
  const auto id = Row({"ok1"}, 1, M365Service::kSharePoint);
  Started().NotifyNewRestoration();
  EXPECT_EQ(WaitEnded(id).status, RestorationStatus::kFailed);
  EXPECT_TRUE(jobs_->Started().empty());
  // Read without closing the manager first, so this line has to be logged before the final status
  // becomes visible to WaitEnded.
  EXPECT_TRUE(lines_->Has(fmt::format("restoration {}: restore job failed: unknown service: sharepoint", id)));
}

TEST_F(RestoreManagerTest, MailboxRestorationsGoToTheMailboxJob) {
  const auto id = Row({"ok1"}, 1, M365Service::kMailbox);
  Started().NotifyNewRestoration();
  EXPECT_EQ(WaitEnded(id).status, RestorationStatus::kSucceeded);
  EXPECT_EQ(jobs_->LastKind(), "mailbox");
}

TEST_F(RestoreManagerTest, TaskThatCannotBeOpenedFailsAndKeepsTheEstimate) {
  auto orphan = MakeTask("tenant-without-app", "No application");
  const auto id = Row({"ok1"}, 1, M365Service::kDrive, &orphan, 7);
  Started().NotifyNewRestoration();
  const auto got = WaitEnded(id);
  EXPECT_EQ(got.status, RestorationStatus::kFailed);
  // No job ran to report counts, so the total of 7 given at creation must survive the failure and
  // not be reset to 0.
  EXPECT_EQ(got.progress, (RestorationProgress{.total_items = 7, .processed_items = 0, .failed_items = 0}));
  EXPECT_EQ(got.error, "");
  manager_->Close();  // the claim logs the failure after the final status is announced
  EXPECT_TRUE(lines_->Has(fmt::format("restoration {} failed: fail to get active task", id)));
  EXPECT_TRUE(jobs_->Started().empty());
}

TEST_F(RestoreManagerTest, AuthenticationFailureMarksTheApplicationsService) {
  taskrun::InstallGraphErrorTests();
  const auto id = Row({"jobauth"}, 1);
  Started().NotifyNewRestoration();
  EXPECT_EQ(WaitEnded(id).status, RestorationStatus::kFailed);
  auto app = Store().GetTenantApplication("tenant-a");
  ASSERT_TRUE(app);
  // The same service has two spellings here: "onedrive" is the key in the stored auth status,
  // "drive" the word in the audit line. Changing one must not change the other.
  EXPECT_EQ(app->service_auth_status.entries["onedrive"], "failed");
  EXPECT_TRUE(lines_->Has("security audit: restore auth failure for application app-1 service drive: code=unauthorized"));
}

TEST_F(RestoreManagerTest, ProgressIsStoredAndAnnouncedWhileRunning) {
  const auto id = Row({"ok1", "ok2", "wait1"}, 1, M365Service::kDrive, nullptr, 3);
  Started().NotifyNewRestoration();
  // The third item blocks, so progress comes to rest at 2 of 3 and this state cannot slip past.
  // Matching on in progress as well rules out a count that is announced only with the final
  // status.
  ASSERT_TRUE(changes_.WaitFor([&](const RestorationWithUsers& r) {
    return r.id == id && r.status == RestorationStatus::kInProgress && r.progress.processed_items == 2;
  }));
  // Read from the store and not from the announcement, to show that the change was saved as well
  // as sent.
  auto running = Get(id);
  EXPECT_EQ(running.status, RestorationStatus::kInProgress);
  EXPECT_EQ(running.progress.processed_items, 2);
  EXPECT_EQ(running.target_display_name, "Bob");

  jobs_->Items().Open();
  const auto got = WaitEnded(id);
  EXPECT_EQ(got.status, RestorationStatus::kSucceeded);
  EXPECT_EQ(got.progress.processed_items, 3);
}

TEST_F(RestoreManagerTest, CancellingAnIdleRestorationStoresCancelledAndItIsNeverClaimed) {
  const auto idle = Row({"ok1"}, 1);
  auto& m = Started();
  ASSERT_THAT(m.CancelRestoration(Ctx(), idle), IsOk());
  auto got = Get(idle);
  EXPECT_EQ(got.status, RestorationStatus::kCancelled);
  EXPECT_TRUE(got.completed_at.has_value());
  // Exactly one announcement: an idle row goes straight to cancelled and never passes through in
  // progress.
  EXPECT_THAT(changes_.StatusesOf(idle), ElementsAre(RestorationStatus::kCancelled));

  // This newer row serves as a marker. Claims go oldest first, so if the cancelled row could still
  // be claimed it would have been taken before this one and would appear among the started jobs.
  const auto later = Row({"ok1"}, 2);
  m.NotifyNewRestoration();
  EXPECT_EQ(WaitEnded(later).status, RestorationStatus::kSucceeded);
  EXPECT_THAT(jobs_->Started(), ElementsAre(later));
  EXPECT_EQ(Get(idle).status, RestorationStatus::kCancelled);
}

TEST_F(RestoreManagerTest, CancellingARunningRestorationReturnsOnceItHasEnded) {
  // A cancelled job may return an error or success. Both must be stored as cancelled, so the
  // cancellation has to outrank the job's own result.
  for (bool fail_on_cancel : {true, false}) {
    SCOPED_TRACE(fail_on_cancel ? "job reports the cancellation" : "job ends with success");
    jobs_->FailOnCancel(fail_on_cancel);
    const auto id = Row({"ok1", "wait1", "wait2"}, fail_on_cancel ? 1 : 2);
    auto& m = Started();
    m.NotifyNewRestoration();
    // Waits until ok1 has been counted; otherwise the cancellation could come first and the check
    // for exactly 1 processed item below would be a race.
    ASSERT_TRUE(changes_.WaitFor([&](const RestorationWithUsers& r) { return r.id == id && r.progress.processed_items == 1; }));
    ASSERT_THAT(m.CancelRestoration(Ctx(), id), IsOk());
    auto got = Get(id);  // no wait: the final status is stored when the call returns
    EXPECT_EQ(got.status, RestorationStatus::kCancelled);
    EXPECT_TRUE(got.completed_at.has_value());
    EXPECT_EQ(got.progress.processed_items, 1);
    // When the call returns, no worker may still be busy with an item of this run. The two
    // interrupted items do not add to the processed count either.
    EXPECT_EQ(jobs_->RunningItems(), 0);
    EXPECT_TRUE(lines_->Has(fmt::format("restoration {} cancelled", id)));
    m.Close();
  }
}

TEST_F(RestoreManagerTest, CancellingAnEndedOrUnknownRestoration) {
  const auto id = Row({"ok1"}, 1);
  auto& m = Started();
  m.NotifyNewRestoration();
  const auto ended = WaitEnded(id);
  ASSERT_THAT(m.CancelRestoration(Ctx(), id), IsOk());
  // Compares the whole row, so a second completion time or a changed counter would show as well as
  // a changed status.
  EXPECT_EQ(Get(id), ended);
  EXPECT_THAT(m.CancelRestoration(Ctx(), tvorm::ToString(tvorm::NewUuid())), ErrorIs(kErrRestorationNotFound));
}

TEST_F(RestoreManagerTest, CancellingByTaskLeavesOtherTasksRunning) {
  auto other = MakeTask("tenant-a", "Other");
  ASSERT_TRUE(tasks_->InitTask(other));
  const auto a1 = Row({"wait1"}, 1);
  const auto b1 = Row({"wait1"}, 2, M365Service::kDrive, &other);
  const auto a2 = Row({"wait1"}, 3);
  // The slots go to a1, b1 and a2, which leaves a3 idle. One call thus has to handle both running
  // and idle rows of the task, and a3 must not be claimed once a1 and a2 free their slots.
  const auto a3 = Row({"wait1"}, 4);  // waits for a slot
  auto& m = Started();
  m.NotifyNewRestoration();
  ASSERT_TRUE(jobs_->WaitStarted(3));

  ASSERT_THAT(m.CancelRestorationsByTask(Ctx(), task_.id), IsOk());
  for (const auto& id : {a1, a2, a3}) EXPECT_EQ(Get(id).status, RestorationStatus::kCancelled) << id;
  // b1 is still blocked on the item gate, so it can only have left this state if the cancellation
  // reached the other task.
  EXPECT_EQ(Get(b1).status, RestorationStatus::kInProgress);

  jobs_->Items().Open();
  EXPECT_EQ(WaitEnded(b1).status, RestorationStatus::kSucceeded);
}

TEST_F(RestoreManagerTest, CloseEndsRunningRestorationsAndNothingResumesAfterARestart) {
  std::vector<std::string> running;
  for (int i = 1; i <= 3; ++i) running.push_back(Row({"wait1"}, i));
  const auto waiting = Row({"ok1"}, 4);
  auto& m = Started();
  m.NotifyNewRestoration();
  ASSERT_TRUE(jobs_->WaitStarted(3));

  m.Close();
  for (const auto& id : running) EXPECT_EQ(Get(id).status, RestorationStatus::kCancelled) << id;
  EXPECT_EQ(jobs_->RunningItems(), 0);
  // Closing frees three slots, but the loop must not use them for another claim: running rows
  // become cancelled, while a row not yet claimed stays idle.
  EXPECT_EQ(Get(waiting).status, RestorationStatus::kIdle);

  // The next start fails what the last run left idle before the manager runs again.
  ASSERT_TRUE(Store().FailStaleRestorations(task_.id));
  auto stale = Get(waiting);
  EXPECT_EQ(stale.status, RestorationStatus::kFailed);
  EXPECT_EQ(stale.error, "restoration interrupted by service restart");

  auto& again = Started();
  const auto fresh = Row({"ok1"}, 5);
  again.NotifyNewRestoration();
  EXPECT_EQ(WaitEnded(fresh).status, RestorationStatus::kSucceeded);
  // The job runner is shared by both managers, so the count covers both runs: three before the
  // restart plus the fresh row. A fifth would mean the stale row had been resumed.
  EXPECT_EQ(jobs_->Started().size(), 4u);
  EXPECT_EQ(jobs_->Started().back(), fresh);
  EXPECT_EQ(Get(waiting).status, RestorationStatus::kFailed);
}

TEST_F(RestoreManagerTest, StartTwiceFailsAndCloseWithoutStartReturns) {
  auto& m = Manager(Options());
  // There is no thread to wait for yet, so Close has to return at once and still block a later
  // Start.
  m.Close();
  EXPECT_FALSE(m.Start());  // a closed manager stays closed
  auto& n = Started();
  EXPECT_FALSE(n.Start());
  n.Close();
  n.Close();
}

TEST_F(RestoreManagerTest, PoolReadyMakesTheErrorLogFolder) {
  auto& m = Manager(Options());
  const auto pool = root_ / "pool-1";
  ASSERT_THAT(m.OnStoragePoolReady(pool), IsOk());
  struct stat st {};
  ASSERT_EQ(::stat((pool / ".m365_backups" / "restore_error_logs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits. The match is exact: under a umask of 022, for example, a
  // plain mkdir with 0770 would give 0750 and fail here.
  EXPECT_EQ(st.st_mode & 0777, 0770);
  EXPECT_THAT(m.OnStoragePoolReady(pool), IsOk());  // again: nothing to do

  // A link planted in place of the feature's folder is not followed.
  const auto planted = root_ / "pool-2";
  fs::create_directories(planted);
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", planted / ".m365_backups");
  auto st2 = m.OnStoragePoolReady(planted);
  ASSERT_FALSE(st2);
  EXPECT_THAT(st2.error().message(), HasSubstr("failed to create .m365_restore_logs path: "));
  // Reporting an error is not enough; nothing may have been created at the link's target before
  // the failure was noticed.
  EXPECT_FALSE(fs::exists(root_ / "elsewhere" / "restore_error_logs"));
}

TEST_F(RestoreManagerTest, ErrorLogIsNotWrittenThroughAPlantedLink) {
  // The log folder must exist beforehand, because create_symlink does not make parent directories.
  ASSERT_THAT(Manager(Options()).OnStoragePoolReady(root_ / "pool-1"), IsOk());
  const auto id = Row({"fail1", "ok1"}, 1);
  const auto outside = root_ / "outside.log";
  { std::ofstream(outside) << "keep\n"; }
  fs::create_symlink(outside, LogPath(id));
  auto& m = Started();
  m.NotifyNewRestoration();
  const auto got = WaitEnded(id);
  // Being unable to write the log does not alter the outcome: one failure and one success still
  // count as partially successful. The error column stays empty, as there is no log to point to.
  EXPECT_EQ(got.status, RestorationStatus::kPartiallySuccessful);
  EXPECT_EQ(ReadFile(outside), "keep\n");
  EXPECT_EQ(got.error, "");
}

}  // namespace
}  // namespace tavix::m365backup::restoremgr::testing

namespace tavix::m365backup::restoremgr::testing {
namespace {

// A row whose task row is gone is claimed but cannot be read with its task; it must not
// stay in progress with nothing running it.
TEST_F(RestoreManagerTest, ClaimedRowThatCannotBeReadBackIsFailed) {
  // Only the id is set and the task is never stored, so the row refers to a task that does not
  // exist.
  M365BackupTask gone;
  gone.id = tvorm::NewUuid();
  const auto orphan = Row({"ok1"}, 1, M365Service::kDrive, &gone);
  // The orphan is older and is claimed first, so this row succeeding shows that the failed read
  // did not stop the loop.
  const auto next = Row({"ok1"}, 2);
  Started().NotifyNewRestoration();
  EXPECT_EQ(WaitEnded(next).status, RestorationStatus::kSucceeded);
  // Uses plain SQL because reading the row together with its task is the very step that fails
  // here.
  EXPECT_EQ(Strings(fmt::format("SELECT status FROM m365_restorations WHERE id = '{}'", orphan)), std::vector<std::string>{"4"});
  EXPECT_THAT(jobs_->Started(), ElementsAre(next));
}

}  // namespace
}  // namespace tavix::m365backup::restoremgr::testing
