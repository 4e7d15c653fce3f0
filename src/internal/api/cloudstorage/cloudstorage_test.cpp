/*
 * Runs the cloud storage routes, the migration store and the cloud events against a test database,
 * in-memory routers and clocks that move by hand. The fixture builds both route sets on one Deps:
 * the tree engine serves the notice and resume routes, partly through script files, and the legacy
 * router serves the status, adoption and migration rows. Tests send requests through the helpers
 * and then check the answers, the stored rows or the logical time slept. The event tests need
 * neither database nor router and use callbacks that count and record.
 */
#include "internal/api/cloudstorage/cloudstorage.h"
#include "internal/api/cloudstorage/events.h"

#include <filesystem>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "brevane/pkg/auth/auth.h"
#include "internal/api/apitest/apitest.h"
#include "internal/model/modeltest/modeltest.h"
#include "pellix/clock/clock.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "pkg/keyval/keyval.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::api::cloudstorage {
namespace {

namespace json = boost::json;
using ::testing::IsEmpty;

// Dereferences the parse result unchecked, so it is only for valid literals.
model::Uuid U(std::string_view s) { return *tvorm::ParseUuid(s); }
std::string S(const model::Uuid& id) { return tvorm::ToString(id); }

// SetUp puts kOwner and kMona in the manager group; kUlf gets no membership and stands for a user
// without that right.
const model::Uuid kOwner = U("0f000000-0000-4000-8000-00000000000f");
const model::Uuid kMona = U("0a000000-0000-4000-8000-00000000000a");
const model::Uuid kUlf = U("0c000000-0000-4000-8000-00000000000c");
const model::Uuid kTaskA = U("7a000000-0000-4000-8000-00000000000a");
const model::Uuid kTaskB = U("7a000000-0000-4000-8000-00000000000b");
const model::Uuid kM365 = U("7a000000-0000-4000-8000-000000000365");

// Gives each test empty notice, pause and adoption state, the two routers and a clock it can set.
// RunFile and the engine cover the tree routes; Legacy and Status cover the legacy rows.
class CloudStorageRoutes : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    // The base class goes first, because the statements below need its database.
    MigratedTest::SetUp();
    Exec("DELETE FROM groups_users");
    // Without a row the adoption flag reads as false, and the first adoption has to insert one.
    Exec("DELETE FROM xqs_state");
    Exec("DELETE FROM key_values WHERE key IN ('xqs.offsite_notice', 'xqs_backup_paused_tasks')");
    for (const auto& id : {kMona, kOwner}) {
      Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(id));
    }
    auto log = pellix::logger::Discard();
    auto filters = std::make_shared<const Filters>(FilterDeps{.log = log, .db = Db()});
    deps_ = std::make_shared<const Deps>(Deps{.filters = filters, .db = Db(), .log = log});
    // The console owner as the framework's authentication marks them.
    tree::Filter owner{"test:owner", [](tree::Context& c) {
                         if (const auto* u = c.Req.ctx.Value(brevane::auth::kUserKey); u && u->UniqueID == S(kOwner)) {
                           // The context hands out a pointer to a const user, so the filter marks
                           // a copy and puts that in a new context.
                           auto marked = *u;
                           marked.IsOwner = true;
                           c.Req.ctx = pellix::WithValue(c.Req.ctx, brevane::auth::kUserKey, marked);
                         }
                       }};
    engine_ = NewTree(filters, {}, Handlers(deps_), {owner});
    // The store reads now_ through this lambda on each call, so a test ends a hold by adding to
    // now_ instead of waiting.
    store_ = std::make_shared<MigrationStore>([this] { return now_; });
    legacy_ = pellix::http::router::New("");
    auto api = legacy_->SubRouter("/api");
    for (const auto& r : LegacyRoutes(deps_, store_)) {
      // The public getStatus row has the same method and path as the internal one, so only the
      // internal one is registered.
      if (r.api.is_public) continue;
      if (r.api.method == "GET") api->GET(r.api.path, r.api.handler);
      if (r.api.method == "PUT") api->PUT(r.api.path, r.api.handler);
    }
  }
  std::map<std::string, std::string> Vars() const {
    std::string ids1000, ids1001;
    // The two lists sit on either side of kMaxResumeIDs: ids1000 takes i = 0 to 999 and ids1001
    // one more. The number is padded to 12 digits, so i = 7 ends in 000000000007 and every text is
    // a valid, distinct id. The conditional comma keeps the list from starting with one.
    for (int i = 0; i < 1001; ++i) {
      std::string id = fmt::format("\"7b000000-0000-4000-8000-{:012}\"", i);
      if (i < 1000) ids1000 += (i ? "," : "") + id;
      ids1001 += (i ? "," : "") + id;
    }
    return {{"owner", S(kOwner)}, {"mona", S(kMona)},         {"ulf", S(kUlf)},       {"taskA", S(kTaskA)},
            {"taskB", S(kTaskB)}, {"m365", S(kM365)},           {"unpaused", S(tvorm::NewUuid())},
            {"ids1000", ids1000}, {"ids1001", ids1001}};
  }
  // Returns what the script run found wrong, so tests expect an empty list.
  std::vector<std::string> RunFile(const std::string& name) {
    return apitest::RunFileOf(std::filesystem::path(TAVIX_API_TESTDATA) / "cloudstorage", name, Vars(), engine_->AsHandler());
  }
  struct Sent {
    int status;
    std::string body;
  };
  // One request on the legacy rows from `ip`, with the headers given.
  Sent Legacy(const std::string& method, const std::string& path, const std::string& body, const std::string& ip,
              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    auto r = pellix::http::httptest::NewRequest(method, path, body);
    for (const auto& [k, v] : headers) r.headers.Set(k, v);
    // Must follow the loop above, since it signs in from the headers already set.
    apitest::SignInFromHeader(r);
    r.remote_ip = ip;
    // With "::1" this becomes "::1:4000", which is harmless because remote_ip is used first. With
    // an empty ip it is ":4000", from which HostOf also takes an empty host.
    r.remote_addr = ip + ":4000";
    pellix::http::httptest::ResponseRecorder w;
    legacy_->Router()->AsHandler()(w, r);
    return {w.code(), w.body()};
  }
  // Gives the flag and the reported status as one text, such as "true started". The request comes
  // from a LAN address with a user, so each call also shows that reading the status is open to
  // callers the PUT rows refuse.
  std::string Status() {
    auto got = Legacy("GET", "/api/v1/xqs/status", "", "10.0.0.5", {{"X-UserId", S(kMona)}});
    EXPECT_EQ(got.status, 200) << got.body;
    auto v = json::parse(got.body);
    return fmt::format("{} {}", v.at("data").at("enable").as_bool(),
                       std::string(v.at("data").at("migration").at("status").as_string()));
  }

  std::shared_ptr<const Deps> deps_;
  std::shared_ptr<tree::Engine> engine_;
  std::shared_ptr<MigrationStore> store_;
  std::shared_ptr<pellix::http::router::H> legacy_;
  std::chrono::system_clock::time_point now_ = std::chrono::sys_days{std::chrono::year{2026} / 5 / 1};
};

