#include "internal/api/storage/personal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "brevane/pkg/auth/auth.h"
#include "internal/api/apitest/apitest.h"
#include "internal/userservice/fixture_test.h"
#include "pellix/http/httptest/httptest.h"

namespace tavix::api::storage {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using model::Uuid;

struct Reply {
  int code = 0;
  json::value body;
};

class PersonalDriveRoutesTest : public userservice::usertest::UserServiceTest {
 protected:
  void SetUp() override {
    UserServiceTest::SetUp();
    auto deps = std::make_shared<PersonalDriveDeps>();
    deps_ = deps;
    deps->log = log_;
    deps->db = Db();
    deps->identity = identity_;
    deps->users = svc_.get();
    deps->events = events_;
    for (auto& r : PersonalDriveRoutes(deps)) routes_[r.handler] = std::move(r.api);
    // A manager and a plain user, both known to the identity service and the table.
    manager_ = AddIdentityUser("mona", "Mona", "Mona-Pass-123", true);
    ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(manager_), {}));
    user_ = AddIdentityUser("ulf", "Ulf", "Ulf-Pass-123");
    ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(user_), {}));
    profile_ = Local(user_).applied_policy_id;
  }

  Reply Call(const std::string& handler, const std::string& method, const std::string& target, const Uuid& caller,
             std::string body = "", std::map<std::string, std::string> vars = {}) {
    auto r = pellix::http::httptest::NewRequest(method, target, std::move(body));
    r.remote_ip = "127.0.0.1";
    r.vars = std::move(vars);
    if (!caller.is_nil()) r.headers.Set("X-UserId", tvorm::ToString(caller));
    brevane::auth::User u;
    u.UniqueID = caller.is_nil() ? "" : tvorm::ToString(caller);
    r.ctx = pellix::WithValue(r.ctx, brevane::auth::kUserKey, u);
    pellix::http::httptest::ResponseRecorder w;
    pellix::http::router::Context c(r, w);
    routes_.at(handler).handler(c);
    boost::system::error_code ec;
    json::value body_json = json::parse(w.body(), ec);
    return {w.code(), ec ? json::value(w.body()) : body_json};
  }
  Reply Activate(const Uuid& caller, const std::string& body) {
    return Call("createPersonalDrive", "POST", "/api/v1/systems/storage/personal", caller, body);
  }
  static std::string Message(const Reply& r) {
    const auto* err = r.body.is_object() ? r.body.as_object().if_contains("err") : nullptr;
    if (err == nullptr || !err->is_object()) return "";
    const auto& o = err->as_object();
    std::string out = std::string(o.at("msg").as_string());
    if (const auto* meta = o.if_contains("metadata"); meta != nullptr && meta->is_object()) {
      if (const auto* e = meta->as_object().if_contains("error")) out += " / " + std::string(e->as_string());
    }
    return out;
  }
  std::string Body(std::int64_t quota, const std::string& pool, const std::string& extra = "") {
    return fmt::format(R"({{"storageProfile": {{"id": "{}", "quota": {}, "storagePoolId": "{}"{}}}}})", tvorm::ToString(profile_),
                       quota, pool, extra);
  }

  // Runs the cases of a file of the transfer route, with work before and after each.
  void RunTransferCases(const std::string& file, const std::map<std::string, std::string>& vars,
                        const std::function<void(const apitest::Case&)>& before,
                        const std::function<void(const apitest::Case&)>& after) {
    std::ifstream in(std::string(TAVIX_STORAGE_TESTDATA) + "/" + file);
    std::stringstream text;
    text << in.rdbuf();
    auto cases = apitest::Parse(file, text.str(), vars);
    ASSERT_TRUE(cases) << cases.error().message();
    pellix::http::Handler handler = [this](pellix::http::ResponseWriter& w, pellix::http::Request& r) {
      pellix::http::router::Context c(r, w);
      routes_.at("transferPersonalDrive").handler(c);
    };
    auto prepare = [](pellix::http::Request& r) { apitest::SignInFromHeader(r); };
    for (const auto& c : *cases) {
      SCOPED_TRACE(c.comment);
      if (before) before(c);
      auto diff = apitest::Run(c, handler, prepare);
      if (after) after(c);
      EXPECT_TRUE(diff.empty()) << c.file << ":" << c.line << " " << diff;
    }
  }

  std::shared_ptr<PersonalDriveDeps> deps_;
  std::map<std::string, brevane::restful::API> routes_;
  Uuid manager_, user_, profile_;
};

