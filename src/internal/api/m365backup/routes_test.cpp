/*
 * Drives the backup routes end to end over a fake backend, with most collaborators replaced by
 * lambdas that answer from fixed data. The base fixture seeds tasks and managers and builds the
 * handler object and the route tree; tests replay request files or inline cases, then compare the
 * calls the backend recorded, the events and the log lines. Derived fixtures add a guarded probe
 * route, a sign-in broker or rows in real tables. Build may run again within a test to change the
 * broker's address. Plain tests cover parsers, status aggregation, tokens and names.
 */
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/apitest/apitest.h"
#include "internal/api/m365backup/api.h"
#include "internal/api/m365backup/broker.h"
#include "internal/api/m365backup/browse_params.h"
#include "internal/api/m365backup/fake_backend_test.h"
#include "internal/api/m365backup/internal.h"
#include "internal/api/m365backup/quiet_deps_test.h"
#include "internal/api/routes/routes.h"
#include "internal/model/modeltest/modeltest.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/restclient/test_server.h"
#include "pellix/testing/temp_dir.h"
#include "internal/api/errors.h"
#include "internal/api/m365backup/users.h"
#include "pellix/strconv/base64.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::api::m365backup {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using pellix::restclient::testing::RawRequest;
using pellix::restclient::testing::Reply;
using pellix::restclient::testing::TestServer;
using testing::FakeBackend;

// Dereferences the parse result unchecked, so it is meant for well-formed literals only. The
// constants below call it during static initialization.
m3::Uuid U(std::string_view s) { return *tvorm::ParseUuid(s); }
std::string S(const m3::Uuid& id) { return tvorm::ToString(id); }

const m3::Uuid kMona = U("0a000000-0000-4000-8000-00000000000a");  // manager
const m3::Uuid kUlf = U("0c000000-0000-4000-8000-00000000000c");   // no manager
const m3::Uuid kNobody = U("0d000000-0000-4000-8000-00000000000d");  // manager the identity service lacks
const std::string kReady = "7a000000-0000-4000-8000-000000000001";      // provisioned pool
const std::string kLocked = "7a000000-0000-4000-8000-000000000002";     // encrypted, pool locked
const std::string kPlainOnLocked = "7a000000-0000-4000-8000-000000000003";  // not encrypted, pool locked
const std::string kFound = "7a000000-0000-4000-8000-000000000004";      // on a found pool
const std::string kProvisioning = "7a000000-0000-4000-8000-000000000005";
const std::string kUnknownPool = "7a000000-0000-4000-8000-000000000006";
const std::string kDeleted = "7a000000-0000-4000-8000-000000000007";    // deleted locally
const std::string kMissing = "7a000000-0000-4000-8000-0000000000aa";

// What the routes reported, in order.
struct Recorder final : m3::EventReporter {
  // Guards names. Tests take it too when they read the list, since Report may run on a thread of
  // the server side.
  std::mutex mu;
  std::vector<std::string> names;
  void Report(std::unique_ptr<const sysevent::Message> m) override {
    std::lock_guard l(mu);
    // Records the message type, a blank and the debug text. That text has no guaranteed format, so
    // tests look for parts of it rather than compare it whole.
    names.push_back(m->GetDescriptor()->name() + " " + m->ShortDebugString());
  }
};

