// The peer exchange between two consoles joined by a stand-in of the cloud relay: the
// credential, user-name and drive-state answers (every refusal a 200 with the failure
// inside), and the asking side's reading of them, older peers included.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/model/modeltest/modeltest.h"
#include "internal/model/user.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/knav/fakes_test.h"
#include "internal/remotebackup/knav/knav.h"
#include "internal/service/registry.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup::knav {
namespace {

// Stands in for the file service in the peer's registry. `enable` and `down` are its two switches:
// one makes the service read as switched off, the other makes its settings unreadable, and the two
// lead to different refusal codes. Activating and deactivating succeed without touching either.
class FakeSMBService final : public service::Service {
 public:
  pellix::Status Activate(const Context&, const model::TavosUser&) override { return pellix::Ok(); }
  pellix::Status ActivateWithoutStorage(const Context&) override { return pellix::Ok(); }
  pellix::Status Deactivate(const Context&, const model::TavosUser&) override { return pellix::Ok(); }
  std::vector<std::string> Dependencies() const override { return {}; }
  pellix::Status EnsureState(const Context&) override { return pellix::Ok(); }
  pellix::Result<bool> IsActivated(const Context&) override { return enable; }
  std::string Name() const override { return "smb"; }
  pellix::Result<model::Service> Settings(const Context&) override {
    // The peer puts its own prefix before this text, so a refusal reads "failed to get smb service
    // setting: services table down".
    if (down) return pellix::Failf("services table down");
    return model::Service{.name = "smb", .enable = enable};
  }
  bool enable = true;
  bool down = false;
};

// The two credential sources fail independently, so a case can break one form of the request while
// the other still answers.
class FakeCreds final : public DriveMagicCredManager {
 public:
  pellix::Result<std::string> GetLegacyPassword() override {
    if (legacy_down) return pellix::Failf("secret row missing");
    return std::string("legacy-pass");
  }
  pellix::Result<shadowuser::Credential> GetShadowUserCred(const model::User& user) override {
    if (shadow_down) return pellix::Failf("no storage profile");
    asked_for = user.username;
    // The name is built from the user the peer passes in, so an expected answer also shows that
    // the single-sign-on id was resolved to the right user.
    return shadowuser::Credential{"qxshd-" + user.username, "shadow-pass"};
  }
  void InitLegacyAccount() override { ++inits; }
  bool legacy_down = false, shadow_down = false;
  std::string asked_for;
  int inits = 0;
};

// The inner refusal object. Credential and user-name answers wrap it under "Error", drive-state
// answers under "error".
json::object Err(std::string msg, std::string code) { return json::object{{"Msg", std::move(msg)}, {"Code", std::move(code)}}; }

// Two managers over one database. `peer` has its handlers on `peer_dm`; `asking` sends through
// `relay`, which hands messages to that same dispatcher. A test either calls the dispatcher
// directly with Ask and checks raw JSON, or goes through `asking` and checks the decoded result.
class PeerExchangeTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    // Must run first: AddUser below already inserts rows through Db().
    MigratedTest::SetUp();
    admin = AddUser("sso-admin", {"manage:controller:drive"});
    AddUser("sso-plain", {"read:controller:drive"});
    // The flag tells whether an interface is connected. The second entry is not, so these three
    // interfaces yield two networks in the answers.
    interfaces = std::vector<NetInterface>{
        {{"10 GbE", "GbE", "192.0.2.10"}, true},
        {{"GbE", "", "192.0.2.11"}, false},
        {{"2.5 GbE", "2.5 GbE", "192.0.2.12"}, true},
    };
    // The interface callback reads the fixture's member at each call, so a test can change or
    // clear `interfaces` after the manager is built. No ACL prober is set here; the drive-state
    // tests that need one set it themselves.
    peer = std::make_unique<CommManager>(CommManagerOptions{
        .db = Db(),
        .users = users,
        .services = service::New(nullptr, nullptr, {smb}),
        .network_interfaces = [this](const Context&) { return interfaces; },
        .creds = creds});
    peer->RegisterDM(*peer_dm);
    relay = std::make_shared<Relay>(peer_dm);
    // This manager has an empty user list, no services and no hardware record of its own, so the
    // users and interfaces seen in a successful result can only have come from the peer.
    asking = std::make_unique<CommManager>(
        QuietCollaborators({.db = Db(), .dm = clouddm::NewManager(nullptr)->NewClientWith(relay)}));
  }
  // Keeps the generated name by id, since tests cannot know it beforehand: an id starting 1a2b3c4d
  // gives the name "u1a2b3c4d".
  Uuid AddUser(std::string sso, std::vector<std::string> scopes) {
    auto [id, name] = AddDriveUser(*Db(), *users, std::move(sso), std::move(scopes));
    names[id] = name;
    return id;
  }
  // Skips the relay and the asking manager, and returns the body exactly as the peer's dispatcher
  // gives it.
  json::value Ask(std::string type, std::string sso, std::optional<json::value> data = std::nullopt) {
    json::object message{{"Type", std::move(type)}, {"UserSsoID", std::move(sso)}};
    // An absent `data` leaves the member out, while a `nullptr` argument sends "Data": null. Both
    // forms are used below.
    if (data) message["Data"] = *data;
    auto [status, body, err] = peer_dm->OnCloudDM(Context::Background(), json::serialize(message));
    // Holds for refusals too, as their failure is inside the body. It is an EXPECT because ASSERT
    // macros cannot be used in a function that returns a value.
    EXPECT_EQ(status, 200);
    // An empty body becomes JSON null, since parsing empty text would throw.
    return body.empty() ? json::value() : json::parse(body);
  }

  std::shared_ptr<FakeUsers> users = std::make_shared<FakeUsers>();
  std::shared_ptr<FakeSMBService> smb = std::make_shared<FakeSMBService>();
  std::shared_ptr<FakeCreds> creds = std::make_shared<FakeCreds>();
  // Empty stands for a console without a hardware record, which is not the same as an empty list
  // of interfaces.
  std::optional<std::vector<NetInterface>> interfaces;
  // Held by the fixture as well as the relay, so the dispatcher stays alive when a test destroys
  // `peer`.
  std::shared_ptr<clouddm::Manager> peer_dm = clouddm::NewManager(nullptr);
  // Declared after the fakes and `interfaces`, so both managers are destroyed before the members
  // that the peer's callback reads.
  std::unique_ptr<CommManager> peer, asking;
  std::shared_ptr<Relay> relay;
  std::map<Uuid, std::string> names;
  Uuid admin{};
};