TEST_F(PersonalDriveRoutesTest, AManagerActivatesAUsersDriveAndTheListShowsItWithItsQuota) {
  // Before: the user's profile has quota 0 and is only listed on request.
  auto before = Call("getPersonalDrives", "GET", "/api/v1/systems/storage/personal", manager_);
  ASSERT_EQ(before.code, 200) << json::serialize(before.body);
  EXPECT_EQ(before.body.at("total").as_int64(), 0);
  auto all = Call("getPersonalDrives", "GET", "/api/v1/systems/storage/personal?noPersonalDrive=true", manager_);
  EXPECT_EQ(all.body.at("total").as_int64(), 2);

  auto r = Activate(manager_, Body(5, "p1"));
  ASSERT_EQ(r.code, 200) << json::serialize(r.body);
  EXPECT_EQ(r.body.at("data"), "OK");
  const std::string drive = Svc("p1") + "/homes/ulf";
  EXPECT_TRUE(fs::is_directory(drive + "/.data"));
  EXPECT_TRUE(fs::is_directory(drive + "/.trashcan"));

  auto after = Call("getPersonalDrives", "GET", "/api/v1/systems/storage/personal", manager_);
  ASSERT_EQ(after.code, 200);
  ASSERT_EQ(after.body.at("total").as_int64(), 1);
  const auto& item = after.body.at("data").as_array().at(0).as_object();
  EXPECT_EQ(item.at("storageProfile").at("quota").as_int64(), 5);
  EXPECT_EQ(item.at("storageProfile").at("id").as_string(), tvorm::ToString(profile_));
  EXPECT_EQ(item.at("user").at("id").as_string(), tvorm::ToString(user_));
  EXPECT_EQ(item.at("user").at("firstName").as_string(), "Ulf");

  // The owner reads it; another user may not.
  auto own = Call("getPersonalDrive", "GET", "/x", user_, "", {{"storageProfileId", tvorm::ToString(profile_)}});
  EXPECT_EQ(own.code, 200) << json::serialize(own.body);
  const Uuid other = AddIdentityUser("oli", "Oli", "Oli-Pass-123");
  ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(other), {}));
  auto foreign = Call("getPersonalDrive", "GET", "/x", other, "", {{"storageProfileId", tvorm::ToString(profile_)}});
  EXPECT_EQ(foreign.code, 403);
  auto unknown = Call("getPersonalDrive", "GET", "/x", manager_, "", {{"storageProfileId", tvorm::ToString(tvorm::NewUuid())}});
  EXPECT_EQ(unknown.code, 404);
  EXPECT_EQ(Message(unknown), "not found");

  // The manager resizes it.
  auto resized = Call("updatePersonalDrive", "PATCH", "/api/v1/systems/storage/personal", manager_,
                      fmt::format(R"({{"storageProfile": {{"id": "{}", "quota": -1}}}})", tvorm::ToString(profile_)));
  EXPECT_EQ(resized.code, 200) << json::serialize(resized.body);
  EXPECT_EQ(Local(user_).applied_policy->quota, -1);
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    for (const auto& e : events_->Entries()) {
      if (e.catalogue.message == "PersonalDriveStorageSizeChangedV1") {
        return e.catalogue.data.at("storageSize").as_string() == "the same size as the console";
      }
    }
    return false;
  }));
  bool activated = false;
  for (const auto& e : events_->Entries()) activated |= e.catalogue.message == "PersonalDriveActivatedV1";
  EXPECT_TRUE(activated);
}

TEST_F(PersonalDriveRoutesTest, ActivationRefusesBadRequestsCallersAndPools) {
  struct Case {
    std::string name;
    Uuid caller;
    std::string body;
    int want_code;
    std::string want_message;
  };
  const Uuid nobody{};
  for (const Case& c : std::vector<Case>{
           // The request carries the empty user record, whose id is no UUID.
           {"not signed in", nobody, Body(5, "p1"), 403, "invalid auth user ID"},
           {"no manager", user_, Body(5, "p1"), 403, "Forbidden"},
           {"empty quota", manager_, Body(0, "p1"), 400, "Bad Request / empty storage profile quota"},
           {"limit below -1", manager_, Body(-2, "p1"), 400, "Bad Request / invalid limit"},
           {"bad property", manager_, Body(5, "p1", R"(, "compressionLevel": "max")"), 400, ""},
           {"property off ZFS", manager_, Body(5, "p1", R"(, "compressionLevel": "high")"), 400,
            "Bad Request / unsupported properties update"},
           {"no pool", manager_, R"({"storageProfile": {"id": ")" + tvorm::ToString(profile_) + R"(", "quota": 5}})", 400, ""},
           {"unknown pool", manager_, Body(5, "p9"), 400, "Bad Request / storage pool not found"},
           {"pool not ready", manager_, Body(5, "p2"), 403, "storage pool not ready"},
           {"profile nobody applies", manager_,
            R"({"storageProfile": {"id": ")" + tvorm::ToString(tvorm::NewUuid()) + R"(", "quota": 5, "storagePoolId": "p1"}})",
            500, "Internal Server Error / internal error"},
       }) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(pools_->mu);
      pools_->states["p2"] = userservice::PoolProvision::kFailed;
    }
    auto r = Activate(c.caller, c.body);
    EXPECT_EQ(r.code, c.want_code) << json::serialize(r.body);
    if (!c.want_message.empty()) {
      EXPECT_EQ(Message(r), c.want_message);
    }
  }
  EXPECT_FALSE(fs::exists(Svc("p1") + "/homes/ulf"));
  EXPECT_EQ(Local(user_).applied_policy->quota, 0);
}