// The common ground of the route tests. The backend must exist before Build, which hands it to the
// handler object, and the tasks live in the fake's map rather than in the database tables.
class M365Routes : public model::modeltest::MigratedTest {
 protected:
  std::shared_ptr<pellix::logger::MemoryWriter> log_lines_ = std::make_shared<pellix::logger::MemoryWriter>();
  void SetUp() override {
    MigratedTest::SetUp();
    // Starts from an empty membership table, so exactly Mona and Nobody are managers and Ulf is
    // refused.
    Exec("DELETE FROM groups_users");
    for (const auto& id : {kMona, kNobody}) {
      Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(id));
    }
    backend_ = std::make_shared<FakeBackend>();
    backend_->db = Db();
    AddTask(kReady, "Daily", "pool-ready", false);
    AddTask(kLocked, "Secret", "pool-locked", true);
    AddTask(kPlainOnLocked, "Plain", "pool-locked", false);
    AddTask(kFound, "Found", "pool-found", false);
    AddTask(kProvisioning, "Early", "pool-provisioning", false);
    AddTask(kUnknownPool, "Lost", "pool-gone", false);
    AddTask(kDeleted, "Gone", "pool-ready", false);
    // Marks the task as deleted locally on 2024-12-24, about eight days before the creation time
    // that AddTask gives each task.
    backend_->tasks[kDeleted].local_deleted_at = m3::Time(std::chrono::seconds(1735000000));
    backend_->locked_pools["pool-locked"] = true;
    Build("");
  }

  void AddTask(const std::string& id, std::string name, std::string pool, bool encrypted) {
    m3::M365BackupTask t;
    t.id = U(id);
    t.name = std::move(name);
    t.tenant_id = "tenant-1";
    t.storage_pool_id = std::move(pool);
    t.services.items = {1};
    t.encryption_enabled = encrypted;
    // Midnight UTC on 2025-01-01, the base from which the other times in these tests are counted.
    t.created_at = m3::Time(std::chrono::seconds(1735689600));
    backend_->tasks[id] = t;
  }

  // Replaces the handler object and the route tree. prd_url_ is copied here, so a test has to set
  // it before calling; cloud_ is read anew on each status lookup and can change without a rebuild.
  void Build(std::string broker_url) {
    api_.reset();
    Deps d;
    // The routes log at debug level into log_lines_, where tests can search the lines; the
    // filters' own log is discarded. The writer is shared, so lines from before a rebuild remain.
    d.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_lines_);
    d.filters = std::make_shared<const Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db()});
    d.qx_cloud_auth_base_url = std::move(broker_url);
    d.broker_production_url = prd_url_;
    d.cloud_status = [this](const pellix::Context&) -> pellix::Result<brevane::cloudapi::CloudStatus> {
      std::lock_guard l(mu_);
      return cloud_;
    };
    // The pool's name picks its state. "pool-gone" matches no branch and gives the not-found
    // error, which the guard turns into 400 for the unknown pool's task.
    d.pool_state = [](const pellix::Context&, std::string_view pool) -> pellix::Result<PoolState> {
      if (pool == "pool-ready" || pool == "pool-locked") return PoolState{"fullyOperational", false, 2};
      if (pool == "pool-found") return PoolState{"fullyOperational", true, 2};
      if (pool == "pool-provisioning") return PoolState{"syncing", false, 1};
      return pellix::Fail(pellix::Error(pellix::Kind::kNotFound, "pool not found"));
    };
    // Knows Mona alone. Nobody is a manager without an identity, for the paths where the name
    // lookup fails.
    d.identity = [](const pellix::Context&, std::string_view id) -> pellix::Result<IdentityUser> {
      if (id == S(kMona)) return IdentityUser{"Mona", "Berg", "Mona Berg"};
      return pellix::Fail(pellix::Error(pellix::Kind::kNotFound, "no such user"));
    };
    d.notify = [this](std::string_view event, const boost::json::object& payload) {
      std::lock_guard l(mu_);
      notes_.push_back(std::string(event) + " " + boost::json::serialize(payload));
    };
    d.events = events_;
    // Appends the event and wakes Center, which may already be waiting for it on the test's
    // thread.
    d.event_center = [this](model::SysEvent legacy, std::unique_ptr<const sysevent::Message> m) {
      std::lock_guard l(mu_);
      center_.push_back(legacy.type + " " + m->GetDescriptor()->name() + " " + m->ShortDebugString());
      center_cv_.notify_all();
    };
    d.all_service_paths = [](const pellix::Context&) -> pellix::Result<std::vector<std::pair<std::string, std::string>>> {
      return std::vector<std::pair<std::string, std::string>>{{"p1", "/srv/p1/.svc"}, {"p2", "/srv/p2/.svc"}, {"p3", "/srv/p3/.svc"}};
    };
    // p2 can't be set up and p3 has no status at all, although both have a service path.
    // ProtectionCallsCarryWhatWasAsked accordingly sees a single console restore, for p1.
    d.all_pool_statuses = [](const pellix::Context&) -> pellix::Result<std::map<std::string, std::string>> {
      return std::map<std::string, std::string>{{"p1", "fullyOperational"}, {"p2", "cannotSetup"}};
    };
    d.task_usage = [](const pellix::Context&, std::string_view, std::string_view) -> std::uint64_t { return 4096; };
    d.paused_reasons = [](const pellix::Context&) { return std::map<std::string, std::string>{{kReady, "xqsOwnerTransfer"}}; };
    m365test::QuietCollaborators(d);
    api_ = std::make_shared<M365BackupApi>(std::move(d), backend_);
    // The filters are fetched from the handler object because d has been moved from by now.
    engine_ = NewTree(api_->deps().filters, {}, Handlers(api_));
  }

  // Values for the {{name}} placeholders in request files and inline cases. "long" is a text of
  // 257 characters, for length limits.
  std::map<std::string, std::string> Vars() const {
    return {{"mona", S(kMona)},       {"ulf", S(kUlf)},           {"nobody", S(kNobody)},
            {"ready", kReady},        {"locked", kLocked},        {"plainOnLocked", kPlainOnLocked},
            {"found", kFound},        {"provisioning", kProvisioning}, {"unknownPool", kUnknownPool},
            {"deleted", kDeleted},    {"missing", kMissing},      {"long", std::string(257, 'x')}};
  }
  // Returns the failures of the file's cases, so an empty list is success. The requests go to the
  // tree that engine_ holds at the time of the call, the one from the latest Build.
  std::vector<std::string> RunFile(const std::string& name) {
    return apitest::RunFileOf(std::filesystem::path(TAVIX_API_TESTDATA) / "m365backup", name, Vars(), engine_->AsHandler());
  }
  // Hands over the recorded calls and empties the record, so a second call shows only what came in
  // between. The explicit clear is needed because a moved-from vector has no specified content.
  std::vector<std::string> Calls() {
    std::lock_guard l(backend_->mu);
    auto out = std::move(backend_->calls);
    backend_->calls.clear();
    return out;
  }
  // Waits until at least the wanted number of events has arrived, for 20 seconds at most, and
  // returns what is there either way. A missing event thus shows up as a wrong size in the test
  // instead of a hang.
  std::vector<std::string> Center(std::size_t want) {
    std::unique_lock l(mu_);
    center_cv_.wait_for(l, std::chrono::seconds(20), [&] { return center_.size() >= want; });
    return center_;
  }

  // Guards cloud_, notes_ and center_ inside the collaborator lambdas, which may run on other
  // threads than the test's.
  std::mutex mu_;
  std::condition_variable center_cv_;
  brevane::cloudapi::CloudStatus cloud_{.deviceId = "dev-1", .deviceAuth = "secret-1", .enabled = true, .connected = true, .env = "prd"};
  std::string prd_url_;
  std::vector<std::string> notes_;
  std::vector<std::string> center_;
  std::shared_ptr<Recorder> events_ = std::make_shared<Recorder>();
  std::shared_ptr<FakeBackend> backend_;
  std::shared_ptr<M365BackupApi> api_;
  std::shared_ptr<tree::Engine> engine_;
};

// Every route of the family refuses callers who are no managers, before its own guards.
TEST_F(M365Routes, EveryRouteIsForManagersOnly) {
  // Walks the registered routes instead of a list of its own, so a new route of the family is
  // covered without a change here. One handler of the cloud storage family is included by name.
  for (const auto& row : routes::TreeRows()) {
    const bool ours = row.family == "m365" || (row.family == "cloudstorage" && row.handler == "GetXQSInfo");
    if (!ours) continue;
    std::string path(row.path);
    for (const auto& [param, value] : std::vector<std::pair<std::string, std::string>>{
             {":taskId", kReady}, {":userId", "u1"}, {":tenantID", "t1"}, {":version", "1"}, {":itemId", "i1"},
             {":messageId", "m1"}, {":attachmentId", "a1"}, {":archiveId", "a1"}, {":restorationId", "r1"},
             {":lockId", "l1"}, {":service", "onedrive"}, {"*errorListPath", "x/y-drive.log"}}) {
      // Searches from the start of the path after each replacement. That ends only because no
      // value contains its own placeholder; a value such as "x:taskId" would loop forever.
      for (auto p = path.find(param); p != std::string::npos; p = path.find(param)) path.replace(p, param.size(), value);
    }
    for (const auto& [user, status] : std::vector<std::pair<std::string, int>>{{S(kUlf), 403}, {std::string(apitest::kUnresolvedUser), 401}}) {
      apitest::Case c{.method = std::string(row.method), .target = path, .headers = {{"X-UserId", user}}, .status = status};
      c.json = status == 403 ? boost::json::parse(R"({"err":{"msg":"Forbidden","code":"ErrForbidden"}})")
                             : boost::json::value(nullptr);
      // The 401 case states no expected body, only its status; the 403 case compares the whole
      // error object.
      if (status == 401) c.json.reset();
      EXPECT_EQ(apitest::Run(c, engine_->AsHandler(), apitest::SignInFromHeader), "") << row.method << " " << path << " as " << user;
    }
  }
  // No refused request got as far as the backend.
  EXPECT_THAT(Calls(), IsEmpty());
}

// The pool and lock guards in front of a handler that only says it was reached.
class M365Guards : public M365Routes {
 protected:
  void SetUp() override {
    M365Routes::SetUp();
    // Takes the two filters out of the real handler table by their names, so what is tested is
    // what the routes use.
    auto built = Handlers(api_);
    guarded_ = std::make_shared<tree::Engine>();
    // The pool guard stands before the lock guard. The handler behind them answers "reached",
    // which appears only if both let the request pass.
    guarded_->AddRoute("GET", "/g/tasks/:taskId",
                       {{"task-pool-ready", built.at({"filter", "task-pool-ready"})},
                        {"encryption-lock", built.at({"filter", "encryption-lock"})}},
                       [](tree::Context& c) { c.JSON(200, boost::json::object{{"reached", true}}); });
  }
  // Returns the empty text when status and body match, otherwise a description of the difference.
  std::string Get(const std::string& task, int status, std::string_view json) {
    apitest::Case c{.method = "GET", .target = "/g/tasks/" + task, .status = status, .json = boost::json::parse(json)};
    return apitest::Run(c, guarded_->AsHandler());
  }
  std::shared_ptr<tree::Engine> guarded_;
};

