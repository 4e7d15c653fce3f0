/*
 * Sends requests through a router tree built from the iSCSI handlers and real filters over a
 * migrated test database, with a fake in place of the iSCSI service. A request signs in by header,
 * passes the filters, is decoded into options and reaches the fake, which stores the options, logs
 * the call and answers with fixed data or a planted error. Tests then compare the HTTP answer, the
 * stored options or the call log. Broad request and answer cases sit in text files run by RunFile;
 * the tests written out here cover what an answer cannot show, namely the options passed on, and
 * the mapping of service errors.
 */
#include "internal/api/iscsi/iscsi.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/api/apitest/apitest.h"
#include "internal/iscsi/errors.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/model/user.h"

namespace tavix::api::iscsi {
namespace {

namespace svc = ::tavix::iscsi;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tvorm::Uuid;

// Dereferences the parse result unchecked, so it is only for well-formed literals such as the ids
// below.
Uuid U(std::string_view s) { return *tvorm::ParseUuid(s); }
std::string S(const Uuid& id) { return tvorm::ToString(id); }

// SetUp puts this id in the manager group, and the fixture's user_details knows this id alone, so
// a non-null performed_by_user shows that the signed-in id travelled through the handler.
const Uuid kMona = U("0a000000-0000-4000-8000-00000000000a");  // manager
const Uuid kUlf = U("0c000000-0000-4000-8000-00000000000c");   // no manager
const Uuid kLun = U("1a000000-0000-4000-8000-000000000001");
const Uuid kGroup = U("9a000000-0000-4000-8000-000000000001");

// The service as the routes see it: one LUN and one host group, a failure to answer
// with, and the options each call was given.
class FakeService final : public svc::ISCSIService {
 public:
  // Take and Calls hold this around calls and fail. The option members are written outside it; the
  // tests read them after Serve has returned.
  std::mutex mu;
  std::vector<std::string> calls;
  // Good for one call: Take hands it out and clears it, so a test plants it again before each
  // request that should fail.
  std::optional<pellix::Error> fail;
  // Each call overwrites the options of the call before it. They are stored before Take, so they
  // are there even when the call is made to fail.
  svc::CreateLunOptions create_lun;
  svc::UpdateLUNOptions update_lun;
  svc::CreateHostGroupOptions create_group;
  svc::UpdateHostGroupOptions update_group;
  // Empty both when ListLUNs was not called and when it was called without options, so a test
  // checks that it is set before reading it.
  std::optional<svc::ListLunsOptions> list_luns;
  svc::UserRef delete_user;

  // Create, read and update all answer with this same LUN whatever they were asked: after a PATCH
  // with the name "new" the answer still says "vol". What a request asked for is therefore checked
  // on the stored options, not on the answer.
  svc::LUN Lun() const {
    svc::LUN l;
    l.id = kLun;
    l.name = "vol";
    l.storage_pool_id = "p1";
    l.quota_gb = 10;
    l.provision_type = "thin";
    l.data_sync = "standard";
    l.record_size = "16K";
    l.compression_level = "default";
    l.host_group_ids = {kGroup};
    l.status = "ready";
    return l;
  }
  // The counterpart of Lun: it lists kLun, as the LUN lists kGroup, so the two fixed records agree
  // with each other.
  svc::HostGroup Group() const {
    svc::HostGroup h;
    h.id = kGroup;
    h.name = "hg";
    h.target_iqn = "iqn.2025-01.com.example:t";
    h.enabled = true;
    h.interfaces = {{.interface_name = "eth0", .ip = "10.0.0.2", .port = 3260, .in_use = true}};
    h.initiators = {{.iqn = "iqn.1991-05.com.microsoft:a", .os_type = "windows"}};
    h.lun_ids = {kLun};
    return h;
  }
  // Every fake method that can fail goes through here: it logs the call and returns the planted
  // error, or nothing when the call should succeed.
  std::optional<pellix::Error> Take(std::string call) {
    std::lock_guard l(mu);
    // Logged before the failure is looked at, so a call that fails still shows up in Calls.
    calls.push_back(std::move(call));
    auto f = std::move(fail);
    // Moving out of an optional leaves it engaged with a moved-from value. Without the reset the
    // next call would fail too, with a gutted error.
    fail.reset();
    return f;
  }

