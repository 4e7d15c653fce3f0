#include "pkg/zulmgo/zulmgo.h"

#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "sim/testing/sim.h"

namespace tavix::zulmgo {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr char kAlice[] = "6f1c2e4a-9b3d-4c5e-8f70-112233445566";
constexpr char kBob[] = "11111111-2222-3333-4444-555555555555";
constexpr char kNobody[] = "99999999-2222-3333-4444-555555555555";
constexpr char kStaff[] = "aaaaaaaa-2222-3333-4444-555555555555";

Uuid Id(std::string_view s) { return tvorm::ParseUuid(s).value(); }

std::string S(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : json::serialize(v); }

// The outcome of a call without its value.
template <typename T>
pellix::Status Outcome(const pellix::Result<T>& r) {
  if (r) return pellix::Ok();
  return pellix::Fail(r.error());
}

json::object InitialState() {
  return json::object{
      {"users", json::array{json::object{{"id", kAlice},
                                         {"username", "alice"},
                                         {"password", "alice-pw"},
                                         {"first_name", "Alice"},
                                         {"last_name", "Liddell"},
                                         {"email", "alice@example.com"},
                                         {"scopes", json::array{"manage:controller:drive"}},
                                         {"assignments", json::array{"drive:local-access", "other:x"}}},
                            json::object{{"id", kBob}, {"username", "bob"}, {"password", "bob-pw"}, {"mfa", true}}}},
      {"groups", json::array{json::object{
                     {"id", kStaff}, {"name", "staff"}, {"system_name", "staff"}, {"users", json::array{kAlice, kBob}}}}},
  };
}

class ZulmgoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = tavsim::testing::Sim::Start({.state = InitialState()});
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto info = sim_->Ctl({{"cmd", "identity.info"}});
    ASSERT_TRUE(info) << info.error().message();
    port_ = static_cast<int>(info->at("port").as_int64());
    client_ = NewClient(1h);
  }

  std::unique_ptr<Client> NewClient(std::chrono::steady_clock::duration expiry,
                                    pellix::clock::Clock* clock = nullptr) const {
    return std::make_unique<Client>(
        Options{.port = port_, .agent = "tavix-drive/9.9", .cache_expiry = expiry, .clock = clock});
  }

  void Ctl(json::object req) const {
    auto r = sim_->Ctl(req);
    ASSERT_TRUE(r) << json::serialize(req) << ": " << r.error().message();
  }
  void Set(std::string_view key, json::value value) const {
    Ctl({{"cmd", "identity.set"}, {"key", key}, {"value", std::move(value)}});
  }
  void Fault(std::string_view method, std::string_view path, int status, json::value answer, int times = 1) const {
    Ctl({{"cmd", "identity.fault"}, {"method", method}, {"path", path}, {"status", status}, {"answer", answer},
         {"times", times}});
  }
  // The requests the service saw since the last call, oldest first.
  json::array Requests() const {
    auto r = sim_->Ctl({{"cmd", "identity.requests"}});
    EXPECT_TRUE(r);
    Ctl({{"cmd", "identity.reset"}});
    return r ? r->at("requests").as_array() : json::array();
  }
  json::object LastRequest() const {
    auto all = Requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? json::object() : all.back().as_object();
  }
  json::object StateUser(std::string_view id) const {
    auto r = sim_->Ctl({{"cmd", "state.get"}, {"section", "users"}});
    EXPECT_TRUE(r);
    for (const auto& u : r->at("state").as_array()) {
      if (u.as_object().at("id").as_string() == id) return u.as_object();
    }
    return {};
  }

  std::unique_ptr<tavsim::testing::Sim> sim_;
  int port_ = 0;
  std::unique_ptr<Client> client_;
};

