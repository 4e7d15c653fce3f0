#include "internal/shadowuser/shadowuser.h"

#include "internal/shadowuser/permission_sync.h"

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/model/basic.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/model/service.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/orm.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::shadowuser {
namespace {

namespace json = boost::json;
using model::Uuid;
using pellix::testing::ErrorIs;
using ::testing::HasSubstr;
using ::testing::Not;

std::string RandomKey() {
  std::random_device rd;
  std::string raw(32, '\0');
  for (auto& c : raw) c = static_cast<char>(rd());
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0, acc = 0;
  for (unsigned char c : raw) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) out += kAlphabet[(acc >> (bits -= 6)) & 63];
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// Shadow accounts over a migrated database and tavsim's configuration service, whose
// accounts the manager finds in the sandbox's etc/passwd.
class ShadowUserTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    for (const char* t : {"users", "policies", "drive_secrets", "shadow_user_secrets", "groups_users", "services",
                          "personal_drive_encryptions"}) {
      Exec(fmt::format("DELETE FROM {}", t));
    }
    Exec("INSERT INTO services (id, name, enable) VALUES ($1::uuid, 'acl', false)", tvorm::ToString(model::kACLService.id));
    auto sim = tavsim::testing::Sim::Start();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto [tvdc, st] = drive_config::client::NewClient("unix", sim_->Socket("configsvc"));
    ASSERT_TRUE(st) << st.error().message();
    tvdc_ = tvdc;
    key_ = (dir_.path() / "decrypt.key").string();
    std::ofstream(key_) << RandomKey() << "\n";
    secret_ = std::shared_ptr<const secretpassword::SecretPassword>(
        secretpassword::NewSecretPassword([] { return std::string("00:11:22:33:44:55"); }, key_));
    lines_ = std::make_shared<pellix::logger::MemoryWriter>();
    mgr_ = New(Full());
    mgr_->Observable().Register(pellix::observer::subscriber::New<UpdateUserEvent>([this](const UpdateUserEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    }));
    ann_ = AddUser("ann", 10, true);
  }
  void TearDown() override {
    if (sim_) {
      EXPECT_TRUE(sim_->Stop());
    }
  }
  // Every collaborator, as the daemon sets them (the identity service aside).
  Options Full() {
    return {.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
            .db = Db(),
            .tvdc = tvdc_,
            .secret = secret_,
            .accounts = osext::AccountFiles(sim_->sandbox()),
            .storage_kind = "Btrfs",
            .pool_folder = [](const std::string& pool) { return "/volume/" + pool + "/.srv"; }};
  }

  model::User AddUser(const std::string& name, std::int64_t quota, bool enable) {
    model::User u;
    u.id = tvorm::NewUuid();
    u.username = name;
    u.status = "active";
    u.applied_policy_id = tvorm::NewUuid();
    u.group_ids = std::vector<Uuid>{};
    Exec("INSERT INTO policies (id, name, quota, storage_pool_id, enable) VALUES ($1::uuid, $2, $3, 'p1', $4)",
         tvorm::ToString(u.applied_policy_id), name, quota, enable);
    Exec("INSERT INTO users (id, username, status, applied_policy_id) VALUES ($1::uuid, $2, 'active', $3::uuid)",
         tvorm::ToString(u.id), name, tvorm::ToString(u.applied_policy_id));
    return u;
  }
  void ACL(bool on) { Exec("UPDATE services SET enable = $2 WHERE id = $1::uuid", tvorm::ToString(model::kACLService.id), on); }

  json::object Section() {
    auto got = sim_->Ctl({{"cmd", "state.get"}, {"section", "configsvc"}});
    if (!got) return {};
    const json::value* v = got->if_contains("state");
    if (v == nullptr) v = got->if_contains("value");
    if (v == nullptr) return *got;
    return v->is_object() ? v->as_object() : json::object{};
  }
  // A record of the configuration service's state: the account or shadow share of a name.
  std::optional<json::object> Record(const char* kind, const std::string& name) {
    const json::object s = Section();
    const auto* a = s.if_contains(kind);
    if (a == nullptr || !a->is_object()) return std::nullopt;
    const auto* v = a->as_object().if_contains(name);
    if (v == nullptr || !v->is_object()) return std::nullopt;
    return v->as_object();
  }
  std::optional<json::object> AccountOf(const std::string& name) { return Record("accounts", name); }
  std::optional<json::object> ShareOf(const std::string& name) { return Record("shadowShares", name); }
  bool InPasswd(const std::string& name) {
    auto has = osext::AccountFiles(sim_->sandbox()).HasUser(name);
    return has && *has;
  }
  std::size_t Rows(const model::User& u) {
    return Strings("SELECT s.user_id::text FROM shadow_user_secrets s JOIN drive_secrets d ON d.id = s.secret_id WHERE s.user_id = '" +
                   tvorm::ToString(u.id) + "'")
        .size();
  }
  std::vector<UpdateUserEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  pellix::testing::TempDir dir_;
  pellix::Context ctx_ = pellix::Context::Background();
  std::string key_;
  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::shared_ptr<drive_config::client::Client> tvdc_;
  std::shared_ptr<const secretpassword::SecretPassword> secret_;
  std::shared_ptr<pellix::logger::MemoryWriter> lines_;
  std::shared_ptr<Manager> mgr_;
  model::User ann_;
  std::mutex mu_;
  std::vector<UpdateUserEvent> events_;
};

