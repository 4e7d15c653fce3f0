#include "internal/api/users/users.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/api/apitest/apitest.h"
#include "internal/userservice/fixture_test.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "pellix/logger/hook/hook.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/auth/rs256/rs256.h"

namespace tavix::api::users {
namespace {

namespace json = boost::json;
using model::Uuid;

std::string S(const Uuid& id) { return tvorm::ToString(id); }

// The users routes on the framework's router over a migrated database, the user service
// and the simulator's identity and configuration services; e-mails are recorded.
class UsersRoutes : public userservice::usertest::UserServiceTest {
 protected:
  void SetUp() override {
    UserServiceTest::SetUp();
    auto made = auth::rs256::EnsureKeyPair((keys_ / "pub.pem").string(), (keys_ / "priv.pem").string());
    ASSERT_TRUE(made) << made.error().message();
    auto tokens = auth::rs256::NewRS256AuthService("tavix-drive", (keys_ / "pub.pem").string(), (keys_ / "priv.pem").string());
    ASSERT_TRUE(tokens) << tokens.error().message();
    tokens_ = std::shared_ptr<const auth::Service>(std::move(*tokens));
    auto d = std::make_shared<Deps>();
    d->log = log_;
    d->db = Db();
    d->identity = identity_;
    d->users = svc_.get();
    d->events = events_;
    d->checkers = strchecker::NewCheckerFactory(nullptr);
    d->tokens = tokens_;
    d->tvdc = tvdc_;
    d->remote_access = [this] { return remote_access_; };
    d->has_internet = [] { return true; };
    d->interfaces = [this]() -> pellix::Result<std::vector<Interface>> { return interfaces_; };
    d->send_email = [this](const pellix::Context&, const std::string& kind, const json::value& request) -> pellix::Status {
      std::lock_guard lock(mu_);
      EXPECT_EQ(kind, "ArbitraryRecipient");
      emails_.push_back(request);
      return pellix::Ok();
    };
    d->has_account = [this](const std::string& name) { return Accounts().contains(name); };
    d->console_owner_id = [this] { return owner_; };
    auto r = pellix::http::router::New("");
    auto api = r->SubRouter("/api");
    auto pub = r->SubRouter("/public/api");
    for (auto& route : Routes(d)) {
      auto& sub = route.api.is_public ? *pub : *api;
      const auto& m = route.api.method;
      if (m == "GET") sub.GET(route.api.path, route.api.handler);
      if (m == "POST") sub.POST(route.api.path, route.api.handler);
      if (m == "PUT") sub.PUT(route.api.path, route.api.handler);
      if (m == "PATCH") sub.PATCH(route.api.path, route.api.handler);
      if (m == "DELETE") sub.DELETE(route.api.path, route.api.handler);
    }
    router_ = r;
    // A manager with a high role, a manager with a lower one, and two plain users.
    mona_ = AddRemote("mona", "Mona", true, 1);
    max_ = AddRemote("max", "Max", true, 5);
    ulf_ = AddRemote("ulf", "Ulf", false, 0);
    una_ = AddRemote("una", "Una", false, 0);
  }

  Uuid AddRemote(const std::string& name, const std::string& first, bool manager, std::int64_t level) {
    const Uuid id = tvorm::NewUuid();
    json::object u{{"id", S(id)}, {"username", name}, {"first_name", first}, {"last_name", "Doe"},
                   {"full_name", first + " Doe"},
                   {"credential", "Secret-Pass-1"}, {"user_email", name + "@example.com"}};
    if (manager) {
      u["scopes"] = json::array{"manage:controller:drive"};
      u["roles"] = json::array{json::object{{"system_key", "admin"}, {"level", level}}};
    }
    Ctl({{"cmd", "user.add"}, {"user", u}});
    auto st = svc_->CreateUserFromTavosUser(nullptr, Remote(id), {});
    EXPECT_TRUE(st) << st.error().message();
    return id;
  }

  std::map<std::string, std::string> Vars() const {
    return {{"mona", S(mona_)}, {"max", S(max_)}, {"ulf", S(ulf_)}, {"una", S(una_)},
            {"managers", S(model::kManagerGroupID)}, {"nobody", "10000000-0000-4000-8000-0000000000ff"}};
  }