TEST_F(ZulmgoTest, GetUserAndNotFound) {
  auto alice = client_->GetUser(kAlice);
  ASSERT_TRUE(alice) << alice.error().message();
  EXPECT_EQ(tvorm::ToString(alice->id), kAlice);
  EXPECT_EQ(alice->username, "alice");
  EXPECT_TRUE(alice->password.empty());
  EXPECT_TRUE(alice->IsAdmin());
  auto req = LastRequest();
  EXPECT_EQ(req.at("method"), "GET");
  EXPECT_EQ(S(req.at("path")), std::string("/api/v2/user/") + kAlice);
  EXPECT_EQ(req.at("headers").as_object().at("user-agent"), "tavix-drive/9.9");
  EXPECT_FALSE(req.at("headers").as_object().contains("content-type"));

  auto missing = client_->GetUser(kNobody);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), kUserNotFound));
  EXPECT_EQ(missing.error().message(), std::string("user not found: ") + kNobody);

  // Ids go out in canonical form.
  ASSERT_TRUE(client_->GetUser("6F1C2E4A-9B3D-4C5E-8F70-112233445566"));
  EXPECT_EQ(S(LastRequest().at("path")), std::string("/api/v2/user/") + kAlice);
}

TEST_F(ZulmgoTest, NonUuidIdsAreRefusedBeforeSending) {
  const pellix::Context ctx = pellix::Context::Background();
  for (const std::string bad : {"", "alice", "../users/search", "6f1c2e4a-9b3d-4c5e-8f70-11223344556/",
                                "6f1c2e4a-9b3d-4c5e-8f70-11223344556\n", "{6f1c2e4a-9b3d-4c5e-8f70-112233445566}"}) {
    pellix::http::Request incoming;
    std::vector<pellix::Status> results = {
        Outcome(client_->GetUser(bad)),
        client_->UpdateUserStatus(bad, "active"),
        Outcome(client_->GetLocalCred(bad)),
        Outcome(client_->UpdateAvatar(bad, incoming)),
        Outcome(client_->GetADConfig(ctx, bad)),
        Outcome(client_->GetLastADImportRecord(ctx, bad)),
        Outcome(client_->GetADUsers(ctx, bad, 1, 10)),
        Outcome(client_->CreateUser(pellix::WithValue(ctx, kContextKeyUserID, bad + "x"), {})),
    };
    for (std::size_t i = 0; i < results.size(); ++i) {
      ASSERT_FALSE(results[i]) << "call " << i << " with " << bad;
      EXPECT_TRUE(pellix::Is(results[i].error(), kInvalidID)) << results[i].error().message();
    }
  }
  EXPECT_TRUE(Requests().empty());
}

TEST_F(ZulmgoTest, SegmentsAndQueriesAreEncoded) {
  ASSERT_TRUE(client_->RemoveUserAssignments({.user_id = Id(kAlice), .has_local_access = true, .has_usb_drives = true}));
  EXPECT_EQ(S(LastRequest().at("path")),
            std::string("/api/v2/user/") + kAlice + "/assignment/drive%3Alocal-access%2Cdrive%3Ausb-drives");
  // No flag: no names, and no trailing slash.
  ASSERT_TRUE(client_->RemoveUserAssignments({.user_id = Id(kAlice)}));
  EXPECT_EQ(S(LastRequest().at("path")), std::string("/api/v2/user/") + kAlice + "/assignment");

  auto found = client_->GetUsers("a&b=c d/");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(LastRequest().at("query"), "condition=a%26b%3Dc%20d%2F");
  EXPECT_TRUE((*found)->empty());
  ASSERT_TRUE(client_->GetUsers(""));
  EXPECT_EQ(LastRequest().at("query"), "condition=");
}

