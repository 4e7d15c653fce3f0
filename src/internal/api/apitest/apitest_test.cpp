#include "internal/api/apitest/apitest.h"

#include <gtest/gtest.h>

#include <set>

#include <boost/json/parse.hpp>

#include "brevane/pkg/auth/auth.h"
#include "internal/api/register.h"
#include "internal/model/modeltest/modeltest.h"
#include "pkg/tvorm/codec.h"

namespace tavix::api::apitest {
namespace {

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

// Every file under testdata/<family>/ against the daemon's router and a migrated
// database, with users resolved as the framework's authentication would.
class RouteFiles : public model::modeltest::MigratedTest {
 protected:
  template <typename... Args>
  void Exec(std::string_view sql, const Args&... args) {
    auto r = Db()->Query(ctx_, sql, args...);
    ASSERT_TRUE(r) << r.error().message();
  }
  void SetUp() override {
    MigratedTest::SetUp();
    Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('pool1', 1, 'raid1')");
    Exec("INSERT INTO shared_drives (id, quota, type, name, acl_type, storage_pool_id) "
         "VALUES ($1::uuid, 0, 'shared', 'Team', 'rbac', 'pool1')",
         S(drive_));
    Exec("INSERT INTO roles (id, name) VALUES ($1::uuid, 'bare')", S(bare_));
    Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
         S(drive_), S(member_), S(bare_));
    Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)",
         S(drive_), S(viewer_), S(model::kViewerRoleID));
    auto filters = std::make_shared<Filters>(FilterDeps{
        .log = pellix::logger::Discard(), .db = Db(), .identity_owner = [](std::string_view) -> pellix::Result<bool> {
          return false;
        }});
    engine_ = NewTree(filters, {}, {});
  }
  void RunFolder(const std::string& family) {
    std::map<std::string, std::string> vars = {{"owner", S(owner_)},   {"member", S(member_)}, {"viewer", S(viewer_)},
                                               {"drive", S(drive_)},   {"stranger", S(tvorm::NewUuid())}};
    auto cases = Load(std::filesystem::path(TAVIX_API_TESTDATA) / family, vars);
    ASSERT_TRUE(cases) << cases.error().message();
    ASSERT_FALSE(cases->empty()) << family;
    std::set<std::string> known = {S(owner_), S(member_), S(viewer_)};
    auto handler = engine_->AsHandler();
    for (const auto& c : *cases) {
      std::string failure = apitest::Run(c, handler, [&](pellix::http::Request& r) {
        r.remote_ip = "127.0.0.1";
        // The framework's authentication: a known id resolves, anything else is nobody.
        brevane::auth::User u;
        if (std::string id = r.headers.Get("X-UserId"); known.contains(id)) {
          u.UniqueID = id;
          u.IsOwner = id == S(owner_);
        }
        r.ctx = pellix::WithValue(r.ctx, brevane::auth::kUserKey, u);
      });
      EXPECT_TRUE(failure.empty()) << failure;
    }
  }

  pellix::Context ctx_ = pellix::Context::Background();
  model::Uuid drive_ = tvorm::NewUuid(), bare_ = tvorm::NewUuid();
  model::Uuid owner_ = tvorm::NewUuid(), member_ = tvorm::NewUuid(), viewer_ = tvorm::NewUuid();
  std::shared_ptr<tree::Engine> engine_;
};

TEST_F(RouteFiles, Core) { RunFolder("core"); }

}  // namespace
}  // namespace tavix::api::apitest
