#include "internal/api/shareddrive/shareddrive.h"

#include "internal/api/shareddrive/quiet_deps_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include "brevane/pkg/auth/auth.h"
#include "internal/api/apitest/apitest.h"
#include "internal/api/outage.h"
#include "internal/api/register.h"
#include "internal/api/wormgate.h"
#include "internal/api/shareddrive/quiet_deps_test.h"
#include "internal/recycle/recycle.h"
#include "internal/strchecker/strchecker.h"
#include "internal/usb/usb.h"
#include "pellix/http/router/router.h"
#include "pellix/logger/hook/hook.h"
#include "pellix/testing/eventually.h"
#include "internal/shareddrive/fixture_test.h"
#include "pellix/http/httptest/httptest.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::api::shareddrive {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using model::Uuid;

struct Reply {
  int code = 0;
  json::value body;
};

class SharedDriveRoutesTest : public tavix::shareddrive::sdtest::SharedDriveTest {
 protected:
  void SetUp() override {
    SharedDriveTest::SetUp();
    const int port = static_cast<int>(Ctl({{"cmd", "identity.info"}})["port"].as_int64());
    auto deps = std::make_shared<Deps>();
    deps->log = pellix::logger::Discard();
    deps->db = Db();
    deps->identity = std::make_shared<zulmgo::Client>(zulmgo::Options{.port = port, .host = "127.0.0.1"});
    deps->drives = mgr_;
    auto [tvdc, st] = drive_config::client::NewClient("unix", sim_->Socket("configsvc"));
    ASSERT_TRUE(st) << st.error().message();
    deps->fields = std::make_shared<const tavix::shareddrive::FieldUpdater>(
        tavix::shareddrive::FieldUpdater::Deps{
            .db = Db(), .tvdc = tvdc, .drives = mgr_, .worm_store = std::make_shared<tavix::worm::Store>(Db())});
    deps->checkers = strchecker::NewCheckerFactory(nullptr);
    deps->events = events_;
    deps->pools = []() -> pellix::Result<std::vector<drivesapi::PoolState>> {
      return std::vector<drivesapi::PoolState>{{"p1", "online", drivesapi::PoolState::Provision::kProvisioned}};
    };
    deps->copy_running = [this](const std::string& id) { return copying_.contains(id); };
    // The retention daemon's ledgers: rebuilt, but for the drives a test holds.
    api::SetWormLedgerReadiness([held = rebuilding_](const std::string& id) { return !held->contains(id); });
    router_ = pellix::http::router::New("");
    auto api = router_->SubRouter("/api");
    deps_ = deps;
    sdapitest::QuietCollaborators(*deps, client_);
    for (auto& r : SharedDriveRoutes(deps)) {
      if (r.api.method == "GET") api->GET(r.api.path, r.api.handler);
      if (r.api.method == "POST") api->POST(r.api.path, r.api.handler);
      if (r.api.method == "PUT") api->PUT(r.api.path, r.api.handler);
      if (r.api.method == "PATCH") api->PATCH(r.api.path, r.api.handler);
      if (r.api.method == "DELETE") api->DELETE(r.api.path, r.api.handler);
      routes_[r.handler] = std::move(r.api);
    }
    boss_ = AddBoth("boss", true);
    ann_ = AddBoth("ann");
    bob_ = AddBoth("bob");
  }
  // A user of the table that the identity service knows too.
  Uuid AddBoth(const std::string& username, bool manager = false) {
    const Uuid id = AddUser(username, manager);
    Ctl({{"cmd", "user.add"},
         {"user", {{"id", tvorm::ToString(id)}, {"username", username}, {"first_name", username}, {"last_name", "Doe"}}}});
    return id;
  }

  // `auth`: the request's "Authorization" header, when not empty.
  Reply Call(const std::string& handler, const std::string& method, const std::string& target, const Uuid& caller,
             std::string body = "", std::map<std::string, std::string> vars = {}, const std::string& auth = "") {
    auto r = pellix::http::httptest::NewRequest(method, target, std::move(body));
    r.remote_ip = "127.0.0.1";
    r.vars = std::move(vars);
    if (!caller.is_nil()) r.headers.Set("X-UserId", tvorm::ToString(caller));
    if (!auth.empty()) r.headers.Set("Authorization", auth);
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
  Reply Create(const Uuid& caller, const std::string& body) {
    return Call("createSharedDrive", "POST", "/api/v1/shared", caller, body);
  }
  std::string Body(const std::string& name, const std::string& members, std::int64_t quota = 5) {
    return fmt::format(R"({{"name": "{}", "quota": {}, "storagePoolId": "p1", "members": {}}})", name, quota, members);
  }
  std::string Member(const Uuid& id, const std::string& role) {
    return fmt::format(R"({{"id": "{}", "role": "{}"}})", tvorm::ToString(id), role);
  }

  json::object ReadInstalled() {
    auto d = mgr_->GetSharedDrive(ctx_, "Team");
    if (!d) return {};
    std::ifstream in(Installed(d->id));
    std::stringstream ss;
    ss << in.rdbuf();
    boost::system::error_code ec;
    auto v = json::parse(ss.str(), ec);
    return !ec && v.is_object() ? v.as_object() : json::object();
  }

  // "<legacy type or -> <catalogue message> <user or drive>" of every reported event.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    for (const auto& e : events_->Entries()) {
      const auto& d = e.catalogue.data;
      std::string who = d.contains("user") ? std::string(d.at("user").as_string())
                                           : std::string(d.at("sharedDrive").as_string());
      out.push_back((e.legacy ? e.legacy->type : std::string("-")) + " " + e.catalogue.message + " " + who);
    }
    return out;
  }
  // Runs every case file of the test-data folder through the handler.
  void RunCases(const std::string& folder, const std::map<std::string, std::string>& vars,
                const pellix::http::Handler& handler) {
    auto cases = apitest::Load(fs::path(TAVIX_SHAREDDRIVE_TESTDATA) / folder, vars);
    ASSERT_TRUE(cases) << cases.error().message();
    ASSERT_FALSE(cases->empty()) << folder;
    for (const auto& c : *cases) {
      std::string failure = apitest::Run(c, handler, apitest::AsTheServer);
      EXPECT_TRUE(failure.empty()) << failure;
    }
  }
  // The USB drives' manager over the simulator's external-storage tool, as the routes' own.
  std::shared_ptr<usb::Manager> USB(bool sync_while_waiting = false) {
    auto folder = Ctl({{"cmd", "tools.info"}})["folder"];
    EXPECT_TRUE(folder.is_string());
    if (!folder.is_string()) return nullptr;
    deps_->usb = std::make_shared<usb::Manager>(usb::Deps{
        .db = Db(),
        .tools = std::make_shared<const pkg::storage::Tools>(std::vector<std::string>{std::string(folder.as_string())}),
        .log = pellix::logger::Discard(),
        .sync_while_waiting = sync_while_waiting});
    return deps_->usb;
  }
  Reply Batch(const Uuid& caller, const std::string& body) {
    return Call("operateBatchSharedDrives", "POST", "/api/v1/systems/storage/shared/batch-operation", caller, body);
  }

  std::set<std::string> copying_;  // drives a content copy runs on, by id
  // Drives whose WORM ledger is being rebuilt, by id.
  std::shared_ptr<std::set<std::string>> rebuilding_ = std::make_shared<std::set<std::string>>();
  void TearDown() override {
    api::SetWormLedgerReadiness(nullptr);
    SharedDriveTest::TearDown();
  }
  std::shared_ptr<userservice::RecordingEventCenter> events_ = std::make_shared<userservice::RecordingEventCenter>();
  std::map<std::string, brevane::restful::API> routes_;
  std::shared_ptr<pellix::http::router::H> router_;
  std::shared_ptr<Deps> deps_;
  Uuid boss_, ann_, bob_;
};

TEST_F(SharedDriveRoutesTest, AManagerCreatesADriveThatMembersListAndRead) {
  auto r = Create(boss_, Body("Team", "[" + Member(ann_, "editor") + "," + Member(bob_, "viewer") + "]"));
  ASSERT_EQ(r.code, 201) << json::serialize(r.body);
  const auto& data = r.body.at("data").as_object();
  EXPECT_EQ(data.at("name"), "Team");
  EXPECT_EQ(data.at("status"), "active");
  EXPECT_EQ(data.at("security"), "none");
  EXPECT_EQ(data.at("members").as_array().size(), 2u);
  EXPECT_TRUE(fs::is_directory(SharedDir("p1") + "/Team"));

  // The manager and the members see it; a stranger does not.
  const Uuid cid = AddBoth("cid");
  for (const auto& [who, want] : std::vector<std::pair<Uuid, std::size_t>>{{boss_, 1}, {ann_, 1}, {cid, 0}}) {
    auto list = Call("getSharedDrives", "GET", "/api/v1/shared", who);
    ASSERT_EQ(list.code, 200) << json::serialize(list.body);
    EXPECT_EQ(list.body.at("type"), "collection");
    EXPECT_EQ(list.body.at("data").as_array().size(), want);
    EXPECT_EQ(list.body.at("total").as_int64(), static_cast<std::int64_t>(want));
  }
  auto one = Call("getSharedDrive", "GET", "/api/v1/shared/Team", bob_, "", {{"sharedDriveName", "Team"}});
  ASSERT_EQ(one.code, 200) << json::serialize(one.body);
  EXPECT_EQ(one.body.at("data").at("name"), "Team");
  EXPECT_EQ(one.body.at("data").at("quota"), 5);
  EXPECT_EQ(json::serialize(one.body.at("data").at("capabilities")), R"({"canManagePermissions":true})");
  EXPECT_EQ(Call("getSharedDrive", "GET", "/x", cid, "", {{"sharedDriveName", "Team"}}).code, 403);
  EXPECT_EQ(Call("getSharedDrive", "GET", "/x", boss_, "", {{"sharedDriveName", "Nope"}}).code, 404);
  // The creation and one grant per member were reported.
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          "sharedDriveAdded SharedDriveCreatedV1 Team",
                          "sharedDrivePermissionAdded SharedDrivePermissionUpdatedV1 ann Doe",
                          "sharedDrivePermissionAdded SharedDrivePermissionUpdatedV1 bob Doe",
                      }));
}