TEST_F(ZulmgoTest, CreateUpdateAndDeleteUsers) {
  TavosUser carol;
  carol.username = "carol";
  carol.password = "carol-pw";
  carol.first_name = "Carol";
  const auto ctx = pellix::WithValue(pellix::Context::Background(), kContextKeyUserID, std::string(kAlice));
  auto created = client_->CreateUser(ctx, carol);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_NE(created->id, Uuid{});
  EXPECT_EQ(created->first_name, "Carol");
  auto req = LastRequest();
  EXPECT_EQ(req.at("headers").as_object().at("x-userid"), kAlice);
  auto sent = json::parse(req.at("body").as_string()).as_object();
  EXPECT_EQ(sent.at("username"), "carol");
  EXPECT_EQ(sent.at("password"), "carol-pw");
  EXPECT_FALSE(sent.contains("email"));  // empty keys are left out

  // Without an acting user no header is sent; a taken name is the service's error.
  auto dup = client_->CreateUser(pellix::Context::Background(), carol);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "msg: user already exists, error: ");
  EXPECT_FALSE(LastRequest().at("headers").as_object().contains("x-userid"));

  TavosUser update = *created;
  update.last_name = "Jones";
  ASSERT_TRUE(client_->UpdateUser(update));
  EXPECT_EQ(client_->GetUser(tvorm::ToString(created->id))->last_name, "Jones");

  struct Case {
    std::string status, path_end, stored;
  };
  for (const Case& tc : std::vector<Case>{{"deactivated", "/deactivate", "deactivated"},
                                          {"active", "/active", "active"},
                                          {"Deactivated", "/active", "active"},
                                          {"pending", "/active", "active"}}) {
    ASSERT_TRUE(client_->UpdateUserStatus(kBob, tc.status));
    auto r = LastRequest();
    EXPECT_EQ(r.at("method"), "PUT");
    EXPECT_TRUE(r.at("path").as_string().ends_with(tc.path_end)) << tc.status;
    EXPECT_EQ(S(StateUser(kBob).at("status")), tc.stored);
  }

  ASSERT_TRUE(client_->DeleteUser(created->id));
  EXPECT_TRUE(pellix::Is(client_->GetUser(tvorm::ToString(created->id)).error(), kUserNotFound));
  auto again = client_->DeleteUser(created->id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("msg: user not found, error: ")) << again.error().message();
  EXPECT_FALSE(client_->UpdateUserStatus(kNobody, "active"));
}

TEST_F(ZulmgoTest, LocalCredentialsAndAvatar) {
  auto none = client_->GetLocalCred(kAlice);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "msg: no local credential, error: ");

  TavosUser admin;
  admin.id = Id(kAlice);
  admin.username = "alice";
  admin.password = "smb-secret";
  ASSERT_TRUE(client_->UpdateAdmin(admin));
  EXPECT_EQ(S(LastRequest().at("path")), std::string("/api/v2/driver/user/") + kAlice + "/local_credentials");
  EXPECT_EQ(client_->GetLocalCred(kAlice).value_or(""), "smb-secret");

  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100000, '\0');
  pellix::http::Request incoming;
  incoming.headers.Set("Content-Type", "image/png");
  incoming.content_length = png.size();
  incoming.SetBody(std::make_unique<pellix::http::StringBodyReader>(png));
  auto url = client_->UpdateAvatar(kAlice, incoming);
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, std::string("/avatars/") + kAlice);
  auto req = LastRequest();
  EXPECT_EQ(req.at("headers").as_object().at("content-type"), "image/png");
  EXPECT_EQ(req.at("bodySize").as_int64(), static_cast<std::int64_t>(png.size()));
  EXPECT_EQ(client_->GetUser(kAlice)->GetAvatarPath(), std::string("/proxy/users/avatars/") + kAlice);

  pellix::http::Request text;
  text.headers.Set("Content-Type", "text/plain");
  text.content_length = std::nullopt;  // streamed without a length
  text.SetBody(std::make_unique<pellix::http::StringBodyReader>("hello"));
  auto refused = client_->UpdateAvatar(kAlice, text);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "msg: unsupported avatar type, error: text/plain");
}

