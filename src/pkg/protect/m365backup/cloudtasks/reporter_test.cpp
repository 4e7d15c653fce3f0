/*
 * Drives the cloud task reporter against a local HTTP server, a key-value table and the fixture's
 * task store, and judges it by the request bodies that reach the server. CopiedTask and
 * InsertCloud lay down the rows, Reporter() builds the object under test, and its callbacks read
 * and record through the fixture's fields. Tests that call Report or ReportAllTasksPass read the
 * requests right after the call, while tests that call Start wait for the n-th request, because
 * the sending then happens elsewhere. A fake clock steps through the 20 s spacing where timing
 * matters. SetUp stores the completion flag as true, so a test that wants a full pass has to clear
 * it first.
 */
#include "pkg/protect/m365backup/cloudtasks/reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include <boost/json.hpp>

#include "internal/xqsbackup/configsync.h"
#include "pellix/logger/logger.h"
#include "pellix/restclient/test_server.h"
#include "pellix/required.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/matchers.h"
#include "pkg/keyval/keyval.h"
#include "pkg/protect/m365backup/cloudtasks/fixture_test.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup::cloudtasks {
namespace {

using pellix::restclient::testing::RawRequest;
using pellix::restclient::testing::Reply;
using pellix::restclient::testing::TestServer;
using ::testing::ElementsAre;

// Answers with the same identity whatever the arguments are, so the client can send without a
// registered device.
class FakeAuth final : public drivecloud::DeviceAuth {
 public:
  pellix::Result<xqs::DeviceIdentity> DeviceIdentity(const pellix::Context&, bool) override {
    return xqs::DeviceIdentity{"dev-1", "tok-1", "prd"};
  }
};

// Gives the same profile for any user id; these three values are what the full report test expects
// back under created_by.
class Owners final : public xqsbackup::OwnerProfileLookup {
 public:
  pellix::Result<xqsbackup::TaskConfigUser> OwnerProfile(const Uuid&) override {
    if (fail) return pellix::Fail(pellix::Error("profile service down"));
    return xqsbackup::TaskConfigUser{.sso_id = "sso-7", .username = "ann", .email = "ann@example.com"};
  }
  // A plain bool without a lock, so a test sets it before it asks for a report.
  bool fail = false;
};

// The drive-cloud service: answers by the status set now and lets a test wait for the
// n-th request.
class DriveCloud {
 public:
  DriveCloud()
      : server_([this](const RawRequest& r) {
          // One lock covers recording the request and choosing the status, so a request is
          // answered with the status that was in force when it was recorded.
          std::lock_guard lock(mu_);
          // Method and body are joined by one space. A request without a body is therefore stored
          // with a trailing space, as in "DELETE ", and Body() cuts at that same space.
          bodies_.push_back(r.method + " " + r.body);
          cv_.notify_all();
          // Statuses from 300 up carry a short body; the default 204 goes out with an empty one.
          return Reply(status_, status_ >= 300 ? "nope" : "");
        }) {}