// A member the console added after the identity service's user list was cached is named
// in the grant all the same: no event reads "made  Editor of ...".
TEST_F(SharedDriveRoutesTest, AGrantNamesAMemberTheCacheDoesNotHoldYet) {
  // The daemon's client keeps the user list for a while.
  deps_->identity = std::make_shared<zulmgo::Client>(zulmgo::Options{
      .port = static_cast<int>(Ctl({{"cmd", "identity.info"}})["port"].as_int64()),
      .host = "127.0.0.1",
      .cache_expiry = std::chrono::hours(1)});
  ASSERT_EQ(Create(boss_, Body("Early", "[" + Member(ann_, "editor") + "]")).code, 201);
  const Uuid late = AddBoth("late");
  const auto start = events_->Entries().size();
  ASSERT_EQ(Create(boss_, Body("Team", "[" + Member(late, "editor") + "," + Member(bob_, "viewer") + "]")).code, 201);
  auto entries = events_->Entries();
  std::vector<std::string> grants;
  for (auto i = start; i < entries.size(); ++i) {
    const auto& cat = entries[i].catalogue;
    if (cat.message != "SharedDrivePermissionUpdatedV1") continue;
    grants.push_back(std::string(cat.data.at("user").as_string()) + " " + std::string(cat.data.at("role").as_string()));
  }
  std::sort(grants.begin(), grants.end());
  EXPECT_EQ(grants, (std::vector<std::string>{"bob Doe Viewer", "late Doe Editor"}));
}

TEST_F(SharedDriveRoutesTest, CreationRefusesBadBodiesCallersAndNames) {
  ASSERT_EQ(Create(boss_, Body("Taken", "[]")).code, 201);
  ASSERT_TRUE(Db()->Query(ctx_, "INSERT INTO shared_drives (id, quota, type, name, on_disk_name, storage_pool_id) "
                                "VALUES ($1, 1, 'shared', 'Remote', 'Remote', 'p2')",
                          tvorm::ToString(tvorm::NewUuid())));
  struct Case {
    std::string name;
    Uuid caller;
    std::string body;
    int want;
    std::string message = "";  // the answer's "err.msg", where the refusal has words of its own
  };
  const std::string owner_only = "no permission: operation is restricted to owner only";
  const std::vector<Case> cases = {
      {"not json", boss_, "{", 400, "Bad Request"},
      {"members missing", boss_, R"({"name": "A", "quota": 5, "storagePoolId": "p1"})", 400},
      {"members null", boss_, R"({"name": "A", "quota": 5, "storagePoolId": "p1", "members": null})", 400},
      {"quota zero", boss_, Body("A", "[]", 0), 400},
      {"quota below -1", boss_, Body("A", "[]", -2), 400},
      {"quota beyond the column", boss_, Body("A", "[]", 4294967296), 400},
      {"blank name", boss_, Body("  ", "[]"), 400},
      // Names the file servers keep for their own sections, in any case.
      {"the SMB server's global section", boss_, Body("global", "[]"), 400},
      {"its global section in capitals", boss_, Body("GLOBAL", "[]"), 400},
      {"its home section", boss_, Body("Homes", "[]"), 400},
      {"its printer section", boss_, Body("printers", "[]"), 400},
      {"its printer driver share", boss_, Body("PRINT$", "[]"), 400},
      {"its IPC share", boss_, Body("IPC$", "[]"), 400},
      {"manager as member", boss_, Body("A", "[" + Member(boss_, "admin") + "]"), 400},
      {"member id not a uuid", boss_, Body("A", R"([{"id": "x", "role": "admin"}])"), 400},
      {"not a manager", ann_, Body("A", "[]"), 403, "Forbidden"},
      {"name taken", boss_, Body("Taken", "[]"), 400},
      // A name is one whatever its letter case: "Remote" holds "REMOTE" (on another pool,
      // so that no folder stands in the way).
      {"name taken in another case", boss_, Body("REMOTE", "[]"), 400, "Bad Request"},
      {"name taken in mixed case", boss_, Body("rEmOtE", "[]"), 400, "Bad Request"},
      {"unknown pool", boss_, R"({"name": "A", "quota": 5, "storagePoolId": "nope", "members": []})", 400},
      {"unknown group", boss_,
       R"({"name": "A", "quota": 5, "storagePoolId": "p1", "members": [], "groups": [{"id": "3f8a2b1c-0d4e-4f5a-8b6c-7d8e9f0a1b2c", "role": "viewer"}]})",
       400},
      {"unknown property value", boss_, R"({"name": "A", "quota": 5, "storagePoolId": "p1", "members": [], "dataSync": "sometimes"})",
       500},
      {"retention with the SMB recycle bin", boss_,
       R"({"name": "A", "quota": 5, "storagePoolId": "p1", "members": [], "worm": {"mode": "enterprise"}, "sambaRecycleEnabled": true})",
       400},
      {"retention of an unknown mode", boss_,
       R"({"name": "A", "quota": 5, "storagePoolId": "p1", "members": [], "worm": {"mode": "forever"}})", 400},
      {"retention asked by a manager who is not the owner", boss_,
       R"({"name": "A", "quota": 5, "storagePoolId": "p1", "members": [], "worm": {"mode": "enterprise"}})", 403, owner_only},
      {"encryption asked by a manager who is not the owner", boss_,
       R"({"name": "A", "quota": 5, "storagePoolId": "p1", "members": [], "security": "encryption"})", 403, owner_only},
      {"explicit access entries without the advanced ACL service", boss_,
       R"({"name": "A", "quota": 5, "storagePoolId": "p1", "members": [], "acl": {"aces": [{"principal": "x"}]}})", 422},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Create(c.caller, c.body);
    EXPECT_EQ(r.code, c.want) << json::serialize(r.body);
    if (!c.message.empty()) {
      const auto* err = r.body.is_object() ? r.body.as_object().if_contains("err") : nullptr;
      ASSERT_TRUE(err != nullptr && err->is_object()) << json::serialize(r.body);
      EXPECT_EQ(err->at("msg"), c.message.c_str()) << json::serialize(r.body);
    }
  }
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 2);  // "Taken" and "Remote"
}

// A pool encryption that takes the token "good" for pool p1 and notes what it is asked.
class NoteEncryption final : public DriveEncryption {
 public:
  pellix::Status VerifyAuth(const std::string& pool_id, const std::string& token) override {
    if (pool_id == "p1" && token == "good") return pellix::Ok();
    return pellix::Fail(pellix::Errorf("token refused"));
  }
  pellix::Status EncryptDrive(const pellix::Context&, const model::TavosUser& user, const std::string& pool_id,
                              const std::string& drive_id) override {
    return Note("encrypt", user, pool_id, drive_id);
  }
  pellix::Status DecryptDrive(const pellix::Context&, const model::TavosUser& user, const std::string& pool_id,
                              const std::string& drive_id) override {
    return Note("decrypt", user, pool_id, drive_id);
  }
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return std::exchange(asked_, {});
  }
  bool fail = false;

 private:
  pellix::Status Note(const std::string& what, const model::TavosUser& user, const std::string& pool_id,
                      const std::string& drive_id) {
    std::lock_guard lock(mu_);
    asked_.push_back(what + " " + pool_id + " " + drive_id + " by " + user.username);
    if (fail) return pellix::Fail(pellix::Errorf("run refused"));
    return pellix::Ok();
  }
  std::mutex mu_;
  std::vector<std::string> asked_;
};