  pellix::Result<svc::HostGroup> CreateHostGroup(const pellix::Context&, svc::CreateHostGroupOptions o) override {
    create_group = o;
    if (auto f = Take("CreateHostGroup")) return pellix::Fail(*f);
    return Group();
  }
  pellix::Result<svc::LUN> CreateLUN(const pellix::Context&, svc::CreateLunOptions o) override {
    create_lun = o;
    if (auto f = Take("CreateLUN")) return pellix::Fail(*f);
    return Lun();
  }
  pellix::Status DeleteHostGroup(const pellix::Context&, const svc::DeleteHostGroupOptions& o) override {
    delete_user = o.performed_by_user;
    // The id becomes part of the log entry, for example "DeleteHostGroup
    // 9a000000-0000-4000-8000-000000000001", so the log also shows which id the route took from
    // the path.
    if (auto f = Take("DeleteHostGroup " + S(o.host_group_id))) return pellix::Fail(*f);
    return pellix::Ok();
  }
  pellix::Status DeleteLUN(const pellix::Context&, const svc::DeleteLunOptions& o) override {
    delete_user = o.performed_by_user;
    if (auto f = Take("DeleteLUN " + S(o.lun_id))) return pellix::Fail(*f);
    return pellix::Ok();
  }
  // Does not go through Take: a planted error stays in place for the next call that does, and the
  // call log has no entry for this one.
  pellix::Result<std::optional<std::vector<svc::SessionInfo>>> GetAllSessions(const pellix::Context&) override {
    return std::optional<std::vector<svc::SessionInfo>>();
  }
  pellix::Result<svc::HostGroup> GetHostGroup(const pellix::Context&, const Uuid& id) override {
    if (auto f = Take("GetHostGroup " + S(id))) return pellix::Fail(*f);
    return Group();
  }
  pellix::Result<svc::LUN> GetLUN(const pellix::Context&, const Uuid& id) override {
    if (auto f = Take("GetLUN " + S(id))) return pellix::Fail(*f);
    return Lun();
  }
  void Init() override {}
  pellix::Result<std::optional<std::vector<svc::HostGroup>>> ListHostGroups(const pellix::Context&) override {
    if (auto f = Take("ListHostGroups")) return pellix::Fail(*f);
    // The optional is engaged and holds a list of one; an empty optional would mean no list at
    // all, which is a different value from an empty list.
    return std::optional<std::vector<svc::HostGroup>>(std::vector<svc::HostGroup>{Group()});
  }
  pellix::Result<std::optional<std::vector<svc::LUN>>> ListLUNs(const pellix::Context&,
                                                               const std::optional<svc::ListLunsOptions>& o) override {
    list_luns = o;
    if (auto f = Take("ListLUNs")) return pellix::Fail(*f);
    return std::optional<std::vector<svc::LUN>>(std::vector<svc::LUN>{Lun()});
  }
  // This and the other methods with trivial bodies only complete the interface. They leave no
  // entry in the call log.
  svc::PoolReadyCallback OnStoragePoolReady() override { return {}; }
  void PostRestore() override {}
  void Shutdown() override {}
  pellix::Status UnmountLUNsByPoolID(const pellix::Context&, const std::string&) override { return pellix::Ok(); }
  pellix::Result<svc::HostGroup> UpdateHostGroup(const pellix::Context&, const Uuid& id,
                                                 svc::UpdateHostGroupOptions o) override {
    update_group = o;
    if (auto f = Take("UpdateHostGroup " + S(id))) return pellix::Fail(*f);
    return Group();
  }
  pellix::Result<svc::LUN> UpdateLUN(const pellix::Context&, const Uuid& id, svc::UpdateLUNOptions o) override {
    update_lun = o;
    if (auto f = Take("UpdateLUN " + S(id))) return pellix::Fail(*f);
    return Lun();
  }
};

// Gives each test its own fake service, filters and engine over the migrated database. The test
// bodies reach the fake through service_ to plant errors and read options.
class ISCSIRoutes : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    // The base comes first because the statements and the filters below work on its database.
    MigratedTest::SetUp();
    // Emptying the table first makes Mona's membership the only one, so Ulf is not a manager
    // whatever rows were there before.
    Exec("DELETE FROM groups_users");
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(kMona));
    service_ = std::make_shared<FakeService>();
    filters_ = std::make_shared<const Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db()});
    // Built last, since Engine copies filters_ and service_ into the dependencies; set later, they
    // would reach it as null.
    engine_ = Engine(true);
  }
  // Builds a router tree for a console that can or cannot serve iSCSI. Each tree shares the
  // fixture's fake, so Calls sees requests served by any of them.
  std::shared_ptr<tree::Engine> Engine(bool supported) {
    auto deps = std::make_shared<Deps>();
    deps->filters = filters_;
    deps->service = service_;
    // Captures the flag by value because the function outlives this call inside the dependencies.
    deps->supported = [supported] { return supported; };
    deps->user_details = [](const pellix::Context&, const Uuid& id) -> svc::UserRef {
      // Null for an unknown id is the answer Deps allows for a user that cannot be loaded; the
      // change then carries no user.
      if (id != kMona) return nullptr;
      auto u = std::make_shared<model::User>();
      u->id = id;
      u->full_name = "Mona M";
      return u;
    };
    return NewTree(filters_, {}, Handlers(deps));
  }
  // Handed to RunFileOf with each case file, so that the files can use names for the ids fixed
  // above.
  std::map<std::string, std::string> Vars() const {
    return {{"mona", S(kMona)}, {"ulf", S(kUlf)}, {"lun", S(kLun)}, {"group", S(kGroup)}};
  }
  // Returns the failures found, so an empty list means that the whole file passed. The engine is a
  // parameter because the test of an unsupported console brings its own.
  std::vector<std::string> RunFile(const std::string& name, const std::shared_ptr<tree::Engine>& e) {
    return apitest::RunFileOf(std::filesystem::path(TAVIX_API_TESTDATA) / "iscsi", name, Vars(), e->AsHandler());
  }
  // Serves one request as Mona after the service was told how to fail.
  std::string Serve(const std::string& method, const std::string& target, const std::string& body, int want_status,
                    const std::string& want_body) {
    apitest::Case c;
    c.method = method;
    c.target = target;
    // SignInFromHeader, passed to Run below, takes the caller from this header, so the request
    // gets through the manager check as Mona.
    c.headers = {{"X-UserId", S(kMona)}};
    c.body = body;
    c.status = want_status;
    // An empty want_body leaves the expected JSON unset, for tests that care about the status and
    // the stored options. It must skip the parse, as empty text is not valid JSON and would throw.
    if (!want_body.empty()) c.json = boost::json::parse(want_body);
    return apitest::Run(c, engine_->AsHandler(), apitest::SignInFromHeader);
  }
  // Hands over the log and starts a new one, so a second call returns just what came in between.
  // The clear is needed because a moved-from vector has no guaranteed content.
  std::vector<std::string> Calls() {
    std::lock_guard l(service_->mu);
    auto out = std::move(service_->calls);
    service_->calls.clear();
    return out;
  }

  std::shared_ptr<FakeService> service_;
  std::shared_ptr<const Filters> filters_;
  std::shared_ptr<tree::Engine> engine_;
};