TEST_F(M365Guards, PoolAndLockTable) {
  struct Case {
    std::string task;
    int status;
    std::string json;
  };
  // kPlainOnLocked and kLocked share the locked pool and differ only in encryption: the first gets
  // through, the second gets 403. A task deleted locally answers exactly as one that does not
  // exist.
  const std::vector<Case> cases{
      {kReady, 200, R"({"reached":true})"},
      {kPlainOnLocked, 200, R"({"reached":true})"},
      {kLocked, 403,
       R"({"err":{"code":"ErrStoragePoolLocked","msg":"Storage pool is locked. Please unlock it to access encrypted backup data."},"storagePoolId":"pool-locked"})"},
      {kMissing, 404, R"({"err":{"msg":"task not found","code":"ErrNotFound"}})"},
      {kDeleted, 404, R"({"err":{"msg":"task not found","code":"ErrNotFound"}})"},
      {kFound, 403, R"({"err":{"msg":"m365 backup is not available on found storage pools","code":"ErrForbidden"}})"},
      {kProvisioning, 403, R"({"err":{"msg":"storage pool not ready","code":"ErrForbidden"}})"},
      {kUnknownPool, 400, R"({"err":{"msg":"storage pool unavailable","code":"ErrBadRequest"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(c.task, c.status, c.json), "") << c.task;
}

TEST_F(M365Guards, OpenTaskFailures) {
  // The pool is ready and the task exists, yet opening it fails. RunFile sends its requests to the
  // full route tree, not to the probe route of this fixture.
  backend_->unopenable.insert(kReady);
  EXPECT_THAT(RunFile("open_task.txt"), IsEmpty());
}
TEST_F(M365Routes, Protection) {
  backend_->stats = {{m3::Time(std::chrono::seconds(1735689600)), 2}, {m3::Time(std::chrono::seconds(1735700400)), 1}};
  // The second and third lock lie in the same second, 10:15:00 UTC on 2025-01-01, and differ by
  // 300 ms. The fourth is from September 2020, the oldest although it is listed last.
  backend_->locks = {{U("1c000000-0000-4000-8000-000000000001"), U(kReady), m3::Time(std::chrono::seconds(1735689600))},
                     {U("1c000000-0000-4000-8000-000000000002"), U(kReady), m3::Time(std::chrono::seconds(1735726500))},
                     {U("1c000000-0000-4000-8000-000000000003"), U(kReady), m3::Time(std::chrono::seconds(1735726500) + std::chrono::milliseconds(300))},
                     {U("1c000000-0000-4000-8000-000000000004"), U(kReady), m3::Time(std::chrono::seconds(1600000000))}};
  backend_->protected_count = 7;
  EXPECT_THAT(RunFile("protection.txt"), IsEmpty());
}

// A lock delete by an id that no task or lock can have deletes nothing and succeeds; the
// store is asked only for ids it can hold, in their canonical form.
TEST_F(M365Routes, LockDeletesByIdsNoLockCanHaveRemoveNothing) {
  EXPECT_THAT(RunFile("protection_ids.txt"), IsEmpty());
  // A single entry for the whole file: the other requests in it caused no backend call.
  EXPECT_THAT(Calls(), ElementsAre("DeleteProtectionLocks " + kReady + " 1c000000-0000-4000-8000-00000000000a"));
}

TEST_F(M365Routes, ProtectionCallsCarryWhatWasAsked) {
  EXPECT_THAT(RunFile("protection_calls.txt"), IsEmpty());
  // The first number is a length of 86400 seconds, one day, and the second a point in time, 12:00
  // UTC on 2025-01-01. The entries without a lock id come from deletes that named none, and the
  // locally deleted task is served as well.
  EXPECT_THAT(Calls(), ElementsAre("GetBackupStatistics " + kReady + " 86400",
                                   "CreateProtectionLock " + kReady + " 1735732800",
                                   "DeleteProtectionLocks " + kReady + " 1c000000-0000-4000-8000-000000000001",
                                   "DeleteProtectionLocks " + kReady, "DeleteProtectionLocks " + kDeleted,
                                   "PostConsoleRestore /srv/p1/.svc"));
}

}  // namespace
}  // namespace tavix::api::m365backup