TEST_F(PersonalDriveRoutesTest, ARemovedUsersDriveIsNobodysAndOnlyManagersReadIt) {
  userservice::User gone = MakeUserWithDrive("gina", "Gina Gone");
  ASSERT_TRUE(svc_->DeleteUser(nullptr, gone, {}));
  const std::map<std::string, std::string> vars{{"storageProfileId", tvorm::ToString(gone.applied_policy_id)}};
  EXPECT_EQ(Call("getPersonalDrive", "GET", "/x", user_, "", vars).code, 403);
  auto r = Call("getPersonalDrive", "GET", "/x", manager_, "", vars);
  ASSERT_EQ(r.code, 200) << json::serialize(r.body);
  EXPECT_EQ(r.body.at("data").at("user").at("id").as_string(), "");
  EXPECT_EQ(r.body.at("data").at("storageProfile").at("name").as_string(), "Gina Gone");
  EXPECT_EQ(r.body.at("data").at("storageProfile").at("quota").as_int64(), -1);
}

TEST_F(PersonalDriveRoutesTest, ADeactivatedUsersDriveIsTransferredOnceAndNeverIntoAFullDrive) {
  // Ulf's drive on p1, deactivated; Tess's drive on p2 receives it.
  model::Policy p = *Local(user_).applied_policy;
  p.enable = true;
  p.quota = 5;
  p.storage_pool_id = "p1";
  ASSERT_TRUE(svc_->CreatePersonalDrive(p, std::nullopt));
  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE policies SET enable = false WHERE id = $1::uuid", tvorm::ToString(profile_)));
  std::ofstream(Svc("p1") + "/homes/ulf/.data/report.txt") << "quarterly";
  const Uuid tess = AddIdentityUser("tess", "Tess", "Tess-Pass-123");
  ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(tess), {}));
  model::Policy q = *Local(tess).applied_policy;
  q.enable = true;
  q.quota = 5;
  q.storage_pool_id = "p2";
  ASSERT_TRUE(svc_->CreatePersonalDrive(q, std::nullopt));

  const std::map<std::string, std::string> vars{{"manager", tvorm::ToString(manager_)}, {"ulf", tvorm::ToString(user_)},
                                                {"tess", tvorm::ToString(tess)}, {"drive", tvorm::ToString(profile_)}};
  RunTransferCases("transfer.txt", vars, [&](const apitest::Case& c) {
    if (c.comment.find("full") != std::string::npos) {
      ASSERT_TRUE(tvdc_->DriveQuotaSet(ctx_, Svc("p2") + "/homes/tess", "1"));
    } else {
      ASSERT_TRUE(tvdc_->DriveQuotaSet(ctx_, Svc("p2") + "/homes/tess", "none"));
    }
    if (c.comment.find("being transferred") != std::string::npos) {
      ASSERT_TRUE(deps_->transferring->Add(tvorm::ToString(profile_), tvorm::ToString(tess)));
    }
  }, [&](const apitest::Case& c) {
    deps_->transferring->Delete(tvorm::ToString(profile_));
    if (c.comment.find("full") != std::string::npos || c.comment.find("own owner") != std::string::npos) {
      EXPECT_TRUE(fs::exists(Svc("p1") + "/homes/ulf/.data/report.txt")) << c.comment << ": nothing moved";
    }
  });
  EXPECT_TRUE(fs::exists(Svc("p2") + "/homes/tess/.data/Ulf Doe/report.txt"));
  EXPECT_EQ(Local(user_).applied_policy->quota, 0);
}

TEST_F(PersonalDriveRoutesTest, ARemovedUsersDriveInThePoolsTrashIsTransferredByAManagerOnly) {
  userservice::User gone = MakeUserWithDrive("gina", "Gina Gone");
  std::ofstream(Svc("p1") + "/homes/gina/.data/notes.txt") << "left behind";
  ASSERT_TRUE(svc_->DeleteUser(nullptr, gone, {}));
  model::Policy p = *Local(user_).applied_policy;
  p.enable = true;
  p.quota = -1;
  p.storage_pool_id = "p2";
  ASSERT_TRUE(svc_->CreatePersonalDrive(p, std::nullopt));
  const std::map<std::string, std::string> vars{{"manager", tvorm::ToString(manager_)}, {"ulf", tvorm::ToString(user_)},
                                                {"drive", tvorm::ToString(gone.applied_policy_id)}};
  RunTransferCases("transfer_removed.txt", vars, nullptr, nullptr);
  EXPECT_TRUE(fs::exists(Svc("p2") + "/homes/ulf/.data/Gina Gone/notes.txt"));
  EXPECT_FALSE(fs::exists(Svc("p1") + "/.trashcan/homes/Gina Gone"));
}

}  // namespace
}  // namespace tavix::api::storage
