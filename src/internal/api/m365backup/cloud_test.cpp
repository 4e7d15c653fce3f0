/*
 * Tests the cloud handlers on two levels: the error tables are called directly, and the routes are
 * called by requests through the engine against a fake backend. CloudRoutes fills that fake with
 * one consistent set of data before each test; a test then changes its fields, or plants a failure
 * under a method name, and asks again. Restores run in the background, so the tests wait for calls
 * that the fake has recorded, or repeat a request until the answer changes. A derived fixture adds
 * an event reporter that keeps what it receives.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "internal/api/m365backup/browse_fake_test.h"
#include "internal/api/m365backup/browse_params.h"
#include "pellix/testing/eventually.h"
#include "settings_m365backups.pb.h"

namespace tavix::api::m365backup {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(CloudErrorStatus, TablesInOrder) {
  pellix::Error conflict(xqs::kErrHostConflict), server(xqs::kErrServerError), unauthorized(xqs::kErrUnauthorized),
      other("dial tcp: refused");
  // Carries the conflict under an added context, so a plain comparison of the outermost error
  // would miss it.
  pellix::Error wrapped = pellix::Wrapf(conflict, "get subscription");
  EXPECT_EQ(XQSCloudErrorStatus(&wrapped), "transferring");
  EXPECT_EQ(XQSCloudErrorStatus(&server), "server_error");
  EXPECT_EQ(XQSCloudErrorStatus(&other), "unreachable");
  EXPECT_EQ(XQSCloudErrorStatus(nullptr), "unreachable");
  // The same error in both tables: a refused login is "unreachable" in general and "server_error"
  // for credentials, while the wrapped conflict is the same in both.
  EXPECT_EQ(XQSCloudErrorStatus(&unauthorized), "unreachable");
  EXPECT_EQ(XQSCredsErrorStatus(&unauthorized), "server_error");
  EXPECT_EQ(XQSCredsErrorStatus(&wrapped), "transferring");
}

TEST(ClassifyImportError, TableInOrder) {
  struct Case {
    pellix::Error err;
    int status;
    std::string message;
  };
  // The rows for 503, 0 and 429 cover the three conditions of the temporary case, and 403 is a
  // status outside them. The wrapped row shows that added context does not change the class, and
  // the last one has no known cause and falls to 500.
  const std::vector<Case> cases{
      {pellix::Error(m3::kErrInvalidCloudTaskID), 400, "invalid cloudTaskId"},
      {pellix::Wrapf(pellix::Error(m3::kErrImportedTaskAlreadyExists), "import"), 409, "task already imported"},
      {pellix::Error(m3::kErrCloudTaskBeingDeleted), 409, "task is being deleted"},
      {pellix::Error(m3::kErrNoApplicationForTenant), 404, "no M365 application registered for tenant"},
      {xqs::MakeCloudStorageError(503, "busy"), 502, "cloud storage temporarily unavailable"},
      {xqs::MakeCloudStorageError(0, "no answer"), 502, "cloud storage temporarily unavailable"},
      {xqs::MakeCloudStorageError(429, "slow down"), 502, "cloud storage temporarily unavailable"},
      {xqs::MakeCloudStorageError(403, "denied"), 502, "cloud storage error"},
      {pellix::Error("disk full"), 500, "import failed"},
  };
  for (const auto& c : cases) {
    auto got = ClassifyImportError(c.err);
    // The message of the input error names the failing row, as the loop has no other label.
    EXPECT_EQ(got.status, c.status) << c.err.message();
    EXPECT_EQ(got.message, c.message) << c.err.message();
  }
}

// Holds the data that the route tests start from: a subscribed console, two local and two cloud
// versions, one task, one named user and one importable cloud task. Tests may alter the fake
// between two requests and see the change in the next answer.
class CloudRoutes : public testing::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    auto& f = *fake_;
    // Subscribed and yet with a failed payment: the reason must show up beside an active
    // subscription as well as an expired one.
    f.subscription = {.type = "basic", .status = "subscribed", .reason = "payment_failed"};
    f.settings.retention_policy.keep_versions = 30;
    f.usage = {.total_used_bytes = 5, .total_quota_bytes = 100};
    // One record has merged_version_id at zero and the other has it set, so a listing shows what
    // RestoreVersion yields for both.
    f.cloud_versions = {{.version_id = 3, .merged_version_id = 0, .created_at = "2025-03-01T00:00:00Z"},
                        {.version_id = 9, .merged_version_id = 7, .created_at = "2025-03-02T00:00:00Z"}};
    m3::UserVersionInfo local{.task_id = *tvorm::ParseUuid(testing::kTask), .task_name = "Nightly", .version = 7,
                              .created_at = std::chrono::time_point_cast<std::chrono::microseconds>(
                                  std::chrono::sys_days{std::chrono::year{2025} / 3 / 2})};
    local.storage_targets = {"local", "xqs"};
    // A second version that differs in its number and has no storage targets, to cover the empty
    // list.
    m3::UserVersionInfo bare = local;
    bare.version = 6;
    bare.storage_targets.clear();
    f.versions.versions = {local, bare};
    m3::M365BackupTask task;
    task.id = *tvorm::ParseUuid(testing::kTask);
    task.name = "Nightly";
    task.tenant_id = "tenant-1";
    f.tasks[std::string(testing::kTask)] = task;
    f.users["u1"].display_name = "Una";
    // The user u2 is listed but not restorable, which is what leads to the 404 when a restore
    // names that user.
    f.restorable = {{"u1", true}, {"u2", false}};
    f.cloud_tasks = {{.cloud_task_id = "c1", .name = "Old", .tenant_id = "t", .tenant_name = "T", .services = {1, 2}}};
    f.imported = {.task_id = "new-task", .enrolled_users = 3, .inserted_users = 2};
  }
  // Returns the body alone; the route answers 200 even for cloud errors, so the state to compare
  // is in the JSON.
  std::string Info() { return Get("/api/v2/tavix-cloud-storage/anyone/info").body(); }
};

// RunFile returns its complaints as text, and an empty text means that the cases held. They run
// against the data of SetUp, so a change there can change the answers they expect.
TEST_F(CloudRoutes, CasesOfTheDataFile) { EXPECT_THAT(RunFile("cloud.txt"), IsEmpty()); }

// Walks one fake through a chain of states. Each step builds on the ones before it, so the order
// matters: the cancellation date set early, for example, stays in the answers until the whole
// subscription is replaced.
TEST_F(CloudRoutes, InformationByTheSubscription) {
  // Comparing parsed values makes the order of members and the white space irrelevant, while a
  // member too many or too few still fails.
  auto json = [](std::string_view s) { return boost::json::parse(s); };
  EXPECT_EQ(json(Info()), json(R"({"status":"subscribed","retentionPlan":{"type":"basic","keepCount":30},
                                   "usage":{"used":5,"capacity":100},"reason":"payment_failed"})"));
  fake_->subscription.cancel_at = "2025-04-01T00:00:00Z";
  EXPECT_EQ(json(Info()), json(R"({"status":"subscribed","retentionPlan":{"type":"basic","keepCount":30},
                                   "usage":{"used":5,"capacity":100},"reason":"cancel_scheduled",
                                   "cancelAt":"2025-04-01T00:00:00Z"})"));
  // Both side requests fail at once. The settings error removes the retention plan, while the
  // wrapped "not found" of the usage is replaced by zero of 1 TiB.
  fake_->fail.insert_or_assign("GetSettings", pellix::Error("timeout"));
  fake_->fail.insert_or_assign("GetUsage", pellix::Wrapf(pellix::Error(xqs::kErrHostNotFound), "usage"));
  EXPECT_EQ(json(Info()), json(R"({"status":"subscribed","usage":{"used":0,"capacity":1099511627776},
                                   "reason":"cancel_scheduled","cancelAt":"2025-04-01T00:00:00Z"})"));
  // A planted failure serves one call: the settings were not repaired by hand, yet the plan is
  // back in this answer. An ordinary usage error drops the usage instead of showing the
  // placeholder.
  fake_->fail.insert_or_assign("GetUsage", pellix::Error("boom"));
  EXPECT_EQ(json(Info()), json(R"({"status":"subscribed","retentionPlan":{"type":"basic","keepCount":30},
                                   "reason":"cancel_scheduled","cancelAt":"2025-04-01T00:00:00Z"})"));
  // The assignment replaces the whole subscription and so clears cancel_at. The status is given as
  // "unsubscribed" but must be answered as "expired", and the unset deletion date must be missing.
  fake_->subscription = {.status = "unsubscribed", .expired_at = "2025-01-01", .data_will_be_deleted_at = "2025-02-01",
                         .reason = "canceled"};
  EXPECT_EQ(json(Info()), json(R"({"status":"expired","expiredAt":"2025-01-01","dataWillBeDeletedAt":"2025-02-01",
                                   "reason":"canceled"})"));
  fake_->subscription = {.status = "pending"};
  EXPECT_EQ(json(Info()), json(R"({"status":"unsubscribed"})"));
  // A changed owner is answered like a missing subscription and not as a cloud failure.
  fake_->fail.insert_or_assign("GetSubscription", xqs::ErrOwnerChanged());
  EXPECT_EQ(json(Info()), json(R"({"status":"unsubscribed"})"));
  // This route uses the general table, so a refused login reads "unreachable" here and not
  // "server_error".
  fake_->fail.insert_or_assign("GetSubscription", pellix::Error(xqs::kErrUnauthorized));
  EXPECT_EQ(json(Info()), json(R"({"status":"unreachable"})"));
  fake_->fail.insert_or_assign("GetSubscription", pellix::Error(xqs::kErrHostConflict));
  EXPECT_EQ(json(Info()), json(R"({"status":"transferring"})"));
  // Without a cloud client the handler stops before it asks for the subscription.
  fake_->cloud_api = false;
  EXPECT_EQ(json(Info()), json(R"({"status":"unreachable"})"));
}

// A version whose time was never recorded shows the zero time.
TEST_F(CloudRoutes, AVersionWithoutATimeShowsTheZeroTime) {
  fake_->versions.versions.resize(1);
  fake_->versions.versions[0].created_at = tvorm::kZeroTime;
  auto w = Get("/api/v2/m365-backup/users/u1/onedrive/versions");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(boost::json::parse(w.body()).at("versions").at(0).at("createdAt"), "0001-01-01T00:00:00Z") << w.body();
}

// Follows the reservation of one task through its life: taken, refused to a second request,
// cancelled, given back, taken again, and given back at once when the named user has no cloud
// data.
TEST_F(CloudRoutes, OneRestorePerTaskUntilItEnds) {
  // Keeps the first restore running until it is cancelled; otherwise it could end before the
  // second request and the 409 would depend on timing.
  fake_->block_restore = true;
  const std::string path = fmt::format("/api/v2/m365-backup/tasks/{}/protection/xqs-versions", testing::kTask);
  // The request passes through the engine, so routing and sign-in are part of what is tested.
  auto post = [&](std::string body) {
    auto r = pellix::http::httptest::NewRequest("POST", path, std::move(body));
    r.headers.Set("X-UserId", testing::kMona);
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    engine_->ServeHTTP(w, r);
    return w;
  };
  auto del = [&] {
    auto r = pellix::http::httptest::NewRequest("DELETE", path);
    r.headers.Set("X-UserId", testing::kMona);
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    engine_->ServeHTTP(w, r);
    return w;
  };
  auto first = post(R"({"version": "7"})");
  ASSERT_EQ(first.code(), 202) << first.body();
  EXPECT_EQ(boost::json::parse(first.body()),
            boost::json::parse(fmt::format(R"({{"taskId":"{}","version":"7","status":"idle"}})", testing::kTask)));
  // Waits until the background task has reached the backend. The empty text after "user=" shows
  // that leaving out userId asks for the whole task.
  ASSERT_TRUE(fake_->WaitForCall(fmt::format("RestoreFromCloud {} user= 7", testing::kTask)));
  // The second request names a user and is refused all the same, because the reservation belongs
  // to the task and not to a user.
  auto second = post(R"({"version": "7", "userId": "u1"})");
  EXPECT_EQ(second.code(), 409);
  EXPECT_THAT(second.body(), HasSubstr(fmt::format("cloud restore already in progress for task {}", testing::kTask)));
  auto cancelled = del();
  EXPECT_EQ(cancelled.code(), 200);
  ASSERT_TRUE(fake_->WaitForCall("Released " + std::string(testing::kTask)));
  // With the restore gone there is nothing left to cancel, so the same request that gave 200 now
  // gives 404.
  EXPECT_EQ(del().code(), 404);
  // The restores from here on run to their end by themselves.
  fake_->block_restore = false;
  // The reservation goes back when the cancelled restore's background task has ended,
  // just after it released its hold.
  decltype(post("")) again;
  // The loop ends with the first answer other than 409. That request has started the restore, so
  // its recorder is checked below and no further one is sent.
  EXPECT_TRUE(pellix::testing::Eventually([&] {
    again = post(R"({"version": "8", "userId": "u1"})");
    return again.code() != 409;
  }));
  EXPECT_EQ(again.code(), 202) << again.body();
  ASSERT_TRUE(fake_->WaitForCall(fmt::format("RestoreFromCloud {} user=u1 8", testing::kTask)));
  ASSERT_TRUE(fake_->WaitForCall("Released " + std::string(testing::kTask)));
  // A user without cloud data gives the reservation back at once (once the finished
  // restore's task has given back its own, just after its release).
  decltype(post("")) none;
  EXPECT_TRUE(pellix::testing::Eventually([&] {
    none = post(R"({"version": "8", "userId": "u2"})");
    return none.code() != 409;
  }));
  // The 404 comes after the reservation was taken, so this path has to return it explicitly.
  EXPECT_EQ(none.code(), 404);
  EXPECT_THAT(none.body(), HasSubstr("user has no cloud backup to restore"));
  // Sent once, without polling: a 202 right away shows that the 404 before it left the task free.
  EXPECT_EQ(post(R"({"version": "8"})").code(), 202);
  ASSERT_TRUE(fake_->WaitForCall(fmt::format("RestoreFromCloud {} user= 8", testing::kTask)));
  auto pushed = Pushed();
  // The doubled braces are escapes of the format string, and {0} appears twice because "id" and
  // "taskId" carry the same value. The name "Una" is looked up by the backend; the request held
  // just the id u1.
  EXPECT_THAT(pushed, Contains(fmt::format(
                          "all M365_RESTORE_XQS_IN_PROGRESS {{\"id\":\"{0}\",\"taskId\":\"{0}\",\"version\":\"8\","
                          "\"userId\":\"u1\",\"userName\":\"Una\"}}",
                          testing::kTask)));
  EXPECT_THAT(pushed, Contains(HasSubstr("M365_RESTORE_XQS_SUCCESSFUL")));
}

// A restore whose background task cannot start is no accepted restore: the answer is
// the internal failure and the task's reservation is free again at once.
TEST_F(CloudRoutes, RestoreThatCannotStartIsRefused) {
  // A stopped handler object takes no more background work, so the start fails after the
  // reservation has been made.
  api_->Stop();
  const std::string path = fmt::format("/api/v2/m365-backup/tasks/{}/protection/xqs-versions", testing::kTask);
  // The body holds the general internal error; the handler's own text, "failed to start cloud
  // restore", is not part of what the client gets.
  apitest::Case c{.method = "POST",
                  .target = path,
                  .headers = {{"X-UserId", std::string(testing::kMona)}},
                  .body = R"({"version": "7"})",
                  .status = 500,
                  .json = boost::json::parse(R"({"err":{"msg":"Internal Server Error","code":"ErrInternalServerError"}})")};
  EXPECT_EQ(apitest::Run(c, engine_->AsHandler(), apitest::SignInFromHeader), "");
  EXPECT_TRUE(fake_->WaitForCall("Released " + std::string(testing::kTask)));
  // The lists are shared with background threads, so they are read under the fake's lock.
  std::lock_guard l(fake_->mu);
  EXPECT_THAT(fake_->reserved, IsEmpty());
  // The reservation went back although the restore was not once called, so the release came from
  // dropping the holder.
  for (const auto& call : fake_->calls) EXPECT_THAT(call, ::testing::Not(HasSubstr("RestoreFromCloud"))) << call;
}

TEST_F(CloudRoutes, DeletingAUsersCloudDataMarksIt) {
  fake_->tasks[std::string(testing::kTask)].name = "Nightly";
  // The lambda is called on the spot and keeps the request in its own scope, leaving just the
  // recorder.
  auto w = [&] {
    auto r = pellix::http::httptest::NewRequest(
        "DELETE", fmt::format("/api/v2/m365-backup/tasks/{}/users/u1/delete-xqs-data", testing::kTask));
    r.headers.Set("X-UserId", testing::kMona);
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder rec;
    engine_->ServeHTTP(rec, r);
    return rec;
  }();
  EXPECT_EQ(w.code(), 204) << w.body();
  // A 204 has no body to inspect; the recorded call shows that the task and the user reached the
  // backend in the right places.
  EXPECT_THAT(fake_->TakeCalls(), Contains(fmt::format("DeleteUserCloudData {} u1", testing::kTask)));
}

// The audit trail of a deletion: who asked, for whom, in which task.
class AuditedCloudRoutes : public CloudRoutes {
 protected:
  // Takes over the reported messages and keeps them in order of arrival, so a test can look at
  // them after the request has ended.
  class Capture final : public m3::EventReporter {
   public:
    std::vector<std::unique_ptr<const sysevent::Message>> got;
    void Report(std::unique_ptr<const sysevent::Message> message) override { got.push_back(std::move(message)); }
  };
  // Plugs in the reporter and an identity lookup that gives the same person for whatever id it is
  // asked about; the expected name "Mona Berg" is its two parts joined.
  void Adjust(Deps& deps) override {
    deps.events = events_;
    deps.identity = [](const pellix::Context&, std::string_view) -> pellix::Result<IdentityUser> {
      return IdentityUser{.first_name = "Mona", .last_name = "Berg"};
    };
  }
  // Set by a member initializer, so it exists when Adjust runs. The fixture shares it with the
  // handlers and can read the messages afterwards.
  std::shared_ptr<Capture> events_ = std::make_shared<Capture>();
};

TEST_F(AuditedCloudRoutes, DeletionReportsTheActorTheUserAndTheTask) {
  auto del = [&](std::string user) {
    auto r = pellix::http::httptest::NewRequest(
        "DELETE", fmt::format("/api/v2/m365-backup/tasks/{}/users/{}/delete-xqs-data", testing::kTask, user));
    r.headers.Set("X-UserId", testing::kMona);
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder rec;
    engine_->ServeHTTP(rec, r);
    return rec.code();
  };
  ASSERT_EQ(del("u1"), 204);
  ASSERT_EQ(del("u-unknown"), 204);  // no tenant user: the id stands for the name
  // Has to stop the test on a mismatch, since the lines below index both entries.
  ASSERT_EQ(events_->got.size(), 2u);
  // The reporter stores the general message type. The cast gives null for a different kind of
  // event, which the next line catches before the fields are read.
  const auto* first = dynamic_cast<const ::tavix::drive::sysevent::M365UserCloudBackupDataDeletedV1*>(events_->got[0].get());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->data().user(), "Mona Berg");
  EXPECT_EQ(first->data().targetuser(), "Una");
  EXPECT_EQ(first->data().task(), "Nightly");
  // The id comes from the signed-in request, while the name above came from the identity lookup.
  EXPECT_EQ(first->panel_data().performedby().id(), testing::kMona);
  EXPECT_EQ(first->panel_data().backuptask().id(), testing::kTask);
  const auto* second = dynamic_cast<const ::tavix::drive::sysevent::M365UserCloudBackupDataDeletedV1*>(events_->got[1].get());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->data().targetuser(), "u-unknown");
}

}  // namespace
}  // namespace tavix::api::m365backup