  void RunFile(const std::string& name) {
    auto cases = apitest::Load(std::filesystem::path(TAVIX_API_TESTDATA) / "users", Vars());
    ASSERT_TRUE(cases) << cases.error().message();
    int ran = 0;
    for (const auto& c : *cases) {
      if (std::filesystem::path(c.file).filename() != name) continue;
      ++ran;
      std::string failure = apitest::Run(c, router_->Router()->AsHandler(), apitest::SignInFromHeader);
      EXPECT_TRUE(failure.empty()) << c.file << ":" << c.line << " " << failure;
    }
    EXPECT_GT(ran, 0) << name;
  }

  struct Reply {
    int code = 0;
    json::value body;
  };
  Reply Call(const std::string& method, const std::string& target, const Uuid& caller, std::string body = "",
             std::string authorization = "") {
    auto r = pellix::http::httptest::NewRequest(method, target, std::move(body));
    if (!caller.is_nil()) r.headers.Set("X-UserId", S(caller));
    if (!authorization.empty()) r.headers.Set("Authorization", authorization);
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    router_->Router()->AsHandler()(w, r);
    boost::system::error_code ec;
    json::value parsed = json::parse(w.body(), ec);
    return {w.code(), ec ? json::value(w.body()) : parsed};
  }

  std::vector<json::value> Emails() {
    std::lock_guard lock(mu_);
    return emails_;
  }

  pellix::testing::TempDir keys_{"users-keys"};
  std::shared_ptr<const auth::Service> tokens_;
  std::shared_ptr<pellix::http::router::H> router_;
  bool remote_access_ = true;
  std::vector<Interface> interfaces_{{"ethernet", "192.168.1.10", true}, {"wifi", "10.0.0.5", false}};
  std::vector<json::value> emails_;
  Uuid mona_, max_, ulf_, una_;
};

// No text of the identity service's users holds a NUL.
void ExpectNoNul(const std::vector<model::TavosUser>& users) {
  for (const auto& u : users) {
    for (const std::string* t : {&u.username, &u.first_name, &u.last_name, &u.user_email}) {
      EXPECT_EQ(t->find('\0'), std::string::npos) << u.username;
    }
  }
}

TEST_F(UsersRoutes, Listing) { RunFile("list.txt"); }

TEST_F(UsersRoutes, CreationIsValidatedBeforeAnythingIsMade) {
  RunFile("create.txt");
  // None of the refused requests reached the identity service.
  auto users = identity_->GetUsers("");
  ASSERT_TRUE(users);
  EXPECT_EQ((*users)->size(), 4u);
}

TEST_F(UsersRoutes, ProfileStatusAndRemovalRules) {
  RunFile("change.txt");
  auto users = identity_->GetUsers("");
  ASSERT_TRUE(users);
  ExpectNoNul(**users);
}

TEST_F(UsersRoutes, OwnProfile) {
  RunFile("me.txt");
  auto users = identity_->GetUsers("");
  ASSERT_TRUE(users);
  ExpectNoNul(**users);
  // A picture past the size limit, or of unknown length, is refused before it is passed on.
  for (auto [length, status] : {std::pair<std::optional<std::uint64_t>, int>{10485761, 413}, {std::nullopt, 411}}) {
    auto r = pellix::http::httptest::NewRequest("PUT", "/api/v1/users/" + S(ulf_) + "/avatar", "png");
    r.headers.Set("X-UserId", S(ulf_));
    r.headers.Set("Content-Type", "image/png");
    r.content_length = length;
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    router_->Router()->AsHandler()(w, r);
    EXPECT_EQ(w.code(), status) << w.body();
  }
  // A body that is no picture is the caller's mistake, told in the daemon's words.
  auto r = pellix::http::httptest::NewRequest("PUT", "/api/v1/users/" + S(ulf_) + "/avatar", "hello");
  r.headers.Set("X-UserId", S(ulf_));
  r.headers.Set("Content-Type", "text/plain");
  r.content_length = 5;
  apitest::SignInFromHeader(r);
  pellix::http::httptest::ResponseRecorder w;
  router_->Router()->AsHandler()(w, r);
  EXPECT_EQ(w.code(), 400) << w.body();
  EXPECT_NE(w.body().find("unsupported avatar type"), std::string::npos) << w.body();
}

// A refusal of the caller's request is no fault of the daemon's: the refusals of the case
// files (a change by a user who is no manager or does not outrank the target, a rename
// that is not allowed, a deactivated target, a manager as the target of a status change
// or a removal, a bad body) leave the error log empty, and each is still written to the
// topic's log below it. A failure of the identity service still reaches the error log.
TEST_F(UsersRoutes, OnlyTheDaemonsOwnFailuresReachTheErrorLog) {
  auto errors = std::make_shared<pellix::logger::MemoryWriter>();
  log_->AddHook(pellix::logger::hook::New(errors));
  RunFile("change.txt");
  RunFile("me.txt");
  auto joined = [](const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines) all += l;
    return all;
  };
  EXPECT_TRUE(errors->Lines().empty()) << joined(errors->Lines());
  const auto lines = lines_->Lines();
  for (std::string_view refusal : {"has no manager permission", "has no permission to update user",
                                   "username update prohibited", "who is deactivated", "cannot update manager status",
                                   "cannot delete manager"}) {
    auto line = std::ranges::find_if(lines, [&](const std::string& l) { return l.find(refusal) != std::string::npos; });
    ASSERT_NE(line, lines.end()) << refusal << "\n" << joined(lines);
    EXPECT_NE(line->find("[info]"), std::string::npos) << *line;
  }