// A drive asked encrypted at its creation: refused before anything is made without a token
// the pool encryption takes, or without pool encryption at all; with one, the drive is made
// and its encryption started for the owner; a run that cannot start takes the drive away.
TEST_F(SharedDriveRoutesTest, ADriveCreatedEncryptedNeedsTheTokenAndStartsItsRun) {
  auto enc = std::make_shared<NoteEncryption>();
  bool available = true;
  deps_->encryption = [&]() -> std::shared_ptr<DriveEncryption> { return available ? enc : nullptr; };
  const Uuid own = AddUser("own", true);
  Ctl({{"cmd", "user.add"},
       {"user", {{"id", tvorm::ToString(own)}, {"username", "own"}, {"roles", json::array{{{"system_key", "owner"}}}}}}});
  auto create = [&](const std::string& name, const std::string& auth) {
    auto r = Call("createSharedDrive", "POST", "/api/v1/shared", own,
                  R"({"name": ")" + name + R"(", "quota": 5, "storagePoolId": "p1", "members": [], "security": "encryption"})",
                  {}, auth);
    return std::pair<int, std::string>{r.code, json::serialize(r.body)};
  };
  struct Case {
    std::string name, drive, auth;
    bool available, fails;
    int want;
    std::string body;  // a part of the answer
    bool made;
  } cases[] = {
      {"no token", "E1", "", true, false, 403, "drive security: encryption; invalid encryption token", false},
      {"\"Bearer \" alone", "E2", "Bearer ", true, false, 403, "invalid encryption token", false},
      {"a token the pool refuses", "E3", "Bearer bad", true, false, 403, "drive security: encryption; token refused", false},
      {"no pool encryption", "E4", "Bearer good", false, false, 403, "drive encryption is not available", false},
      {"a good token", "E5", "Bearer good", true, false, 201, "", true},
      {"a good token without its prefix", "E6", "good", true, false, 201, "", true},
      {"a run that cannot start", "E7", "Bearer good", true, true, 403, "run refused", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    available = c.available;
    enc->fail = c.fails;
    auto [code, body] = create(c.drive, c.auth);
    EXPECT_EQ(code, c.want) << body;
    EXPECT_NE(body.find(c.body), std::string::npos) << body;
    auto made = mgr_->GetSharedDrive(ctx_, c.drive);
    EXPECT_EQ(static_cast<bool>(made), c.made);
    const auto asked = enc->Asked();
    if (c.want == 201 || c.fails) {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_TRUE(asked[0].starts_with("encrypt p1 ")) << asked[0];
      EXPECT_TRUE(asked[0].ends_with(" by own")) << asked[0];
      if (made) {
        EXPECT_EQ(asked[0], "encrypt p1 " + tvorm::ToString(made->id) + " by own");
      }
    } else {
      EXPECT_TRUE(asked.empty());
    }
  }
}

// A drive's security changed by the edit route: to what it is not, with a good token, its
// run starts (encryption or decryption); without one the step is refused and nothing starts;
// a drive already on its way there, or asked what it is, is left alone.
TEST_F(SharedDriveRoutesTest, SecurityEditsStartTheRunTheDriveNeeds) {
  auto enc = std::make_shared<NoteEncryption>();
  deps_->encryption = [enc]() -> std::shared_ptr<DriveEncryption> { return enc; };
  auto status = [&](const std::string& name, const std::string& st) {
    auto d = mgr_->Create(ctx_, {.name = name, .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"});
    EXPECT_TRUE(d) << d.error().message();
    if (!d) return std::string();
    if (!st.empty()) {
      EXPECT_TRUE(Db()->Query(ctx_,
                              "INSERT INTO shared_drive_encryptions (id, status, error_code, error_metadata, shared_drive_id) "
                              "VALUES (gen_random_uuid(), $1, '', '{}'::jsonb, $2)",
                              st, tvorm::ToString(d->id)));
    }
    return tvorm::ToString(d->id);
  };
  const std::string plain = status("Plain", ""), sealed = status("Sealed", "encrypted"),
                    going = status("Going", "encrypting");
  auto edit = [&](const std::string& drive, const std::string& body, const std::string& auth) {
    auto r = Call("editSharedDrive", "PATCH", "/x", boss_, body, {{"sharedDriveName", drive}}, auth);
    return std::pair<int, std::string>{r.code, json::serialize(r.body)};
  };
  struct Case {
    std::string name, drive, security, auth;
    int want;
    std::vector<std::string> asked;
  } cases[] = {
      {"a plain drive encrypted", "Plain", "encryption", "Bearer good", 200, {"encrypt p1 " + plain + " by boss"}},
      // Refused as the caller's mistake, in the refusal's words.
      {"without a token", "Plain", "encryption", "", 403, {}},
      {"with a refused token", "Plain", "encryption", "Bearer bad", 403, {}},
      {"an encrypted drive decrypted", "Sealed", "none", "Bearer good", 200, {"decrypt p1 " + sealed + " by boss"}},
      {"an encrypted drive asked encrypted", "Sealed", "encryption", "", 200, {}},
      {"a drive being encrypted asked encrypted", "Going", "encryption", "", 200, {}},
      {"a drive being encrypted asked plain", "Going", "none", "Bearer good", 200, {"decrypt p1 " + going + " by boss"}},
      {"a plain drive asked plain", "Plain", "none", "", 200, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [code, body] = edit(c.drive, R"({"security": ")" + c.security + R"("})", c.auth);
    EXPECT_EQ(code, c.want) << body;
    EXPECT_EQ(enc->Asked(), c.asked);
  }
}

TEST_F(SharedDriveRoutesTest, CreationTakesGroupsAndDatasetProperties) {
  const Uuid group = tvorm::NewUuid();
  ASSERT_TRUE(Db()->Query(ctx_, "INSERT INTO groups (id, created_at, updated_at, name, type) VALUES ($1::uuid, now(), now(), 'crew', 'custom')",
                          tvorm::ToString(group)));
  const std::string body = fmt::format(
      R"({{"name": "Team", "quota": 5, "storagePoolId": "p1", "members": [], "groups": [{{"id": "{}", "role": "editor"}}],
          "deduplication": "on", "compressionLevel": "high", "acl": {{"aces": []}}}})",
      tvorm::ToString(group));
  auto r = Create(boss_, body);
  ASSERT_EQ(r.code, 201) << json::serialize(r.body);
  EXPECT_EQ(Count("SELECT count(*) FROM groups_drives_roles"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE deduplication_ever_enabled"), 1);
  // An empty list of access entries is no explicit ACL, and a drive without properties gets
  // the default compression.
  ASSERT_EQ(Create(boss_, Body("Lab", "[]")).code, 201);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 2);
}

TEST_F(SharedDriveRoutesTest, MembersChangeOnlyWithThePermissionAndNobodyEditsTheOwnRow) {
  ASSERT_EQ(Create(boss_, Body("Team", "[" + Member(ann_, "editor") + "," + Member(bob_, "admin") + "]")).code, 201);
  const Uuid cid = AddBoth("cid");
  auto edit = [&](const Uuid& who, const std::string& members) {
    return Call("editSharedDrive", "PATCH", "/x", who, R"({"members": )" + members + "}", {{"sharedDriveName", "Team"}});
  };
  struct Case {
    std::string name;
    Uuid caller;
    std::string members;
    int want;
  };
  const std::vector<Case> cases = {
      {"an editor lacks the permission", ann_, "[" + Member(ann_, "editor") + "]", 403},
      {"an admin may not drop the own row", bob_, "[" + Member(ann_, "editor") + "]", 403},
      {"an admin may not change the own role", bob_, "[" + Member(bob_, "viewer") + "]", 403},
      {"an admin adds a member", bob_, "[" + Member(bob_, "admin") + "," + Member(cid, "viewer") + "]", 200},
      {"a manager replaces all", boss_, "[" + Member(ann_, "viewer") + "]", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = edit(c.caller, c.members);
    EXPECT_EQ(r.code, c.want) << json::serialize(r.body);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives_users_roles"), 1);
  const json::object desc = ReadInstalled();
  EXPECT_EQ(desc.at("share_drive").at("read_list").at(0), "ann");
  EXPECT_TRUE(desc.at("share_drive").at("write_list").is_null());
}

TEST_F(SharedDriveRoutesTest, ChangingTheAdministratorsNeedsItsOwnPermission) {
  ASSERT_EQ(Create(boss_, Body("Team", "[" + Member(ann_, "editor") + "," + Member(bob_, "admin") + "]")).code, 201);
  // Editors may edit members here, but not change who administers the drive.
  ASSERT_TRUE(Db()->Query(ctx_, "INSERT INTO roles_permissions (role_id, permission_id) VALUES ($1::uuid, $2::uuid)",
                          tvorm::ToString(model::kEditorRoleID),
                          tvorm::ToString(model::kPermissionEditDriveMembers.id)));
  const Uuid cid = AddBoth("cid");
  auto edit = [&](const Uuid& who, const std::string& members) {
    return Call("editSharedDrive", "PATCH", "/x", who, R"({"members": )" + members + "}", {{"sharedDriveName", "Team"}});
  };
  const std::string keep = Member(ann_, "editor") + "," + Member(bob_, "admin");
  struct Case {
    std::string name;
    Uuid caller;
    std::string members;
    int want;
  };
  const std::vector<Case> cases = {
      {"an editor adds a viewer, the administrators stay", ann_, "[" + keep + "," + Member(cid, "viewer") + "]", 200},
      {"an editor may not add an administrator", ann_, "[" + keep + "," + Member(cid, "admin") + "]", 403},
      {"nor remove one", ann_, "[" + Member(ann_, "editor") + "]", 403},
      {"an administrator may", bob_, "[" + keep + "," + Member(cid, "admin") + "]", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(edit(c.caller, c.members).code, c.want);
  }
  auto admins = Count("SELECT count(*) FROM shared_drives_users_roles WHERE role_id = '" +
                      tvorm::ToString(model::kAdminRoleID) + "'");
  EXPECT_EQ(admins, 2);
}

TEST_F(SharedDriveRoutesTest, MemberEditsReportRevocationsAndGrants) {
  ASSERT_EQ(Create(boss_, Body("Team", "[" + Member(ann_, "viewer") + "," + Member(bob_, "editor") + "]")).code, 201);
  const auto created = events_->Entries().size();
  auto r = Call("editSharedDrive", "PATCH", "/x", boss_, R"({"members": [)" + Member(ann_, "editor") + "]}",
                {{"sharedDriveName", "Team"}});
  ASSERT_EQ(r.code, 200) << json::serialize(r.body);
  auto all = Events();
  std::vector<std::string> edited(all.begin() + static_cast<std::ptrdiff_t>(created), all.end());
  // Users come in no fixed order; one user's revocation comes before the grant.
  const std::string ann_revoked = "sharedDrivePermissionDeleted SharedDrivePermissionRevokedV1 ann Doe";
  const std::string ann_granted = "sharedDrivePermissionAdded SharedDrivePermissionUpdatedV1 ann Doe";
  EXPECT_LT(std::ranges::find(edited, ann_revoked) - edited.begin(), std::ranges::find(edited, ann_granted) - edited.begin());
  std::ranges::sort(edited);
  EXPECT_EQ(edited, (std::vector<std::string>{
                        ann_granted,
                        ann_revoked,
                        "sharedDrivePermissionDeleted SharedDrivePermissionRevokedV1 bob Doe",
                    }));
}

TEST_F(SharedDriveRoutesTest, ABatchActivatesDeactivatesAndDeletesForManagersOnly) {
  ASSERT_EQ(Create(boss_, Body("Team", "[" + Member(ann_, "admin") + "]")).code, 201);
  ASSERT_EQ(Create(boss_, Body("Lab", "[]")).code, 201);
  struct Case {
    std::string name;
    Uuid caller;
    std::string body;
    int want;
  };
  const std::vector<Case> refused = {
      {"a drive admin is no manager", ann_, R"({"action": "deactivate", "names": ["Team"]})", 403},
      {"an unknown action", boss_, R"({"action": "remove", "names": ["Team"]})", 400},
      {"no names", boss_, R"({"action": "deactivate", "names": []})", 400},
      {"not an object", boss_, R"(["Team"])", 400},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Batch(c.caller, c.body).code, c.want);
  }
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE status = 'active'"), 2);
  const auto before = Events().size();

  // Keys are matched without regard to case.
  auto r = Batch(boss_, R"({"Action": "deactivate", "Names": ["Team", "Lab"]})");
  ASSERT_EQ(r.code, 200) << json::serialize(r.body);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE status = 'deactivated'"), 2);
  r = Batch(boss_, R"({"action": "activate", "names": ["Lab"]})");
  ASSERT_EQ(r.code, 200) << json::serialize(r.body);
  // A failed deletion names what failed; the drives done before it stay done. Lab is
  // active again: deleting it is the caller's mistake, refused as such.
  r = Batch(boss_, R"({"action": "delete", "names": ["Team", "Lab"]})");
  EXPECT_EQ(r.code, 400) << json::serialize(r.body);
  EXPECT_EQ(r.body.at("err").at("metadata").at("failedNames"), json::array{"Lab"});
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 1);
  auto all = Events();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            (std::vector<std::string>{
                          "sharedDriveDeactivated SharedDriveDeactivatedV1 Team",
                          "sharedDriveDeactivated SharedDriveDeactivatedV1 Lab",
                          "sharedDriveActivated SharedDriveReactivatedV1 Lab",
                      }));
}

TEST_F(SharedDriveRoutesTest, ABatchThatFailsAnswersTheCallersMistakeAs4xxAndAFaultOfOursAs500) {
  for (const char* name : {"Lab", "Shop", "Yard"}) ASSERT_EQ(Create(boss_, Body(name, "[]")).code, 201);
  ASSERT_EQ(Batch(boss_, R"({"action": "deactivate", "names": ["Shop", "Yard"]})").code, 200);
  struct Case {
    std::string name;
    std::string body;
    std::string fault;  // a configuration-service operation that fails meanwhile
    int want;
    json::array failed;
  };
  const std::vector<Case> cases = {
      {"a name that names no drive", R"({"action": "deactivate", "names": ["Ghost"]})", "", 404, {"Ghost"}},
      {"the others are still done", R"({"action": "deactivate", "names": ["Ghost", "Lab"]})", "", 404, {"Ghost"}},
      {"a drive whose state refuses the action", R"({"action": "deactivate", "names": ["Lab"]})", "", 400, {"Lab"}},
      {"the drive cannot be removed from its pool", R"({"action": "delete", "names": ["Shop"]})", "OP_DRIVE_DELETE", 500,
       {"Shop"}},
      {"a fault among refusals decides", R"({"action": "delete", "names": ["Ghost", "Yard"]})", "OP_DRIVE_DELETE", 500,
       {"Ghost", "Yard"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fault.empty()) Ctl({{"cmd", "configsvc.fault"}, {"op", c.fault}, {"status", 500}, {"count", 0}});
    auto r = Batch(boss_, c.body);
    Ctl({{"cmd", "configsvc.fault.clear"}});
    EXPECT_EQ(r.code, c.want) << json::serialize(r.body);
    ASSERT_TRUE(r.body.is_object()) << json::serialize(r.body);
    EXPECT_EQ(r.body.at("err").at("metadata").at("failedNames"), c.failed);
  }
  // The refusal of a name says which.
  auto r = Batch(boss_, R"({"action": "activate", "names": ["Ghost"]})");
  EXPECT_EQ(r.code, 404);
  EXPECT_NE(std::string(r.body.at("err").at("msg").as_string()).find("Ghost"), std::string::npos) << json::serialize(r.body);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE name = 'Lab' AND status = 'deactivated'"), 1);
}

TEST_F(SharedDriveRoutesTest, DrivesWithRetentionAreNotDeletedInABatchWithoutTheOwner) {
  for (auto [name, mode] : {std::pair{"Ent", "enterprise"}, {"Comp", "compliance"}, {"Free", "compliance"}}) {
    auto d = mgr_->Create(ctx_, {.name = name,
                                 .quota = 1,
                                 .create_tvdc_drive = true,
                                 .storage_pool_id = "p1",
                                 .worm = model::WormDriveConfig{.mode = mode}});
    ASSERT_TRUE(d) << d.error().message();
    if (std::string(name) == "Comp") {
      ASSERT_TRUE(Db()->Query(ctx_,
                              "INSERT INTO worm_files (drive_id, ino, path, lock_status, locked_at) "
                              "VALUES ($1::uuid, 1, '/a', 'immutable', now())",
                              tvorm::ToString(d->id)));
    }
  }
  ASSERT_TRUE(mgr_->OperateSharedDrives(ctx_, "deactivate", {"Ent", "Comp", "Free"}).status);
  auto r = Batch(boss_, R"({"action": "delete", "names": ["Free", "Comp"]})");
  EXPECT_EQ(r.code, 403) << json::serialize(r.body);
  EXPECT_EQ(r.body.at("err").at("msg"), "compliance WORM drive \"Comp\" still contains locked files and cannot be deleted");
  EXPECT_EQ(r.body.at("err").at("metadata").at("code"), "E_WORM_COMPLIANCE_LOCKED");
  // The console owner "olga" and a user "una" whose password is right but who is no owner.
  Ctl({{"cmd", "user.add"},
       {"user", {{"id", tvorm::ToString(tvorm::NewUuid())}, {"username", "olga"}, {"email", "Olga@Example.COM"},
                 {"password", "Olga-Pass-123"}, {"roles", json::array{json::object{{"system_key", "owner"}}}}}}});
  Ctl({{"cmd", "user.add"},
       {"user", {{"id", tvorm::ToString(tvorm::NewUuid())}, {"username", "una"}, {"password", "Una-Pass-123"}}}});
  const std::string refused =
      R"({"err": {"msg": "invalid console owner credentials", "data": [], "metadata": {"failedNames": ["Ent"], "code": "AUTHENTICATION_FAILED_INVALID_CREDENTIALS"}}, "type": "single", "data": null})";
  struct Case {
    std::string what, body;
    int code;
    std::string want;  // the whole answer; empty: not compared
  };
  for (const auto& c : std::vector<Case>{
           {"no credentials", R"({"action": "delete", "names": ["Ent"]})", 403, refused},
           {"a wrong password", R"({"action": "delete", "names": ["Ent"], "auth": {"account": "olga", "password": "nope"}})",
            403, refused},
           {"a user who is no owner", R"({"action": "delete", "names": ["Ent"], "auth": {"account": "una", "password": "Una-Pass-123"}})",
            403, refused},
           {"an empty password", R"({"action": "delete", "names": ["Ent"], "auth": {"account": "olga", "password": ""}})", 403,
            refused},
           {"the owner's credentials do not lift the locks",
            R"({"action": "delete", "names": ["Ent", "Comp"], "auth": {"account": "olga", "password": "Olga-Pass-123"}})", 403,
            ""},
       }) {
    SCOPED_TRACE(c.what);
    r = Batch(boss_, c.body);
    EXPECT_EQ(r.code, c.code) << json::serialize(r.body);
    if (!c.want.empty()) {
      EXPECT_EQ(r.body, json::parse(c.want));
    }
  }
  EXPECT_EQ(r.body.at("err").at("metadata").at("code"), "E_WORM_COMPLIANCE_LOCKED");
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 3) << "a refused batch deletes nothing";
  // A compliance drive without locks goes without credentials.
  r = Batch(boss_, R"({"action": "delete", "names": ["Free"]})");
  EXPECT_EQ(r.code, 200) << json::serialize(r.body);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 2);
  // The enterprise drive goes with the owner's credentials (keys in any letter case).
  Ctl({{"cmd", "identity.reset"}});
  r = Batch(boss_, R"({"action": "delete", "names": ["Ent"], "auth": {"Account": "olga", "Password": "Olga-Pass-123"}})");
  EXPECT_EQ(r.code, 200) << json::serialize(r.body);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 1);
  bool worm_deleted = false;
  for (const auto& e : Events()) worm_deleted |= e == "sharedWormDriveDeleted SharedWormDriveDeletedV1 Ent";
  EXPECT_TRUE(worm_deleted);
}