  std::string URL() const { return server_.URL(); }
  // Applies to requests recorded after this call; those already in the list keep the answer they
  // got.
  void Answer(int status) {
    std::lock_guard lock(mu_);
    status_ = status;
  }
  // Returns a copy taken under the lock, so a test can index into it while further requests
  // arrive.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  // Waits (up to 20 s) until n requests arrived.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    // The count runs from construction, not from this call: WaitFor(2) after a successful
    // WaitFor(1) waits for one more request. The condition is tested before the first wait, so
    // requests that came earlier count too. False means the time ran out.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return bodies_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> bodies_;
  int status_ = 204;
  // Declared last so that it is built after the mutex, the list and the status its handler uses,
  // and destroyed before them.
  TestServer server_;
};

// Parses what follows the first space, so the method may have any length. A request without a
// body, such as "DELETE ", leaves nothing to parse and makes parse throw; compare such a request
// as plain text instead.
boost::json::object Body(const std::string& request) {
  return boost::json::parse(request.substr(request.find(' ') + 1)).as_object();
}

// Fixture that wires a reporter to the fake services. The callbacks given to the reporter capture
// the fixture, so the reporter has to be gone before the fixture is torn down.
class CloudTaskReporterTest : public testing::CloudTasksTest {
 protected:
  void SetUp() override {
    CloudTasksTest::SetUp();
    // Clears the flag first so that the Store below starts from a known state, whatever the table
    // held.
    ExecScript("DELETE FROM key_values WHERE key = 'm365.cloud_tasks_reported'");
    // The override URL points the client at the local server, which is already listening because
    // cloud_service_ is a member built with the fixture.
    client_ = std::make_shared<drivecloud::Client>(std::make_shared<FakeAuth>(),
                                                   std::string(drivecloud::kTaskTypeM365Backup),
                                                   drivecloud::Options{.override_url = cloud_service_.URL()});
    kv_ = std::make_shared<keyval::DBKeyVal>(Db());
    // Every task was reported before: a start sends nothing by itself.
    ASSERT_TRUE(kv_->Store(Ctx(), kCloudTasksReportedKey, boost::json::value(true)));
  }
  void TearDown() override {
    // The reporter goes first: it holds the store, and its callbacks use members of this fixture.
    reporter_.reset();
    CloudTasksTest::TearDown();
  }

  // Replaces the reporter of an earlier call, so references returned before are dead afterwards.
  // Without a clock the reporter runs on system time. A fake clock lives in the test body and ends
  // before TearDown destroys the reporter, which is why the tests that pass one call Stop() before
  // they return.
  CloudTaskReporter& Reporter(pellix::clock::Clock* clock = nullptr) {
    reporter_ = std::make_unique<CloudTaskReporter>(CloudTaskReporterOptions{
        .client = client_,
        .owners = owners_,
        .store = store_,
        .kv = kv_,
        .logger = logger_,
        .task_streamed = [this](const Uuid&) { return streamed_.load(); },
        .resync_storage = [this](const pellix::Context&) -> pellix::Status {
          // Counted before the failure switch is read, so resyncs_ holds attempts, not successes.
          ++resyncs_;
          if (resync_fails_) return pellix::Failf("storage credentials refused");
          return pellix::Ok();
        },
        .recover_states = [this](const pellix::Context&, const Uuid& id) -> pellix::Status {
          // Recorded before the hook runs, so the id is in the list even while the hook acts in
          // the middle of a pass.
          recovered_.push_back(tvorm::ToString(id));
          if (on_recover_) on_recover_();
          return pellix::Ok();
        },
        .clock = clock,
    });
    return *reporter_;
  }

  // A cloud-copied task: one user's copy succeeded, another's failed with the code.
  M365BackupTask CopiedTask(std::string_view name, std::string failure = "xqsSync", bool enabled = true) {
    auto t = MakeTask("tenant-a", name);
    t.cloud_backup_enabled = enabled;
    // A creator id is needed for user_id in the configuration and for the owner lookup behind
    // created_by.
    t.created_by_user_id = tvorm::NewUuid();
    // Midnight of 2026-03-01 plus two hours; the full report test expects it as finishedAt
    // "2026-03-01T02:00:00Z".
    t.cloud_sync_at = tvorm::Time(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + std::chrono::hours(2));
    EXPECT_TRUE(store_->UpdateTask(t));
    InsertState(t.id, "u1", M365Service::kDrive);
    InsertCloud(t.id, "u1", Status::kSucceeded, "", 100);
    // An empty failure code leaves out the second user, so the task then has one user, whose copy
    // succeeded with a usage of 100.
    if (!failure.empty()) {
      InsertState(t.id, "u2", M365Service::kDrive);
      InsertCloud(t.id, "u2", Status::kFailed, failure, 20);
    }
    return t;
  }