TEST_F(CloudStorageRoutes, OffsiteNotice) { EXPECT_THAT(RunFile("offsite.txt"), IsEmpty()); }

TEST_F(CloudStorageRoutes, AfterARestoreTheNoticeStartsAfresh) {
  // The script runs first so that the fresh notice is written over whatever state it left.
  ASSERT_THAT(RunFile("offsite.txt"), IsEmpty());
  ASSERT_TRUE(SetOffsiteNotice(pellix::Context::Background(), Db(), true));
  auto r = pellix::http::httptest::NewRequest("GET", "/api/v2/tavix-cloud-storage/offsite-notice");
  r.headers.Set("X-UserId", S(kMona));
  apitest::SignInFromHeader(r);
  pellix::http::httptest::ResponseRecorder w;
  engine_->AsHandler()(w, r);
  EXPECT_EQ(json::parse(w.body()), json::parse(R"({"hasOrphanedData":true,"toastDismissed":false,"bannerDismissed":false})"));
}

// After a console restore the notice says whether the cloud holds earlier backups; the
// detection is tried again for up to 30 seconds, and reads as "no data" when it keeps
// failing or there is no cloud backup service.
TEST_F(CloudStorageRoutes, AfterARestoreTheOrphanedDataIsDetectedWithRetries) {
  using namespace std::chrono_literals;
  // The answer is what detect gives once it stops failing. The two cases that must end in false
  // have the answer true, so a wrongly used answer would show.
  struct Case {
    const char* what;
    int failures;  // before the answer; -1: fails every time; -2: no detection at all
    bool answer;
    std::string want;
  };
  for (const auto& tc : std::vector<Case>{
           {"found at once", 0, true, R"({"hasOrphanedData":true,"toastDismissed":false,"bannerDismissed":false})"},
           {"found after two failures", 2, true,
            R"({"hasOrphanedData":true,"toastDismissed":false,"bannerDismissed":false})"},
           {"nothing there", 0, false, R"({"hasOrphanedData":false,"toastDismissed":false,"bannerDismissed":false})"},
           {"detection keeps failing", -1, true,
            R"({"hasOrphanedData":false,"toastDismissed":false,"bannerDismissed":false})"},
           {"no cloud backup service", -2, true,
            R"({"hasOrphanedData":false,"toastDismissed":false,"bannerDismissed":false})"},
       }) {
    SCOPED_TRACE(tc.what);
    // An earlier notice, dismissed: the restore starts it afresh.
    ASSERT_TRUE(keyval::DBKeyVal(Db()).Store(
        pellix::Context::Background(), kOffsiteNoticeKey,
        json::parse(R"({"hasOrphanedData":true,"toastDismissed":true,"bannerDismissed":true})")));
    // Waits on this clock are recorded and not slept, so the 30-second case runs at once.
    pellix::clock::FakeClock clock;
    int calls = 0;
    std::function<pellix::Result<bool>(const pellix::Context&)> detect;
    // For -2 detect stays an empty function, which is how a console without a cloud service is
    // passed in.
    if (tc.failures != -2) {
      detect = [&](const pellix::Context&) -> pellix::Result<bool> {
        ++calls;
        // With two failures, calls 1 and 2 fail and call 3 answers, which makes three calls and
        // two waits.
        if (tc.failures == -1 || calls <= tc.failures) return pellix::Failf("cloud unreachable");
        return tc.answer;
      };
    }
    ASSERT_TRUE(RefreshOffsiteNoticeAfterRestore(pellix::Context::Background(), Db(), pellix::logger::Discard(), detect,
                                                 clock));
    auto r = pellix::http::httptest::NewRequest("GET", "/api/v2/tavix-cloud-storage/offsite-notice");
    r.headers.Set("X-UserId", S(kMona));
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    engine_->AsHandler()(w, r);
    EXPECT_EQ(json::parse(w.body()), json::parse(tc.want));
    auto sleeps = clock.Sleeps();
    pellix::clock::Duration slept{};
    for (auto d : sleeps) slept += d;
    if (tc.failures >= 0) {
      EXPECT_EQ(calls, tc.failures + 1);
      EXPECT_EQ(sleeps.size(), static_cast<std::size_t>(tc.failures));
      if (!sleeps.empty()) {
        // The margin above one second leaves room for a varied first wait.
        EXPECT_LE(sleeps.front(), 1200ms);  // about a second first
      }
    } else if (tc.failures == -1) {
      // More than two calls shows that it retried, and the sum of the waits shows that it stayed
      // within the budget.
      EXPECT_GT(calls, 2);
      EXPECT_LE(slept, 30s);  // gives up within its half minute
    }
  }
}