  Ctl({{"cmd", "identity.fault"}, {"method", "PUT"}, {"path", "/api/v2/user/" + S(max_)}, {"status", 500},
       {"body", "down"}, {"times", -1}});
  auto r = Call("PATCH", "/api/v1/users/" + S(max_), mona_, R"({"firstName": "Maxi"})");
  EXPECT_EQ(r.code, 500) << json::serialize(r.body);
  EXPECT_NE(joined(errors->Lines()).find("update user in zulm-go err"), std::string::npos) << joined(errors->Lines());
}

TEST_F(UsersRoutes, StorageProfiles) {
  Exec("INSERT INTO policies (id, name, quota, storage_pool_id, enable, type, created_at, updated_at) VALUES "
       "('40000000-0000-4000-8000-000000000001', 'Everyone', 10, 'p1', true, 'default', now(), now())");
  Exec("INSERT INTO policies_groups (policy_id, group_id) VALUES ('40000000-0000-4000-8000-000000000001', $1::uuid)",
       S(model::kManagerGroupID));
  RunFile("profiles.txt");
}

// A manager creates a user, changes, deactivates and removes them; the identity service
// follows each step, and an active user cannot be removed.
TEST_F(UsersRoutes, AManagerCreatesChangesDeactivatesAndRemovesAUser) {
  auto made = Call("POST", "/api/v1/users", mona_,
                   R"({"username": "zoe", "password": "Zoe-Secret-12", "firstName": "Zoe", "lastName": "Roe",
                       "email": "zoe@example.com", "storageProfile": {"quota": 3},
                       "groupIds": []})");
  ASSERT_EQ(made.code, 201) << json::serialize(made.body);
  const std::string id(made.body.at("data").at("id").as_string());
  EXPECT_EQ(made.body.at("data").at("username"), "zoe");
  EXPECT_EQ(made.body.at("data").at("status"), "active");
  auto remote = identity_->GetUser(id);
  ASSERT_TRUE(remote) << remote.error().message();
  EXPECT_EQ(remote->username, "zoe");
  EXPECT_TRUE(Accounts().contains("zoe"));
  // The creation is reported with the drive's size.
  bool added = false;
  for (const auto& e : events_->Entries()) added = added || e.catalogue.message == "UserAddedWithStorageV1";
  EXPECT_TRUE(added);

  auto changed = Call("PATCH", "/api/v1/users/" + id, mona_, R"({"firstName": "Zoey"})");
  ASSERT_EQ(changed.code, 200) << json::serialize(changed.body);
  EXPECT_EQ(identity_->GetUser(id)->first_name, "Zoey");