TEST_F(ZulmgoTest, VerifyUserPassword) {
  EXPECT_TRUE(client_->VerifyUserPassword("alice", "alice-pw"));
  auto body = json::parse(LastRequest().at("body").as_string()).as_object();
  EXPECT_EQ(body, (json::object{{"username", "alice"},
                                {"password", "alice-pw"},
                                {"token", ""},
                                {"send_default_mfa", false},
                                {"source", "drive"}}));
  // Bob must pass a second step: the service answers 401 with 430022, which counts as success.
  EXPECT_TRUE(client_->VerifyUserPassword("bob", "bob-pw"));
  EXPECT_TRUE(pellix::Is(client_->VerifyUserPassword("alice", "wrong").error(), kInvalidUsernameOrPassword));
  EXPECT_TRUE(pellix::Is(client_->VerifyUserPassword("nobody", "x").error(), kInvalidUsernameOrPassword));

  struct Case {
    std::string name;
    int status;
    json::value answer;
    const pellix::Sentinel* want;  // null: success
  };
  const std::vector<Case> cases = {
      {"200 code 1", 200, json::object{{"code", 1}}, nullptr},
      {"401 code 430022", 401, json::object{{"code", 430022}}, nullptr},
      {"429 code 1", 429, json::object{{"code", 1}}, &kTooManyRequests},
      {"200 code -19", 200, json::object{{"code", -19}}, &kTooManyRequests},
      {"200 code 0", 200, json::object{{"code", 0}}, &kInvalidUsernameOrPassword},
      {"500 code 1", 500, json::object{{"code", 1}}, &kInvalidUsernameOrPassword},
  };
  for (const Case& tc : cases) {
    Fault("POST", "/api/v2/login_v2", tc.status, tc.answer);
    auto st = client_->VerifyUserPassword("alice", "alice-pw");
    if (tc.want == nullptr) {
      EXPECT_TRUE(st) << tc.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << tc.name;
      EXPECT_TRUE(pellix::Is(st.error(), *tc.want)) << tc.name << ": " << st.error().message();
    }
  }
  // A body that is not JSON fails on decoding, before the status is looked at.
  Ctl({{"cmd", "identity.fault"}, {"method", "POST"}, {"path", "/api/v2/login_v2"}, {"status", 429},
       {"body", "<html>slow down</html>"}});
  auto html = client_->VerifyUserPassword("alice", "alice-pw");
  ASSERT_FALSE(html);
  EXPECT_FALSE(pellix::Is(html.error(), kTooManyRequests));
  EXPECT_NE(html.error().message().find("decode answer"), std::string::npos) << html.error().message();

  // The service's own limit on failed sign-ins.
  Set("loginLimit", 2);
  Ctl({{"cmd", "identity.reset"}});
  EXPECT_TRUE(pellix::Is(client_->VerifyUserPassword("alice", "w1").error(), kInvalidUsernameOrPassword));
  EXPECT_TRUE(pellix::Is(client_->VerifyUserPassword("alice", "w2").error(), kInvalidUsernameOrPassword));
  EXPECT_TRUE(pellix::Is(client_->VerifyUserPassword("alice", "alice-pw").error(), kTooManyRequests));
}

TEST_F(ZulmgoTest, Assignments) {
  const std::vector<UserPermission> perms = {
      {.user_id = Id(kAlice), .has_personal_drive = true, .has_shared_drives = true},
      {.user_id = Id(kBob)},
  };
  ASSERT_TRUE(client_->ReplaceAllUsersAssignments(perms));
  auto req = LastRequest();
  EXPECT_EQ(req.at("path"), "/api/v2/users/assignments/by_app/drive");
  EXPECT_EQ(json::parse(req.at("body").as_string()),
            json::parse(std::string(R"([{"user_id":")") + kAlice +
                        R"(","assignments":["drive:personal-drive","drive:shared-drives"]},{"user_id":")" + kBob +
                        R"(","assignments":[]}])"));
  EXPECT_EQ(StateUser(kAlice).at("assignments"), (json::array{"other:x", "drive:personal-drive", "drive:shared-drives"}));

  // Only the listed users' drive assignments are replaced: an empty list or another
  // user's entry leaves Alice's as they are.
  ASSERT_TRUE(client_->ReplaceAllUsersAssignments({}));
  EXPECT_EQ(LastRequest().at("body"), "[]");
  EXPECT_EQ(StateUser(kAlice).at("assignments"), (json::array{"other:x", "drive:personal-drive", "drive:shared-drives"}));
  ASSERT_TRUE(client_->ReplaceAllUsersAssignments({{.user_id = Id(kBob), .has_usb_drives = true}}));
  EXPECT_EQ(StateUser(kAlice).at("assignments"), (json::array{"other:x", "drive:personal-drive", "drive:shared-drives"}));
  EXPECT_EQ(StateUser(kBob).at("assignments"), (json::array{"drive:usb-drives"}));
  ASSERT_TRUE(client_->ReplaceAllUsersAssignments({{.user_id = Id(kAlice)}}));
  EXPECT_EQ(StateUser(kAlice).at("assignments"), (json::array{"other:x"}));
  ASSERT_TRUE(client_->ReplaceAllUsersAssignments({{.user_id = Id(kBob)}}));

  ASSERT_TRUE(client_->AddUserAssignments({.user_id = Id(kBob)}));
  EXPECT_EQ(LastRequest().at("body"), "[]");
  ASSERT_TRUE(client_->AddUserAssignments({.user_id = Id(kBob), .has_usb_drives = true}));
  EXPECT_EQ(LastRequest().at("body"), R"(["drive:usb-drives"])");
  ASSERT_TRUE(client_->AddUserAssignments({.user_id = Id(kBob), .has_local_access = true}));
  EXPECT_EQ(StateUser(kBob).at("assignments"), (json::array{"drive:usb-drives", "drive:local-access"}));
  ASSERT_TRUE(client_->RemoveUserAssignments({.user_id = Id(kBob), .has_usb_drives = true}));
  EXPECT_EQ(StateUser(kBob).at("assignments"), (json::array{"drive:local-access"}));

  auto missing = client_->AddUserAssignments({.user_id = Id(kNobody), .has_usb_drives = true});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "msg: user not found");
}