TEST_F(CloudStorageRoutes, ResumeTakesTasksOffThePauseList) {
  ASSERT_TRUE(xqsbackup::PauseTasks(pellix::Context::Background(), Db(), std::string(kOwnerTransferReason),
                                    {kTaskA, kTaskB}, {kM365}));
  ASSERT_THAT(RunFile("resume.txt"), IsEmpty());
  auto paused = PausedXQSTasks(pellix::Context::Background(), Db(), pellix::logger::Discard());
  // Three tasks were paused and only kTaskB is left, so the script must have resumed kTaskA and
  // the M365 task. The map goes from task id to pause reason.
  EXPECT_EQ(paused.remote_backup, (std::map<std::string, std::string>{{S(kTaskB), "xqsOwnerTransfer"}}));
  EXPECT_THAT(paused.m365_backup, IsEmpty());
}

TEST_F(CloudStorageRoutes, AnUnreadablePauseListGivesNoPauseReasons) {
  // The list holds a number where a task entry belongs. The lookup must then give an empty result
  // rather than an error, so that the task lists can still be shown.
  Exec("INSERT INTO key_values (key, value) VALUES ('xqs_backup_paused_tasks', '{\"remoteBackup\": [1]}'::jsonb)");
  auto paused = PausedXQSTasks(pellix::Context::Background(), Db(), pellix::logger::Discard());
  EXPECT_THAT(paused.remote_backup, IsEmpty());
}