  auto active_removal = Call("DELETE", "/api/v1/users/" + id, mona_);
  EXPECT_EQ(active_removal.code, 403);
  auto off = Call("PUT", "/api/v1/users/" + id + "/status", mona_, R"({"status": "Deactivated"})");
  ASSERT_EQ(off.code, 200) << json::serialize(off.body);
  auto row = Db()->QueryRow(ctx_, "SELECT status FROM users WHERE id::text = $1", id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row)[0].Text(), "deactivated");
  auto removed = Call("DELETE", "/api/v1/users/" + id, mona_);
  ASSERT_EQ(removed.code, 200) << json::serialize(removed.body);
  EXPECT_FALSE(identity_->GetUser(id));
  auto gone = Db()->QueryRow(ctx_, "SELECT count(*) FROM users WHERE id::text = $1", id);
  EXPECT_EQ(*(**gone)[0].Int(), 0);
}

TEST_F(UsersRoutes, AUserCreatedWithAnEmailGetsAGeneratedPasswordAndMustSetTheirOwn) {
  auto made = Call("POST", "/api/v1/users", mona_,
                   R"({"username": "ivy", "firstName": "Ivy", "email": "ivy@example.com", "storageProfile": {"quota": 0}})");
  ASSERT_EQ(made.code, 201) << json::serialize(made.body);
  EXPECT_EQ(made.body.at("data").at("mustChangePassword"), true);
  // The identity user is made without the generated password.
  bool saw_create = false;
  const json::object requests = Ctl({{"cmd", "identity.requests"}});
  for (const auto& r : requests.at("requests").as_array()) {
    const auto& o = r.as_object();
    if (o.at("method") != "POST" || !std::string_view(o.at("path").as_string()).ends_with("/user")) continue;
    saw_create = true;
    json::value body = json::parse(o.at("body").as_string());
    EXPECT_EQ(body.at("username"), "ivy");
    // Marked as made by this daemon, so its notice of the new user is not taken up again.
    EXPECT_EQ(body.at("extras").at("member_type"), "tavix-drive");
    EXPECT_FALSE(body.as_object().contains("password")) << json::serialize(body);
  }
  EXPECT_TRUE(saw_create);
}

// Names are one account whatever their case: a new user under a name that an account
// holds in another case, under the very same name, or under a name the console keeps for
// itself is refused as an invalid name, and neither the identity service nor any account
// is touched (the holders keep their passwords). A console-only user is not renamed to
// such a name either.
TEST_F(UsersRoutes, ANameHeldInAnyLetterCaseIsAnInvalidName) {
  Ctl({{"cmd", "configsvc.account"}, {"username", "tavix-drive-admin"}, {"password", "Service-Pass-1"}});
  AddIdentityUser("pia", "Pia");  // an identity user with no account here yet
  const json::object accounts = Accounts();
  auto identity_users = [this] {
    auto users = identity_->GetUsers("");
    EXPECT_TRUE(users);
    return users ? (*users)->size() : 0u;
  };
  const std::size_t known = identity_users();
  for (const std::string name : {"ULF", "Ulf", "ulf", "MONA", "PIA", "Tavix-Drive-Admin", "tavix-drive-admin",
                                 "TAVIX-USER-ASSETS", "tavix-drive-backup", "Root", "NOBODY"}) {
    auto r = Call("POST", "/api/v1/users", mona_,
                  fmt::format(R"({{"username": "{}", "password": "Zed-Secret-123", "firstName": "Zed"}})", name));
    EXPECT_EQ(r.code, 400) << name << " " << json::serialize(r.body);
    if (r.body.is_object()) {
      EXPECT_EQ(r.body.at("err").at("metadata").at("error"), "invalid name") << name;
    }
  }
  EXPECT_EQ(identity_users(), known);
  EXPECT_EQ(Accounts(), accounts);

  // A name free in every case is made as before.
  auto made = Call("POST", "/api/v1/users", mona_, R"({"username": "zed", "password": "Zed-Secret-123", "firstName": "Zed"})");
  EXPECT_EQ(made.code, 201) << json::serialize(made.body);

  // A console-only user given a name by a manager: a held name is refused, its own is not.
  const Uuid quinn = AddIdentityUser("quinn", "Quinn");
  ASSERT_TRUE(svc_->CreateUserFromTavosUser(nullptr, Remote(quinn), {}));
  auto renamed = Call("PATCH", "/api/v1/users/" + S(quinn), mona_, R"({"username": "ZED"})");
  EXPECT_EQ(renamed.code, 400) << json::serialize(renamed.body);
  EXPECT_TRUE(model::IsSysGenUsername(Local(quinn).username));
}

