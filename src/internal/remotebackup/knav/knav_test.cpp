// Drive ACL states between consoles: the answering console (its user, scope and drive
// checks, every answer a 200 with the failure inside) and the asking console, the two
// joined by a stand-in of the cloud relay that hands the request to the peer's dispatcher.
#include "internal/remotebackup/knav/knav.h"
#include "internal/remotebackup/knav/fakes_test.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "brevane/internal/cloudapi/cloudapi.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/model/user.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup::knav {
namespace {

namespace json = boost::json;
using pellix::Context;
using model::Uuid;

// Joins two managers in one process: `peer` answers through peer_dm, and `asking` sends through a
// relay that ends at the same peer_dm. A call on `asking` thus covers encoding, dispatch,
// answering and parsing, while Ask goes to the dispatcher directly and shows the raw answer.
class DriveACLStateTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    // Runs first because the users and managers created below need Db().
    MigratedTest::SetUp();
    // Between them the drives cover both states and three different statuses. Their order matters:
    // a test later removes the state of drives[0], which is "Team".
    acl->Add("Team", {.state = acl::State::kACL, .status = acl::Status::kMigrating});
    acl->Add("Media", {.state = acl::State::kRBAC, .status = acl::Status::kIdle});
    acl->Add("Archive", {.state = acl::State::kACL, .status = acl::Status::kReplacing});
    admin = AddUser("sso-admin", {"manage:controller:drive"});
    // Has a drive scope, but only for reading, so the lookup succeeds and the scope check refuses.
    plain = AddUser("sso-plain", {"read:controller:drive"});
    model::TavosUser ghost;  // known to the identity service, no drive user
    ghost.id = tvorm::NewUuid();
    ghost.sso_id = "sso-ghost";
    ghost.scopes = {"manage:controller:drive"};
    // Added to the identity list only, so the first lookup finds this user and the database lookup
    // does not. The manage scope shows that the refusal is not about scopes.
    users->users.push_back(ghost);

    peer = std::make_unique<CommManager>(QuietCollaborators({.db = Db(), .users = users}));
    peer->SetACLProber(acl);
    peer->RegisterDM(*peer_dm);
    relay = std::make_shared<Relay>(peer_dm);
    asking = std::make_unique<CommManager>(
        QuietCollaborators({.db = Db(), .dm = clouddm::NewManager(nullptr)->NewClientWith(relay)}));
  }
  Uuid AddUser(std::string sso, std::vector<std::string> scopes) {
    return AddDriveUser(*Db(), *users, std::move(sso), std::move(scopes)).first;
  }
  // The peer's answer to a message, as (status, body JSON).
  std::pair<int, json::value> Ask(const json::object& message) {
    auto [status, body, err] = peer_dm->OnCloudDM(Context::Background(), json::serialize(message));
    // An empty body becomes JSON null, because parsing an empty text would throw. The error part
    // of the answer is dropped here.
    return {status, body.empty() ? json::value() : json::parse(body)};
  }
  // The complete body of a refusal, including the null "drives", so that tests can compare whole
  // answers.
  static json::object Error(std::string msg, std::string code) {
    return json::object{{"drives", nullptr}, {"error", {{"Msg", std::move(msg)}, {"Code", std::move(code)}}}};
  }

  // Shared with `peer`, so changing a fake during a test affects the next request without building
  // a new manager.
  std::shared_ptr<FakeACL> acl = std::make_shared<FakeACL>();
  std::shared_ptr<FakeUsers> users = std::make_shared<FakeUsers>();
  std::shared_ptr<clouddm::Manager> peer_dm = clouddm::NewManager(nullptr);
  std::unique_ptr<CommManager> peer, asking;
  std::shared_ptr<Relay> relay;
  Uuid admin{}, plain{};
};