// A wiring that leaves out what the shadow accounts are kept in, made through or sealed
// with fails where the manager is made, naming the member, and so does a sync of the
// permissions without its database or its sender.
TEST_F(ShadowUserTest, EachRequiredCollaboratorLeftUnsetRefusesTheManager) {
  const std::vector<std::pair<std::string, std::function<void(Options&)>>> drops = {
      {"db", [](Options& o) { o.db = nullptr; }},
      {"tvdc", [](Options& o) { o.tvdc = nullptr; }},
      {"secret", [](Options& o) { o.secret = nullptr; }},
      {"pool_folder", [](Options& o) { o.pool_folder = nullptr; }},
  };
  for (const auto& [name, drop] : drops) {
    SCOPED_TRACE(name);
    Options o = Full();
    drop(o);
    EXPECT_THAT([&] { (void)New(std::move(o)); },
                ::testing::ThrowsMessage<pellix::MissingDependency>(
                    ::testing::HasSubstr("shadowuser::Options." + name + " is required")));
  }
  using P = drive_config::client::SambaUserPermission;
  auto sent = SyncPermissions({.db = Db()});
  ASSERT_FALSE(sent);
  EXPECT_THAT(sent.error().message(), ::testing::HasSubstr("shadowuser::PermissionSyncDeps.send is required"));
  auto read = SyncPermissions({.send = [](const std::vector<P>&) { return pellix::Status(pellix::Ok()); }});
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error().message(), ::testing::HasSubstr("shadowuser::PermissionSyncDeps.db is required"));
}

TEST_F(ShadowUserTest, CredentialsMakeTheAccountOnceAndStayTheSame) {
  const std::string name = model::GenShadowUsername(ann_.id);
  ASSERT_THAT(name, ::testing::StartsWith("qxshd-"));
  ASSERT_EQ(name.size(), 32u);
  auto first = mgr_->GetUserCred(ann_);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->username, name);
  EXPECT_EQ(first->password.size(), 32u);
  EXPECT_TRUE(InPasswd(name));
  EXPECT_EQ(Rows(ann_), 1u);
  auto share = ShareOf(name);
  ASSERT_TRUE(share);
  EXPECT_THAT(json::serialize(*share), HasSubstr("\"ann\""));
  auto again = mgr_->GetUserCred(ann_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->password, first->password);
  auto reset = mgr_->ResetUserCred(ann_);
  ASSERT_TRUE(reset);
  EXPECT_NE(reset->password, first->password);
  EXPECT_EQ(mgr_->GetUserCred(ann_)->password, reset->password);
  // A second reset right after the first notifies no one again.
  ASSERT_TRUE(mgr_->ResetUserCred(ann_));
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (UpdateUserEvent{"create", {ann_.id}}));
  EXPECT_EQ(events[1], (UpdateUserEvent{"update", {ann_.id}}));
  for (const auto& l : lines_->Lines()) {
    EXPECT_THAT(l, Not(HasSubstr(first->password)));
    EXPECT_THAT(l, Not(HasSubstr(reset->password)));
  }
}