TEST_F(ISCSIRoutes, UnsupportedConsoleRefusesEveryRouteBeforeTheManagerCheck) {
  EXPECT_THAT(RunFile("unsupported.txt", Engine(false)), IsEmpty());
  // The answers alone would not show this: a handler that called the service and then answered 403
  // would pass the line above.
  EXPECT_THAT(Calls(), IsEmpty());
}
TEST_F(ISCSIRoutes, Guards) {
  EXPECT_THAT(RunFile("guard.txt", engine_), IsEmpty());
  // A refused request must not have touched the service either.
  EXPECT_THAT(Calls(), IsEmpty());
}
TEST_F(ISCSIRoutes, LUNs) { EXPECT_THAT(RunFile("luns.txt", engine_), IsEmpty()); }
TEST_F(ISCSIRoutes, HostGroups) { EXPECT_THAT(RunFile("hostgroups.txt", engine_), IsEmpty()); }

TEST_F(ISCSIRoutes, CreateLUNPassesTheRequestWithDeduplicationOffAndTheActingUser) {
  ASSERT_EQ(Serve("POST", "/api/v2/iscsi/luns",
                  R"({"name":"vol","storagePoolId":"p1","quota":10,"provisionType":"thick","dataSync":"standard",)"
                  R"("recordSize":"64K","compressionLevel":"high","hostGroupIds":[")" + S(kGroup) + R"("]})",
                  201, ""),
            "");
  const auto& o = service_->create_lun;
  EXPECT_EQ(o.name, "vol");
  EXPECT_EQ(o.storage_pool_id, "p1");
  EXPECT_EQ(o.quota_gb, 10);
  EXPECT_EQ(o.provision_type, "thick");
  // The request body has no key for deduplication, so the "off" expected here has to be added on
  // the way from the request to the options.
  EXPECT_EQ(o.drive_prop, (model::DriveProp{.data_sync = "standard", .record_size = "64K",
                                            .compression_level = "high", .deduplication = "off"}));
  EXPECT_THAT(o.host_group_ids, ElementsAre(kGroup));
  // Asserted rather than expected, because the next line dereferences the pointer.
  ASSERT_TRUE(o.performed_by_user);
  EXPECT_EQ(o.performed_by_user->full_name, "Mona M");
}

