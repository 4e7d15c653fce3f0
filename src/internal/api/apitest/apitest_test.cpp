/*
 * Tests the case driver on literals, then uses it to serve whole folders of case files against the
 * daemon's routes. The fixture's set-up builds a chain in which each step needs the one before:
 * simulator, service clients, filters, router, and the authentication handler around it. RunFolder
 * loads a folder with the fixture's ids as variables and sends each case through that handler.
 */
#include "internal/api/apitest/apitest.h"

#include <gtest/gtest.h>


#include <boost/json.hpp>

#include "brevane/internal/service/http/auth/tavos/tavos.h"
#include "brevane/internal/tavcore/tavcore.h"
#include "internal/api/register.h"
#include "internal/model/modeltest/modeltest.h"
#include "pellix/testing/eventually.h"
#include "pkg/tvorm/codec.h"
#include "pkg/zulmgo/zulmgo.h"
#include "sim/core/state.h"
#include "sim/testing/sim.h"

namespace tavix::api::apitest {
namespace {

namespace tavos = brevane::service::http::auth::tavos;

// {} and {"a":null} are compared in both directions because Diff finds missing and surplus keys in
// separate passes. The last pair shows that a string never equals a number of the same text.
TEST(Driver, JSONDiffKeepsNullEmptyAndAbsentApart) {
  struct Case {
    std::string got, want;
    bool same;
  } cases[] = {
      {R"({"a":null})", R"({"a":null})", true},
      {R"({"a":null})", R"({"a":[]})", false},
      {R"({})", R"({"a":null})", false},
      {R"({"a":null})", R"({})", false},
      {R"({"b":1,"a":[1,{"c":""}]})", R"({"a":[1,{"c":""}],"b":1.0})", true},
      {R"([1,2])", R"([2,1])", false},
      {R"("1")", R"(1)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Diff(boost::json::parse(c.got), boost::json::parse(c.want)).empty(), c.same) << c.got << " vs " << c.want;
  }
}

// The broken inputs stop at different stages: "201" is taken for a header without a colon, "GET"
// has no target, "ok" is no number, and "{bad" is no JSON.
TEST(Driver, ParsesBlocksAndRefusesBrokenOnes) {
  auto cases = Parse("f.txt", "# c\nPOST /x?y=1\nA: {{v}}\n\n{\"b\":1}\n---\n201\n{\"ok\":true}\n===\nGET /y\n---\n204\n",
                     {{"v", "7"}});
  ASSERT_TRUE(cases) << cases.error().message();
  ASSERT_EQ(cases->size(), 2u);
  EXPECT_EQ((*cases)[0].headers[0].second, "7");
  EXPECT_EQ((*cases)[0].body, "{\"b\":1}");
  EXPECT_EQ((*cases)[0].status, 201);
  EXPECT_TRUE((*cases)[0].json.has_value());
  EXPECT_FALSE((*cases)[1].json.has_value());
  EXPECT_EQ((*cases)[1].line, 10);
  for (const char* bad : {"GET /x\n201\n", "GET\n---\n200\n", "GET /x\n---\nok\n", "GET /x\n---\n200\n{bad"}) {
    EXPECT_FALSE(Parse("f.txt", bad, {})) << bad;
  }
}

std::string S(const model::Uuid& id) { return tvorm::ToString(id); }

namespace json = boost::json;

// Every file under testdata/<family>/ against the daemon's router and a migrated
// database, behind the framework's authentication: "X-UserId" is resolved by the
// core-service client and the owner question answered by the identity client, both
// talking to tavsim, where the test's users are seeded.
class RouteFiles : public model::modeltest::MigratedTest {
 protected:
  template <typename... Args>
  void Exec(std::string_view sql, const Args&... args) {
    // A fatal assertion returns from Exec alone; the caller goes on with its next statement, and
    // the test is marked as failed.
    auto r = Db()->Query(ctx_, sql, args...);
    ASSERT_TRUE(r) << r.error().message();
  }
  void SetUp() override {
    MigratedTest::SetUp();
    StartSim();
    // A failed assertion in StartSim returns only from StartSim. Without this check the set-up
    // would go on and dereference core_, which may still be null.
    if (HasFatalFailure()) return;
    // Rows that others name by id go in first: the pool before the drive, the drive and the role
    // before the memberships.
    Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('pool1', 1, 'raid1')");
    Exec("INSERT INTO shared_drives (id, quota, type, name, acl_type, storage_pool_id) "
         "VALUES ($1::uuid, 0, 'shared', 'Team', 'rbac', 'pool1')",
         S(drive_));
    Exec("INSERT INTO roles (id, name) VALUES ($1::uuid, 'bare')", S(bare_));
    Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
         S(drive_), S(member_), S(bare_));
    // The viewer's role is not inserted by this set-up, so the migrated database has to hold it
    // already. The owner gets no membership row at all.
    Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
         S(drive_), S(viewer_), S(model::kViewerRoleID));
    auto filters = std::make_shared<Filters>(
        FilterDeps{.log = pellix::logger::Discard(), .db = Db(), .identity_owner = IdentityOwner(identity_)});
    engine_ = NewTree(filters, {}, {});
    auto strategy = std::make_shared<const tavos::AuthStrategy>(tavos::LookupThrough(*core_), pellix::logger::Discard());
    // Authentication wraps the router, so a request passes it before any route is matched.
    handler_ = tavos::Auth(std::move(strategy))(engine_->AsHandler());
  }
  void TearDown() override {
    // The client disconnects before the simulator it talks to is stopped. Both pointers are tested
    // because a set-up that ended early leaves them null.
    if (core_) core_->Disconnect();
    if (sim_) {
      EXPECT_TRUE(sim_->Stop());
    }
    MigratedTest::TearDown();
  }