// Callers that find no account at the same moment (a user sync beside a user-changed
// event) get one account between them: every caller succeeds with the same password, the
// server keeps the account, one secret is stored and one creation is announced.
TEST_F(ShadowUserTest, CallersAtOnceMakeOneAccount) {
  ACL(true);
  constexpr int kCallers = 8;
  std::vector<pellix::Result<Credential>> creds(kCallers, pellix::Fail(pellix::Error("not run")));
  std::vector<pellix::Status> hooks(kCallers, pellix::Ok());
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < 2 * kCallers) std::this_thread::yield();
      creds[i] = mgr_->GetUserCred(ann_);
    });
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < 2 * kCallers) std::this_thread::yield();
      model::User u = ann_;
      hooks[i] = mgr_->PostUserUpdate()(u);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(creds[i]) << creds[i].error().message();
    EXPECT_TRUE(hooks[i]) << hooks[i].error().message();
    EXPECT_EQ(creds[i]->password, creds[0]->password);
  }
  const std::string name = model::GenShadowUsername(ann_.id);
  EXPECT_TRUE(InPasswd(name));
  EXPECT_TRUE(AccountOf(name));
  EXPECT_EQ(Rows(ann_), 1u);
  auto again = mgr_->GetUserCred(ann_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->password, creds[0]->password);
  auto events = Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), UpdateUserEvent{"create", {ann_.id}}), 1);
}

TEST_F(ShadowUserTest, InvalidUsersGetNoCredentials) {
  model::User nil = ann_;
  nil.id = Uuid{};
  model::User nameless = ann_;
  nameless.username.clear();
  model::User profileless = ann_;
  profileless.applied_policy_id = Uuid{};
  for (const auto* u : {&nil, &nameless, &profileless}) {
    EXPECT_THAT(mgr_->GetUserCred(*u), ErrorIs(kInvalidUser));
    EXPECT_THAT(mgr_->ResetUserCred(*u), ErrorIs(kInvalidUser));
  }
  EXPECT_TRUE(Events().empty());
}

TEST_F(ShadowUserTest, AFailedSecretInsertRemovesTheOSAccountAgain) {
  Exec("ALTER TABLE shadow_user_secrets RENAME TO shadow_user_secrets_gone");
  auto got = mgr_->GetUserCred(ann_);
  Exec("ALTER TABLE shadow_user_secrets_gone RENAME TO shadow_user_secrets");
  ASSERT_FALSE(got);
  EXPECT_FALSE(InPasswd(model::GenShadowUsername(ann_.id)));
  EXPECT_EQ(Rows(ann_), 0u);
  EXPECT_TRUE(Events().empty());

  // A failing insert of the second row takes the first with it.
  Exec("CREATE FUNCTION fail_insert() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'no'; END $$ LANGUAGE plpgsql");
  Exec("CREATE TRIGGER no_secret BEFORE INSERT ON shadow_user_secrets FOR EACH ROW EXECUTE FUNCTION fail_insert()");
  auto failed = mgr_->GetUserCred(ann_);
  Exec("DROP TRIGGER no_secret ON shadow_user_secrets");
  Exec("DROP FUNCTION fail_insert()");
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("shadow user secret"));
  EXPECT_FALSE(InPasswd(model::GenShadowUsername(ann_.id)));
  EXPECT_TRUE(Strings("SELECT id::text FROM drive_secrets").empty());
  EXPECT_TRUE(mgr_->GetUserCred(ann_));
}