// Only a process of the console itself, talking to the daemon directly, may adopt.
TEST_F(CloudStorageRoutes, LoopbackOnlyRowsRefuseEveryoneElse) {
  struct Case {
    const char* what;
    std::string ip;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The loopback rows show that the address alone is not enough, and the last two that a caller
  // without any of the headers is still refused for its address.
  for (const auto& tc : std::vector<Case>{
           {"through the proxy", "127.0.0.1", {{"X-Forwarded-For", "10.0.0.5"}, {"X-UserId", S(kMona)}}, 403},
           {"a header that is empty", "127.0.0.1", {{"X-Forwarded-For", ""}}, 403},
           {"a signed-in user", "127.0.0.1", {{"X-UserId", S(kMona)}}, 403},
           // The header alone is refused, also for an id that names no console user.
           {"a user id nobody has", "127.0.0.1", {{"X-UserId", std::string(apitest::kUnresolvedUser)}}, 403},
           {"an empty user id", "127.0.0.1", {{"X-UserId", ""}}, 403},
           {"the LAN", "192.168.1.20", {}, 403},
           {"no address", "", {}, 403},
       }) {
    auto got = Legacy("PUT", "/api/v1/xqs/adopt", "", tc.ip, tc.headers);
    EXPECT_EQ(got.status, tc.status) << tc.what << ": " << got.body;
  }
  // Read after all the refusals, this shows that none of them set the flag before answering 403.
  EXPECT_EQ(Status(), "false none");
  for (const std::string ip : {"127.0.0.2", "::1"}) {
    EXPECT_EQ(Legacy("PUT", "/api/v1/xqs/adopt", "", ip).status, 200) << ip;
  }
  EXPECT_EQ(Status(), "true none");
  // Two adoptions leave a single row: the first inserted it and the second updated it.
  EXPECT_EQ(Strings("SELECT is_xqs_adopted::text FROM xqs_state"), std::vector<std::string>{"true"});
}

TEST_F(CloudStorageRoutes, MigrationStatusAndItsHold) {
  auto set = [this](std::string_view status) {
    // The doubled braces are fmt's escapes; for "done" the body is {"status":"done"}.
    return Legacy("PUT", "/api/v1/xqs/migration", fmt::format(R"({{"status":"{}"}})", status), "127.0.0.1").status;
  };
  EXPECT_EQ(set("done"), 400);
  EXPECT_EQ(Legacy("PUT", "/api/v1/xqs/migration", "{}", "127.0.0.1").status, 400);
  // The body is valid here, so the 403 comes from the caller's address alone.
  EXPECT_EQ(Legacy("PUT", "/api/v1/xqs/migration", R"({"status":"started"})", "10.1.1.1").status, 403);
  // Call this moment T: the hold runs to T+60, and until then the status reads "started".
  EXPECT_EQ(set("migrated"), 200);
  EXPECT_EQ(Status(), "false started");
  now_ += std::chrono::seconds(40);
  EXPECT_EQ(set("migrated"), 200);  // no change: the first hold stays
  now_ += std::chrono::seconds(20);
  // It is now exactly T+60 and the hold is over. Had the repeat at T+40 begun a new one, the
  // status would read "started" until T+100.
  EXPECT_EQ(Status(), "false migrated");
  // "failed" ends a running hold at once.
  EXPECT_EQ(set("migrated"), 200);
  EXPECT_EQ(set("failed"), 200);
  EXPECT_EQ(Status(), "false failed");
  // The status was "failed", so this is a real change and begins a new hold; the next line must
  // end it without any time passing.
  EXPECT_EQ(set("migrated"), 200);
  EXPECT_EQ(set("failed"), 200);
  EXPECT_EQ(Status(), "false failed");
  // Unadopting resets to "none", held as "started" for a minute.
  EXPECT_EQ(Legacy("PUT", "/api/v1/xqs/adopt", "", "127.0.0.1").status, 200);
  // The hold now runs for 60 seconds from here, so 61 seconds later the stored "none" shows.
  EXPECT_EQ(Legacy("PUT", "/api/v1/xqs/unadopt", "", "127.0.0.1").status, 200);
  EXPECT_EQ(Status(), "false started");
  now_ += std::chrono::seconds(61);
  EXPECT_EQ(Status(), "false none");
}

// Each cloud-storage event re-syncs; clients hear of those that notify, and of every
// event whose re-sync failed. Other names do nothing.
TEST(CloudStorageEventsTest, ResyncThenNotify) {
  // notified lists the events clients must hear of, in order; resyncs and reports count the calls
  // of the two other callbacks.
  struct Case {
    std::string name;
    bool resync_fails;
    bool handled;
    std::vector<std::string> notified;
    int resyncs;
    int reports;
  };
  // The revoked key appears twice: a good re-sync keeps clients uninformed, a failed one notifies
  // them. Only the host transfer expects an M365 report, and the unknown name must reach no
  // callback at all.
  for (const auto& tc : std::vector<Case>{
           {"cloudstorage.quota.changed", false, true, {"cloudstorage.quota.changed"}, 1, 0},
           {"cloudstorage.application_key.revoked", false, true, {}, 1, 0},
           {"cloudstorage.application_key.revoked", true, true, {"cloudstorage.application_key.revoked"}, 1, 0},
           {"cloudstorage.host.transferred", false, true, {"cloudstorage.host.transferred"}, 1, 1},
           {"cloudstorage.owner_transfer.completed", true, true, {"cloudstorage.owner_transfer.completed"}, 1, 0},
           {"cloudstorage.unknown", false, false, {}, 0, 0},
       }) {
    // The callbacks may run on another thread than the test, so the shared vector is guarded.
    std::mutex mu;
    std::vector<std::string> notified;
    int resyncs = 0, reports = 0;
    CloudStorageEvents events({.log = pellix::logger::Discard(),
                               .resync = [&](const pellix::Context&) -> pellix::Status {
                                 std::lock_guard l(mu);
                                 ++resyncs;
                                 if (tc.resync_fails) return pellix::Fail(pellix::Error("b2: unauthorized"));
                                 return pellix::Ok();
                               },
                               .report_m365 = [&] { ++reports; },
                               .notify = [&](const std::string& e) {
                                 std::lock_guard l(mu);
                                 notified.push_back(e);
                               }});
    EXPECT_EQ(events.Handle(tc.name), tc.handled) << tc.name;
    // Handle may return before the re-sync is done, so the counts are final only after this wait.
    events.Wait();
    std::lock_guard l(mu);
    EXPECT_EQ(notified, tc.notified) << tc.name;
    EXPECT_EQ(resyncs, tc.resyncs) << tc.name;
    EXPECT_EQ(reports, tc.reports) << tc.name;
  }
}

// A re-sync running at shutdown sees its context end, and the stop waits for it.
TEST(CloudStorageEventsTest, StopEndsRunningResyncs) {
  std::atomic<bool> ended{false};
  auto events = std::make_unique<CloudStorageEvents>(EventDeps{.log = pellix::logger::Discard(),
                                                               .resync = [&](const pellix::Context& ctx) -> pellix::Status {
                                                                 // The loop is left only when SleepFor gives false,
                                                                 // which happens when the context ends. If Stop did
                                                                 // not end it, the test would hang instead of
                                                                 // passing.
                                                                 while (ctx.SleepFor(std::chrono::hours(1))) {}
                                                                 ended = true;
                                                                 return pellix::Fail(pellix::kCanceled);
                                                               },
                                                               .report_m365 = [] {},
                                                               .notify = [](const std::string&) {}});
  ASSERT_TRUE(events->Handle("cloudstorage.quota.restored"));
  events->Stop();
  // The flag is set after the sleep has ended, so finding it true right after Stop shows that Stop
  // waited for the callback.
  EXPECT_TRUE(ended.load());
  // A known name still counts as handled after the stop, so the caller does not take it for an
  // unknown event.
  EXPECT_TRUE(events->Handle("cloudstorage.quota.restored"));  // only logged now
}

}  // namespace
}  // namespace tavix::api::cloudstorage