namespace tavix::api::m365backup {
namespace {

// A sign-in broker on a port of its own, answering as the real one's wire format says.
class FakeBroker {
 public:
  FakeBroker()
      : server_([this](const RawRequest& r) { return Handle(r); }) {}
  std::string URL() const { return server_.URL(); }
  // Returns a copy made under the lock, so a test can go through it while the server is still
  // running.
  std::vector<RawRequest> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  std::string Handle(const RawRequest& r) {
    {
      // Records the request in a scope of its own, before it is parsed, so even one with an
      // unusable body is seen by the test. The lock is released before the answer is made.
      std::lock_guard l(mu_);
      requests_.push_back(r);
    }
    // Throws if the body is no JSON object; the two known paths both receive one.
    auto body = boost::json::parse(r.body).as_object();
    if (r.target == "/api/fabrics/drive/v2/oauth2/microsoft-entra/login") {
      // The redirect address steers the fake: one that contains "nostate" gets an answer without a
      // state, which the caller has to refuse.
      if (std::string(body["redirectUri"].as_string()).find("nostate") != std::string::npos) {
        return Reply(200, R"({"data":{"authUrl":"https://login.example/a"},"httpStatusCode":200,"traceId":"t0"})");
      }
      return Reply(200, R"({"data":{"authUrl":"https://login.example/authorize?s=1","state":"st-1","expiresAt":1735690000},"httpStatusCode":200,"traceId":"t1"})");
    }
    if (r.target == "/api/fabrics/drive/v2/oauth2/microsoft-entra/token") {
      // The state chooses the outcome: "st-1" and "other" give different tokens, "empty" gives a
      // success without a token, and anything else is refused with a text padded by blanks and a
      // newline.
      const std::string state(body["state"].as_string());
      if (state == "st-1") return Reply(200, R"({"data":{"accessToken":"token-1"},"httpStatusCode":200,"traceId":"t2"})");
      if (state == "other") return Reply(200, R"({"data":{"accessToken":"token-other-tenant"},"traceId":"t3"})");
      if (state == "empty") return Reply(200, R"({"data":{},"traceId":"t4"})");
      return Reply(400, "  state expired \n");
    }
    return Reply(404, "no such path");
  }
  std::mutex mu_;
  std::vector<RawRequest> requests_;
  // Declared last on purpose of order: members are destroyed in reverse, so the server ends before
  // the mutex and the list that its handler uses.
  TestServer server_;
};

class M365Applications : public M365Routes {
 public:
  // Whether any line the routes logged holds `text`.
  bool Logged(std::string_view text) const {
    for (const auto& l : log_lines_->Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 protected:
  void SetUp() override {
    M365Routes::SetUp();
    // The base fixture has already built the routes without a broker address, so they are built a
    // second time with the address of this broker.
    Build(broker_.URL());
  }
  FakeBroker broker_;
};

TEST_F(M365Applications, BrokeredSignInAndTenants) {
  EXPECT_THAT(RunFile("applications.txt"), IsEmpty());
  // The sign-in's state fetches the tenant's token: it reaches the client, never the log.
  EXPECT_TRUE(Logged("successfully initiated entra oauth2 flow"));
  EXPECT_FALSE(Logged("st-1"));
  auto reqs = broker_.Requests();
  ASSERT_FALSE(reqs.empty());
  // The device's identity must accompany the login requests and the token requests alike, so the
  // check runs over everything the broker received.
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.headers.Get("x-qx-device-id"), "dev-1");
    EXPECT_EQ(r.headers.Get("x-qx-device-auth"), "secret-1");
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  }
  EXPECT_EQ(boost::json::parse(reqs[0].body), boost::json::parse(R"({"redirectUri":"https://console.example/cb"})"));
  // The first two entries carry the tokens the broker gives out for the states "st-1" and "other".
  // States without a usable token left no call behind.
  EXPECT_THAT(Calls(), ElementsAre("CreateApplicationWithOAuth token-1", "CreateApplicationWithOAuth token-other-tenant",
                                   "CreateApplicationWithDeviceCode client-9", "DeleteTenant tenant-1",
                                   "DeleteTenant tenant-none"));
  // The tenant removal of a known record by a known user is reported once.
  std::lock_guard l(events_->mu);
  // Two removals reached the backend, but only the one of tenant-1 is reported; "tenant-none"
  // leaves no event.
  ASSERT_EQ(events_->names.size(), 1u);
  EXPECT_THAT(events_->names[0], HasSubstr("M365AccountDeletedV1"));
  EXPECT_THAT(events_->names[0], HasSubstr(R"(user: "Mona Berg")"));
  EXPECT_THAT(events_->names[0], HasSubstr(R"(account: "Contoso")"));
  EXPECT_THAT(events_->names[0], HasSubstr(S(kMona)));
}

TEST_F(M365Applications, TheSettingWinsOverTheEnvironment) {
  // An environment for which no address is configured: the first request can succeed only through
  // the explicit setting.
  cloud_.env = "qa";
  const std::string initiate = R"(POST /api/v2/m365-backup/oauth2/initiate
X-UserId: {{mona}}

{"redirectUri": "https://console.example/cb"}
---
)";
  auto cases = apitest::Parse("inline", initiate + "200\n", Vars());
  ASSERT_TRUE(cases);
  EXPECT_EQ(apitest::Run(cases->at(0), engine_->AsHandler(), apitest::SignInFromHeader), "");
  // Without the setting, an environment without an address of its own cannot sign in.
  Build("");
  // The same request now gives 502, since neither the setting nor the environment leads to an
  // address.
  cases = apitest::Parse("inline", initiate + R"(502
{"err": {"msg": "failed to initiate oauth2 flow", "code": "ErrBadGateway"}})", Vars());
  ASSERT_TRUE(cases);
  EXPECT_EQ(apitest::Run(cases->at(0), engine_->AsHandler(), apitest::SignInFromHeader), "");
  // The production address serves "prd".
  cloud_.env = "prd";
  // Has to come before Build, which copies the address into the dependencies.
  prd_url_ = broker_.URL();
  Build("");
  cases = apitest::Parse("inline", initiate + "200\n", Vars());
  ASSERT_TRUE(cases);
  EXPECT_EQ(apitest::Run(cases->at(0), engine_->AsHandler(), apitest::SignInFromHeader), "");
  // The first and the third request arrived; the one answered with 502 never reached the broker.
  EXPECT_EQ(broker_.Requests().size(), 2u);
}

TEST_F(M365Applications, ADisconnectedConsoleNeverCallsTheBroker) {
  // Two ways of being unable to sign in, one after the other: not connected, then connected but
  // without the device's secret. The broker must see no request in either.
  cloud_.connected = false;
  EXPECT_THAT(RunFile("applications_offline.txt"), IsEmpty());
  cloud_.connected = true;
  cloud_.deviceAuth.clear();
  EXPECT_THAT(RunFile("applications_nosecret.txt"), IsEmpty());
  EXPECT_THAT(broker_.Requests(), IsEmpty());
}

TEST_F(M365Applications, ADeviceCodeSignInAnswersThePeersFailureAsAGatewayAGoneCallerAs499AndOursAs500) {
  EXPECT_THAT(RunFile("applications_signin.txt"), IsEmpty());
  {
    // The lock is held just for the insertion, because the request sent below goes through the
    // same backend.
    std::lock_guard l(backend_->mu);
    backend_->fail.insert("CreateApplicationWithDeviceCode");
  }
  auto cases = apitest::Parse("inline", R"(POST /api/v2/m365-backup/applications/device-code
X-UserId: {{mona}}

{"clientId": "client-9"}
---
500
{"err": {"msg": "Internal Server Error", "code": "ErrInternalServerError"}})", Vars());
  ASSERT_TRUE(cases);
  // A failure of the backend itself answers with the general 500 message, unlike a failure of the
  // sign-in service.
  EXPECT_EQ(apitest::Run(cases->at(0), engine_->AsHandler(), apitest::SignInFromHeader), "");
}

TEST(BrokerAnswers, Table) {
  struct Case {
    std::string_view body;
    std::string_view want;  // the error, or empty
  };
  // expiresAt may be missing but not of the wrong type, whereas authUrl and state are required. A
  // null "data" counts as an object without members, so it is the first required one that is
  // reported. For text that is no JSON only the prefix is compared, since the parser's own words
  // follow.
  const std::vector<Case> logins{
      {R"({"data":{"authUrl":"u","state":"s","expiresAt":5}})", ""},
      {R"({"data":{"authUrl":"u","state":"s"}})", ""},
      {R"({"data":{"state":"s"}})", "missing authUrl in response"},
      {R"({"data":{"authUrl":"u"}})", "missing state in response"},
      {R"({"data":null})", "missing authUrl in response"},
      {R"({"data":{"authUrl":1,"state":"s"}})", "decode response: authUrl is not a text"},
      {R"({"data":{"authUrl":"u","state":"s","expiresAt":"soon"}})", "decode response: expiresAt is not an integer"},
      {R"([1,2])", "decode response: not an object"},
      {"not json", "decode response: "},
  };
  for (const auto& c : logins) {
    auto got = ParseLoginAnswer(c.body);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.body;
    } else {
      ASSERT_FALSE(got) << c.body;
      EXPECT_THAT(got.error().message(), HasSubstr(c.want)) << c.body;
    }
  }
  auto login = ParseLoginAnswer(R"({"data":{"authUrl":"u","state":"s","expiresAt":1735690000},"httpStatusCode":200})");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->expires_at, 1735690000);
  auto token = ParseTokenAnswer(R"({"data":{"accessToken":"tok"},"traceId":"tr-9"})");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->access_token, "tok");
  EXPECT_EQ(token->trace_id, "tr-9");
  // An empty token is treated like a missing one.
  auto empty = ParseTokenAnswer(R"({"data":{"accessToken":""}})");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "missing accessToken in response");
}

TEST(Broker, FailuresInTheirOwnWords) {
  // The blanks and the newline around "busy" must be gone from the message, which quotes the
  // peer's text after the status code.
  TestServer down([](const RawRequest&) { return Reply(503, "  busy\n"); });
  Broker b(BrokerOptions{.base_url = down.URL()}, pellix::logger::Discard());
  auto got = b.Token(pellix::Context::Background(), "s", DeviceAuth{"d", "a", "prd"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "unexpected status code 503: busy");
  // Without any address the lookup itself fails and names the environment, before a connection is
  // tried.
  Broker none(BrokerOptions{}, pellix::logger::Discard());
  auto base = none.BaseURL("dev");
  ASSERT_FALSE(base);
  EXPECT_EQ(base.error().message(), R"(no enterprise cloud endpoint for env "dev")");
  // Nothing is expected to listen on this loopback port, so the request fails while connecting.
  // The rest of the message depends on the system, hence the check of the prefix alone.
  Broker refused(BrokerOptions{.base_url = "http://127.0.0.1:1"}, pellix::logger::Discard());
  auto r = refused.Login(pellix::Context::Background(), "https://x", DeviceAuth{"d", "a", "prd"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("execute http request: "));
}

}  // namespace
}  // namespace tavix::api::m365backup

namespace tavix::api::m365backup {
namespace {

TEST_F(M365Routes, TenantAuthStates) {
  m3::M365Application a{.application_id = "app-1", .tenant_id = "tenant-1", .tenant_name = "Contoso"};
  // One service of the application has failed authorization; the others have no entry at all.
  a.service_auth_status.entries = {{"onedrive", "failed"}};
  backend_->apps = {a};
  EXPECT_THAT(RunFile("applications_auth.txt"), IsEmpty());
}

}  // namespace
}  // namespace tavix::api::m365backup

namespace tavix::api::m365backup {
namespace {

TEST_F(M365Routes, TaskReads) {
  backend_->statistics[kLocked] = {2, 1, 3};
  // Mona is the one user the identity lambda knows, so the creator of this task can be shown by
  // name.
  backend_->tasks[kLocked].created_by_user_id = kMona;
  EXPECT_THAT(RunFile("tasks_read.txt"), IsEmpty());
}

TEST_F(M365Routes, TaskChanges) {
  // Cloud backup has to be on beforehand, because turning it off in the update is what brings
  // about the third event.
  backend_->tasks[kReady].cloud_backup_enabled = true;
  EXPECT_THAT(RunFile("tasks_change.txt"), IsEmpty());
  // For the deleted task the running cloud restore is cancelled first and the task removed
  // afterwards.
  EXPECT_THAT(Calls(), ElementsAre("CreateTask New tenant=tenant-1", "UpdateTask Renamed delete=true",
                                   "CancelCloudRestore " + kDeleted, "DeleteTask " + kDeleted + " delete=false"));
  std::lock_guard l(events_->mu);
  // Four events, though not one for each call: the update accounts for two, its own and the one on
  // the deleted cloud backups, and the cancelled cloud restore for none.
  ASSERT_EQ(events_->names.size(), 4u);
  EXPECT_THAT(events_->names[0], HasSubstr("M365BackupTaskCreatedV1"));
  EXPECT_THAT(events_->names[1], HasSubstr("M365BackupTaskUpdatedV1"));
  EXPECT_THAT(events_->names[2], HasSubstr("M365SecondaryBackupTurnedOffCloudBackupsDeletedV1"));
  // The event carries the name after the update, not "Daily".
  EXPECT_THAT(events_->names[2], HasSubstr(R"(task: "Renamed")"));
  EXPECT_THAT(events_->names[3], HasSubstr("M365BackupTaskDeletedV1"));
}

TEST_F(M365Routes, TaskCreateTakesTheApplicationsTenantAndTheSchedule) {
  // The request names only the application, so "tenant-7" can reach the task only through this
  // record.
  backend_->apps = {m3::M365Application{.application_id = "app-1", .tenant_id = "tenant-7", .tenant_name = "Contoso"}};
  auto cases = apitest::Parse("inline", R"(POST /api/v2/m365-backup/tasks
X-UserId: {{mona}}

{"name": "Mail", "applicationId": "app-1", "storagePoolId": "pool-ready", "service": "exchange",
 "schedule": {"enable": true, "interval": 60, "weekdays": "1, 3,5", "firstRunTime": "8:00", "lastRunTime": "18:00"}}
---
200
)", Vars());
  ASSERT_TRUE(cases);
  EXPECT_EQ(apitest::Run(cases->at(0), engine_->AsHandler(), apitest::SignInFromHeader), "");
  std::lock_guard l(backend_->mu);
  // at() throws if the creation did not store a task under this id.
  const auto& t = backend_->tasks.at("7a000000-0000-4000-8000-0000000000ff");
  EXPECT_EQ(t.tenant_id, "tenant-7");
  EXPECT_EQ(t.services.items, std::vector<std::int32_t>{2});
  ASSERT_TRUE(t.schedule);
  // The window is kept in minutes after midnight: "8:00" becomes 480 and "18:00" becomes 1080. The
  // blank in "1, 3,5" is dropped while the weekdays are read.
  EXPECT_EQ(*t.schedule, (m3::Schedule{.type = "weekly", .days = {1, 3, 5},
                                       .time_window = m3::ScheduleWindow{{480}, {1080}, {60}}}));
  EXPECT_EQ(t.created_by_user_id, kMona);
}

TEST_F(M365Routes, TaskListShowsEveryTaskInItsForm) {
  backend_->status_counts[kReady] = m3::UserStatusCount{.success = 2, .failed = {{"throttled", 1}}};
  auto cases = apitest::Parse("inline", R"(GET /api/v2/m365-backup/tasks?expand=userStatusCount,usage
X-UserId: {{mona}}

---
200
)", Vars());
  ASSERT_TRUE(cases);
  // Run reports only whether the answer matches, so the same request is sent again below by hand
  // to look into its body.
  EXPECT_EQ(apitest::Run(cases->at(0), engine_->AsHandler(), apitest::SignInFromHeader), "");
  // The body itself: one entry per task, the deleted one reduced.
  pellix::http::httptest::ResponseRecorder rec;
  auto r = pellix::http::httptest::NewRequest("GET", "/api/v2/m365-backup/tasks?expand=userStatusCount,usage");
  r.headers.Set("X-UserId", S(kMona));
  // Resolves the caller from the header and so must follow the line that sets it; Run gets the
  // same function as its last argument.
  apitest::SignInFromHeader(r);
  engine_->AsHandler()(rec, r);
  auto body = boost::json::parse(rec.body()).as_object();
  const auto& tasks = body.at("tasks").as_array();
  // The seven tasks of SetUp, the locally deleted one included.
  ASSERT_EQ(tasks.size(), 7u);
  for (const auto& v : tasks) {
    const auto& t = v.as_object();
    const bool deleted = t.at("id").as_string() == kDeleted;
    EXPECT_EQ(t.at("localDeleted").as_bool(), deleted);
    // A deleted task lacks schedule and usage even though usage was asked for by expand.
    EXPECT_EQ(t.contains("schedule"), !deleted);
    EXPECT_EQ(t.contains("usage"), !deleted);
    if (t.at("id").as_string() == kReady) {
      EXPECT_EQ(boost::json::serialize(t.at("userStatusCount")), R"({"success":2,"failed":{"throttled":1}})");
    } else {
      // Counts were set for kReady only; a task without them has no member at all rather than an
      // empty one.
      EXPECT_FALSE(t.contains("userStatusCount"));
    }
  }
}

TEST_F(M365Routes, TaskRunsReachTheOpenTask) {
  EXPECT_THAT(RunFile("task_runs.txt"), IsEmpty());
  // Entries without a user id come from requests that named no user. Some requests lead to two
  // calls, and the order of the entries is part of the check.
  EXPECT_THAT(Calls(), ElementsAre("EnableUsers", "DisableUsers u2", "EnableUsers u1 u2", "DisableUsers u2",
                                   "TriggerBackup", "TriggerBackup", "TriggerUserBackup u3", "CancelTaskBackup",
                                   "CancelUserBackup u4", "TriggerUserDataDeletion u7"));
}

TEST_F(M365Routes, BatchEncryption) {
  // The first batch ends at once: one success event, then one failure event of its own.
  svc::TaskBatchResult result;
  // The prepared result is what the events must follow: they name Found and Daily, although the
  // first batch asked for the task Early.
  result.succeeded.push_back({kFound, "Found", "encrypt", std::nullopt});
  result.failed.push_back({kReady, "Daily", "encrypt", pellix::Error("disk full")});
  backend_->next_batch_result = std::move(result);
  EXPECT_THAT(RunFile("encryption.txt"), IsEmpty());
  auto calls = Calls();
  EXPECT_THAT(calls, ElementsAre("UpdateTaskEncryptionOnly Early true", "EncryptTasksBatch true Early",
                                 "UpdateTaskEncryptionOnly Found true", "EncryptTasksBatch true Found"));
  // The events may arrive after the answer to the request, so the test waits for both before
  // looking at them.
  auto center = Center(2);
  ASSERT_EQ(center.size(), 2u);
  EXPECT_THAT(center[0], HasSubstr("m365TaskEncrypted M365TaskEncryptedV1"));
  EXPECT_THAT(center[0], HasSubstr(R"(task: "Found")"));
  EXPECT_THAT(center[0], HasSubstr(kFound));
  EXPECT_THAT(center[1], HasSubstr("m365TaskEncryptionFailedOtherReason M365TaskEncryptionOtherReasonV1"));
  EXPECT_THAT(center[1], HasSubstr(R"(task: "Daily")"));
  // The cause of the failure stays out of the event; only its general kind is reported.
  EXPECT_THAT(center[1], ::testing::Not(HasSubstr("disk full")));
}

// Once the handler object has stopped, no migration is followed any more: the batch is
// refused as an internal failure before any task changes.
TEST_F(M365Routes, BatchEncryptionAfterStopChangesNothing) {
  // Stops the handler object while the route tree still serves requests, so the refusal must come
  // from the handler.
  api_->Stop();
  apitest::Case c{.method = "POST",
                  .target = "/api/v2/m365-backup/tasks/encryption",
                  .headers = {{"X-UserId", S(kMona)}},
                  .body = fmt::format(R"({{"tasks": [{{"taskId": "{}", "encryptionEnabled": true}}]}})", kReady),
                  .status = 500,
                  .json = boost::json::parse(R"({"err":{"msg":"Internal Server Error","code":"ErrInternalServerError"}})")};
  EXPECT_EQ(apitest::Run(c, engine_->AsHandler(), apitest::SignInFromHeader), "");
  EXPECT_THAT(Calls(), IsEmpty());
  std::lock_guard l(backend_->mu);
  // Read straight from the fake's task, in addition to the empty call list, so a change made
  // without a recorded call would also be noticed.
  EXPECT_FALSE(backend_->tasks[kReady].encryption_enabled);
}

TEST_F(M365Routes, SeveralTasksDecryptedAreOneEvent) {
  // A copy of the dependencies, still bound to this fixture's lambdas, so events sent through it
  // end up in center_.
  Deps d = api_->deps();
  std::vector<svc::TaskMigrationResult> done{{"1", "A", "decrypt", std::nullopt}, {"2", "B", "decrypt", std::nullopt},
                                             {"3", "C", "decrypt", std::nullopt}};
  // Three finished tasks make one event with the names joined as "A, B and C"; the call after it
  // has a single task and uses the singular event, which carries the task's id.
  SendBatchEncryptionEvent(d, done, {}, false, Performer{S(kMona), "Mona Berg"});
  SendBatchEncryptionEvent(d, {done[0]}, {}, false, Performer{S(kMona), "Mona Berg"});
  auto center = Center(2);
  ASSERT_EQ(center.size(), 2u);
  EXPECT_THAT(center[0], HasSubstr("m365TaskDecryptedMultiple M365TaskDecryptedMultipleV1"));
  EXPECT_THAT(center[0], HasSubstr(R"(tasks: "A, B and C")"));
  EXPECT_THAT(center[1], HasSubstr("m365TaskDecrypted M365TaskDecryptedV1"));
  EXPECT_THAT(center[1], HasSubstr(R"(task { id: "1" })"));
}

TEST_F(M365Routes, MigrationNotifications) {
  // An estimate of zero seconds is left out of the payload, while the 30 in the next call appears
  // as "eta".
  backend_->on_progress({.task_id = "t1", .pool_id = "p", .progress = 12.5, .status = "inProgress", .target_state = "encrypt", .eta_seconds = 0});
  backend_->on_progress({.task_id = "t1", .pool_id = "p", .progress = 50, .status = "inProgress", .target_state = "encrypt", .eta_seconds = 30});
  backend_->on_completed("t1", "p", "encrypt");
  backend_->on_failed("t2", "p", "decrypt", "key missing");
  std::lock_guard l(mu_);
  // The JSON library writes doubles in exponent form, so 12.5 is 1.25E1 and 50 is 5E1. The pool id
  // is passed to each callback but never appears in a payload.
  EXPECT_THAT(notes_, ElementsAre(
      R"(M365_ENCRYPTION_MIGRATION_PROGRESS {"taskId":"t1","progress":1.25E1,"status":"inProgress","targetState":"encrypt"})",
      R"(M365_ENCRYPTION_MIGRATION_PROGRESS {"taskId":"t1","progress":5E1,"status":"inProgress","targetState":"encrypt","eta":30})",
      R"(M365_ENCRYPTION_MIGRATION_COMPLETED {"taskId":"t1","targetState":"encrypt"})",
      R"(M365_ENCRYPTION_MIGRATION_FAILED {"taskId":"t2","targetState":"decrypt","error":"key missing"})"));
}

}  // namespace
}  // namespace tavix::api::m365backup

namespace tavix::api::m365backup {
namespace {

// Builds one service's state. The hour counts from midnight UTC on 2025-01-01; without one the
// state has no last backup at all, which is not the same as hour 0.
m3::BackupState State(m3::Status status, bool enabled, std::optional<int> hour, std::string error = "",
                      std::int64_t items = 0) {
  m3::BackupState s;
  s.status = status;
  s.enabled = enabled;
  if (hour) s.last_backup_time = m3::Time(std::chrono::seconds(1735689600 + *hour * 3600));
  s.last_error = m3::BackupErrorCode(std::move(error));
  s.item_count = items;
  return s;
}

TEST(AggregateUserStatus, Table) {
  using m3::Status;
  struct Case {
    std::string_view name;
    std::vector<m3::BackupState> states;
    std::string_view want;
  };
  // Both special states start from an idle one with an earlier backup, which alone would be
  // "successful". Only the added priority or deletion flag can therefore change the result.
  auto queued = State(Status::kIdle, true, 1);
  queued.trigger_priority = 10;
  auto deleting = State(Status::kIdle, true, 1);
  deleting.data_deleting = true;
  // The time of the last backup matters as much as the status: a failed state without one gives
  // "no-backup-yet", with one it gives "failed". A state in progress wins over a failed one, and a
  // success whose last error is "cancelled" counts as partial.
  const std::vector<Case> cases{
      {"none", {}, "no-backup-yet"},
      {"running wins", {State(Status::kFailed, true, 1), State(Status::kInProgress, true, std::nullopt)}, "in-progress"},
      {"never backed up", {State(Status::kFailed, true, std::nullopt)}, "no-backup-yet"},
      {"failed and succeeded", {State(Status::kSucceeded, true, 1), State(Status::kFailed, true, 2)}, "partially-successful"},
      {"only failed", {State(Status::kFailed, true, 2)}, "failed"},
      {"cancelled", {State(Status::kSucceeded, true, 2, "cancelled")}, "partially-successful"},
      {"succeeded", {State(Status::kSucceeded, true, 2)}, "successful"},
      {"queued", {queued}, "waiting"},
      {"deleting", {deleting}, "data-deleting"},
      {"idle with a backup", {State(Status::kIdle, true, 1)}, "successful"},
  };
  for (const auto& c : cases) EXPECT_EQ(AggregateUserStatus(c.states), c.want) << c.name;
}

TEST(TenantUserOrder, Table) {
  struct Case {
    std::string_view text;
    std::string key;
    bool desc;
  };
  // The direction is read without regard to case and blanks around both parts are dropped. An
  // empty key is accepted, even with a direction, as ":desc" shows.
  const std::vector<Case> ok{{"email", "email", false}, {"name:DESC", "name", true}, {" task : desc ", "task", true},
                             {":desc", "", true},       {"", "", false},           {"status:asc", "status", false},
                             {"nextBackupTime:Desc", "nextBackupTime", true}};
  for (const auto& c : ok) {
    auto got = ParseTenantUserOrder(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->first, c.key) << c.text;
    EXPECT_EQ(got->second, c.desc) << c.text;
  }
  EXPECT_FALSE(ParseTenantUserOrder("size"));
  // Unlike the direction, the key is case-sensitive.
  EXPECT_FALSE(ParseTenantUserOrder("Email"));
}

TEST(DeltaToken, RoundTripAndRefusal) {
  TenantUserQuery q{.delta = true, .task_id = "t", .status = "success,failed", .keyword = "ann", .order_by = "",
                    .limit = 50, .delta_version = 42};
  auto back = DecodeDeltaToken(EncodeDeltaToken(q));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, q);
  // The first text is no Base64 at all; the second decodes to valid JSON in which the limit has
  // the wrong type.
  EXPECT_FALSE(DecodeDeltaToken("%%%"));
  EXPECT_FALSE(DecodeDeltaToken(pellix::strconv::EncodeBase64URL(R"({"limit":"many"})")));
  // It is a cursor token like the listings' own: padded URL-safe Base64 only.
  auto record = DecodeCursorToken(EncodeDeltaToken(q));
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(record->at("deltaVersion").as_int64(), 42);
  std::string unpadded = pellix::strconv::EncodeBase64URL(R"({"limit":5})");
  // The 11 bytes of this JSON need one padding character, since 11 leaves 2 when divided by 3. The
  // assertion makes sure that there is something to strip; otherwise the refusal below would prove
  // nothing.
  ASSERT_EQ(unpadded.back(), '=');
  while (unpadded.back() == '=') unpadded.pop_back();
  EXPECT_FALSE(DecodeDeltaToken(unpadded));
}

TEST(ErrorListName, Stamp) {
  // The extra 120 ms must not show in the name, which ends at whole seconds.
  const auto t = m3::Time(std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} + std::chrono::hours(9) +
                          std::chrono::minutes(5) + std::chrono::seconds(33) + std::chrono::milliseconds(120));
  EXPECT_EQ(ErrorListName("Ann", t), "M365_Backup_Ann_Mar-07-2025_09-05-33.log");
}

TEST_F(M365Routes, UserListings) {
  svc::UserWithStates ann{.user = {.user_id = "u1", .user_principal_name = "ann@contoso.example", .display_name = "Ann"},
                          .states = {State(m3::Status::kSucceeded, false, 1, "", 9)}};
  // Two states that disagree: a cancelled one that is enabled, and an older failed one that is
  // not.
  svc::UserWithStates bo{.user = {.user_id = "u2", .user_principal_name = "bo@contoso.example", .display_name = "Bo"},
                         .states = {State(m3::Status::kSucceeded, true, 5, "cancelled", 5),
                                    State(m3::Status::kFailed, false, 3, "throttled", 7)}};
  svc::UserWithStates cy{.user = {.user_id = "u3", .user_principal_name = "cy@contoso.example", .display_name = "Cy"},
                         .states = {State(m3::Status::kInProgress, true, std::nullopt)}};
  // The second value is a time 26 hours after the base, 02:00 UTC on 2025-01-02.
  backend_->task_users = {{ann, bo, cy}, m3::Time(std::chrono::seconds(1735689600 + 26 * 3600))};
  EXPECT_THAT(RunFile("users.txt"), IsEmpty());
  EXPECT_THAT(Calls(), ElementsAre("SyncTenantUsers t-empty"));
}

TEST_F(M365Routes, ErrorListDownload) {
  pellix::testing::TempDir dir;
  const auto file = dir.path() / "u2-drive.log";
  std::ofstream(file) << "item,reason\n/a,throttled\n";
  // The owner's name holds a blank and a letter outside ASCII, which the header must carry
  // percent-encoded as UTF-8: "Ö" becomes %C3%96.
  backend_->error_file = {file.string(), "Bo Öst",
                          m3::Time(std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} + std::chrono::hours(9) +
                                   std::chrono::minutes(5) + std::chrono::seconds(33))};
  auto r = pellix::http::httptest::NewRequest("GET", "/api/v2/m365-backup/error-lists/" + kReady + "/u2-drive.log");
  r.headers.Set("X-UserId", S(kMona));
  apitest::SignInFromHeader(r);
  pellix::http::httptest::ResponseRecorder rec;
  engine_->AsHandler()(rec, r);
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "item,reason\n/a,throttled\n");
  EXPECT_EQ(rec.sent_headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(rec.sent_headers().Get("Content-Disposition"),
            "attachment; filename*=utf-8''M365_Backup_Bo%20%C3%96st_Mar-07-2025_09-05-33.log");
  // The backend gets the path below error-lists as one text, slash included.
  EXPECT_THAT(Calls(), ElementsAre("GetErrorListByPath " + kReady + "/u2-drive.log"));

  // A link in the list's place is not followed.
  const auto link = dir.path() / "link.log";
  std::filesystem::create_symlink(file, link);
  backend_->error_file.file_path = link.string();
  struct Case {
    std::optional<pellix::Error> err;
    std::string path;
    int status;
    std::string msg;
  };
  // In the first two rows the lookup succeeds and opening the file fails; in the others the lookup
  // itself fails and the path plays no part. Three different causes share the 404 answer.
  const std::vector<Case> cases{
      {std::nullopt, link.string(), 500, "Internal Server Error"},
      {std::nullopt, (dir.path() / "gone.log").string(), 404, "no error file available"},
      {pellix::Error(svc::kErrInvalidErrorListPath), "", 400, "invalid errorListPath"},
      {pellix::Error(m3::kErrUserNotFound, "user not found"), "", 404, "no error file available"},
      {pellix::Error(svc::kErrErrorListNotFound), "", 404, "no error file available"},
      {pellix::Error("disk on fire"), "", 500, "Internal Server Error"},
  };
  for (const auto& c : cases) {
    backend_->error_list_error = c.err;
    backend_->error_file.file_path = c.path;
    apitest::Case q{.method = "GET", .target = "/api/v2/m365-backup/error-lists/x/y-drive.log",
                    .headers = {{"X-UserId", S(kMona)}}, .status = c.status,
                    .json = boost::json::object{{"err", boost::json::object{{"msg", c.msg}, {"code", StatusToErrorCode(c.status)}}}}};
    EXPECT_EQ(apitest::Run(q, engine_->AsHandler(), apitest::SignInFromHeader), "") << c.msg << " " << c.path;
  }
}

}  // namespace
}  // namespace tavix::api::m365backup