TEST_F(ShadowUserTest, AMessageThatNoLongerOpensIsReplaced) {
  auto first = mgr_->GetUserCred(ann_);
  ASSERT_TRUE(first);
  std::ofstream(key_, std::ios::trunc) << RandomKey() << "\n";
  auto second = mgr_->GetUserCred(ann_);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->password, first->password);
  EXPECT_EQ(mgr_->GetUserCred(ann_)->password, second->password);
  EXPECT_EQ(Events().back(), (UpdateUserEvent{"update", {ann_.id}}));
}

TEST_F(ShadowUserTest, TheCodecOpensOnlyWithTheTimeCostItSealedWith) {
  Codec codec(secret_);
  auto made = codec.Generate();
  ASSERT_TRUE(made);
  EXPECT_EQ(made->password.size(), 32u);
  EXPECT_EQ(made->password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"), std::string::npos);
  EXPECT_EQ(made->encrypted.size(), 72u);  // salt, authenticator, 32 bytes
  EXPECT_THAT(codec.Decrypt(made->encrypted), pellix::testing::IsOkAndHolds(made->password));
  EXPECT_FALSE(codec.DecryptSlowerHash(made->encrypted));
  auto slower = secret_->Encrypt("an older password of 32 chars!!!", secretpassword::WithNonceHashTime(5));
  ASSERT_TRUE(slower);
  EXPECT_THAT(codec.DecryptSlowerHash(*slower), pellix::testing::IsOkAndHolds("an older password of 32 chars!!!"));
  EXPECT_FALSE(codec.Decrypt(*slower));
  auto faster = codec.Encrypt("x");
  ASSERT_TRUE(faster);
  EXPECT_THAT(secret_->Decrypt(*faster, secretpassword::WithNonceHashTime(1)), pellix::testing::IsOkAndHolds("x"));
}

TEST_F(ShadowUserTest, HooksFollowTheAdvancedACLState) {
  struct Case {
    std::string step;
    bool acl;
    // After the step: whether the account is in passwd, its password rows kept, SMB on.
    bool account, rows, samba;
  };
  const std::vector<Case> cases = {
      {"create", true, true, true, true},
      {"create", false, false, false, false},
      {"deactivate", true, true, true, false},
      {"deactivate", false, false, false, false},
      {"reactivate", true, true, true, true},
      {"delete", true, false, false, false},
      {"delete", false, false, false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.step + (tc.acl ? " with ACL" : " without ACL"));
    model::User u = AddUser(tc.step + (tc.acl ? "on" : "off"), 10, true);
    const std::string name = model::GenShadowUsername(u.id);
    ACL(tc.acl);
    if (tc.step != "create") {
      ASSERT_TRUE(mgr_->GetUserCred(u));  // an account to act on
    }
    if (tc.step == "create") {
      auto undo = mgr_->PostUserCreate()(u);
      ASSERT_TRUE(undo);
      EXPECT_EQ(static_cast<bool>(*undo), tc.acl);
    } else if (tc.step == "deactivate" || tc.step == "reactivate") {
      u.status = "deactivated";
      ASSERT_TRUE(mgr_->PostUserStatusUpdate()(u));
      if (tc.step == "reactivate") {
        u.status = "pending";
        ASSERT_TRUE(mgr_->PostUserStatusUpdate()(u));
      }
    } else {
      ASSERT_TRUE(mgr_->PreUserDelete()(u));
    }
    EXPECT_EQ(InPasswd(name), tc.account);
    EXPECT_EQ(Rows(u) == 1, tc.rows);
    const auto a = AccountOf(name);
    EXPECT_EQ(a && a->at("samba").as_bool(), tc.samba);
  }
}

TEST_F(ShadowUserTest, TheShareFollowsTheLoginNameAndThePersonalDrive) {
  ACL(true);
  ASSERT_TRUE(mgr_->GetUserCred(ann_));
  const std::string name = model::GenShadowUsername(ann_.id);
  ASSERT_TRUE(mgr_->PostUsernameChange()(ann_, "anna"));
  auto share = ShareOf(name);
  ASSERT_TRUE(share);
  EXPECT_THAT(json::serialize(*share), HasSubstr("anna"));
  EXPECT_EQ(model::GenShadowUsername(ann_.id), name);  // the name never changes

  model::Policy off;
  off.id = ann_.applied_policy_id;
  off.quota = 0;
  off.enable = false;
  off.storage_pool_id = "p1";
  ASSERT_TRUE(mgr_->PostPersonalDriveStatusUpdate()("anna", "", off));
  EXPECT_FALSE(ShareOf(name));
  model::Policy on = off;
  on.quota = 5;
  on.enable = true;
  ASSERT_TRUE(mgr_->PostPersonalDriveStatusUpdate()("anna", "", on));
  EXPECT_TRUE(ShareOf(name));

  // A user whose profile has no room gets no share at creation.
  model::User bob = AddUser("bob", 0, false);
  ASSERT_TRUE(mgr_->GetUserCred(bob));
  EXPECT_FALSE(ShareOf(model::GenShadowUsername(bob.id)));
}

TEST_F(ShadowUserTest, ManagersAreSMBAdministrators) {
  model::User boss = AddUser("boss", 10, true);
  boss.group_ids = std::vector<Uuid>{model::kManagerGroupID};
  ASSERT_TRUE(mgr_->GetUserCred(boss));
  const std::string name = model::GenShadowUsername(boss.id);
  EXPECT_TRUE(AccountOf(name)->at("admin").as_bool());
  ASSERT_TRUE(mgr_->PostUserGroupsChange()(boss.id, {model::kManagerGroupID}, {}));
  EXPECT_FALSE(AccountOf(name)->at("admin").as_bool());
  ASSERT_TRUE(mgr_->PostUserGroupsChange()(boss.id, {}, {model::kManagerGroupID}));
  EXPECT_TRUE(AccountOf(name)->at("admin").as_bool());
}

TEST_F(ShadowUserTest, TheDriveUserOfAShadowAccountIsFoundByNameAndUID) {
  ASSERT_TRUE(mgr_->GetUserCred(ann_));
  const std::string name = model::GenShadowUsername(ann_.id);
  EXPECT_THAT(mgr_->DriveUserOfShadowName(name), pellix::testing::IsOkAndHolds(std::optional<Uuid>(ann_.id)));
  auto account = osext::AccountFiles(sim_->sandbox()).UserByName(name);
  ASSERT_TRUE(account);
  EXPECT_THAT(mgr_->DriveUserOfShadowUID(account->uid), pellix::testing::IsOkAndHolds(std::optional<Uuid>(ann_.id)));
  EXPECT_THAT(mgr_->DriveUserOfShadowName("ann"), pellix::testing::IsOkAndHolds(std::optional<Uuid>()));
  // The same id with the unused low bits of the last character set is no name of ours.
  std::string alias = name;
  alias.back() = static_cast<char>(alias.back() + 1);
  EXPECT_THAT(mgr_->DriveUserOfShadowName(alias), pellix::testing::IsOkAndHolds(std::optional<Uuid>()));
  EXPECT_THAT(mgr_->DriveUserOfShadowName(model::GenShadowUsername(tvorm::NewUuid())),
              pellix::testing::IsOkAndHolds(std::optional<Uuid>()));
  EXPECT_THAT(mgr_->DriveUserOfShadowUID(0), pellix::testing::IsOkAndHolds(std::optional<Uuid>()));
}

TEST_F(ShadowUserTest, TheStartUpReconciliationKeepsLiveAccountsAndResealsOldPasswords) {
  // ann: a password sealed with the slower time cost; gone: a user removed meanwhile;
  // idle: a deactivated user; lost: a password that opens with neither time cost.
  auto ann = mgr_->GetUserCred(ann_);
  ASSERT_TRUE(ann);
  auto older = secret_->Encrypt(ann->password, secretpassword::WithNonceHashTime(5));
  ASSERT_TRUE(older);
  pellix::database::Bytes old_message;
  for (auto b : *older) old_message.push_back(std::byte(b));
  Exec("UPDATE drive_secrets SET message = $1 WHERE id = (SELECT secret_id FROM shadow_user_secrets WHERE user_id = $2::uuid)",
       old_message, tvorm::ToString(ann_.id));
  model::User gone = AddUser("gone", 10, true), idle = AddUser("idle", 10, true), lost = AddUser("lost", 10, true);
  for (const auto* u : {&gone, &idle, &lost}) ASSERT_TRUE(mgr_->GetUserCred(*u));
  Exec("DELETE FROM users WHERE id = $1::uuid", tvorm::ToString(gone.id));
  Exec("UPDATE users SET status = 'deactivated' WHERE id = $1::uuid", tvorm::ToString(idle.id));
  Exec("UPDATE drive_secrets SET message = '\\x00'::bytea WHERE id = (SELECT secret_id FROM shadow_user_secrets WHERE user_id = $1::uuid)",
       tvorm::ToString(lost.id));
  model::User fresh = AddUser("fresh", 10, true);
  ACL(false);
  mgr_->Init();
  // The password stays; it now opens with the faster time cost.
  EXPECT_EQ(mgr_->GetUserCred(ann_)->password, ann->password);
  Codec codec(secret_);
  auto stored = Strings("SELECT encode(d.message, 'hex') FROM shadow_user_secrets s JOIN drive_secrets d ON d.id = s.secret_id WHERE "
                        "s.user_id = '" + tvorm::ToString(ann_.id) + "'");
  ASSERT_EQ(stored.size(), 1u);
  secretpassword::Bytes bytes;
  for (std::size_t i = 0; i + 1 < stored[0].size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(stored[0].substr(i, 2), nullptr, 16)));
  EXPECT_THAT(codec.Decrypt(bytes), pellix::testing::IsOkAndHolds(ann->password));
  for (const auto* u : {&gone, &idle, &lost}) {
    EXPECT_FALSE(InPasswd(model::GenShadowUsername(u->id))) << u->username;
    EXPECT_EQ(Rows(*u), 0u) << u->username;
  }
  EXPECT_FALSE(InPasswd(model::GenShadowUsername(fresh.id)));  // advanced ACLs off: nothing made

  // With advanced ACLs on, the missing accounts are made.
  ACL(true);
  mgr_->Init();
  EXPECT_TRUE(InPasswd(model::GenShadowUsername(fresh.id)));
}