// While the ledger of a WORM drive is rebuilt its locked files are not all known: a batch
// deletion naming it is refused as unavailable and deletes nothing, one naming only
// drives without retention goes on.
TEST_F(SharedDriveRoutesTest, ABatchDeletionWaitsForTheLedgerRebuildOfItsWormDrives) {
  std::map<std::string, std::string> ids;
  for (auto [name, worm] : {std::pair{"Vault", true}, {"Plain", false}, {"Other", false}}) {
    auto d = mgr_->Create(ctx_, {.name = name,
                                 .quota = 1,
                                 .create_tvdc_drive = true,
                                 .storage_pool_id = "p1",
                                 .worm = worm ? std::optional(model::WormDriveConfig{.mode = "compliance"}) : std::nullopt});
    ASSERT_TRUE(d) << d.error().message();
    ids[name] = tvorm::ToString(d->id);
  }
  ASSERT_TRUE(mgr_->OperateSharedDrives(ctx_, "deactivate", {"Vault", "Plain", "Other"}).status);
  rebuilding_->insert(ids["Vault"]);
  auto r = Batch(boss_, R"({"action": "delete", "names": ["Plain", "Vault"]})");
  EXPECT_EQ(r.code, 503) << json::serialize(r.body);
  EXPECT_EQ(r.body.at("err").at("msg"), "worm status unavailable, try again later");
  EXPECT_EQ(r.body.at("err").at("metadata").at("code"), "ErrServiceUnavailable");
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 3) << "a refused batch deletes nothing";
  // An activation is not held by the gate, nor a deletion of drives without retention.
  r = Batch(boss_, R"({"action": "activate", "names": ["Vault"]})");
  EXPECT_EQ(r.code, 200) << json::serialize(r.body);
  r = Batch(boss_, R"({"action": "delete", "names": ["Plain"]})");
  EXPECT_EQ(r.code, 200) << json::serialize(r.body);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 2);
  // Once rebuilt, the compliance drive without locks goes.
  rebuilding_->clear();
  ASSERT_TRUE(mgr_->OperateSharedDrives(ctx_, "deactivate", {"Vault"}).status);
  r = Batch(boss_, R"({"action": "delete", "names": ["Vault"]})");
  EXPECT_EQ(r.code, 200) << json::serialize(r.body);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 1);
}

TEST_F(SharedDriveRoutesTest, OnlyADeactivatedDriveIsDeletedAndOnlyWithThePermission) {
  ASSERT_EQ(Create(boss_, Body("Team", "[" + Member(ann_, "editor") + "," + Member(bob_, "admin") + "]")).code, 201);
  auto del = [&](const Uuid& who) {
    return Call("deleteSharedDrive", "DELETE", "/x", who, "", {{"sharedDriveName", "Team"}});
  };
  // An active drive is not deleted: the caller's mistake, in the refusal's words.
  auto active = del(boss_);
  EXPECT_EQ(active.code, 400) << json::serialize(active.body);
  EXPECT_NE(json::serialize(active.body).find("shared drive is not deactivated"), std::string::npos)
      << json::serialize(active.body);
  ASSERT_TRUE(mgr_->OperateSharedDrives(ctx_, "deactivate", {"Team"}).status);
  EXPECT_EQ(del(ann_).code, 403) << "an editor may not delete";
  auto r = del(bob_);
  ASSERT_EQ(r.code, 200) << json::serialize(r.body);
  EXPECT_EQ(r.body.at("data"), "OK");
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 0);
  EXPECT_FALSE(fs::exists(SharedDir("p1") + "/Team"));
  EXPECT_EQ(del(boss_).code, 404);
  // Every former member lost the role, then the deletion itself.
  auto all = Events();
  std::vector<std::string> last(all.end() - 3, all.end());
  std::sort(last.begin(), last.end() - 1);
  EXPECT_EQ(last, (std::vector<std::string>{
                      "sharedDrivePermissionDeleted SharedDrivePermissionRevokedV1 ann Doe",
                      "sharedDrivePermissionDeleted SharedDrivePermissionRevokedV1 bob Doe",
                      "sharedDriveDeleted SharedDriveDeletedV1 Team",
                  }));
}