namespace tavix::api::m365backup {
namespace {

// The tenant listing over the real query builder and tables.
class M365TenantUsers : public M365Routes {
 protected:
  void SetUp() override {
    M365Routes::SetUp();
    // The rows the listing reads come from this SetUp alone; the tasks of the base fixture are
    // only in the fake's map.
    ExecScript("TRUNCATE m365_users, m365_backup_tasks, m365_task_service_backup_states CASCADE");
    AddUser("ann", "ann@contoso.example", "Ann");
    AddUser("bob", "bob@contoso.example", "Bob");
    m3::M365BackupTask t;
    t.name = "Daily";
    t.tenant_id = "tenant-1";
    t.storage_pool_id = "pool-ready";
    t.services = m3::M365Services{{1}};
    auto c = std::move(*Db()->Acquire(pellix::Context::Background()));
    // Must precede the use of t.id: the task has no id of its own before the insertion, and both
    // task_ and the state row below refer to it.
    ASSERT_TRUE(tvorm::Insert(c, m3::M365BackupTaskTable(), t));
    task_ = tvorm::ToString(t.id);
    m3::BackupState s;
    s.task_id = t.id;
    s.entity_id = "ann";
    s.enabled = true;
    s.status = m3::Status::kSucceeded;
    // Errors beside a succeeded status are what make the listing say "partialSuccess". The stored
    // log path is not shown to the client, who gets one made of the task and user ids.
    s.error_count = 2;
    s.item_count = 40;
    s.total_size = 1000;
    s.error_file_path = "/srv/x/errors.log";
    ASSERT_TRUE(tvorm::Insert(c, m3::BackupStateTable(), s));
  }
  static void AddUser(std::string id, std::string upn, std::string name) {
    m3::User u{.tenant_id = "tenant-1", .user_id = std::move(id), .user_principal_name = std::move(upn),
               .display_name = std::move(name), .user_type = "Member"};
    auto c = std::move(*Db()->Acquire(pellix::Context::Background()));
    auto st = tvorm::Insert(c, m3::UserTable(), u);
    // A failed ASSERT leaves only this function, so SetUp would go on without the user.
    ASSERT_TRUE(st) << st.error().message();
  }
  boost::json::object Get(const std::string& target, int want = 200) {
    auto r = pellix::http::httptest::NewRequest("GET", target);
    r.headers.Set("X-UserId", S(kMona));
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder rec;
    engine_->AsHandler()(rec, r);
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // A body that is no object comes back as an empty one, on which a later at() throws.
    EXPECT_EQ(rec.code(), want) << target << ": " << rec.body();
    auto v = boost::json::parse(rec.body());
    return v.is_object() ? v.as_object() : boost::json::object{};
  }
  std::string task_;
};

TEST_F(M365TenantUsers, ListingThenChangesByDeltaToken) {
  auto first = Get("/api/v2/m365-backup/tenants/tenant-1/users?delta=true&orderBy=name:DESC");
  EXPECT_EQ(first.at("count").as_int64(), 2);
  const auto& users = first.at("users").as_array();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].at("id").as_string(), "bob");
  // Bob has no backup state, so the member is missing altogether instead of being an empty list.
  EXPECT_FALSE(users[0].as_object().contains("tasks"));
  // Both sides are compared as serialized text, so the order of the members is part of the check.
  EXPECT_EQ(boost::json::serialize(users[1].at("tasks")),
            boost::json::serialize(boost::json::parse(
                R"([{"id":")" + task_ + R"(","name":"Daily","backupStatus":{"status":"partialSuccess","enabled":true,)"
                R"("errorCode":null,"backupItemCount":40,"dataSize":1000,"lastBackup":null,"nextBackup":null,)"
                R"("errorListPath":")" + task_ + R"(/ann-drive.log"},"localDeleted":false}])")));
  const std::string token(first.at("deltaToken").as_string());