// A personal drive encrypted or decrypted well: the owner's share tells the drive's new
// form; a profile that is nobody's is an error of its own.
TEST_F(ShadowUserTest, AnEncryptionThatEndedWellBringsTheShareInLine) {
  ASSERT_TRUE(mgr_->GetUserCred(ann_));
  const std::string name = model::GenShadowUsername(ann_.id);
  const auto encrypted = [&]() -> std::optional<bool> {
    auto share = ShareOf(name);
    if (!share) return std::nullopt;
    const auto* v = share->if_contains("is_encrypted");
    return v != nullptr && v->is_bool() && v->as_bool();
  };
  ASSERT_EQ(encrypted(), false);
  Exec("INSERT INTO personal_drive_encryptions (id, status, error_code, error_metadata, policy_id) "
       "VALUES ($1::uuid, 'encrypted', '', '{}', $2)",
       tvorm::ToString(tvorm::NewUuid()), tvorm::ToString(ann_.applied_policy_id));
  ASSERT_TRUE(mgr_->AfterEncryption(ann_.applied_policy_id));
  EXPECT_EQ(encrypted(), true);
  Exec("UPDATE personal_drive_encryptions SET status = 'unencrypted' WHERE policy_id = $1", tvorm::ToString(ann_.applied_policy_id));
  ASSERT_TRUE(mgr_->AfterEncryption(ann_.applied_policy_id));
  EXPECT_EQ(encrypted(), false);

  const Uuid nobodys = tvorm::NewUuid();
  auto st = mgr_->AfterEncryption(nobodys);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr("get user by policy " + tvorm::ToString(nobodys)));
}