TEST_F(PeerExchangeTest, ACredentialRequestAnswersLegacyOrShadowWithTheConnectedInterfaces) {
  auto legacy = Ask("remote-backup:smb-credential", "sso-admin");
  // The legacy form has capitalised member names, gives no link speed, and adds the id and name of
  // the user it was issued for.
  EXPECT_EQ(legacy, (json::object{{"SMBCredential",
                                   {{"Networks", json::array{{{"MaxSpeed", "10 GbE"}, {"Address", "192.0.2.10"}},
                                                             {{"MaxSpeed", "2.5 GbE"}, {"Address", "192.0.2.12"}}}},
                                    {"User", "tavix-drive-backup"},
                                    {"Password", "legacy-pass"},
                                    {"Port", 445},
                                    {"RemoteUserID", tvorm::ToString(admin)},
                                    {"RemoteUsername", names[admin]}}}}));
  // The shadow form uses lower-case names and carries the link speed, but no remote user. It is
  // shared by both requests that can return it.
  const json::object shadow_cred{{"networkInterfaces",
                                  json::array{{{"maxSpeed", "10 GbE"}, {"linkSpeed", "GbE"}, {"address", "192.0.2.10"}},
                                              {{"maxSpeed", "2.5 GbE"}, {"linkSpeed", "2.5 GbE"}, {"address", "192.0.2.12"}}}},
                                 {"port", 445},
                                 {"user", "qxshd-" + names[admin]},
                                 {"password", "shadow-pass"}};
  // The wrapper member starts with a capital here and with a small letter in the dedicated
  // request's answer. JSON comparison minds letter case, so both spellings are pinned.
  EXPECT_EQ(Ask("remote-backup:smb-credential", "sso-admin", json::object{{"ShadowUser", true}}),
            (json::object{{"ShadowUserSMBCredential", shadow_cred}}));
  // An explicit false must equal leaving the data out altogether.
  EXPECT_EQ(Ask("remote-backup:smb-credential", "sso-admin", json::object{{"ShadowUser", false}}), legacy);
  EXPECT_EQ(Ask("remote-backup:shadow-user-smb-credential", "sso-admin", nullptr),
            (json::object{{"shadowUserSMBCredential", shadow_cred}}));
}