  // Nothing changed: an empty page and the same version.
  auto none = Get("/api/v2/m365-backup/tenants/tenant-1/users?deltaToken=" + token);
  EXPECT_TRUE(none.at("users").as_array().empty());
  // Follow-up pages carry no count, and the order asked for at the start is not kept in their
  // token.
  EXPECT_FALSE(none.contains("count"));
  auto same = DecodeDeltaToken(none.at("deltaToken").as_string());
  ASSERT_TRUE(same);
  EXPECT_EQ(same->delta_version, DecodeDeltaToken(token)->delta_version);
  EXPECT_TRUE(same->order_by.empty());

  // The statement sets nothing but the name, bypassing the application, and yet the next token
  // must have a higher version.
  ExecScript("UPDATE m365_users SET display_name = 'Bobby' WHERE user_id = 'bob'");
  auto changed = Get("/api/v2/m365-backup/tenants/tenant-1/users?deltaToken=" + token);
  ASSERT_EQ(changed.at("users").as_array().size(), 1u);
  EXPECT_EQ(changed.at("users").as_array()[0].at("name").as_string(), "Bobby");
  auto next = DecodeDeltaToken(changed.at("deltaToken").as_string());
  ASSERT_TRUE(next);
  EXPECT_GT(next->delta_version, same->delta_version);

  // The wait has bounds on both sides: 5 seconds is too short and 2 minutes 1 second too long,
  // while text that is no duration gets a message of its own.
  for (const auto& [wait, msg] : std::vector<std::pair<std::string, std::string>>{
           {"5s", "invalid deltaWait parameter"}, {"2m1s", "invalid deltaWait parameter"}, {"soon", "invalid deltaWait format"}}) {
    auto got = Get("/api/v2/m365-backup/tenants/tenant-1/users?deltaWait=" + wait + "&deltaToken=" + token, 400);
    EXPECT_EQ(got.at("err").at("msg").as_string(), msg) << wait;
  }
  // Ten seconds is accepted: the change above is there at once, so nothing waits.
  auto waited = Get("/api/v2/m365-backup/tenants/tenant-1/users?deltaWait=10s&deltaToken=" + token);
  EXPECT_EQ(waited.at("users").as_array().size(), 1u);
}

}  // namespace
}  // namespace tavix::api::m365backup