TEST_F(ZulmgoTest, CachedUserList) {
  auto first = client_->GetAllUsersWithCache();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)->size(), 2u);
  Ctl({{"cmd", "user.add"}, {"user", {{"id", kNobody}, {"username", "zed"}}}});
  auto second = client_->GetAllUsersWithCache();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get(), first->get());  // the same shared list
  EXPECT_EQ(Requests().size(), 1u);

  // A fresh fetch through the maps leaves the cache as it was.
  auto fresh = helper::GetUserMap(*client_, helper::WithNoCache());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->size(), 3u);
  EXPECT_EQ((*client_->GetAllUsersWithCache())->size(), 2u);
  auto names = helper::GetUserFullNameMap(*client_);
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->contains("alice"));
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(ZulmgoTest, CacheExpiry) {
  // With a zero expiry every call fetches.
  auto zero = NewClient(std::chrono::steady_clock::duration::zero());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(zero->GetAllUsersWithCache());
  EXPECT_EQ(Requests().size(), 3u);

  const auto expiry = 200ms;
  pellix::clock::FakeClock clock;
  auto c = NewClient(expiry, &clock);
  ASSERT_TRUE(c->GetAllUsersWithCache());
  Ctl({{"cmd", "user.add"}, {"user", {{"id", kNobody}, {"username", "zed"}}}});
  clock.Advance(expiry);
  EXPECT_EQ((*c->GetAllUsersWithCache())->size(), 2u);  // still fresh at its expiry
  clock.Advance(1ms);
  // Stale: the refresh fails, and the next call refreshes again.
  Fault("GET", "/api/v2/users/search", 500, json::object{{"code", 0}, {"msg", "busy"}, {"error", "db"}});
  auto failed = c->GetAllUsersWithCache();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "msg: busy, error: db");
  auto refreshed = c->GetAllUsersWithCache();
  ASSERT_TRUE(refreshed);
  EXPECT_EQ((*refreshed)->size(), 3u);
}

TEST_F(ZulmgoTest, ConcurrentStaleReadersFetchOnce) {
  auto c = NewClient(1h);
  std::atomic<int> ok = 0;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (auto r = c->GetAllUsersWithCache(); r && (*r)->size() == 2) ++ok;
      });
    }
  }
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(Requests().size(), 1u);
}

TEST_F(ZulmgoTest, WorkspaceFacts) {
  EXPECT_EQ(client_->GetIdentitySettings(kSettingAutoSendEmail).error().message(),
            "setting [auto_send_email] does not exist");
  Set("settings", json::object{{"auto_send_email", true}, {"other", "x"}});
  EXPECT_EQ(client_->GetIdentitySettings(kSettingAutoSendEmail), true);
  EXPECT_EQ(client_->GetIdentitySettings("other").error().message(), "setting [other] does not exist");

  struct Case {
    json::value services;
    std::optional<bool> want;
    std::string error;
  };
  for (const Case& tc : std::vector<Case>{
           {json::object{{"drive", {{"enabled", true}}}}, true, ""},
           {json::object{{"drive", {{"enabled", false}}}}, false, ""},
           {json::object{{"photos", {{"enabled", true}}}}, std::nullopt, "service [drive] does not exist"},
           {json::object{{"drive", json::object{}}}, std::nullopt, "enabled field does not exist"},
           {json::object{{"drive", {{"enabled", "yes"}}}}, std::nullopt, "enabled field does not exist"},
       }) {
    Set("services", tc.services);
    auto got = client_->GetIdentityServiceEnableStatus(kServiceDrive);
    if (tc.want) {
      EXPECT_EQ(got.value_or(!*tc.want), *tc.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), tc.error);
    }
  }

  Set("info", json::object{{"features", json::array{"userConsolidationViaGlobalFunc", "x"}},
                           {"qvid_adopted", true},
                           {"qvid", {{"agent_id", "a"}, {"env", {{"admin_portal", "https://portal"}}}}},
                           {"build", {{"version", "1"}}}});
  auto info = client_->GetIdentityEnterpriseInfo();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(info->adopted);
  EXPECT_EQ(info->admin_portal, "https://portal");
  EXPECT_FALSE(info->xqs_adopted);
  auto features = client_->GetSupportedFeatures();
  ASSERT_TRUE(features);
  EXPECT_TRUE(features->user_consolidation_via_global_func);
  EXPECT_FALSE(features->drive_ui_component_for_user_consolidation);

  Fault("GET", "/api/v2/info", 200, json::object{{"code", 7}, {"msg", "m"}, {"error", "e"}});
  EXPECT_EQ(client_->GetSupportedFeatures().error().message(), "msg: m, error: e");
}