// Each case is sent in three forms: the plain request, the same request with ShadowUser set, and
// the dedicated shadow request.
TEST_F(PeerExchangeTest, CredentialRefusalsTravelInsideA200) {
  struct Case {
    std::string name;
    std::string sso;
    std::function<void()> arrange;
    // An empty object means the case expects nothing in particular of the legacy request, and that
    // check is skipped.
    json::object legacy_error;
    std::optional<json::object> shadow_error;  // when it differs
  };
  const std::vector<Case> cases = {
      {"smb switched off", "sso-admin", [this] { smb->enable = false; }, Err("smb service disabled", "E_SMB_DISABLED"), {}},
      {"smb settings unreadable", "sso-admin", [this] { smb->down = true; },
       Err("failed to get smb service setting: services table down", "E_INTERNAL"), {}},
      {"unknown user", "sso-nobody", [] {}, Err("user not found", "E_FORBIDDEN"), {}},
      {"empty sso id", "", [] {}, Err("user not found", "E_FORBIDDEN"), {}},
      {"no drive scope", "sso-plain", [] {}, Err("permission denied", "E_FORBIDDEN"), {}},
      {"no hardware record", "sso-admin", [this] { interfaces.reset(); }, Err("failed to get hareware info", "E_INTERNAL"), {}},
      {"legacy password unavailable", "sso-admin", [this] { creds->legacy_down = true; },
       Err("failed to get smb credentials: secret row missing", "E_INTERNAL"), json::object{}},
      {"shadow account unavailable", "sso-admin", [this] { creds->shadow_down = true; }, json::object{},
       Err("failed to get shadow user credentials: no storage profile", "E_INTERNAL")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes are shared by all cases, so each starts from a working peer. Without this the
    // service switched off by the first case would hide the failures that later ones arrange.
    smb->enable = true;
    smb->down = false;
    interfaces = std::vector<NetInterface>{{{"GbE", "GbE", "192.0.2.10"}, true}};
    creds->legacy_down = creds->shadow_down = false;
    c.arrange();
    auto legacy = Ask("remote-backup:smb-credential", c.sso);
    if (!c.legacy_error.empty()) {
      EXPECT_EQ(legacy, (json::object{{"Error", c.legacy_error}}));
    }
    // An unset `shadow_error` means the same refusal as legacy; a set but empty one means no
    // check. So "smb switched off" expects E_SMB_DISABLED from all three forms, "legacy password
    // unavailable" checks the legacy form alone, and "shadow account unavailable" checks the two
    // shadow forms.
    const json::object& shadow_want = c.shadow_error ? *c.shadow_error : c.legacy_error;
    if (shadow_want.empty()) continue;
    EXPECT_EQ(Ask("remote-backup:smb-credential", c.sso, json::object{{"ShadowUser", true}}), (json::object{{"Error", shadow_want}}));
    EXPECT_EQ(Ask("remote-backup:shadow-user-smb-credential", c.sso), (json::object{{"Error", shadow_want}}));
  }
  smb->down = false;
  // A string where a boolean belongs. The last case left the shadow account failing, yet the parse
  // failure is the one expected. Only the prefix is compared, as the rest of the text is the
  // parser's.
  auto bad = Ask("remote-backup:smb-credential", "sso-admin", json::object{{"ShadowUser", "yes"}});
  ASSERT_TRUE(bad.is_object());
  EXPECT_EQ(bad.at("Error").at("Code"), "E_INTERNAL");
  EXPECT_TRUE(std::string(bad.at("Error").at("Msg").as_string()).starts_with("failed to parse request data: "));
}

TEST_F(PeerExchangeTest, AnSMBServiceThatIsNotRegisteredIsAnInternalRefusal) {
  // A second manager on a dispatcher of its own, so the fixture's peer cannot answer instead. Its
  // registry is empty, which must be told apart from a registered service that is switched off:
  // E_INTERNAL rather than E_SMB_DISABLED.
  CommManager bare(QuietCollaborators({.db = Db(), .users = users, .services = service::New(nullptr, nullptr, {}), .creds = creds}));
  auto dm = clouddm::NewManager(nullptr);
  bare.RegisterDM(*dm);
  auto [status, body, err] = dm->OnCloudDM(Context::Background(), R"({"Type":"remote-backup:smb-credential","UserSsoID":"sso-admin"})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(json::parse(body), (json::object{{"Error", Err("smb service not registered", "E_INTERNAL")}}));
}

TEST_F(PeerExchangeTest, TheUserNameIsAnsweredByIDToAManagerOnly) {
  EXPECT_EQ(Ask("remote-backup:username", "sso-admin", json::object{{"UserID", tvorm::ToString(admin)}}),
            (json::object{{"Username", names[admin]}}));
  // A well-formed id that matches no row fails at the lookup. Missing data and a malformed id,
  // tried next, fail earlier, at parsing.
  auto missing = Ask("remote-backup:username", "sso-admin", json::object{{"UserID", tvorm::ToString(tvorm::NewUuid())}});
  EXPECT_EQ(missing.at("Error").at("Code"), "E_INTERNAL");
  EXPECT_TRUE(std::string(missing.at("Error").at("Msg").as_string()).starts_with("failed to get user: ")) << missing;
  for (const auto& data : {std::optional<json::value>{}, std::optional<json::value>{json::object{{"UserID", "not-a-uuid"}}}}) {
    auto bad = Ask("remote-backup:username", "sso-admin", data);
    EXPECT_EQ(bad.at("Error").at("Code"), "E_INTERNAL");
    EXPECT_TRUE(std::string(bad.at("Error").at("Msg").as_string()).starts_with("failed to parse data: ")) << bad;
  }
  // The sender is the one the envelope names; a sender the data claims counts for nothing.
  struct Case {
    std::string name, sso;
    json::object data;
    json::object want;
  };
  // Every case asks for the admin's id, which exists, so the refusal can only be due to the
  // sender.
  const std::vector<Case> cases = {
      {"no sender", "", {{"UserID", tvorm::ToString(admin)}}, Err("user not found", "E_FORBIDDEN")},
      {"an unknown sender", "sso-nobody", {{"UserID", tvorm::ToString(admin)}}, Err("user not found", "E_FORBIDDEN")},
      {"a sender without the drive scope", "sso-plain", {{"UserID", tvorm::ToString(admin)}}, Err("permission denied", "E_FORBIDDEN")},
      {"a manager's id forged in the data", "sso-plain", {{"UserID", tvorm::ToString(admin)}, {"UserSsoID", "sso-admin"}},
       Err("permission denied", "E_FORBIDDEN")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ask("remote-backup:username", c.sso, c.data), (json::object{{"Error", c.want}}));
  }
}

TEST_F(PeerExchangeTest, TheAskingSideReadsEveryCredentialAnswer) {
  // Through the relay to the real peer: the shadow credential is asked for.
  auto got = asking->GetSMBCredential(Context::Background(), "peer", "sso-admin");
  ASSERT_TRUE(got) << got.error().message();
  // `last` is the message as the relay passed it on, which lets the request itself be checked and
  // not just its result.
  EXPECT_EQ(relay->last.at("Type"), "remote-backup:smb-credential");
  EXPECT_EQ(relay->last.at("Data"), (json::object{{"ShadowUser", true}}));
  EXPECT_TRUE(got->is_shadow_user);
  EXPECT_EQ(got->user, "qxshd-" + names[admin]);
  EXPECT_EQ(got->password, "shadow-pass");
  EXPECT_EQ(got->port, 445);
  // The unconnected interface was already dropped by the peer, so it does not show up here.
  EXPECT_EQ(got->network_interfaces,
            (std::vector<DriveMagicNetworkInterface>{{"10 GbE", "GbE", "192.0.2.10"}, {"2.5 GbE", "2.5 GbE", "192.0.2.12"}}));

  auto shadow = asking->GetShadowUserSMBCredential(Context::Background(), "peer", "sso-admin");
  ASSERT_TRUE(shadow) << shadow.error().message();
  EXPECT_EQ(relay->last.at("Type"), "remote-backup:shadow-user-smb-credential");
  // The two answers differ in the first letter of their wrapper member, yet must decode to equal
  // credentials.
  EXPECT_EQ(*shadow, *got);

  // A peer that answers with the legacy credential is accepted.
  const Uuid remote_id = tvorm::NewUuid();
  // While `raw_answer` is set the relay returns it and never calls the peer; it stays in force for
  // each later request until reset.
  relay->raw_answer = json::serialize(json::object{
      {"SMBCredential",
       {{"Networks", json::array{{{"MaxSpeed", "GbE"}, {"Address", "198.51.100.7"}}}},
        {"User", "tavix-drive-backup"}, {"Password", "p"}, {"Port", 445},
        {"RemoteUserID", tvorm::ToString(remote_id)}, {"RemoteUsername", "alice"}}}});
  auto legacy = asking->GetSMBCredential(Context::Background(), "peer", "sso-admin");
  ASSERT_TRUE(legacy) << legacy.error().message();
  EXPECT_FALSE(legacy->is_shadow_user);
  EXPECT_EQ(legacy->remote_user_id, remote_id);
  EXPECT_EQ(legacy->remote_username, "alice");
  // Legacy networks have no link speed, so the middle field is left empty.
  EXPECT_EQ(legacy->network_interfaces, (std::vector<DriveMagicNetworkInterface>{{"GbE", "", "198.51.100.7"}}));
  // ... but not where only the shadow one is.
  auto no_shadow = asking->GetShadowUserSMBCredential(Context::Background(), "peer", "sso-admin");
  // The same canned legacy answer is still in place. It holds no refusal, so what fails is the
  // absence of a shadow credential.
  ASSERT_FALSE(no_shadow);
  EXPECT_TRUE(pellix::Is(no_shadow.error(), kErrInternal));
}

// A code the callers do not tell apart is folded into E_INTERNAL while its message is kept: "disk
// on fire" with E_DISK arrives as "disk on fire" with E_INTERNAL.
TEST_F(PeerExchangeTest, PeerRefusalsKeepOnlyTheCodesCallersTellApart) {
  struct Case {
    std::string answer;
    std::string msg, code;
  };
  const std::vector<Case> cases = {
      {R"({"Error":{"Msg":"smb service disabled","Code":"E_SMB_DISABLED"}})", "smb service disabled", "E_SMB_DISABLED"},
      {R"({"Error":{"Msg":"permission denied","Code":"E_FORBIDDEN"}})", "permission denied", "E_FORBIDDEN"},
      {R"({"Error":{"Msg":"disk on fire","Code":"E_DISK"}})", "disk on fire", "E_INTERNAL"},
      // Member names are matched without regard to letter case.
      {R"({"error":{"msg":"permission denied","code":"E_FORBIDDEN"}})", "permission denied", "E_FORBIDDEN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    relay->raw_answer = c.answer;
    // Both requests have to read a refusal in the same way.
    for (bool shadow_only : {false, true}) {
      auto got = shadow_only ? asking->GetShadowUserSMBCredential(Context::Background(), "peer", "sso-admin")
                             : asking->GetSMBCredential(Context::Background(), "peer", "sso-admin");
      ASSERT_FALSE(got);
      // The detail is a pointer that is null when the error carries none, so it is asserted before
      // use.
      const auto* e = pellix::DetailOf<SMBCredentialError>(got.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->msg, c.msg);
      EXPECT_EQ(e->code, c.code);
      EXPECT_EQ(got.error().message(), c.msg);
    }
  }
  // The real peer refusing a user.
  relay->raw_answer.reset();
  // The canned answer is cleared, so this refusal makes the whole trip: the peer's handler puts it
  // in a 200 body, the relay passes it as a success, and the asking side turns it back into an
  // error.
  smb->enable = false;
  auto off = asking->GetSMBCredential(Context::Background(), "peer", "sso-admin");
  ASSERT_FALSE(off);
  ASSERT_NE(pellix::DetailOf<SMBCredentialError>(off.error()), nullptr);
  EXPECT_EQ(pellix::DetailOf<SMBCredentialError>(off.error())->code, "E_SMB_DISABLED");

  // Answers that cannot be read, and an empty one.
  for (const std::string answer : {"not json", "[]", R"({"ShadowUserSMBCredential":{"port":"445"}})"}) {
    // In turn: text that is not JSON, JSON that is not an object, and a port given as a string.
    // Each has to surface as the same kind of error as a refusal, with E_INTERNAL.
    SCOPED_TRACE(answer);
    relay->raw_answer = answer;
    auto got = asking->GetSMBCredential(Context::Background(), "peer", "sso-admin");
    ASSERT_FALSE(got);
    ASSERT_NE(pellix::DetailOf<SMBCredentialError>(got.error()), nullptr);
    EXPECT_EQ(pellix::DetailOf<SMBCredentialError>(got.error())->code, "E_INTERNAL");
  }
  // A readable object with neither a credential nor a refusal must still fail, not yield an empty
  // credential.
  relay->raw_answer = "{}";
  auto empty = asking->GetSMBCredential(Context::Background(), "peer", "sso-admin");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(pellix::Is(empty.error(), kErrInternal));
}

TEST_F(PeerExchangeTest, AFailedSendIsAnInternalCredentialErrorAroundTheCause) {
  // With no handler for the type the dispatcher answers with a failure status, which the relay
  // turns into a CloudError.
  peer_dm->RemoveHandler("remote-backup:smb-credential");
  auto got = asking->GetSMBCredential(Context::Background(), "peer", "sso-admin");
  ASSERT_FALSE(got);
  const auto* e = pellix::DetailOf<SMBCredentialError>(got.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, "E_INTERNAL");
  EXPECT_EQ(e->msg, got.error().message());
  // The outer error carries the credential detail; the relay's CloudError is looked up on its
  // cause, where the 400 from the dispatcher must still be readable.
  const auto* cloud = pellix::DetailOf<brevane::cloudapi::CloudError>(*got.error().cause());
  ASSERT_NE(cloud, nullptr);
  EXPECT_EQ(cloud->status_code, 400);
}

// Three drives that differ in what is known of them: Team has all three aspects, Media has no worm
// setting, and Old is deactivated and unknown to the ACL reader.
class DriveStateTest : public PeerExchangeTest {
 protected:
  void SetUp() override {
    PeerExchangeTest::SetUp();
    // Requests without drive names cover all drives, so only the rows added below may exist.
    // Encryption rows refer to a drive and are deleted before the drives.
    ExecScript("DELETE FROM shared_drive_encryptions; DELETE FROM shared_drives;");
    AddDrive("Team", R"({"mode":"compliance"})", "active", "encrypted");
    AddDrive("Media", "", "active", "");
    AddDrive("Old", R"({"mode":"enterprise"})", "deactivated", "");
    // The fake gives each drive a fresh id unrelated to the row inserted above, so the ACL state
    // and the database columns can be brought together only by drive name.
    acl->Add("Team", {.state = acl::State::kACL, .status = acl::Status::kMigrating});
    acl->Add("Media", {.state = acl::State::kRBAC, .status = acl::Status::kIdle});
  }
  void AddDrive(const std::string& name, const std::string& worm, const std::string& status, const std::string& encryption) {
    const Uuid id = tvorm::NewUuid();
    // An empty `worm` leaves the column out of the insert, because an empty string is not valid
    // jsonb.
    if (worm.empty()) {
      Exec("INSERT INTO shared_drives (id, quota, name, status) VALUES ($1::uuid, 0, $2, $3)", tvorm::ToString(id), name, status);
    } else {
      Exec("INSERT INTO shared_drives (id, quota, name, status, worm) VALUES ($1::uuid, 0, $2, $3, $4::jsonb)", tvorm::ToString(id), name, status, worm);
    }
    // An empty `encryption` adds no row, which the peer reports as "unencrypted" rather than
    // leaving the aspect out.
    if (!encryption.empty()) {
      Exec("INSERT INTO shared_drive_encryptions (id, status, error_code, error_metadata, shared_drive_id) "
           "VALUES ($1::uuid, $2, '', '{}'::jsonb, $3)",
           tvorm::ToString(tvorm::NewUuid()), encryption, tvorm::ToString(id));
    }
  }
  std::shared_ptr<FakeACL> acl = std::make_shared<FakeACL>();
};

TEST_F(DriveStateTest, TheAnswerHoldsTheAspectsAskedFor) {
  const json::object team_acl{{"state", "acl"}, {"status", "migrating"}};
  const json::object media_acl{{"state", "rbac"}, {"status", "idle"}};
  // Set here and not in SetUp, because another test needs a peer without the ACL reader.
  peer->SetACLProber(acl);
  struct Case {
    std::string name;
    std::optional<json::value> data;
    json::object drives;
  };
  // No data asks for every drive and aspect. A drive with nothing to report for the requested
  // aspects is left out altogether: asked for the worm of Team and Media, the peer answers with
  // Team alone.
  const std::vector<Case> cases = {
      {"everything",
       {},
       {{"Team", {{"acl", team_acl}, {"worm", {{"mode", "compliance"}}}, {"encryption", {{"status", "encrypted"}}}}},
        {"Media", {{"acl", media_acl}, {"encryption", {{"status", "unencrypted"}}}}},
        {"Old", {{"worm", {{"mode", "enterprise"}}}, {"encryption", {{"status", "unencrypted"}}}}}}},
      {"worm of named drives", json::object{{"driveNames", {"Team", "Media"}}, {"aspects", {"worm"}}},
       {{"Team", {{"worm", {{"mode", "compliance"}}}}}}},
      {"acl and encryption of one drive", json::object{{"driveNames", {"Media"}}, {"aspects", {"encryption", "acl"}}},
       {{"Media", {{"acl", media_acl}, {"encryption", {{"status", "unencrypted"}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ask("remote-backup:drive-state", "sso-admin", c.data), (json::object{{"drives", c.drives}}));
  }
}

TEST_F(DriveStateTest, WithoutTheACLServiceOnlyTheOtherAspectsAnswer) {
  // The ACL reader is not consulted when only worm is asked for, so its absence does no harm.
  // Media has no worm setting and is missing from the answer.
  EXPECT_EQ(Ask("remote-backup:drive-state", "sso-admin", json::object{{"aspects", {"worm"}}}),
            (json::object{{"drives", {{"Team", {{"worm", {{"mode", "compliance"}}}}}, {"Old", {{"worm", {{"mode", "enterprise"}}}}}}}}));
  // Leaving the data out includes the acl aspect, and its failure fails the whole answer: `drives`
  // is null instead of holding the aspects that could be read.
  EXPECT_EQ(Ask("remote-backup:drive-state", "sso-admin"),
            (json::object{{"drives", nullptr}, {"error", Err("failed to read drive state: acl service not initialized", "E_INTERNAL")}}));
  EXPECT_EQ(Ask("remote-backup:drive-state", "sso-plain", json::object{{"aspects", {"worm"}}}),
            (json::object{{"drives", nullptr}, {"error", Err("permission denied", "E_FORBIDDEN")}}));
  // `aspects` must be an array; a single string is a parse failure.
  auto bad = Ask("remote-backup:drive-state", "sso-admin", json::object{{"aspects", "worm"}});
  EXPECT_TRUE(std::string(bad.at("error").at("Msg").as_string()).starts_with("failed to parse request data: ")) << bad;
}

TEST_F(DriveStateTest, TheAskingSideGetsTheStatesAndFallsBackToACLStatesOnOlderPeers) {
  peer->SetACLProber(acl);
  auto got = asking->GetRemoteDriveStates(Context::Background(), "peer", "sso-admin", {"Team"}, {"acl", "encryption"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(relay->last.at("Data"), (json::object{{"driveNames", {"Team"}}, {"aspects", {"acl", "encryption"}}}));
  ASSERT_EQ(got->size(), 1u);
  ASSERT_TRUE(got->at("Team").acl);
  EXPECT_EQ(got->at("Team").acl->state, "acl");
  EXPECT_EQ(got->at("Team").acl->status, "migrating");
  ASSERT_TRUE(got->at("Team").encryption);
  EXPECT_EQ(got->at("Team").encryption->status, "encrypted");
  // Team does have a worm setting in the database. It is unset here because it was not asked for.
  EXPECT_FALSE(got->at("Team").worm);

  // A peer without the request: its ACL states alone.
  peer_dm->RemoveHandler("remote-backup:drive-state");
  auto older = asking->GetRemoteDriveStates(Context::Background(), "peer", "sso-admin", {}, {});
  ASSERT_TRUE(older) << older.error().message();
  // The last message sent is the older request, which shows that the asking side tried again after
  // the first one was refused.
  EXPECT_EQ(relay->last.at("Type"), "remote-backup:drive-acl-state");
  // Team and Media; Old was never given to the ACL reader, the only source the older answer draws
  // on.
  ASSERT_EQ(older->size(), 2u);
  for (const auto& [name, s] : *older) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(s.acl);
    // Left unset even for Team, which has both in the database, so a caller can tell "not
    // reported" from a reported value.
    EXPECT_FALSE(s.worm);
    EXPECT_FALSE(s.encryption);
  }
  // Once the fallback has no handler either, the call fails instead of returning an empty map.
  peer_dm->RemoveHandler("remote-backup:drive-acl-state");
  EXPECT_FALSE(asking->GetRemoteDriveStates(Context::Background(), "peer", "sso-admin", {}, {}));
}

TEST_F(DriveStateTest, DriveStateAnswersThatCannotBeReadFail) {
  relay->raw_answer = R"({"drives":null,"error":{"Msg":"permission denied","Code":"E_FORBIDDEN"}})";
  auto denied = asking->GetRemoteDriveStates(Context::Background(), "peer", "sso-admin", {}, {});
  ASSERT_FALSE(denied);
  // An answer that holds a refusal is reported with its message and code, not as a decoding
  // failure, although `drives` is null.
  EXPECT_EQ(denied.error().message(), "remote drive state error: permission denied (E_FORBIDDEN)");
  // In turn: not JSON, not an object, `drives` as an array instead of an object, and an `acl` that
  // is a string instead of an object.
  for (const std::string answer : {"nope", "[]", R"({"drives":[]})", R"({"drives":{"A":{"acl":"x"}}})"}) {
    SCOPED_TRACE(answer);
    relay->raw_answer = answer;
    auto got = asking->GetRemoteDriveStates(Context::Background(), "peer", "sso-admin", {}, {});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("decode drive state response: ")) << got.error().message();
  }
}

TEST_F(PeerExchangeTest, AManagerThatIsGoneAnswersNoMoreAndInitGoesToTheCredentialManager) {
  peer->InitDriveMagicUsers();
  EXPECT_EQ(creds->inits, 1);
  // Destroys the manager but not the dispatcher. The expected status is 503, unlike the 400 for a
  // type whose handler was removed.
  peer.reset();
  for (const char* type : {"remote-backup:smb-credential", "remote-backup:shadow-user-smb-credential", "remote-backup:username",
                           "remote-backup:drive-acl-state", "remote-backup:drive-state"}) {
    SCOPED_TRACE(type);
    // Calls the dispatcher directly, since Ask expects a 200.
    auto [status, body, err] = peer_dm->OnCloudDM(Context::Background(), json::serialize(json::object{{"Type", type}, {"UserSsoID", "sso-admin"}}));
    EXPECT_EQ(status, 503);
  }
}

}  // namespace
}  // namespace tavix::remotebackup::knav