  // The console's users as both services know them: the owner is marked for the core
  // service ("isOwner") and holds the owner's role for the identity service.
  void StartSim() {
    json::object state = tavsim::core::DefaultState();
    json::array users;
    users.push_back(json::object{{"id", S(owner_)},
                                 {"username", "owner"},
                                 {"isOwner", true},
                                 {"roles", json::array{json::object{{"system_key", "owner"}, {"level", 1}}}}});
    users.push_back(json::object{{"id", S(member_)}, {"username", "member"}});
    users.push_back(json::object{{"id", S(viewer_)}, {"username", "viewer"}});
    state["users"] = std::move(users);
    auto sim = tavsim::testing::Sim::Start({.state = std::move(state)});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);

    auto core = sim_->Ctl({{"cmd", "tavcore.info"}});
    ASSERT_TRUE(core) << core.error().message();
    brevane::tavcore::Settings s;
    s.host = json::value_to<std::string>(core->at("host"));
    s.grpc_address = json::value_to<std::string>(core->at("grpcAddress"));
    core_ = brevane::tavcore::New(s, nullptr, pellix::logger::Discard());
    core_->Connect();
    // Waits until the snapshot holds a MAC address, so no case is served before the core client
    // has received data.
    ASSERT_TRUE(pellix::testing::Eventually([&] { return !core_->SysInfoSnapshot().mac.empty(); }));

    auto identity = sim_->Ctl({{"cmd", "identity.info"}});
    ASSERT_TRUE(identity) << identity.error().message();
    identity_ = std::make_shared<const zulmgo::Client>(
        zulmgo::Options{.port = static_cast<int>(identity->at("port").as_int64()), .agent = "apitest/1"});
  }

  void RunFolder(const std::string& family) {
    // "stranger" is a fresh id seeded neither in the simulator nor in the database: well formed,
    // but with no user behind it. The ids are new for each test, so case files have to name them
    // through these variables.
    std::map<std::string, std::string> vars = {{"owner", S(owner_)},   {"member", S(member_)}, {"viewer", S(viewer_)},
                                               {"drive", S(drive_)},   {"stranger", S(tvorm::NewUuid())}};
    auto cases = Load(std::filesystem::path(TAVIX_API_TESTDATA) / family, vars);
    ASSERT_TRUE(cases) << cases.error().message();
    // An empty folder would otherwise pass without having served anything.
    ASSERT_FALSE(cases->empty()) << family;
    for (const auto& c : *cases) {
      // Just the peer address is set. Unlike SignInFromHeader, this hook leaves "X-UserId" to the
      // authentication inside handler_.
      std::string failure = apitest::Run(c, handler_, [](pellix::http::Request& r) { r.remote_ip = "127.0.0.1"; });
      // A non-fatal check, so one mismatch does not keep the remaining cases from running.
      EXPECT_TRUE(failure.empty()) << failure;
    }
  }

  pellix::Context ctx_ = pellix::Context::Background();
  model::Uuid drive_ = tvorm::NewUuid(), bare_ = tvorm::NewUuid();
  model::Uuid owner_ = tvorm::NewUuid(), member_ = tvorm::NewUuid(), viewer_ = tvorm::NewUuid();
  // Members are destroyed in reverse order, so the handler and the router go before the clients,
  // and the clients before the simulator.
  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::unique_ptr<brevane::tavcore::TavCore> core_;
  std::shared_ptr<const zulmgo::Client> identity_;
  std::shared_ptr<tree::Engine> engine_;
  pellix::http::Handler handler_;
};

TEST_F(RouteFiles, Core) { RunFolder("core"); }

}  // namespace
}  // namespace tavix::api::apitest