TEST_F(ZulmgoTest, DirectoryConfig) {
  const auto ctx = pellix::Context::Background();
  auto unregistered = client_->GetADConfig(ctx, kAlice);
  ASSERT_FALSE(unregistered);
  EXPECT_TRUE(pellix::Is(unregistered.error(), kDirectoryNotRegistered));
  auto req = LastRequest();
  EXPECT_EQ(req.at("path"), "/directory/api/v1/admin/ldap/config/base");
  EXPECT_EQ(req.at("query"), "unmask=true");
  EXPECT_EQ(req.at("headers").as_object().at("x-userid"), kAlice);

  json::object ldap{{"agent_id", "a1"}, {"bind_dn", "cn=admin,dc=corp"}, {"host", "dc.corp"}, {"ldap_impl", "x"},
                    {"port", 636},       {"root_dn", "dc=corp"},           {"ssl", true},        {"type", "AD"},
                    {"bind_password", "bind-secret"}, {"status", "ACTIVATED"}};
  Set("directory", json::object{{"ldap", ldap}});
  auto cfg = client_->GetADConfig(ctx, kAlice);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->bind_dn, "cn=admin,dc=corp");
  EXPECT_EQ(cfg->host, "dc.corp");
  EXPECT_EQ(cfg->port, 636);
  EXPECT_TRUE(cfg->ssl);
  EXPECT_EQ(cfg->root_dn, "dc=corp");
  EXPECT_EQ(cfg->bind_password, "bind-secret");
  EXPECT_EQ(cfg->status, kADStatusActivated);

  ldap["status"] = "PAUSED";
  Set("directory", json::object{{"ldap", ldap}});
  EXPECT_EQ(client_->GetADConfig(ctx, kAlice)->status, "");
  ldap["type"] = "LDAP";
  Set("directory", json::object{{"ldap", ldap}});
  EXPECT_TRUE(pellix::Is(client_->GetADConfig(ctx, kAlice).error(), kNotAnADConfig));

  const std::string path = "/directory/api/v1/admin/ldap/config/base";
  Fault("GET", path, 502, json::object{{"error", "upstream"}});
  auto bad_gateway = client_->GetADConfig(ctx, kAlice);
  ASSERT_FALSE(bad_gateway);
  EXPECT_EQ(bad_gateway.error().message(), R"(HTTP 502 Bad Gateway, body: {"error":"upstream"})");
  Fault("GET", path, 200, json::object{{"code", 1}, {"codeS", "CODE_SUCCESS"}, {"msg", ""}, {"data", nullptr}});
  EXPECT_TRUE(pellix::Is(client_->GetADConfig(ctx, kAlice).error(), kInvalidLDAPConfig));
  Fault("GET", path, 200, json::object{{"code", 9}, {"codeS", "CODE_BUSY"}, {"msg", "later"}});
  EXPECT_EQ(client_->GetADConfig(ctx, kAlice).error().message(), "code: 9, codeS: CODE_BUSY, msg: later");
}