TEST_F(SharedDriveRoutesTest, DrivesWithAContentCopyRunningAreNeitherDeactivatedNorDeleted) {
  ASSERT_EQ(Create(boss_, Body("Team", "[]")).code, 201);
  ASSERT_EQ(Create(boss_, Body("Other", "[]")).code, 201);
  auto team = mgr_->GetSharedDrive(ctx_, "Team");
  ASSERT_TRUE(team) << team.error().message();
  copying_.insert(tvorm::ToString(team->id));
  const std::string refusal = "drive \"Team\" has an in-progress content copy and cannot be deactivated or deleted";

  // The batch is refused whole; a name of no drive before the busy one passes the gate.
  for (const std::string action : {"deactivate", "delete"}) {
    SCOPED_TRACE(action);
    auto r = Batch(boss_, R"({"action": ")" + action + R"(", "names": ["Nope", "Other", "Team"]})");
    EXPECT_EQ(r.code, 409) << json::serialize(r.body);
    EXPECT_EQ(r.body.at("err").at("msg"), json::value(refusal));
    EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE status = 'active'"), 2);
  }
  // A drive without a copy is deactivated as ever.
  ASSERT_EQ(Batch(boss_, R"({"action": "deactivate", "names": ["Other"]})").code, 200);

  ASSERT_TRUE(mgr_->OperateSharedDrives(ctx_, "deactivate", {"Team"}).status);
  auto del = [&] { return Call("deleteSharedDrive", "DELETE", "/x", boss_, "", {{"sharedDriveName", "Team"}}); };
  auto r = del();
  EXPECT_EQ(r.code, 409) << json::serialize(r.body);
  EXPECT_EQ(r.body.at("err").at("msg"), json::value(refusal));
  EXPECT_TRUE(fs::exists(SharedDir("p1") + "/Team"));
  // Once the copy has ended the drive goes.
  copying_.clear();
  EXPECT_EQ(del().code, 200);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 1);
}

// The single deletion refuses drives with retention (they go through the batch, which
// asks for the owner) and drives a content copy works on; neither drive is touched.
TEST_F(SharedDriveRoutesTest, DeleteCases) {
  auto vault = mgr_->Create(ctx_, {.name = "Vault",
                                   .quota = 1,
                                   .create_tvdc_drive = true,
                                   .storage_pool_id = "p1",
                                   .worm = model::WormDriveConfig{.mode = "compliance"}});
  ASSERT_TRUE(vault) << vault.error().message();
  ASSERT_EQ(Create(boss_, Body("Team", "[]")).code, 201);
  ASSERT_TRUE(mgr_->OperateSharedDrives(ctx_, "deactivate", {"Vault", "Team"}).status);
  auto team = mgr_->GetSharedDrive(ctx_, "Team");
  ASSERT_TRUE(team) << team.error().message();
  copying_.insert(tvorm::ToString(team->id));
  RunCases("delete", {{"boss", tvorm::ToString(boss_)}}, router_->Router()->AsHandler());
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 2);
  EXPECT_TRUE(fs::exists(SharedDir("p1") + "/Vault"));
  EXPECT_TRUE(fs::exists(SharedDir("p1") + "/Team"));
}

// The caller's mistakes (a drive that is not there, a right the caller lacks, a bad body,
// a name taken, an active drive to delete) are answered 4xx and written to the topic's
// log below error level: none reaches the error log. A failure of the identity service
// does.
TEST_F(SharedDriveRoutesTest, OnlyTheDaemonsOwnFailuresReachTheErrorLog) {
  auto lines = std::make_shared<pellix::logger::MemoryWriter>();
  auto errors = std::make_shared<pellix::logger::MemoryWriter>();
  deps_->log = pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, lines);
  deps_->log->AddHook(pellix::logger::hook::New(errors));
  ASSERT_EQ(Create(boss_, Body("Team", "[" + Member(ann_, "editor") + "]")).code, 201);
  auto joined = [](const std::vector<std::string>& v) {
    std::string all;
    for (const auto& l : v) all += l;
    return all;
  };
  struct Case {
    std::string name, handler, method;
    Uuid caller;
    std::string body;
    std::map<std::string, std::string> vars;
    bool logged = true;  // the handler writes the request to its log (not before it knows the caller)
  } cases[] = {
      {"no such drive", "getSharedDrive", "GET", boss_, "", {{"sharedDriveName", "Ghost"}}},
      {"edit of no such drive", "editSharedDrive", "PATCH", boss_, R"({"quota": 7})", {{"sharedDriveName", "Ghost"}}},
      {"deletion of no such drive", "deleteSharedDrive", "DELETE", boss_, "", {{"sharedDriveName", "Ghost"}}},
      {"an active drive deleted", "deleteSharedDrive", "DELETE", boss_, "", {{"sharedDriveName", "Team"}}},
      {"a deletion by a member", "deleteSharedDrive", "DELETE", ann_, "", {{"sharedDriveName", "Team"}}},
      {"an edit without the right", "editSharedDrive", "PATCH", ann_, R"({"quota": 7})", {{"sharedDriveName", "Team"}}},
      {"a creation by a member", "createSharedDrive", "POST", ann_, Body("Lab", "[]"), {}},
      {"a creation with a broken body", "createSharedDrive", "POST", boss_, "{", {}},
      {"a creation of a name taken", "createSharedDrive", "POST", boss_, Body("Team", "[]"), {}},
      {"no signed-in user", "getSharedDrive", "GET", Uuid(), "", {{"sharedDriveName", "Team"}}, false},
  };
  for (const auto& c : cases) {
    const auto before = lines->Lines().size();
    auto r = Call(c.handler, c.method, "/x", c.caller, c.body, c.vars);
    EXPECT_GE(r.code, 400) << c.name << ": " << json::serialize(r.body);
    EXPECT_LT(r.code, 500) << c.name << ": " << json::serialize(r.body);
    EXPECT_TRUE(errors->Lines().empty()) << c.name << ":\n" << joined(errors->Lines());
    if (c.logged) {
      EXPECT_GT(lines->Lines().size(), before) << c.name;
    }
  }
  // The edit of a drive that is not there says so in the topic's log, at info level.
  const auto all = lines->Lines();
  auto ghost = std::ranges::find_if(all, [](const std::string& l) {
    return l.find("get shared drive err") != std::string::npos && l.find("[info]") != std::string::npos;
  });
  EXPECT_NE(ghost, all.end()) << joined(all);

  Ctl({{"cmd", "identity.fault"}, {"method", "GET"}, {"path", "/api/v2/users/search"}, {"status", 500},
       {"body", "down"}, {"times", -1}});
  deps_->identity = std::make_shared<zulmgo::Client>(zulmgo::Options{
      .port = static_cast<int>(Ctl({{"cmd", "identity.info"}})["port"].as_int64()), .host = "127.0.0.1"});
  auto r = Create(boss_, Body("Lab", "[]"));
  EXPECT_EQ(r.code, 500) << json::serialize(r.body);
  EXPECT_FALSE(errors->Lines().empty()) << joined(all);
}

// Creation and deletion read the identity service's user list before they change
// anything: when it cannot be read the request fails and nothing is created or deleted.
TEST_F(SharedDriveRoutesTest, AnUnreadableUserListFailsCreationAndDeletion) {
  Ctl({{"cmd", "identity.fault"}, {"method", "GET"}, {"path", "/api/v2/users/search"}, {"status", 500},
       {"body", "down"}, {"times", -1}});
  auto r = Create(boss_, Body("Team", "[" + Member(ann_, "editor") + "]"));
  EXPECT_EQ(r.code, 500) << json::serialize(r.body);
  EXPECT_EQ(r.body.at("err").at("msg"), "Internal Server Error");
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 0);
  EXPECT_FALSE(fs::exists(SharedDir("p1") + "/Team"));
  EXPECT_TRUE(events_->Entries().empty());

  Ctl({{"cmd", "identity.reset"}});
  ASSERT_EQ(Create(boss_, Body("Lab", "[]")).code, 201);
  ASSERT_TRUE(mgr_->OperateSharedDrives(ctx_, "deactivate", {"Lab"}).status);
  // A fresh client: the list is not in its cache.
  deps_->identity = std::make_shared<zulmgo::Client>(zulmgo::Options{
      .port = static_cast<int>(Ctl({{"cmd", "identity.info"}})["port"].as_int64()), .host = "127.0.0.1"});
  Ctl({{"cmd", "identity.fault"}, {"method", "GET"}, {"path", "/api/v2/users/search"}, {"status", 500},
       {"body", "down"}, {"times", -1}});
  r = Call("deleteSharedDrive", "DELETE", "/x", boss_, "", {{"sharedDriveName", "Lab"}});
  EXPECT_EQ(r.code, 500) << json::serialize(r.body);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 1);
  EXPECT_TRUE(fs::exists(SharedDir("p1") + "/Lab"));
}

// The edit route's cases: what each field needs, the self-edit rule, bad bodies and
// hostile names.
TEST_F(SharedDriveRoutesTest, EditCases) {
  ASSERT_EQ(Create(boss_, Body("Team", "[" + Member(ann_, "editor") + "," + Member(bob_, "admin") + "]")).code, 201);
  ASSERT_EQ(Create(boss_, Body("Lab", "[]", 1)).code, 201);
  ASSERT_EQ(Create(boss_, Body("Old", "[]", 1)).code, 201);
  ASSERT_EQ(Batch(boss_, R"({"action": "deactivate", "names": ["Old"]})").code, 200);
  fs::create_directories(SharedDir("p1") + "/Stray");
  // A drive on another pool: its name, not its folder, is what a rename may not take.
  ASSERT_TRUE(Db()->Query(ctx_, "INSERT INTO shared_drives (id, quota, type, name, on_disk_name, storage_pool_id) "
                                "VALUES ($1, 1, 'shared', 'Remote', 'Remote', 'p2')",
                          tvorm::ToString(tvorm::NewUuid())));
  const Uuid cid = AddBoth("cid");
  const std::map<std::string, std::string> vars{{"boss", tvorm::ToString(boss_)},
                                                {"ann", tvorm::ToString(ann_)},
                                                {"bob", tvorm::ToString(bob_)},
                                                {"cid", tvorm::ToString(cid)},
                                                {"long", std::string(81, 'n')}};
  RunCases("edit", vars, router_->Router()->AsHandler());
  auto team = mgr_->GetSharedDrive(ctx_, "Team", {.with_members = true});
  ASSERT_TRUE(team) << team.error().message();
  EXPECT_EQ(team->quota, 8);
  EXPECT_TRUE(team->members->empty());
  EXPECT_EQ(Entries(SharedDir("p1")), (std::vector<std::string>{"Lab", "Old", "Stray", "Team"}));
}