TEST_F(ISCSIRoutes, UpdateLUNKeepsAnAbsentListApartFromAnEmptyOne) {
  ASSERT_EQ(Serve("PATCH", "/api/v2/iscsi/luns/" + S(kLun), R"({"hostGroupIds": []})", 200, ""), "");
  // An engaged but empty list takes the LUN away from its host groups, while an absent one says
  // nothing about them. The assert also guards the dereference that follows.
  ASSERT_TRUE(service_->update_lun.host_group_ids);
  EXPECT_THAT(*service_->update_lun.host_group_ids, IsEmpty());
  EXPECT_FALSE(service_->update_lun.name);
  EXPECT_FALSE(service_->update_lun.quota_gb);

  ASSERT_EQ(Serve("PATCH", "/api/v2/iscsi/luns/" + S(kLun), R"({"name": "new", "quota": 20, "dataSync": "disabled"})", 200, ""),
            "");
  // The second PATCH replaced the stored options as a whole, so this is its own absent list and
  // not a leftover of the first request.
  EXPECT_FALSE(service_->update_lun.host_group_ids);
  EXPECT_EQ(service_->update_lun.name, "new");
  EXPECT_EQ(service_->update_lun.quota_gb, 20);
  EXPECT_EQ(service_->update_lun.data_sync, "disabled");
  // The drive properties are plain strings, not optionals: a key left out arrives as "".
  EXPECT_EQ(service_->update_lun.compression_level, "");
}

TEST_F(ISCSIRoutes, HostGroupRequestsBecomeOptions) {
  ASSERT_EQ(Serve("POST", "/api/v2/iscsi/host-groups",
                  R"({"name":"hg","targetIqn":"iqn.2025-01.com.example:t","enabled":true,"lunIds":[")" + S(kLun) +
                      R"("],"interfaces":[{"interfaceName":"eth0"}],"hostInitiators":[{"iqn":"iqn.x:a","os":"linux"}]})",
                  201, ""),
            "");
  const auto& c = service_->create_group;
  EXPECT_EQ(c.name, "hg");
  EXPECT_TRUE(c.enabled);
  // Equal only if the other fields keep their defaults: the request names an interface and nothing
  // else about it.
  EXPECT_THAT(c.interfaces, ElementsAre(svc::NetworkInterface{.interface_name = "eth0"}));
  // The request's key "os" becomes os_type in the options.
  EXPECT_THAT(c.initiators, ElementsAre(svc::HostInitiator{.iqn = "iqn.x:a", .os_type = "linux"}));
  EXPECT_THAT(c.lun_ids, ElementsAre(kLun));

  ASSERT_EQ(Serve("PATCH", "/api/v2/iscsi/host-groups/" + S(kGroup), R"({"enabled": false})", 200, ""), "");
  const auto& u = service_->update_group;
  // Compared with false rather than tested with EXPECT_FALSE, which would also pass for an absent
  // value. An empty optional is not equal to false.
  EXPECT_EQ(u.enabled, false);
  EXPECT_FALSE(u.name);
  EXPECT_FALSE(u.interfaces);
  EXPECT_FALSE(u.initiators);
  EXPECT_FALSE(u.lun_ids);
  ASSERT_TRUE(u.performed_by_user);
}