TEST_F(ShadowUserTest, AMigratedLegacyPoolGivesItsUsersTheirSharesAgain) {
  model::User other = AddUser("other", 10, true);
  Exec("UPDATE policies SET storage_pool_id = 'p2' WHERE id = $1::uuid", tvorm::ToString(other.applied_policy_id));
  ASSERT_TRUE(mgr_->GetUserCred(ann_));
  ASSERT_TRUE(mgr_->GetUserCred(other));
  for (const auto* u : {&ann_, &other}) ASSERT_TRUE(tvdc_->SambaShadowShareDelete(ctx_, model::GenShadowUsername(u->id)));
  mgr_->OnLegacyPoolMigrated("p1");
  auto share = ShareOf(model::GenShadowUsername(ann_.id));
  ASSERT_TRUE(share);
  EXPECT_THAT(json::serialize(*share), HasSubstr("/volume/p1/.srv"));
  EXPECT_FALSE(ShareOf(model::GenShadowUsername(other.id)));  // on another pool
}

TEST_F(ShadowUserTest, ThePermissionSyncListsEveryUserThenEveryShadowAccount) {
  model::User boss = AddUser("boss", 0, true), idle = AddUser("idle", 10, true), sys = AddUser("qxsys-0123456789abcdefghijklmnop", 10, true);
  Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", tvorm::ToString(model::kManagerGroupID),
       tvorm::ToString(boss.id));
  Exec("UPDATE users SET status = 'deactivated' WHERE id = $1::uuid", tvorm::ToString(idle.id));
  Exec("UPDATE users SET applied_policy_id = NULL WHERE id = $1::uuid", tvorm::ToString(idle.id));
  boss.group_ids = std::vector<Uuid>{model::kManagerGroupID};
  ASSERT_TRUE(mgr_->GetUserCred(boss));
  using P = drive_config::client::SambaUserPermission;
  std::vector<P> sent;
  ASSERT_TRUE(SyncPermissions({.db = Db(), .send = [&](const std::vector<P>& list) {
                                 sent = list;
                                 return tvdc_->SambaUserPermissionSync(ctx_, list);
                               }}));
  std::map<std::string, P> by_name;
  for (const auto& p : sent) by_name[p.username] = p;
  ASSERT_EQ(sent.size(), 5u);  // four users, one shadow account, the accounts last
  EXPECT_EQ(sent.back().username, model::GenShadowUsername(boss.id));
  EXPECT_EQ(by_name.at("ann"), (P{"ann", true, true, false}));
  EXPECT_EQ(by_name.at("boss"), (P{"boss", true, false, true}));                    // no room: no personal drive
  EXPECT_EQ(by_name.at("idle"), (P{"idle", false, false, false}));                  // deactivated, no profile
  EXPECT_EQ(by_name.at(sys.username), (P{sys.username, false, true, false}));      // a generated name
  EXPECT_EQ(by_name.at(model::GenShadowUsername(boss.id)), (P{model::GenShadowUsername(boss.id), true, false, true}));
  EXPECT_FALSE(AccountOf(model::GenShadowUsername(boss.id))->at("personalDrive").as_bool());
}

TEST_F(ShadowUserTest, AfterARestoreOrphanedSharesAndAccountsGo) {
  ASSERT_TRUE(mgr_->GetUserCred(ann_));
  model::User gone = AddUser("gone", 10, true);
  ASSERT_TRUE(mgr_->GetUserCred(gone));
  Exec("DELETE FROM users WHERE id = $1::uuid", tvorm::ToString(gone.id));
  mgr_->CleanupOrphanedShadowUsers();
  EXPECT_FALSE(InPasswd(model::GenShadowUsername(gone.id)));
  EXPECT_FALSE(ShareOf(model::GenShadowUsername(gone.id)));
  EXPECT_TRUE(InPasswd(model::GenShadowUsername(ann_.id)));
  EXPECT_TRUE(ShareOf(model::GenShadowUsername(ann_.id)));
}

}  // namespace
}  // namespace tavix::shadowuser