// The recycle bin's switch goes through the recycle manager: a trash folder replaced by a
// link fails the migration, the answer carries the migration's code and the switch, the
// share and the link's target stay as they were.
TEST_F(SharedDriveRoutesTest, TheRecycleSwitchAnswersAFailedMigrationWithItsCode) {
  ASSERT_EQ(Create(boss_, Body("Team", "[]")).code, 201);
  auto team = mgr_->GetSharedDrive(ctx_, "Team");
  ASSERT_TRUE(team) << team.error().message();
  auto [tvdc, st] = drive_config::client::NewClient("unix", sim_->Socket("configsvc"));
  ASSERT_TRUE(st) << st.error().message();
  auto bin = recycle::New({.db = Db(),
                           .tvdc = tvdc,
                           .notify = [](std::vector<notification::event::Event>) {},  // nobody watches
                           .file_system = [] { return std::string("ZFS"); }});
  bin->AddPostSetSharedDriveFns({[this](pellix::database::Querier& tx, const model::SharedDrive& d) {
    return mgr_->UpdateSharedDriveSambaConfig(ctx_, &tx, d);
  }});
  deps_->fields = std::make_shared<const tavix::shareddrive::FieldUpdater>(tavix::shareddrive::FieldUpdater::Deps{
      .db = Db(),
      .tvdc = tvdc,
      .drives = mgr_,
      .set_samba_recycle = [bin](const pellix::Context& ctx, const Uuid& id, bool on) { return bin->SetSharedDrive(ctx, id, on); },
      .worm_store = std::make_shared<tavix::worm::Store>(Db())});
  const std::string dir = tvpath::NewSharedDrivePath("p1", team->DirName())->String();
  fs::create_directories(dir + "/.data");
  fs::create_directories(dir + "/../elsewhere");
  fs::permissions(dir + "/../elsewhere", fs::perms::owner_all);
  fs::remove_all(dir + "/.trashcan");
  fs::create_directory_symlink("../elsewhere", dir + "/.trashcan");
  auto stored = [&] { return Count("SELECT count(*) FROM shared_drives WHERE name = 'Team' AND samba_recycle_enabled"); };

  auto r = Call("editSharedDrive", "PATCH", "/x", boss_, R"({"sambaRecycleEnabled": true})", {{"sharedDriveName", "Team"}});
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.body, json::parse(R"({"err": {"msg": "failed to update shared drive samba recycle",
                                            "code": "E_SAMBA_RECYCLE_MIGRATE_FAILED"}})"));
  EXPECT_EQ(stored(), 0);
  EXPECT_FALSE(ReadInstalled()["share_drive"].as_object().contains("samba_recycle_enabled"));
  EXPECT_EQ(fs::status(dir + "/../elsewhere").permissions(), fs::perms::owner_all);
  EXPECT_EQ(Count("SELECT count(*) FROM samba_recycle_migration_failures"), 1);

  fs::remove(dir + "/.trashcan");
  fs::create_directory(dir + "/.trashcan");
  r = Call("editSharedDrive", "PATCH", "/x", boss_, R"({"sambaRecycleEnabled": true})", {{"sharedDriveName", "Team"}});
  EXPECT_EQ(r.code, 200) << json::serialize(r.body);
  EXPECT_EQ(stored(), 1);
  EXPECT_EQ(ReadInstalled()["share_drive"].as_object()["samba_recycle_enabled"], json::value(true));
  EXPECT_EQ(fs::status(dir + "/.trashcan").permissions() & fs::perms::all, fs::perms(0770));
  EXPECT_EQ(Count("SELECT count(*) FROM samba_recycle_migration_failures"), 0);
  EXPECT_EQ(bin->SharedDriveStatus(ctx_, team->id), "optimal");
}

// While the service every request needs is away (the process's probe says so), a failure
// of ours is answered unavailable, so that the client tries again; once it is back the
// same failure is ours again.
TEST_F(SharedDriveRoutesTest, WhileTheServiceIsAwayAFailedCreationIsUnavailable) {
  std::atomic<bool> away{true};
  api::SetServiceAway([&] { return away.load(); });
  // Unset however the test ends, so that no later test of the program reads the flag.
  struct Unset {
    ~Unset() { api::SetServiceAway(nullptr); }
  } unset;
  Ctl({{"cmd", "identity.fault"}, {"method", "GET"}, {"path", "/api/v2/users/search"}, {"status", 500},
       {"body", "down"}, {"times", -1}});
  auto r = Create(boss_, Body("Team", "[" + Member(ann_, "editor") + "]"));
  EXPECT_EQ(r.code, 503) << json::serialize(r.body);
  EXPECT_EQ(r.body.at("err").at("msg"), "Service Unavailable") << json::serialize(r.body);
  away = false;
  r = Create(boss_, Body("Team", "[" + Member(ann_, "editor") + "]"));
  Ctl({{"cmd", "identity.reset"}});
  EXPECT_EQ(r.code, 500) << json::serialize(r.body);
  EXPECT_EQ(r.body.at("err").at("msg"), "Internal Server Error") << json::serialize(r.body);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 0);
}

// A rename that fails does not take a quota change that succeeded with it: the answer
// names the failed step, the quota stays, and the change event carries both values
// before.
TEST_F(SharedDriveRoutesTest, APartlyFailedEditKeepsWhatSucceeded) {
  ASSERT_EQ(Create(boss_, Body("Team", "[" + Member(ann_, "editor") + "]")).code, 201);
  const auto reported = events_->Entries().size();
  Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_DRIVE_RENAME"}, {"status", 500}});
  auto r = Call("editSharedDrive", "PATCH", "/x", boss_, R"({"quota": 9, "name": "Projects"})",
                {{"sharedDriveName", "Team"}});
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.body.at("err").at("metadata").at("error"), "failed to update shared drive name") << json::serialize(r.body);
  auto team = mgr_->GetSharedDrive(ctx_, "Team");
  ASSERT_TRUE(team) << team.error().message();
  EXPECT_EQ(team->quota, 9);
  EXPECT_EQ(Entries(SharedDir("p1")), (std::vector<std::string>{"Team"}));
  auto entries = events_->Entries();
  ASSERT_EQ(entries.size(), reported + 1);
  EXPECT_EQ(entries.back().catalogue.message, "SharedDriveStorageSizeChangedV1");
  EXPECT_EQ(entries.back().legacy->type, "sharedDriveLimitChanged");
  ASSERT_TRUE(pellix::testing::Eventually([&] { return recorder_->Events().size() >= 2; }));
  const auto e = recorder_->Events().back();
  EXPECT_EQ(e.action, "update");
  ASSERT_TRUE(e.extras && e.extras->update_name && e.extras->update_quota);
  EXPECT_EQ(e.extras->update_name->original_name, "Team");
  EXPECT_EQ(e.extras->update_quota->original_quota, 5);
  EXPECT_FALSE(e.extras->update_members);

  // Both succeed once the folder can be renamed: one event each.
  Ctl({{"cmd", "configsvc.fault.clear"}});
  r = Call("editSharedDrive", "PATCH", "/x", boss_, R"({"quota": 10, "name": "Projects"})",
           {{"sharedDriveName", "Team"}});
  EXPECT_EQ(r.code, 200) << json::serialize(r.body);
  EXPECT_EQ(Entries(SharedDir("p1")), (std::vector<std::string>{"Projects"}));
  entries = events_->Entries();
  ASSERT_EQ(entries.size(), reported + 3);
  const auto& renamed = entries.back();
  EXPECT_EQ(renamed.catalogue.message, "SharedDriveRenamedV1");
  EXPECT_EQ(renamed.catalogue.data.at("oldName"), "Team");
  EXPECT_EQ(renamed.catalogue.data.at("newName"), "Projects");
  // The change events come after the call returns: this edit's, from quota 9.
  const auto from_quota = [&](std::int64_t quota) {
    const auto events = recorder_->Events();
    return !events.empty() && events.back().extras && events.back().extras->update_quota &&
           events.back().extras->update_quota->original_quota == quota;
  };
  ASSERT_TRUE(pellix::testing::Eventually([&] { return from_quota(9); }));
  // Nothing fails and nothing is published when every asked step fails.
  Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_DRIVE_QUOTA_SET"}, {"status", 500}});
  const auto published = recorder_->Events().size();
  r = Call("editSharedDrive", "PATCH", "/x", boss_, R"({"quota": 11})", {{"sharedDriveName", "Projects"}});
  EXPECT_EQ(r.code, 500);
  EXPECT_EQ(r.body.at("err").at("metadata").at("error"), "failed to update shared drive quota");
  // Events go out in the order of the changes: once a later edit's event has come, one
  // of the failed edit would have come before it.
  Ctl({{"cmd", "configsvc.fault.clear"}});
  r = Call("editSharedDrive", "PATCH", "/x", boss_, R"({"quota": 12})", {{"sharedDriveName", "Projects"}});
  EXPECT_EQ(r.code, 200) << json::serialize(r.body);
  ASSERT_TRUE(pellix::testing::Eventually([&] { return from_quota(10); }));
  EXPECT_EQ(recorder_->Events().size(), published + 1);
}

// A new name that creation refuses is refused by a rename the same way, as the caller's
// mistake: the drive keeps its name and folder.
TEST_F(SharedDriveRoutesTest, ARenameToANameTheFileServersReserveIsRefusedAsAtCreation) {
  ASSERT_EQ(Create(boss_, Body("Team", "[]")).code, 201);
  const auto reported = events_->Entries().size();
  for (const char* name : {"global", "GLOBAL", "Homes", "printers", "PRINT$", "IPC$"}) {
    SCOPED_TRACE(name);
    const auto created = Create(boss_, Body(name, "[]"));
    auto r = Call("editSharedDrive", "PATCH", "/x", boss_, fmt::format(R"({{"name": "{}"}})", name),
                  {{"sharedDriveName", "Team"}});
    EXPECT_EQ(r.code, 400) << json::serialize(r.body);
    EXPECT_EQ(r.code, created.code);
    EXPECT_EQ(r.body, created.body);
    ASSERT_TRUE(r.body.is_object()) << json::serialize(r.body);
    EXPECT_EQ(r.body.at("err").at("metadata").at("error"), "invalid name") << json::serialize(r.body);
  }
  auto team = mgr_->GetSharedDrive(ctx_, "Team");
  ASSERT_TRUE(team) << team.error().message();
  EXPECT_EQ(team->quota, 5);
  EXPECT_EQ(Entries(SharedDir("p1")), (std::vector<std::string>{"Team"}));
  EXPECT_EQ(events_->Entries().size(), reported);
}