  // Inserts the row directly through the ORM. The ASSERT lines need a void function, and a failing
  // one leaves this helper alone: the caller carries on, with the test marked as failed.
  void InsertCloud(const Uuid& task, std::string user, Status status, std::string error, std::int64_t usage) {
    CloudBackupState c;
    c.task_id = task;
    c.entity_type = EntityType::kUser;
    c.entity_id = std::move(user);
    c.service = M365Service::kDrive;
    c.status = status;
    c.last_error = BackupErrorCode(std::move(error));
    c.storage_usage = usage;
    auto conn = Db()->Acquire(Ctx());
    ASSERT_TRUE(conn);
    auto st = tvorm::Insert(*conn, CloudBackupStateTable(), c);
    ASSERT_TRUE(st) << st.error().message();
  }

  // Changes the status and nothing else. A row moved from failed to succeeded keeps its error code
  // and its usage, and the spacing test relies on such a task being reported as "succeeded".
  void SetCloudStatus(const Uuid& task, std::string_view user, Status status) {
    ExecScript(fmt::format("UPDATE m365_task_service_cloud_backup_states SET status = {} WHERE task_id = '{}' AND "
                           "entity_id = '{}'",
                           static_cast<int>(status), tvorm::ToString(task), user));
  }

  DriveCloud cloud_service_;
  std::shared_ptr<drivecloud::Client> client_;
  std::shared_ptr<Owners> owners_ = std::make_shared<Owners>();
  std::shared_ptr<keyval::DBKeyVal> kv_;
  // Atomic because a started reporter can read it from its own thread while the test sets it.
  std::atomic<std::int64_t> streamed_{0};
  std::vector<std::string> recovered_;
  int resyncs_ = 0;            // storage resynchronisations asked for
  bool resync_fails_ = false;  // the resynchronisation fails
  // Runs inside the recovery callback, which lets a test act while a pass is under way.
  std::function<void()> on_recover_;
  std::unique_ptr<CloudTaskReporter> reporter_;
};

TEST_F(CloudTaskReporterTest, FullReportCarriesConfigurationAndLastRun) {
  auto t = CopiedTask("Nightly");
  // The request has been made by the time Report returns, so the list can be read without waiting.
  ASSERT_THAT(Reporter().Report(tvorm::ToString(t.id)), pellix::testing::IsOk());
  auto reqs = cloud_service_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = Body(reqs[0]);
  EXPECT_EQ(body.at("type").as_string(), "m365-backup");
  EXPECT_FALSE(body.contains("latestSnapshotManifest"));
  // No copy is running, and progress belongs to running copies.
  EXPECT_FALSE(body.contains("progress"));
  // Comparing the serialised text pins the order of the keys as well as their values. The doubled
  // braces in the pattern are how fmt writes a single brace.
  EXPECT_EQ(boost::json::serialize(body.at("taskConfig")),
            fmt::format(R"({{"name":"Nightly","user_id":"{}","created_by":{{"sso_id":"sso-7","username":"ann",)"
                        R"("email":"ann@example.com"}},"tenant_id":"tenant-a","schedule":{{"enable":false}}}})",
                        tvorm::ToString(*t.created_by_user_id)));
  const auto& run = body.at("lastRun").as_object();
  // One user succeeded and one failed, which gives the mixed status.
  EXPECT_EQ(run.at("status").as_string(), "partially-successful");
  EXPECT_EQ(run.at("finishedAt").as_string(), "2026-03-01T02:00:00Z");
  EXPECT_EQ(boost::json::serialize(run.at("errorCodes")), R"(["xqsSync"])");
  // 100 from u1 plus 20 from u2: the usage of a failed copy is counted too.
  EXPECT_EQ(run.at("storageUsage").as_int64(), 120);
  EXPECT_EQ(boost::json::serialize(run.at("m365backup")),
            R"({"enabledUsers":2,"xqsBackupStatusCount":{"success":1,"failed":{"xqsSync":1}}})");
}

TEST_F(CloudTaskReporterTest, LastRunStatusByUserCounts) {
  struct Case {
    std::string name;
    std::vector<std::pair<Status, std::string>> users;
    std::string want;  // empty: no last run
  };
  // One task is made per entry, with one drive state per listed user. The third entry pairs a
  // succeeded status with the code "cancelled", which shows that the status column alone does not
  // decide the outcome.
  const std::vector<Case> cases{
      {"all succeeded", {{Status::kSucceeded, ""}, {Status::kSucceeded, ""}}, "succeeded"},
      {"all failed, codes sorted", {{Status::kFailed, "xqsSync"}, {Status::kFailed, "internal"}}, "failed"},
      {"cancelled copy counts as partial", {{Status::kSucceeded, "cancelled"}}, "partially-successful"},
      {"running", {{Status::kInProgress, ""}, {Status::kSucceeded, ""}}, "in-progress"},
      {"never copied", {{Status::kIdle, ""}}, ""},
  };
  for (const auto& c : cases) {
    auto t = MakeTask("tenant-a", c.name);
    t.cloud_backup_enabled = true;
    ASSERT_TRUE(store_->UpdateTask(t));
    int i = 0;
    for (const auto& [status, code] : c.users) {
      const std::string user = "u" + std::to_string(++i);
      InsertState(t.id, user, M365Service::kDrive);
      InsertCloud(t.id, user, status, code, 0);
    }
    // The server is shared by all cases, so the check is on the growth of the list, not on its
    // size.
    const auto before = cloud_service_.Requests().size();
    ASSERT_THAT(Reporter().Report(tvorm::ToString(t.id)), pellix::testing::IsOk()) << c.name;
    auto reqs = cloud_service_.Requests();
    ASSERT_EQ(reqs.size(), before + 1) << c.name;
    auto body = Body(reqs.back());
    // An idle copy has no run to tell of: the report still goes out, but without lastRun.
    if (c.want.empty()) {
      EXPECT_FALSE(body.contains("lastRun")) << c.name;
      continue;
    }
    EXPECT_EQ(body.at("lastRun").at("status").as_string(), c.want) << c.name;
    // The rows were inserted as xqsSync, then internal; the report lists them in alphabetical
    // order.
    if (c.name == "all failed, codes sorted") {
      EXPECT_EQ(boost::json::serialize(body.at("lastRun").at("errorCodes")), R"(["internal","xqsSync"])");
    }
    if (c.want == "in-progress") {
      EXPECT_TRUE(body.contains("progress")) << c.name;
    }
  }
}

// Follows one timer through three stages: armed before the start, spaced after a fire, and pulled
// forward by an immediate request.
TEST_F(CloudTaskReporterTest, ScheduleSpacingAndImmediateMovesTimerForward) {
  pellix::clock::FakeClock clock;
  auto t = CopiedTask("Nightly");
  const auto id = tvorm::ToString(t.id);
  auto& r = Reporter(&clock);
  // Not started: timers are armed but do not fire.
  r.Schedule(id, false);
  EXPECT_EQ(r.PendingDue(id), clock.Now());  // never fired: due at once

  // The timer armed above is already due, so starting is enough to fire it; the fake clock has not
  // moved.
  r.Start(pellix::Context::Background());
  ASSERT_TRUE(cloud_service_.WaitFor(1));
  // Still the time of the fire, because this clock moves when the test advances it and not by
  // itself.
  const auto fired = clock.Now();
  // Within 20 s of the fire, a schedule is due 20 s after it, and further ones do not move it.
  clock.Advance(std::chrono::seconds(5));
  // Five seconds after the fire, so this one is due in 15 s: the spacing counts from the last
  // fire, not from the call.
  r.Schedule(id, false);
  EXPECT_EQ(r.PendingDue(id), fired + std::chrono::seconds(20));
  clock.Advance(std::chrono::seconds(5));
  r.Schedule(id, false);
  EXPECT_EQ(r.PendingDue(id), fired + std::chrono::seconds(20));
  // An immediate one moves it to now; the unchanged configuration is left out.
  SetCloudStatus(t.id, "u2", Status::kSucceeded);
  r.Schedule(id, true);
  // The clock stands at 10 s after the fire, short of the 20 s mark, so this second request can
  // come from the immediate schedule alone.
  ASSERT_TRUE(cloud_service_.WaitFor(2));
  EXPECT_EQ(Body(cloud_service_.Requests()[1]).at("lastRun").at("status").as_string(), "succeeded");
  EXPECT_FALSE(Body(cloud_service_.Requests()[1]).contains("taskConfig"));  // unchanged
  r.Stop();
}

// Shows that a running copy keeps its timer going without further Schedule calls, and that the end
// of the copy brings a last report without progress.
TEST_F(CloudTaskReporterTest, RunningCopyRepeatsWithProgressAndFinalReportFollows) {
  pellix::clock::FakeClock clock;
  // One user with a measured usage of 100, which makes the sum below easy to follow.
  auto t = CopiedTask("Nightly", "");
  const auto id = tvorm::ToString(t.id);
  SetCloudStatus(t.id, "u1", Status::kInProgress);
  streamed_ = 500;
  auto& r = Reporter(&clock);
  r.Start(pellix::Context::Background());
  r.Schedule(id, false);
  ASSERT_TRUE(cloud_service_.WaitFor(1));
  auto first = Body(cloud_service_.Requests()[0]);
  EXPECT_EQ(first.at("lastRun").at("status").as_string(), "in-progress");
  // 500 streamed so far plus the 100 already in the row.
  EXPECT_EQ(first.at("progress").at("storageUsage").as_int64(), 600);  // streamed + measured
  // Re-armed 20 s after the fire.
  clock.Advance(std::chrono::seconds(20));
  // Nothing was scheduled since the first request; the report of a running copy armed this one.
  ASSERT_TRUE(cloud_service_.WaitFor(2));
  EXPECT_TRUE(Body(cloud_service_.Requests()[1]).contains("progress"));

  // The copy ends with nothing pending: the final report goes at once.
  SetCloudStatus(t.id, "u1", Status::kSucceeded);
  // The clock stays where it is from here on, so the third request cannot be the 20 s repeat and
  // has to come from this call.
  r.SyncEnded(id);
  ASSERT_TRUE(cloud_service_.WaitFor(3));
  auto last = Body(cloud_service_.Requests()[2]);
  EXPECT_EQ(last.at("lastRun").at("status").as_string(), "succeeded");
  EXPECT_FALSE(last.contains("progress"));
  r.Stop();
}

// Contrasts two failures: after a 422 the timer is dropped, after a 503 it is armed again.
TEST_F(CloudTaskReporterTest, RejectedReportIsNotRepeatedOtherFailuresAre) {
  pellix::clock::FakeClock clock;
  auto t = CopiedTask("Nightly");
  const auto id = tvorm::ToString(t.id);
  auto& r = Reporter(&clock);
  r.Start(pellix::Context::Background());

  cloud_service_.Answer(422);
  r.Schedule(id, true);
  // The log line shows that the reporter has seen the answer; the arrival of the request alone
  // would not.
  ASSERT_TRUE(Logged("failed to report m365 task"));
  // Polled, because the timer may be cleared a moment after the failure is logged.
  EXPECT_TRUE(pellix::testing::Eventually([&] { return !r.PendingDue(id); }));
  EXPECT_EQ(cloud_service_.Requests().size(), 1u);

  cloud_service_.Answer(503);
  r.Schedule(id, false);  // due 20 s after the first fire
  clock.Advance(std::chrono::seconds(20));
  // Asks for a second such line, since the 422 has already left one.
  ASSERT_TRUE(Logged("failed to report m365 task", 2));
  const auto fired = clock.Now();
  // The retry is due 20 s after the failed attempt. With the 422 above, PendingDue went empty
  // instead.
  EXPECT_TRUE(pellix::testing::Eventually([&] { return r.PendingDue(id) == fired + std::chrono::seconds(20); }));
  r.Stop();
}

// Runs without a fake clock, so it checks by polling and by order in time, not by exact due times.
TEST_F(CloudTaskReporterTest, WithTheSystemClockTimersFireOnTheSharedTimer) {
  auto t = CopiedTask("Nightly");
  const auto id = tvorm::ToString(t.id);
  auto& r = Reporter();
  r.Start(pellix::Context::Background());
  r.Schedule(id, true);
  EXPECT_TRUE(pellix::testing::Eventually([&] { return !r.PendingDue(id); })) << "an immediate timer fires";
  ASSERT_TRUE(cloud_service_.WaitFor(1));
  // The next one waits for its refresh time after the fire.
  r.Schedule(id, false);
  const auto due = r.PendingDue(id);
  ASSERT_TRUE(due.has_value());
  // Scheduled right after a fire, the timer has to lie ahead of the present; the exact distance is
  // left open because real time moves on.
  EXPECT_GT(*due, pellix::clock::System().Now());
  r.Stop();
}

TEST_F(CloudTaskReporterTest, ConfigurationChangesAndForget) {
  auto off = CopiedTask("Off", "", /*enabled=*/false);
  auto on = CopiedTask("On", "");
  auto& r = Reporter();
  r.ConfigChanged(tvorm::ToString(off.id));  // not started: sent inline
  // Nothing goes out for a task whose cloud copy is off, even though the change was handled inside
  // the call.
  EXPECT_TRUE(cloud_service_.Requests().empty());
  r.Start(pellix::Context::Background());
  r.ConfigChanged(tvorm::ToString(on.id));
  ASSERT_TRUE(cloud_service_.WaitFor(1));
  auto reqs = cloud_service_.Requests();
  ASSERT_EQ(reqs.size(), 1u);  // only the task with cloud copy
  EXPECT_EQ(Body(reqs[0]).at("taskConfig").at("name").as_string(), "On");
  // A configuration change carries the configuration alone, although this task has a finished copy
  // to tell of.
  EXPECT_FALSE(Body(reqs[0]).contains("lastRun"));

  // A full report of a task without cloud copy that used the cloud still sends its configuration.
  ASSERT_THAT(r.Report(tvorm::ToString(off.id)), pellix::testing::IsOk());
  EXPECT_EQ(Body(cloud_service_.Requests().back()).at("taskConfig").at("name").as_string(), "Off");

  // Forget deletes the task; the next report sends everything afresh.
  r.Forget(tvorm::ToString(off.id));
  EXPECT_EQ(cloud_service_.Requests().back(), "DELETE ");
  ASSERT_THAT(r.Report(tvorm::ToString(off.id)), pellix::testing::IsOk());
  auto again = Body(cloud_service_.Requests().back());
  EXPECT_TRUE(again.contains("taskConfig"));
  EXPECT_TRUE(again.contains("lastRun"));
}

// A failing profile service costs the report its created_by record but does not stop it. The
// user_id stays, since it comes from the task itself.
TEST_F(CloudTaskReporterTest, OwnerLookupFailureLeavesCreatorRecordOut) {
  owners_->fail = true;
  auto t = CopiedTask("Nightly", "");
  ASSERT_THAT(Reporter().Report(tvorm::ToString(t.id)), pellix::testing::IsOk());
  // Takes a copy of the object: the parsed body is a temporary that ends with this statement, so a
  // reference into it would dangle.
  auto config = Body(cloud_service_.Requests()[0]).at("taskConfig").as_object();
  EXPECT_TRUE(config.contains("user_id"));
  EXPECT_FALSE(config.contains("created_by"));
}

TEST_F(CloudTaskReporterTest, ReportAllPassesRememberCompletion) {
  auto a = CopiedTask("A", "");
  auto b = CopiedTask("B", "");
  // Has no cloud state, so it must not show up in the request counts or among the recovered ids
  // below.
  auto unused = MakeTask("tenant-a", "Never copied");
  auto& r = Reporter();
  const auto ctx = pellix::Context::Background();

  // The flag says done: a start sends nothing.
  EXPECT_TRUE(r.ReportAllTasksPass(ctx));
  EXPECT_TRUE(cloud_service_.Requests().empty());

  // Asked: every cloud-used task, after its state recovery; the flag is set.
  r.ReportAllTasks();
  // ReportAllTasks sends nothing by itself; it clears the flag, and the next pass does the work.
  EXPECT_THAT(kv_->Get<bool>(ctx, kCloudTasksReportedKey), pellix::testing::IsOkAndHolds(false));
  cloud_service_.Answer(503);
  EXPECT_FALSE(r.ReportAllTasksPass(ctx));
  // Both tasks were tried: the failure of the first does not end the pass.
  EXPECT_EQ(cloud_service_.Requests().size(), 2u);
  cloud_service_.Answer(204);
  EXPECT_TRUE(r.ReportAllTasksPass(ctx));
  // Neither task was delivered in the failed pass, so both go out again: 2 + 2 = 4.
  EXPECT_EQ(cloud_service_.Requests().size(), 4u);
  EXPECT_THAT(kv_->Get<bool>(ctx, kCloudTasksReportedKey), pellix::testing::IsOkAndHolds(true));
  // Sorted on both sides, so the order in which a pass visits tasks is not part of the check. Two
  // passes over two tasks give each id twice.
  std::sort(recovered_.begin(), recovered_.end());
  std::vector<std::string> want{tvorm::ToString(a.id), tvorm::ToString(a.id), tvorm::ToString(b.id),
                                tvorm::ToString(b.id)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(recovered_, want);
  (void)unused;

  // A pass that delivered some tasks does not send them again for the same request.
  r.ReportAllTasks();
  cloud_service_.Answer(204);
  EXPECT_TRUE(r.ReportAllTasksPass(ctx));
  // A new request starts over: both tasks were delivered a moment ago and still go out again, 4 +
  // 2 = 6.
  EXPECT_EQ(cloud_service_.Requests().size(), 6u);
}

// Every pass that reports resynchronises the storage first; a failed resynchronisation
// stands in for each task's state recovery: the tasks still go out, the pass stays
// incomplete and the next one tries again.
TEST_F(CloudTaskReporterTest, AReportAllPassResyncsTheStorageAndAFailureLeavesItIncomplete) {
  auto a = CopiedTask("A", "");
  auto& r = Reporter();
  const auto ctx = pellix::Context::Background();
  EXPECT_TRUE(r.ReportAllTasksPass(ctx));  // every task was delivered before: nothing to do
  // With the flag set, the pass ends before it touches the storage.
  EXPECT_EQ(resyncs_, 0);

  r.ReportAllTasks();
  resync_fails_ = true;
  EXPECT_FALSE(r.ReportAllTasksPass(ctx));
  EXPECT_EQ(resyncs_, 1);
  // After a failed resynchronisation the recovery callback is not called for the task.
  EXPECT_TRUE(recovered_.empty());
  EXPECT_EQ(cloud_service_.Requests().size(), 1u);  // the task went out without its recovered states
  // The server accepted the task, yet the flag stays clear, because its states were not recovered.
  EXPECT_THAT(kv_->Get<bool>(ctx, kCloudTasksReportedKey), pellix::testing::IsOkAndHolds(false));

  resync_fails_ = false;
  EXPECT_TRUE(r.ReportAllTasksPass(ctx));
  EXPECT_EQ(resyncs_, 2);
  EXPECT_EQ(recovered_, std::vector<std::string>{tvorm::ToString(a.id)});
  // The task is sent a second time although the first send was accepted, as that one lacked the
  // recovered states.
  EXPECT_EQ(cloud_service_.Requests().size(), 2u);
  EXPECT_THAT(kv_->Get<bool>(ctx, kCloudTasksReportedKey), pellix::testing::IsOkAndHolds(true));
}

TEST_F(CloudTaskReporterTest, ACollaboratorLeftUnsetIsRefusedByName) {
  // Holds the required collaborators and leaves out the owners, the logger and the clock, so the
  // last check proves that these three are optional.
  auto full = [this] {
    return CloudTaskReporterOptions{
        .client = client_,
        .store = store_,
        .kv = kv_,
        .task_streamed = [](const Uuid&) -> std::int64_t { return 0; },
        .resync_storage = [](const pellix::Context&) { return pellix::Ok(); },
        .recover_states = [](const pellix::Context&, const Uuid&) { return pellix::Ok(); },
    };
  };
  // Lambdas without captures convert to plain function pointers, which keeps the table simple. The
  // name beside each one is the member that the error text has to contain.
  const std::pair<const char*, void (*)(CloudTaskReporterOptions&)> cases[] = {
      {"client", [](CloudTaskReporterOptions& o) { o.client = nullptr; }},
      {"store", [](CloudTaskReporterOptions& o) { o.store = nullptr; }},
      {"kv", [](CloudTaskReporterOptions& o) { o.kv = nullptr; }},
      {"task_streamed", [](CloudTaskReporterOptions& o) { o.task_streamed = nullptr; }},
      {"resync_storage", [](CloudTaskReporterOptions& o) { o.resync_storage = nullptr; }},
      {"recover_states", [](CloudTaskReporterOptions& o) { o.recover_states = nullptr; }},
  };
  for (const auto& [member, drop] : cases) {
    SCOPED_TRACE(member);
    // A fresh set per case, so exactly one member is missing each time.
    auto o = full();
    drop(o);
    try {
      CloudTaskReporter refused(std::move(o));
      ADD_FAILURE() << "built without " << member;
    } catch (const pellix::MissingDependency& e) {
      // The text must name the struct and the member, so that a wiring mistake can be found from
      // the message alone.
      EXPECT_NE(std::string(e.what()).find(std::string("cloudtasks::CloudTaskReporterOptions.") + member + " is required"),
                std::string::npos)
          << e.what();
    }
  }
  // Without the owner lookup (reports without a creator record) and the clock it is built.
  EXPECT_NO_THROW(CloudTaskReporter{full()});
}

// A request made while a pass runs must not be swallowed when that pass completes.
TEST_F(CloudTaskReporterTest, RequestDuringPassLeadsToAnotherFullPass) {
  CopiedTask("A", "");
  CopiedTask("B", "");
  auto& r = Reporter();
  const auto ctx = pellix::Context::Background();
  r.ReportAllTasks();
  bool asked = false;
  // The hook asks again on the first recovered task and then stays quiet. It refers to locals of
  // this test, which works because both passes run inside the body and the reporter is not
  // started.
  on_recover_ = [&] {
    if (!asked) r.ReportAllTasks();
    asked = true;
  };
  // True because everything of the request this pass served was delivered; the newer request is a
  // separate matter.
  EXPECT_TRUE(r.ReportAllTasksPass(ctx));
  EXPECT_EQ(cloud_service_.Requests().size(), 2u);
  // The newer request is not served yet: the flag stays clear until the next pass.
  EXPECT_THAT(kv_->Get<bool>(ctx, kCloudTasksReportedKey), pellix::testing::IsOkAndHolds(false));
  EXPECT_TRUE(r.ReportAllTasksPass(ctx));
  EXPECT_EQ(cloud_service_.Requests().size(), 4u);
  EXPECT_THAT(kv_->Get<bool>(ctx, kCloudTasksReportedKey), pellix::testing::IsOkAndHolds(true));
}

TEST_F(CloudTaskReporterTest, WorkerRunsPassAtStartWhenFlagMissing) {
  // Undoes the flag stored by SetUp, so that the start finds work to do.
  ExecScript("DELETE FROM key_values WHERE key = 'm365.cloud_tasks_reported'");
  CopiedTask("A", "");
  auto& r = Reporter();
  r.Start(pellix::Context::Background());
  ASSERT_TRUE(cloud_service_.WaitFor(1));
  // The first request does not prove that the pass has ended. The closing log line and Stop come
  // before the flag is read.
  ASSERT_TRUE(Logged("reported every m365 xqs task to tavix-drive-cloud"));
  r.Stop();
  EXPECT_THAT(kv_->Get<bool>(pellix::Context::Background(), kCloudTasksReportedKey),
              pellix::testing::IsOkAndHolds(true));
}

}  // namespace
}  // namespace tavix::m365backup::cloudtasks