// Compares whole bodies, so an unexpected "error" key fails the test as well.
TEST_F(DriveACLStateTest, TheAnswerHoldsTheRequestedActiveDrives) {
  const json::object team{{"state", "acl"}, {"status", "migrating"}};
  const json::object media{{"state", "rbac"}, {"status", "idle"}};
  const json::object archive{{"state", "acl"}, {"status", "replacing"}};
  struct Case {
    std::string name;
    json::value data;
    json::object drives;
  };
  // In the last case "Gone" matches no drive and "team" differs from "Team" in case, which leaves
  // only "Media".
  const std::vector<Case> cases = {
      {"no data: every drive", nullptr, {{"Team", team}, {"Media", media}, {"Archive", archive}}},
      {"empty list: every drive", json::object{{"driveNames", json::array{}}}, {{"Team", team}, {"Media", media}, {"Archive", archive}}},
      {"named drives only, unknown ones absent", json::object{{"driveNames", {"Media", "Gone", "team"}}}, {{"Media", media}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object message{{"Type", "remote-backup:drive-acl-state"}, {"UserSsoID", "sso-admin"}};
    // Null stands for a message without "Data", not for one that sends null.
    if (!c.data.is_null()) message["Data"] = c.data;
    auto [status, body] = Ask(message);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, (json::object{{"drives", c.drives}}));
  }
  // A drive whose state cannot be read is left out; the others are reported.
  acl->states.erase(acl->drives[0].id);
  // "Team" is still listed as active but its state is gone, so only that read fails. The answer
  // stays a success without an "error" key.
  auto [status, body] = Ask({{"Type", "remote-backup:drive-acl-state"}, {"UserSsoID", "sso-admin"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, (json::object{{"drives", {{"Media", media}, {"Archive", archive}}}}));
}

TEST_F(DriveACLStateTest, RefusalsAndFailuresTravelInsideA200) {
  struct Case {
    std::string name;
    std::string sso;
    json::value data;
    // Breaks one collaborator just before the request; most cases need nothing here.
    std::function<void()> arrange;
    json::object want;
  };
  // The cases follow the path of a request: the identity list, the database row, the scope and
  // finally the drive listing. The empty id is refused even though the message is otherwise
  // complete.
  const std::vector<Case> cases = {
      {"a user without the drive scope", "sso-plain", nullptr, [] {}, Error("permission denied", "E_FORBIDDEN")},
      {"an unknown user", "sso-nobody", nullptr, [] {}, Error("user not found", "E_FORBIDDEN")},
      {"no id at all", "", nullptr, [] {}, Error("user not found", "E_FORBIDDEN")},
      {"an identity user without drive user", "sso-ghost", nullptr, [] {}, Error("user not found", "E_FORBIDDEN")},
      {"the identity service down", "sso-admin", nullptr, [this] { users->down = true; },
       Error("failed to get zulm users: identity service down", "E_INTERNAL")},
      {"the drives cannot be listed", "sso-admin", nullptr, [this] { acl->down = true; },
       Error("failed to read drive acl state: acl store down", "E_INTERNAL")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flags stay set after a case, so both are cleared before the next one arranges its own
    // failure.
    users->down = false;
    acl->down = false;
    c.arrange();
    auto [status, body] = Ask({{"Type", "remote-backup:drive-acl-state"}, {"UserSsoID", c.sso}});
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, c.want);
  }
  // The last case leaves acl->down set; the steps below start from working fakes again.
  users->down = false;
  acl->down = false;
  // Request data that cannot be read.
  auto [status, body] = Ask({{"Type", "remote-backup:drive-acl-state"}, {"UserSsoID", "sso-admin"}, {"Data", {{"driveNames", "Team"}}}});
  EXPECT_EQ(status, 200);
  ASSERT_TRUE(body.is_object());
  EXPECT_EQ(body.at("error").at("Code"), "E_INTERNAL");
  // Only the prefix is checked, as the rest is the wording of the parse failure. The data holds a
  // plain text where a list is required.
  EXPECT_TRUE(std::string(body.at("error").at("Msg").as_string()).starts_with("failed to parse request data: "));
  // Before the ACL service is set.
  CommManager early(QuietCollaborators({.db = Db(), .users = users}));
  // A dispatcher of its own keeps this manager's handlers apart from those of `peer`. SetACLProber
  // is deliberately not called on `early`.
  auto dm = clouddm::NewManager(nullptr);
  early.RegisterDM(*dm);
  auto [s2, b2, e2] = dm->OnCloudDM(Context::Background(), R"({"Type":"remote-backup:drive-acl-state","UserSsoID":"sso-admin"})");
  EXPECT_EQ(s2, 200);
  EXPECT_EQ(json::parse(b2), Error("acl service not initialized", "E_INTERNAL"));
}

TEST_F(DriveACLStateTest, AManagerThatIsGoneAnswersNoMore) {
  // Destroys the manager while its handlers stay registered in peer_dm. The guard then finds no
  // owner and answers 503, unlike refusals, which travel with 200.
  peer.reset();
  auto [status, body, err] = peer_dm->OnCloudDM(Context::Background(), R"({"Type":"remote-backup:drive-acl-state","UserSsoID":"sso-admin"})");
  EXPECT_EQ(status, 503);
  EXPECT_TRUE(err);
}

TEST_F(DriveACLStateTest, TheAskingConsoleGetsTheStatesOrAnError) {
  auto got = asking->GetRemoteDriveACLStates(Context::Background(), "peer", "sso-admin", {"Team", "Media"});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (DriveACLStates{{"Team", {"acl", "migrating"}}, {"Media", {"rbac", "idle"}}}));
  // The relay keeps the last message, so this checks what was actually sent and not just the
  // parsed result.
  EXPECT_EQ(relay->last.at("Type"), "remote-backup:drive-acl-state");
  EXPECT_EQ(relay->last.at("Data"), (json::object{{"driveNames", {"Team", "Media"}}}));
  // No names: every drive, and no "driveNames" key.
  auto all = asking->GetRemoteDriveACLStates(Context::Background(), "peer", "sso-admin", {});
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 3u);
  EXPECT_EQ(relay->last.at("Data"), json::object{});
  // An error answer.
  auto denied = asking->GetRemoteDriveACLStates(Context::Background(), "peer", "sso-plain", {});
  ASSERT_FALSE(denied);
  // The text comes from the peer's refusal and has no "decode" prefix, although the answer itself
  // arrived with status 200.
  EXPECT_EQ(denied.error().message(), "remote drive acl state error: permission denied (E_FORBIDDEN)");
}

TEST_F(DriveACLStateTest, APeerWithoutTheRequestFailsWithItsStatus) {
  // Makes the peer behave like a console that does not know this request.
  peer_dm->RemoveHandler("remote-backup:drive-acl-state");
  auto got = asking->GetRemoteDriveACLStates(Context::Background(), "peer", "sso-admin", {});
  ASSERT_FALSE(got);
  // The status must survive as an error detail, because callers use it to recognise such a peer.
  const auto* cloud = pellix::DetailOf<brevane::cloudapi::CloudError>(got.error());
  ASSERT_NE(cloud, nullptr);
  EXPECT_EQ(cloud->status_code, 400);
}

TEST_F(DriveACLStateTest, AnswersThatCannotBeReadFail) {
  // Each body fails at a different check: the JSON parser, the top-level type, the type of a
  // drive's entry and the type of its "state".
  for (const std::string answer : {"not json", "[]", R"({"drives":[1]})", R"({"drives":{"Team":{"state":1}}})"}) {
    SCOPED_TRACE(answer);
    relay->raw_answer = answer;
    auto got = asking->GetRemoteDriveACLStates(Context::Background(), "peer", "sso-admin", {});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("decode drive acl state response: ")) << got.error().message();
  }
  // Null "drives" without an "error" is a success with no drives.
  relay->raw_answer = R"({"drives":null})";
  auto empty = asking->GetRemoteDriveACLStates(Context::Background(), "peer", "sso-admin", {});
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace tavix::remotebackup::knav