TEST_F(ZulmgoTest, DirectoryImports) {
  const auto ctx = pellix::Context::Background();
  EXPECT_TRUE(pellix::Is(client_->GetLastADImportRecord(ctx, kAlice).error(), kDirectoryNotRegistered));
  EXPECT_EQ(client_->GetADUsers(ctx, kAlice, 1, 2).error().message(),
            "code: 0, codeS: CODE_DIRECTORY_NOT_REGISTERED, msg: directory not registered");

  json::array users;
  for (int i = 0; i < 5; ++i) {
    users.push_back(json::object{{"attribute", {{"dn", fmt::format("cn=u{},dc=corp", i)}}},
                                 {"email", fmt::format("u{}@corp", i)},
                                 {"match_user_id", i == 0 ? kAlice : ""}});
  }
  Set("directory", json::object{{"ldap", {{"type", "AD"}}}, {"importRecords", json::array{}}, {"users", users}});
  EXPECT_EQ(client_->GetLastADImportRecord(ctx, kAlice).error().message(), "empty import record");
  auto req = LastRequest();
  EXPECT_EQ(req.at("method"), "POST");
  EXPECT_EQ(req.at("query"), "page_num=1&page_size=1");

  Set("directory", json::object{{"ldap", {{"type", "AD"}}},
                                {"importRecords", json::array{{{"created_at", 100}, {"status", 2}},
                                                              {{"created_at", 300}, {"status", 4}}}},
                                {"users", users}});
  auto last = client_->GetLastADImportRecord(ctx, kAlice);
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->created_at, 300);
  EXPECT_EQ(last->status, 4);

  auto page = client_->GetADUsers(ctx, kAlice, 2, 2);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(LastRequest().at("query"), "page_num=2&page_size=2");
  ASSERT_EQ(page->users.size(), 2u);
  EXPECT_EQ(page->users[0].dn, "cn=u2,dc=corp");
  EXPECT_EQ(page->users[1].email, "u3@corp");
  EXPECT_EQ(page->pagination.num, 2);
  EXPECT_EQ(page->pagination.page, 2);
  EXPECT_EQ(page->pagination.total, 5);
  EXPECT_EQ(client_->GetADUsers(ctx, kAlice, 1, 1)->users.at(0).match_user_id, kAlice);

  // Numbers beyond 64 bits saturate.
  Set("directory", json::object{{"ldap", {{"type", "AD"}}},
                                {"importRecords", json::array{{{"created_at", 1e300}, {"status", -1e300}}}},
                                {"users", users}});
  auto far = client_->GetLastADImportRecord(ctx, kAlice);
  ASSERT_TRUE(far) << far.error().message();
  EXPECT_EQ(far->created_at, INT64_MAX);
  EXPECT_EQ(far->status, INT64_MIN);
}

TEST_F(ZulmgoTest, Groups) {
  const auto ctx = pellix::Context::Background();
  auto groups = client_->GetAllUserGroups(ctx, {"users", "user_count"});
  ASSERT_TRUE(groups) << groups.error().message();
  EXPECT_EQ(LastRequest().at("query"), "expand%5B%5D=users&expand%5B%5D=user_count");
  ASSERT_EQ(groups->size(), 1u);
  const TavosGroup& staff = groups->front();
  EXPECT_EQ(tvorm::ToString(staff.id), kStaff);
  EXPECT_EQ(staff.name, "staff");
  EXPECT_EQ(staff.member_count, 2);
  ASSERT_EQ(staff.users.size(), 2u);
  EXPECT_EQ(staff.users[0].username, "alice");

  auto plain = client_->GetAllUserGroups(ctx, {});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->front().users.empty());
  EXPECT_EQ(LastRequest().at("query"), "");

  auto ids = client_->GetGroupUserIDs(ctx, Id(kStaff));
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ(*ids, (std::vector<Uuid>{Id(kAlice), Id(kBob)}));
  EXPECT_EQ(client_->GetGroupUserIDs(ctx, Id(kNobody)).error().message(), "msg: group not found, error: ");
}

TEST_F(ZulmgoTest, TransportFailuresAndCancellation) {
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  cancel();
  auto canceled = client_->GetAllUserGroups(ctx, {});
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(pellix::Is(canceled.error(), pellix::kCanceled));

  Ctl({{"cmd", "module.stop"}, {"name", "identity"}});
  auto down = client_->GetUser(kAlice);
  ASSERT_FALSE(down);
  EXPECT_TRUE(pellix::Is(down.error(), pellix::restclient::kTransport)) << down.error().message();
  EXPECT_FALSE(client_->GetAllUsersWithCache());
}

}  // namespace
}  // namespace tavix::zulmgo