TEST(GenRandomPassword, AlwaysPassesThePasswordChecker) {
  auto factory = strchecker::NewCheckerFactory(nullptr);
  auto checker = factory->Get(strchecker::kUserPassword);
  ASSERT_TRUE(checker);
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto p = GenRandomPassword();
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 63u);
    auto ok = (*checker)->Check(*p);
    ASSERT_TRUE(ok && *ok) << *p;
    seen.insert(*p);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(OutRanks, ComparesTheLowestRoleLevelOfEachSide) {
  auto user = [](std::vector<std::int64_t> levels, bool owner = false) {
    model::User u;
    for (auto l : levels) u.roles.push_back({.system_key = "r" + std::to_string(l), .level = l});
    u.is_owner = owner;
    return u;
  };
  struct Case {
    std::string what;
    model::User caller, target;
    bool allowed;
  };
  const Case cases[] = {
      {"a caller without a role may change nobody", user({}), user({}), false},
      {"any role over a target without one", user({9}), user({}), true},
      {"the console owner over any target", user({9}, true), user({1}), true},
      {"a lower level over a higher", user({2}), user({3}), true},
      {"equal levels are refused", user({3}), user({3}), false},
      {"several roles: the lowest counts, listed first", user({1, 7}), user({4}), true},
      {"several roles: the lowest counts, listed last", user({7, 1}), user({4}), true},
      {"the target's lowest role counts, listed last", user({3}), user({8, 2}), false},
      {"the target's lowest role counts, listed first", user({3}), user({2, 8}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(OutRanks(c.caller, c.target), c.allowed) << c.what;
}

}  // namespace
}  // namespace tavix::api::users

namespace tavix::api::users {
namespace {

// Invitations and activation: a user made from a user name and an e-mail must set a
// password; the invitation carries one link per connected interface.
class Invitations : public UsersRoutes {
 protected:
  void SetUp() override {
    UsersRoutes::SetUp();
    auto made = Call("POST", "/api/v1/users", mona_,
                     R"({"username": "ivy", "firstName": "Ivy", "email": "ivy@example.com", "storageProfile": {"quota": 0}})");
    ASSERT_EQ(made.code, 201) << json::serialize(made.body);
    ivy_ = *tvorm::ParseUuid(std::string(made.body.at("data").at("id").as_string()));
  }

  // The tokens of the links of the latest e-mail.
  std::vector<std::string> Tokens() {
    auto mails = Emails();
    EXPECT_FALSE(mails.empty());
    std::vector<std::string> out;
    if (mails.empty()) return out;
    for (const auto& a : mails.back().at("vars").at("local_network_addresses").as_array()) {
      std::string link(a.at("link").as_string());
      auto from = link.find("token=") + 6;
      out.push_back(link.substr(from, link.find('&', from) - from));
    }
    return out;
  }
  std::string Code(const Reply& r) {
    const auto* err = r.body.is_object() ? r.body.as_object().if_contains("err") : nullptr;
    if (err == nullptr || !err->is_object()) return "";
    const auto& meta = err->as_object().at("metadata");
    if (meta.is_object() && meta.as_object().contains("code")) return std::string(meta.at("code").as_string());
    if (meta.is_object() && meta.as_object().contains("error")) return std::string(meta.at("error").as_string());
    return std::string(err->as_object().at("msg").as_string());
  }
  Reply Activate(const std::string& token, const std::string& body) {
    return Call("POST", "/public/api/v1/user-activation", {}, body, "Bearer " + token);
  }
  Reply Validate(const std::string& token) {
    return Call("POST", "/public/api/v1/user-activation-token-validation", {}, "", "Bearer " + token);
  }
  Reply Invite(const Uuid& caller, const Uuid& target) {
    return Call("POST", "/api/v1/users/" + S(target) + "/invitation", caller);
  }
  Uuid ivy_;
};

TEST_F(Invitations, OneLinkPerConnectedInterfaceEachWithItsOwnToken) {
  interfaces_ = {{"ethernet", "192.168.1.10", true}, {"wifi", "10.0.0.5", false}, {"ethernet", "172.16.0.2", true},
                 {"thunderbolt", "169.254.1.1", true}};
  auto r = Invite(mona_, ivy_);
  ASSERT_EQ(r.code, 200) << json::serialize(r.body);
  auto mails = Emails();
  ASSERT_EQ(mails.size(), 1u);
  const auto& mail = mails.front();
  EXPECT_EQ(mail.at("senderNamePrefix"), "Tavix Drive");
  EXPECT_EQ(mail.at("type"), "drive-app-access-granted-v2");
  EXPECT_EQ(mail.at("recipientEmails"), json::array{"ivy@example.com"});
  EXPECT_EQ(mail.at("vars").at("is_multiple_addresses"), true);
  const auto& links = mail.at("vars").at("local_network_addresses").as_array();
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].at("interface"), "ethernet");
  EXPECT_EQ(links[0].at("address"), "192.168.1.10/tavix-drive");
  EXPECT_EQ(links[2].at("interface"), "thunderbolt");
  const std::string link(links[1].at("link").as_string());
  EXPECT_TRUE(link.starts_with("https://172.16.0.2/tavix-drive/active-account?token=")) << link;
  EXPECT_TRUE(link.ends_with("&username=ivy")) << link;
  auto tokens = Tokens();
  EXPECT_EQ(std::set<std::string>(tokens.begin(), tokens.end()).size(), 3u);
  // Each token names the user and the activation of that user.
  for (const auto& t : tokens) {
    auto claims = tokens_->CheckToken(t);
    ASSERT_TRUE(claims) << claims.error().message();
    EXPECT_EQ(claims->at("sub"), "UserInvitation");
    EXPECT_EQ(claims->at("uid"), json::value(S(ivy_)));
    EXPECT_EQ(claims->at("rsrc"), json::value("/users/" + S(ivy_) + "/activation"));
    EXPECT_EQ(claims->at("exp").to_number<std::int64_t>() - claims->at("iat").to_number<std::int64_t>(), 72 * 3600);
  }
  // No link, token or address reached the log.
  for (const auto& line : lines_->Lines()) EXPECT_EQ(line.find(tokens.front()), std::string::npos) << line;
}

TEST_F(Invitations, WithoutAConnectedInterfaceTheMailHasNoLinks) {
  interfaces_ = {{"ethernet", "192.168.1.10", false}};
  ASSERT_EQ(Invite(mona_, ivy_).code, 200);
  auto mails = Emails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails.front().at("vars").at("is_multiple_addresses"), false);
  EXPECT_TRUE(mails.front().at("vars").at("local_network_addresses").as_array().empty());
}