TEST_F(ISCSIRoutes, ListAsksForEveryExpansionAndNoPool) {
  ASSERT_EQ(Serve("GET", "/api/v2/iscsi/luns", "", 200, ""), "");
  // Fails when the route did not call the service or called it without options; the reference
  // below needs the value.
  ASSERT_TRUE(service_->list_luns);
  const auto& o = *service_->list_luns;
  EXPECT_FALSE(o.pool_id);
  EXPECT_TRUE(o.expand_active_host_initiators && o.expand_host_group_ids && o.expand_status &&
              o.expand_uncompressed_usage);
}

// Each handler's answer to each of the service's errors.
TEST_F(ISCSIRoutes, ServiceErrorsMapPerHandler) {
  // Puts a prefix before the sentinel's message, giving for example "step failed: name already
  // exists". Rows using it show that the handlers recognise an error by identity, even beneath a
  // wrapper, and not by comparing its text.
  const auto wrapped = [](const pellix::Sentinel& s) { return pellix::Wrapf(pellix::Error(s), "step failed"); };
  const std::string lun = "/api/v2/iscsi/luns/" + S(kLun);
  const std::string group = "/api/v2/iscsi/host-groups/" + S(kGroup);
  // Holds the four keys that CreateLUNReq requires. With one missing, the body rules would be
  // broken and the row would not test the service's error.
  const std::string lun_body = R"({"name":"vol","storagePoolId":"p1","quota":1,"provisionType":"thin"})";
  // One row: the request, the error planted in the fake, and the status and full JSON body
  // expected back.
  struct Case {
    std::string method, target, body;
    pellix::Error err;
    int status;
    std::string answer;
  };
  const auto invalid = svc::InvalidOptions(pellix::Error(pellix::Kind::kInvalid, "name is empty"));
  const auto busy = pellix::Error(svc::kErrISCSIBusy);
  // Builds the error body. The status argument is not used in it; the status is checked through
  // Case::status.
  auto msg = [](int, std::string m, std::string code) {
    return boost::json::serialize(boost::json::object{{"err", {{"msg", m}, {"code", code}}}});
  };
  // The same error may be answered differently by route: kErrLUNNotFound is 404 when reading a
  // LUN, but 500 when creating one, where it is not an expected outcome. The 500 rows expect a
  // fixed text, so an internal message such as "disk on fire" does not reach the caller.
  const std::vector<Case> cases{
      {"POST", "/api/v2/iscsi/luns", lun_body, invalid, 400, msg(400, "invalid options: name is empty", "ErrBadRequest")},
      {"POST", "/api/v2/iscsi/luns", lun_body, wrapped(svc::kErrNameAlreadyExists), 409,
       msg(409, "step failed: name already exists", "ErrConflict")},
      {"POST", "/api/v2/iscsi/luns", lun_body, pellix::Error(svc::kErrLUNStatusConflict), 409,
       msg(409, "LUN status conflict", "ErrConflict")},
      {"POST", "/api/v2/iscsi/luns", lun_body, wrapped(svc::kErrStoragePoolNotFound), 404,
       msg(404, "step failed: storage pool not found", "ErrNotFound")},
      {"POST", "/api/v2/iscsi/luns", lun_body, busy, 429,
       msg(429, "iSCSI configuration is being changed, please retry", "E_ISCSI_BUSY")},
      {"POST", "/api/v2/iscsi/luns", lun_body, wrapped(svc::kErrLUNNotFound), 500,
       msg(500, "Failed to create LUN", "ErrInternalServerError")},
      {"POST", "/api/v2/iscsi/luns", lun_body, pellix::Error("disk on fire"), 500,
       msg(500, "Failed to create LUN", "ErrInternalServerError")},
      // A read that meets a change under way is told to come again.
      {"GET", "/api/v2/iscsi/luns", "", busy, 503, msg(503, "Failed to list LUNs", "ErrServiceUnavailable")},
      {"GET", lun, "", wrapped(svc::kErrLUNNotFound), 404, msg(404, "LUN not found", "ErrNotFound")},
      {"GET", lun, "", pellix::Error("x"), 500, msg(500, "Failed to get LUN", "ErrInternalServerError")},
      {"PATCH", lun, "{}", wrapped(svc::kErrHostGroupNotFound), 404, msg(404, "LUN not found", "ErrNotFound")},
      {"PATCH", lun, "{}", pellix::Error(svc::kErrLUNStatusConflict), 409, msg(409, "LUN status conflict", "ErrConflict")},
      {"PATCH", lun, "{}", invalid, 400, msg(400, "invalid options: name is empty", "ErrBadRequest")},
      {"PATCH", lun, "{}", pellix::Error(svc::kErrNameAlreadyExists), 409, msg(409, "name already exists", "ErrConflict")},
      {"PATCH", lun, "{}", pellix::Error(svc::kErrShrinkLUNQuota), 403,
       msg(403, "shrink LUN quota is disallowed", "ErrForbidden")},
      {"PATCH", lun, "{}", busy, 429, msg(429, "iSCSI configuration is being changed, please retry", "E_ISCSI_BUSY")},
      {"PATCH", lun, "{}", pellix::Error("x"), 500, msg(500, "Failed to update LUN", "ErrInternalServerError")},
      {"DELETE", lun, "", pellix::Error(svc::kErrNotFound), 404, msg(404, "LUN not found", "ErrNotFound")},
      {"DELETE", lun, "", pellix::Error(svc::kErrLUNStatusConflict), 409, msg(409, "LUN status conflict", "ErrConflict")},
      {"DELETE", lun, "", busy, 429, msg(429, "iSCSI configuration is being changed, please retry", "E_ISCSI_BUSY")},
      {"DELETE", lun, "", pellix::Error("x"), 500, msg(500, "Failed to delete LUN", "ErrInternalServerError")},
      {"POST", "/api/v2/iscsi/host-groups", "{}", invalid, 400, msg(400, "invalid options: name is empty", "ErrBadRequest")},
      {"POST", "/api/v2/iscsi/host-groups", "{}", pellix::Error(svc::kErrNameAlreadyExists), 409,
       msg(409, "name already exists", "ErrConflict")},
      {"POST", "/api/v2/iscsi/host-groups", "{}", busy, 429,
       msg(429, "iSCSI configuration is being changed, please retry", "E_ISCSI_BUSY")},
      {"POST", "/api/v2/iscsi/host-groups", "{}", pellix::Error("x"), 500,
       msg(500, "Failed to create host group", "ErrInternalServerError")},
      {"GET", "/api/v2/iscsi/host-groups", "", pellix::Error("x"), 500,
       msg(500, "Failed to list host groups", "ErrInternalServerError")},
      {"GET", group, "", wrapped(svc::kErrHostGroupNotFound), 404, msg(404, "Host group not found", "ErrNotFound")},
      {"GET", group, "", pellix::Error("x"), 500, msg(500, "Failed to get host group", "ErrInternalServerError")},
      {"PATCH", group, "{}", invalid, 400, msg(400, "invalid options: name is empty", "ErrBadRequest")},
      {"PATCH", group, "{}", pellix::Error(svc::kErrNameAlreadyExists), 409, msg(409, "name already exists", "ErrConflict")},
      {"PATCH", group, "{}", wrapped(svc::kErrUnknownLUNIDs), 403, msg(403, "step failed: unknown LUN ids", "ErrForbidden")},
      {"PATCH", group, "{}", busy, 429, msg(429, "iSCSI configuration is being changed, please retry", "E_ISCSI_BUSY")},
      // A group the service does not know is the caller's mistake, as for a read.
      {"PATCH", group, "{}", wrapped(svc::kErrHostGroupNotFound), 404, msg(404, "Host group not found", "ErrNotFound")},
      {"DELETE", group, "", wrapped(svc::kErrHostGroupNotFound), 404, msg(404, "Host group not found", "ErrNotFound")},
      {"DELETE", group, "", busy, 429, msg(429, "iSCSI configuration is being changed, please retry", "E_ISCSI_BUSY")},
      {"DELETE", group, "", pellix::Error("x"), 500, msg(500, "Failed to delete host group", "ErrInternalServerError")},
  };
  for (const auto& c : cases) {
    // Planted anew for each row, because Take clears it once the request has used it.
    service_->fail = c.err;
    // Expected rather than asserted, so one wrong row does not hide those after it; the streamed
    // text tells which row failed.
    EXPECT_EQ(Serve(c.method, c.target, c.body, c.status, c.answer), "") << c.method << " " << c.target << " " << c.err.message();
  }
}

}  // namespace
}  // namespace tavix::api::iscsi