// The user side of shared-drive roles: who may read and change whose drives, and what
// the bodies do.
class UserSharedDriveRoutesTest : public SharedDriveRoutesTest {
 protected:
  void SetUp() override {
    SharedDriveRoutesTest::SetUp();
    ASSERT_EQ(Create(boss_, Body("Team", "[" + Member(ann_, "editor") + "]")).code, 201);
    ASSERT_EQ(Create(boss_, Body("Lab", "[]", 1)).code, 201);
    ASSERT_EQ(Create(boss_, Body("Old", "[]", 1)).code, 201);
    ASSERT_EQ(Batch(boss_, R"({"action": "deactivate", "names": ["Old"]})").code, 200);
    max_ = AddBoth("max", true);
    cid_ = AddBoth("cid");
    dee_ = AddUser("dee");
    Ctl({{"cmd", "user.add"},
         {"user", {{"id", tvorm::ToString(dee_)}, {"username", "dee"}, {"status", "deactivated"}}}});
    for (const char* name : {"Team", "Lab", "Old"}) {
      auto d = mgr_->GetSharedDrive(ctx_, name);
      ASSERT_TRUE(d);
      ids_[name] = tvorm::ToString(d->id);
    }
  }
  Reply Users(const std::string& method, const Uuid& target, const Uuid& caller, std::string body = "") {
    const std::string path = "/api/v1/users/" + tvorm::ToString(target) + "/shared-drives";
    return Call(method == "GET" ? "getUserSharedDrives" : method == "POST" ? "addUserSharedDrives" : "updateUserSharedDrives",
                method, path, caller, std::move(body), {{"userId", tvorm::ToString(target)}});
  }
  std::string Element(const std::string& drive, const std::string& role) {
    return fmt::format(R"({{"id": "{}", "role": "{}"}})", ids_.at(drive), role);
  }
  Uuid max_, cid_, dee_;
  std::map<std::string, std::string> ids_;
};

TEST_F(UserSharedDriveRoutesTest, Cases) {
  std::string upper = tvorm::ToString(ann_);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  const std::map<std::string, std::string> vars{
      {"boss", tvorm::ToString(boss_)}, {"ann", tvorm::ToString(ann_)},  {"cid", tvorm::ToString(cid_)},
      {"max", tvorm::ToString(max_)},   {"dee", tvorm::ToString(dee_)},  {"ann_upper", upper},
      {"team", ids_.at("Team")},        {"lab", ids_.at("Lab")},         {"nodrive", tvorm::ToString(tvorm::NewUuid())}};
  RunCases("users", vars, router_->Router()->AsHandler());
}

TEST_F(UserSharedDriveRoutesTest, RolesOnADeactivatedDriveStayAndTheShareFollows) {
  ASSERT_TRUE(Db()->Query(ctx_, "INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) "
                                "VALUES ($1, $2, $3)",
                          ids_.at("Old"), tvorm::ToString(cid_), tvorm::ToString(model::kViewerRoleID)));
  ASSERT_EQ(Users("POST", cid_, boss_, "[" + Element("Team", "viewer") + "]").code, 200);
  // The installed share of Team lists cid as a reader now.
  const json::object desc = ReadInstalled();
  const auto& readers = desc.at("share_drive").at("read_list").as_array();
  EXPECT_NE(std::find(readers.begin(), readers.end(), json::value("cid")), readers.end()) << json::serialize(desc);
  ASSERT_EQ(Users("PUT", cid_, boss_, "[]").code, 200);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives_users_roles WHERE user_id = '" + tvorm::ToString(cid_) + "'"), 1)
      << "the role on the deactivated drive is kept";
}

TEST_F(UserSharedDriveRoutesTest, EventsOfAddingAndChangingRoles) {
  const auto start = events_->Entries().size();
  ASSERT_EQ(Users("POST", cid_, boss_, "[" + Element("Team", "viewer") + "," + Element("Lab", "viewer") + "]").code, 200);
  auto all = Events();
  std::vector<std::string> added(all.begin() + static_cast<std::ptrdiff_t>(start), all.end());
  EXPECT_EQ(added, (std::vector<std::string>{"sharedDrivePermissionAdded SharedDrivePermissionUpdatedV1 cid Doe",
                                             "sharedDrivePermissionAdded SharedDrivePermissionUpdatedV1 cid Doe"}));
  // The change event of Team lists its members before: without cid.
  ASSERT_TRUE(pellix::testing::Eventually([&] {
    for (const auto& e : recorder_->Events()) {
      if (e.shared_drive.name == "Team" && e.extras && e.extras->update_members) return true;
    }
    return false;
  }));
  auto members_before = [&](const std::string& drive) {
    std::vector<std::string> out;
    for (const auto& e : recorder_->Events()) {
      if (e.shared_drive.name != drive || !e.extras || !e.extras->update_members) continue;
      out.clear();
      for (const auto& m : e.extras->update_members->original_members) out.push_back(m.user.username + ":" + m.role);
      std::sort(out.begin(), out.end());
    }
    return out;
  };
  EXPECT_EQ(members_before("Team"), (std::vector<std::string>{"ann:editor"}));

  const auto mid = events_->Entries().size();
  ASSERT_EQ(Users("PUT", cid_, boss_, "[" + Element("Team", "editor") + "," + Element("Lab", "viewer") + "]").code, 200);
  all = Events();
  std::vector<std::string> changed(all.begin() + static_cast<std::ptrdiff_t>(mid), all.end());
  EXPECT_EQ(changed, (std::vector<std::string>{"sharedDrivePermissionDeleted SharedDrivePermissionRevokedV1 cid Doe",
                                               "sharedDrivePermissionAdded SharedDrivePermissionUpdatedV1 cid Doe"}));
  auto entries = events_->Entries();
  EXPECT_EQ(entries[mid].catalogue.data.at("role"), "Viewer");
  EXPECT_EQ(entries[mid + 1].catalogue.data.at("role"), "Editor");
  // Team's members before the change: cid with the old role.
  ASSERT_TRUE(pellix::testing::Eventually(
      [&] { return members_before("Team") == std::vector<std::string>{"ann:editor", "cid:viewer"}; }));

  // A removal: one revocation, and the members before hold cid again.
  const auto late = events_->Entries().size();
  ASSERT_EQ(Users("PUT", cid_, boss_, "[" + Element("Lab", "viewer") + "]").code, 200);
  all = Events();
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(late), all.end()),
            (std::vector<std::string>{"sharedDrivePermissionDeleted SharedDrivePermissionRevokedV1 cid Doe"}));
  EXPECT_TRUE(pellix::testing::Eventually(
      [&] { return members_before("Team") == std::vector<std::string>{"ann:editor", "cid:editor"}; }));
}

// A target whose identity record lost the managers' scope is brought in line first, so
// a manager may then change that user's drives.
TEST_F(UserSharedDriveRoutesTest, AStaleManagerIsReconciledFirst) {
  EXPECT_EQ(Users("POST", max_, boss_, "[" + Element("Lab", "viewer") + "]").code, 403);
  auto deps = std::make_shared<Deps>();
  deps->log = pellix::logger::Discard();
  deps->db = Db();
  const int port = static_cast<int>(Ctl({{"cmd", "identity.info"}})["port"].as_int64());
  deps->identity = std::make_shared<zulmgo::Client>(zulmgo::Options{.port = port, .host = "127.0.0.1"});
  deps->drives = mgr_;
  std::vector<std::string> reconciled;
  deps->reconcile_manager = [&](const model::TavosUser& u) -> pellix::Result<bool> {
    reconciled.push_back(u.username);
    PX_TRY(Db()->Query(ctx_, "DELETE FROM groups_users WHERE user_id = $1", tvorm::ToString(u.id)));
    return true;
  };
  sdapitest::QuietCollaborators(*deps, client_);
  for (auto& r : SharedDriveRoutes(deps)) routes_[r.handler] = std::move(r.api);
  EXPECT_EQ(Users("POST", max_, boss_, "[" + Element("Lab", "viewer") + "]").code, 200);
  EXPECT_EQ(reconciled, (std::vector<std::string>{"max"}));
}

// The daemon-router routes that change one drive: name and quota, members, and the
// USB and ACL operations that this console cannot carry out.
TEST_F(SharedDriveRoutesTest, DriveChangeCases) {
  ASSERT_EQ(Create(boss_, Body("Team", "[" + Member(ann_, "editor") + "," + Member(bob_, "admin") + "]")).code, 201);
  const Uuid cid = AddBoth("cid");
  // The pool is one of the console's own (no found storage): its drives are writable.
  ASSERT_TRUE(Db()->Query(ctx_, "INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('p1', 1, 'raid1') "
                                "ON CONFLICT DO NOTHING"));
  auto team = mgr_->GetSharedDrive(ctx_, "Team");
  ASSERT_TRUE(team);
  std::string upper = tvorm::ToString(ann_);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  const std::map<std::string, std::string> vars{
      {"boss", tvorm::ToString(boss_)}, {"ann", tvorm::ToString(ann_)},   {"bob", tvorm::ToString(bob_)},
      {"cid", tvorm::ToString(cid)},    {"ann_upper", upper},             {"team", tvorm::ToString(team->id)},
      {"nodrive", tvorm::ToString(tvorm::NewUuid())}};
  auto filters = std::make_shared<Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db()});
  auto engine = NewTree(filters, {.zfs = true}, DriveChangeHandlers(deps_, filters));
  RunCases("drives", vars, engine->AsHandler());
  auto after = mgr_->GetSharedDrive(ctx_, "Projects", {.with_members = true});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->quota, 3);
  std::vector<std::string> members;
  for (const auto& m : *after->members) members.push_back(m.user.username + ":" + m.role);
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"ann:viewer", "bob:admin"}));
  EXPECT_EQ(Entries(SharedDir("p1")), (std::vector<std::string>{"Projects"}));
  // The rename and quota change published one event with both values before.
  auto both = [&]() -> std::optional<tavix::shareddrive::event::Event> {
    for (const auto& e : recorder_->Events()) {
      if (e.extras && e.extras->update_name && e.extras->update_quota) return e;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(pellix::testing::Eventually([&] { return both().has_value(); }));
  EXPECT_EQ(both()->extras->update_name->original_name, "Team");
  EXPECT_EQ(both()->extras->update_quota->original_quota, 5);
}

// Retention settings are the console owner's and only for drives with retention, which
// also refuse the SMB recycle bin and any change of encryption.
TEST_F(SharedDriveRoutesTest, RetentionDrivesAreEditedByTheOwnerOnly) {
  ASSERT_EQ(Create(boss_, Body("Team", "[]")).code, 201);
  auto vault = mgr_->Create(ctx_, {.name = "Vault",
                                   .quota = 1,
                                   .create_tvdc_drive = true,
                                   .storage_pool_id = "p1",
                                   .worm = model::WormDriveConfig{.mode = "enterprise"}});
  ASSERT_TRUE(vault) << vault.error().message();
  const Uuid own = AddUser("own", true);
  Ctl({{"cmd", "user.add"},
       {"user", {{"id", tvorm::ToString(own)}, {"username", "own"}, {"roles", json::array{{{"system_key", "owner"}}}}}}});
  const model::AutoWriteLock lock{.lock_status = "immutable",
                                  .lock_after = {.immediately = true},
                                  .retention = {.forever = true}};
  const std::string set = R"({"worm": {"autoWriteLock": )" + json::serialize(json::value_from(lock)) + "}}";
  auto edit = [&](const Uuid& who, const std::string& drive, const std::string& body) {
    return Call("editSharedDrive", "PATCH", "/x", who, body, {{"sharedDriveName", drive}});
  };
  struct Case {
    std::string name;
    Uuid caller;
    std::string drive, body;
    int want;
  };
  const std::vector<Case> cases = {
      {"a manager who is not the owner", boss_, "Vault", set, 403},
      {"a drive without retention", own, "Team", set, 400},
      {"a bad lock", own, "Vault", R"({"worm": {"autoWriteLock": {"lockStatus": "sealed"}}})", 400},
      {"the recycle bin", own, "Vault", R"({"sambaRecycleEnabled": true})", 400},
      {"encryption switched on", own, "Vault", R"({"security": "encryption"})", 400},
      {"no encryption is no change", own, "Vault", R"({"security": "none"})", 200},
      {"the owner sets a lock", own, "Vault", set, 200},
      {"the same lock again", own, "Vault", set, 200},
      {"and removes it", own, "Vault", R"({"worm": {"autoWriteLock": null}})", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ctl({{"cmd", "configsvc.journal.clear"}});
    auto r = edit(c.caller, c.drive, c.body);
    EXPECT_EQ(r.code, c.want) << json::serialize(r.body);
    const auto ops = Ops();
    const auto resets = std::count(ops.begin(), ops.end(), "OP_WORM_AUTOLOCK_RESET");
    // Switching auto-locking on or off resets the lock state; the same lock again does not.
    EXPECT_EQ(resets, c.name == "the owner sets a lock" || c.name == "and removes it" ? 1 : 0);
    if (c.name == "the owner sets a lock") {
      auto got = mgr_->GetSharedDrive(ctx_, "Vault");
      ASSERT_TRUE(got && got->worm);
      EXPECT_EQ(got->worm->mode, "enterprise");
      EXPECT_EQ(got->worm->auto_write_lock, lock);
    }
  }
  auto got = mgr_->GetSharedDrive(ctx_, "Vault");
  ASSERT_TRUE(got && got->worm);
  EXPECT_FALSE(got->worm->auto_write_lock);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE samba_recycle_enabled"), 0);
}

}  // namespace
}  // namespace tavix::api::shareddrive