TEST_F(Invitations, WhoMayBeInvited) {
  // A plain user may invite only themself; managers, users without an e-mail and users
  // with a password of their own are not invited.
  EXPECT_EQ(Invite(ulf_, ivy_).code, 403);
  EXPECT_EQ(Invite(mona_, max_).code, 403);
  EXPECT_EQ(Invite(mona_, ulf_).code, 403);  // has set a password
  Exec("UPDATE users SET must_change_password = true WHERE id = $1::uuid", S(una_));
  Ctl({{"cmd", "user.update"}, {"id", S(una_)}, {"fields", json::object{{"user_email", ""}}}});
  auto no_mail = Invite(mona_, una_);
  EXPECT_EQ(no_mail.code, 403);
  remote_access_ = false;
  EXPECT_EQ(Invite(mona_, ivy_).code, 403);
  remote_access_ = true;
  EXPECT_EQ(Invite(mona_, Uuid(tvorm::NewUuid())).code, 403);  // unknown user
  EXPECT_TRUE(Emails().empty());
  EXPECT_EQ(Invite(ivy_, ivy_).code, 200);
}

TEST_F(Invitations, Activation) {
  ASSERT_EQ(Invite(mona_, ivy_).code, 200);
  const std::string first = Tokens().front();
  // A newer invitation ends the links of the earlier one.
  ASSERT_EQ(Invite(mona_, ivy_).code, 200);
  const std::string token = Tokens().front();
  auto foreign = tokens_->CreateToken("UserInvitation", std::chrono::hours(1),
                                      {{"uid", S(ivy_)}, {"rsrc", "/users/" + S(ulf_) + "/activation"}});
  ASSERT_TRUE(foreign);
  auto expired = tokens_->CreateToken("UserInvitation", std::chrono::seconds(-60),
                                      {{"uid", S(ivy_)}, {"rsrc", "/users/" + S(ivy_) + "/activation"}});
  ASSERT_TRUE(expired) << expired.error().message();
  struct Case {
    std::string what, token, body;
    int status;
    std::string code;
  };
  const Case refused[] = {
      {"an empty token", "", R"({"password": "Ivy-Secret-123"})", 401, "E_INVALID_TOKEN"},
      {"a token that is no token", "abc.def.ghi", R"({"password": "Ivy-Secret-123"})", 401, "E_INVALID_TOKEN"},
      {"an expired token", *expired, R"({"password": "Ivy-Secret-123"})", 401, "E_TOKEN_EXPIRED"},
      {"a token for another user's activation", *foreign, R"({"password": "Ivy-Secret-123"})", 401, "E_INVALID_TOKEN"},
      {"a token of an earlier invitation", first, R"({"password": "Ivy-Secret-123"})", 401, "E_INVALID_TOKEN"},
      {"a password of 11 characters", token, R"({"password": "Ivy-Secret1"})", 400, "invalid password"},
      {"no password", token, R"({})", 400, "invalid request body: password is required"},
      {"a blank password", token, R"({"password": "  "})", 400, "invalid request body: password must not be blank"},
  };
  for (const auto& c : refused) {
    auto r = Activate(c.token, c.body);
    EXPECT_EQ(r.code, c.status) << c.what << ": " << json::serialize(r.body);
    EXPECT_EQ(Code(r), c.code) << c.what << ": " << json::serialize(r.body);
  }
  ASSERT_EQ(Validate(token).code, 200);
  auto ok = Activate(token, R"({"password": "Ivy-Secret-123"})");
  ASSERT_EQ(ok.code, 200) << json::serialize(ok.body);
  auto row = Db()->QueryRow(ctx_, "SELECT status, must_change_password FROM users WHERE id = $1::uuid", S(ivy_));
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((**row)[0].Text(), "active");
  EXPECT_EQ(*(**row)[1].Bool(), false);
  // The identity service and the system account have the password now.
  EXPECT_TRUE(identity_->VerifyUserPassword("ivy", "Ivy-Secret-123")) << "identity password";
  // The same token again: already activated.
  auto again = Activate(token, R"({"password": "Ivy-Secret-456"})");
  EXPECT_EQ(again.code, 403);
  EXPECT_EQ(Code(again), "E_USER_ACTIVATED_ALREADY");
  EXPECT_EQ(again.body.at("err").at("msg"), "user activated already");
  EXPECT_EQ(Code(Validate(token)), "E_USER_ACTIVATED_ALREADY");
  // A removed user's token names no user.
  Exec("DELETE FROM users WHERE id = $1::uuid", S(ivy_));
  auto gone = Validate(token);
  EXPECT_EQ(gone.code, 403);
  EXPECT_EQ(Code(gone), "E_USER_NOT_EXISTED");
}

TEST_F(Invitations, APasswordSetByAManagerEndsTheLinksSentBefore) {
  ASSERT_EQ(Invite(mona_, ivy_).code, 200);
  const std::string token = Tokens().front();
  auto set = Call("PATCH", "/api/v1/users/" + S(ivy_), mona_, R"({"password": "Mona-Set-1234"})");
  ASSERT_EQ(set.code, 200) << json::serialize(set.body);
  auto r = Validate(token);
  EXPECT_EQ(r.code, 403);
  EXPECT_EQ(Code(r), "E_USER_ACTIVATED_ALREADY");
}

}  // namespace
}  // namespace tavix::api::users