namespace tavix::api::shareddrive {
namespace {

// USB drives through the drive-change routes: relabel, format, eject, with the
// simulator's disk and external-storage tool.
TEST_F(SharedDriveRoutesTest, USBDriveOperations) {
  auto usb = USB(true);
  ASSERT_TRUE(usb);
  Ctl({{"cmd", "usb.plug"},
       {"disk", boost::json::object{{"path", "/dev/sdz"}, {"vendor", "Acme"}, {"model", "Stick"},
                                    {"children", boost::json::array{boost::json::object{
                                                     {"path", "/dev/sdz1"}, {"uuid", "OLD-1"}, {"fstype", "vfat"}, {"size", 9}}}}}}});
  ASSERT_TRUE(usb->SyncUSBDriveStatus(ctx_).error);
  const std::string stick = usb::DriveID("OLD-1");
  auto filters = std::make_shared<Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db()});
  auto engine = NewTree(filters, {}, DriveChangeHandlers(deps_, filters));
  RunCases("usb", {{"boss", tvorm::ToString(boss_)}, {"ann", tvorm::ToString(ann_)}, {"stick", stick}}, engine->AsHandler());
  // The formatted volume is a new drive; ejecting it marks it ejected.
  auto rows = Db()->Query(ctx_, "SELECT id::text, name, status FROM shared_drives WHERE type = 'usb'");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const std::string fresh((*rows)[0][0].Text());
  EXPECT_NE(fresh, stick);
  EXPECT_EQ((*rows)[0][2].Text(), "active");
  auto w = pellix::http::httptest::ResponseRecorder();
  auto req = pellix::http::httptest::NewRequest("DELETE", "/api/v2/drives/" + fresh + "/eject");
  req.headers.Set("X-UserId", tvorm::ToString(boss_));
  apitest::SignInFromHeader(req);
  engine->AsHandler()(w, req);
  EXPECT_EQ(w.code(), 204) << w.body();
  EXPECT_EQ(w.body(), "");
  auto status = Db()->QueryRow(ctx_, "SELECT status FROM shared_drives WHERE id::text = $1", fresh);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((**status)[0].Text(), "ejected");
}

// An eject brings the USB drives in line with what is still plugged, whether it worked or
// not; only an eject whose synchronisation worked is answered 204 and recorded, as the
// user who asked for it.
TEST_F(SharedDriveRoutesTest, USBEjectSynchronisesAndRecordsTheUser) {
  auto usb = USB();
  ASSERT_TRUE(usb);
  std::vector<usb::SyncResult> synced;
  deps_->usb_synced = [&synced](const usb::SyncResult& r) { synced.push_back(r); };
  auto filters = std::make_shared<Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db()});
  auto engine = NewTree(filters, {}, DriveChangeHandlers(deps_, filters));

  struct Case {
    std::string name;
    std::vector<json::object> faults;  // armed after the disk is plugged
    int want;
    std::string message;  // of the error body
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"an eject that works", {}, 204, "", true},
      {"the tool cannot eject the disk",
       {{{"tool", "tavextstorage"}, {"subcommand", "eject"}, {"stderr", "device busy"}}},
       500, "eject usb drive failed", false},
      // The eject lists the disks once; the synchronisation after it lists them again.
      {"the disks cannot be listed after the eject",
       {{{"tool", "tavextstorage"}, {"subcommand", "list"}, {"skip", 1}, {"stdout", "not json"}, {"exit", 0}}},
       500, "sync usb drive status failed", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uuid = fmt::format("EJ-{}", ++n);
    const std::string dev = fmt::format("/dev/sd{}", static_cast<char>('p' + n));
    Ctl({{"cmd", "usb.plug"},
         {"disk", json::object{{"path", dev}, {"vendor", "Acme"}, {"model", "Stick"},
                               {"children", json::array{json::object{
                                                {"path", dev + "1"}, {"uuid", uuid}, {"label", "TRIP"}, {"fstype", "vfat"}, {"size", 9}}}}}}});
    ASSERT_TRUE(usb->SyncUSBDriveStatus(ctx_).error);
    const std::string id = usb::DriveID(uuid);
    for (const auto& f : c.faults) {
      json::object cmd = f;
      cmd["cmd"] = "tools.fault";
      Ctl(cmd);
    }
    synced.clear();
    const auto before = events_->Entries().size();
    auto w = pellix::http::httptest::ResponseRecorder();
    auto req = pellix::http::httptest::NewRequest("DELETE", "/api/v1/drives/" + id + "/eject");
    req.headers.Set("X-UserId", tvorm::ToString(boss_));
    apitest::SignInFromHeader(req);
    engine->AsHandler()(w, req);
    EXPECT_EQ(w.code(), c.want) << w.body();
    if (c.want == 204) {
      EXPECT_EQ(w.body(), "");
    } else {
      EXPECT_EQ(json::parse(w.body()).at("err").at("msg"), json::value(c.message)) << w.body();
    }
    // The synchronisation's own fan-out runs once it has worked, the failed eject's too.
    const bool sync_worked = c.message != "sync usb drive status failed";
    ASSERT_EQ(synced.size(), sync_worked ? 1u : 0u);
    if (c.recorded) {
      EXPECT_EQ(synced[0].ejected, std::vector<std::string>{id});
    }
    if (!c.recorded) {
      // Nothing is queued for a refused eject: the record is made after a 204 only.
      EXPECT_EQ(events_->Entries().size(), before);
      // A disk the tool kept is pulled before the next case.
      if (c.message == "eject usb drive failed") Ctl({{"cmd", "usb.pull"}, {"path", dev}});
      continue;
    }
    EXPECT_TRUE(pellix::testing::Eventually([&] { return events_->Entries().size() > before; }));
    const auto entries = events_->Entries();
    ASSERT_EQ(entries.size(), before + 1);
    const auto& e = entries.back();
    const std::string boss = tvorm::ToString(boss_);
    ASSERT_TRUE(e.legacy);
    EXPECT_EQ(e.legacy->type, "usbDriveEjected");
    EXPECT_EQ(e.legacy->data, (json::object{{"user", {{"id", boss}, {"text", "boss Doe"}}}, {"drive", {{"id", id}, {"text", "TRIP"}}}}));
    EXPECT_EQ(e.catalogue.message, "UsbDriveEjectedV1");
    EXPECT_EQ(e.catalogue.data, (json::object{{"user", "boss Doe"}, {"usb", "TRIP"}}));
    EXPECT_EQ(e.catalogue.panel_data, (json::object{{"targetUser", {{"id", boss}}}, {"usb", {{"id", id}}}}));
  }
}

// A user the identity service does not know is logged; no ejection is recorded.
TEST_F(SharedDriveRoutesTest, USBEjectOfAnUnknownUserRecordsNothing) {
  auto usb = USB();
  ASSERT_TRUE(usb);
  Ctl({{"cmd", "usb.plug"},
       {"disk", json::object{{"path", "/dev/sdy"}, {"vendor", "Acme"}, {"model", "Stick"},
                             {"children", json::array{json::object{
                                              {"path", "/dev/sdy1"}, {"uuid", "EJ-U"}, {"fstype", "vfat"}, {"size", 9}}}}}}});
  ASSERT_TRUE(usb->SyncUSBDriveStatus(ctx_).error);
  // A manager of the table whom the identity service does not know.
  const Uuid ghost = AddUser("ghost", true);
  auto lines = std::make_shared<pellix::logger::MemoryWriter>();
  deps_->log = pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, lines);
  auto filters = std::make_shared<Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db()});
  auto engine = NewTree(filters, {}, DriveChangeHandlers(deps_, filters));
  auto w = pellix::http::httptest::ResponseRecorder();
  auto req = pellix::http::httptest::NewRequest("DELETE", "/api/v2/drives/" + usb::DriveID("EJ-U") + "/eject");
  req.headers.Set("X-UserId", tvorm::ToString(ghost));
  apitest::SignInFromHeader(req);
  engine->AsHandler()(w, req);
  EXPECT_EQ(w.code(), 204) << w.body();
  const std::string want = "failed to get user details for " + tvorm::ToString(ghost) + " for eject system log";
  EXPECT_TRUE(pellix::testing::Eventually([&] {
    auto got = lines->Lines();
    return std::any_of(got.begin(), got.end(), [&](const std::string& l) { return l.find(want) != std::string::npos; });
  }));
  EXPECT_TRUE(events_->Entries().empty());
}

}  // namespace
}  // namespace tavix::api::shareddrive
