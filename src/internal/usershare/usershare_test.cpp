/*
 * Runs the share manager against a migrated database and a simulated configuration service reached
 * over a unix socket. The tests write user and policy rows directly, call a sync or a hook, then
 * read the service's state back as short strings such as "ann root". Rows have to be changed
 * before the call, because the manager decides from the database. For the variant that does
 * nothing, the service's request journal shows that no request was sent.
 */
#include "internal/usershare/usershare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/servicepath.h"
#include "pkg/tvorm/orm.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::usershare {
namespace {

namespace json = boost::json;
using model::Uuid;

// Each test gets its own simulator, client and Btrfs manager. The host root in tvpath is global,
// so TearDown has to put it back.
class UserShareTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    ClearDrivesAndUsers();  // the shares follow every user row there is
    tavsim::testing::Options options;
    // The simulator knows a single pool, "p1", the same id that AddUser writes into the policies.
    options.state = {{"pools", json::array{json::object{{"id", "p1"}}}}};
    auto sim = tavsim::testing::Sim::Start(std::move(options));
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    // Service paths now resolve below the sandbox, which is what Root() expects to find in the
    // shares.
    tvpath::SetHostRoot(sim_->sandbox());
    tvpath::InitMultiPool(tvpath::NewServicePathDB(Db()), [] { return pellix::Result<std::string>("p1"); });
    auto [client, st] = drive_config::client::NewClient("unix", sim_->Socket("configsvc"));
    ASSERT_TRUE(st) << st.error().message();
    tvdc_ = std::move(client);
    // The null logger is allowed; the manager then discards its messages.
    shares_ = New("Btrfs", nullptr, Db(), tvdc_);
  }
  void TearDown() override {
    shares_.reset();
    // TearDown also runs when an assertion in SetUp failed, and then there may be no simulator to
    // stop.
    if (sim_) {
      EXPECT_TRUE(sim_->Stop());
    }
    tvpath::SetHostRoot("/");
  }

  // A user with a personal drive of the quota on p1, enabled or not.
  Uuid AddUser(const std::string& name, std::int64_t quota = 5, bool enabled = true) {
    const Uuid user = tvorm::NewUuid(), profile = tvorm::NewUuid();
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    EXPECT_TRUE(Db()->Query(ctx_,
                            "INSERT INTO policies (id, name, quota, storage_pool_id, enable, type) "
                            "VALUES ($1, $2, $3, 'p1', $4, 'user')",
                            tvorm::ToString(profile), name, quota, enabled));
    EXPECT_TRUE(Db()->Query(ctx_, "INSERT INTO users (id, username, applied_policy_id, status) VALUES ($1, $2, $3, 'active')",
                            tvorm::ToString(user), name, tvorm::ToString(profile)));
    return user;
  }
  // A missing user records a test failure and yields the zero id.
  Uuid Profile(const Uuid& user) {
    auto row = Db()->QueryRow(ctx_, "SELECT applied_policy_id::text FROM users WHERE id = $1", tvorm::ToString(user));
    Uuid id{};
    EXPECT_TRUE(row && *row && tvorm::Codec<Uuid>::Decode((**row)[0], id));
    return id;
  }
  // Fills in only id, username and status, the fields of a user that the hooks read.
  model::User Read(const Uuid& id) {
    auto row = Db()->QueryRow(ctx_, "SELECT username, status FROM users WHERE id = $1", tvorm::ToString(id));
    model::User u;
    u.id = id;
    if (row && *row) {
      u.username = std::string((**row)[0].Text());
      u.status = std::string((**row)[1].Text());
    }
    return u;
  }
  // The shares the configuration service holds: "name root encrypted" each.
  std::vector<std::string> Shares() {
    // A failed reply, or a state without "userShares", gives an empty list.
    auto reply = sim_->Ctl({{"cmd", "state.get"}, {"section", "configsvc"}});
    std::vector<std::string> out;
    if (!reply || !reply->at("state").is_object()) return out;
    const json::object& s = reply->at("state").as_object();
    if (!s.contains("userShares")) return out;
    for (const auto& [name, v] : s.at("userShares").as_object()) {
      const json::object& share = v.as_object();
      const std::string root = share.contains("root_path") ? std::string(share.at("root_path").as_string()) : "";
      const bool enc = share.contains("is_encrypted") && share.at("is_encrypted").as_bool();
      // A share with an unexpected root shows it in the string, for example "ann elsewhere:/x", so
      // a failed comparison names the wrong path.
      out.push_back(std::string(name) + (root == Root() ? " root" : " elsewhere:" + root) + (enc ? " encrypted" : ""));
    }
    return out;
  }
  // The path the manager should send for any user on p1; it holds no username.
  std::string Root() { return sim_->sandbox() + "/volume/p1/.srv/.tavix-drive"; }
  // Counts the entries in the service's request journal.
  std::size_t Requests() {
    auto reply = sim_->Ctl({{"cmd", "configsvc.journal"}});
    return reply ? reply->at("entries").as_array().size() : 0;
  }

  pellix::Context ctx_ = pellix::Context::Background();
  // Declared before the client and the manager, so it is destroyed after both.
  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::shared_ptr<drive_config::client::Client> tvdc_;
  std::shared_ptr<Manager> shares_;
};

// Only ann meets every condition. The others miss one each: quota 0, a disabled profile, a
// generated username, and for "plain" no applied policy, which keeps that user out of the list
// SyncAll works through.
TEST_F(UserShareTest, AUserWithAnActivePersonalDriveGetsAShare) {
  const Uuid ann = AddUser("ann");
  AddUser("nodrive", 0);
  AddUser("off", 5, false);
  AddUser("qxsys-0123456789abcdef0123456789");  // a generated system login
  ASSERT_TRUE(Db()->Query(ctx_, "INSERT INTO users (id, username, status) VALUES ($1, 'plain', 'active')",
                          tvorm::ToString(tvorm::NewUuid())));
  ASSERT_TRUE(shares_->SyncAll(ctx_));
  EXPECT_EQ(Shares(), std::vector<std::string>{"ann root"});

  // Encryption under way counts as encrypted.
  ASSERT_TRUE(Db()->Query(ctx_,
                          "INSERT INTO personal_drive_encryptions (id, status, error_code, error_metadata, policy_id) "
                          "VALUES ($1, 'encrypting', '', '{}', $2)",
                          tvorm::ToString(tvorm::NewUuid()), tvorm::ToString(Profile(ann))));
  // The second sync replaces the share under the same name, so there is still one entry, now with
  // the flag set.
  ASSERT_TRUE(shares_->SyncForUser(ctx_, ann));
  EXPECT_EQ(Shares(), std::vector<std::string>{"ann root encrypted"});

  // A user who is gone is no error.
  EXPECT_TRUE(shares_->SyncForUser(ctx_, tvorm::NewUuid()));
}

// The steps build on each other: each starts from the rows and the share that the one before left
// behind.
TEST_F(UserShareTest, ChangesOfTheUserFollowTheShare) {
  const Uuid ann = AddUser("ann");
  ASSERT_TRUE(shares_->SyncForUser(ctx_, ann));
  ASSERT_EQ(Shares(), std::vector<std::string>{"ann root"});

  // The personal drive turned off and on again.
  model::Policy profile;
  // The id is enough, since the hook takes nothing else from the profile.
  profile.id = Profile(ann);
  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE policies SET enable = false WHERE id = $1", tvorm::ToString(profile.id)));
  ASSERT_TRUE(shares_->PostPersonalDriveUpdate("ann", "p1", profile));
  EXPECT_TRUE(Shares().empty());
  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE policies SET enable = true WHERE id = $1", tvorm::ToString(profile.id)));
  ASSERT_TRUE(shares_->PostPersonalDriveUpdate("ann", "p1", profile));
  EXPECT_EQ(Shares(), std::vector<std::string>{"ann root"});

  // Deactivated and back.
  model::User user = Read(ann);
  // Changed only in the struct; the row stays 'active'. The share goes because the hook judges the
  // status it is handed.
  user.status = "deactivated";
  ASSERT_TRUE(shares_->PostUserStatusUpdate(user));
  EXPECT_TRUE(Shares().empty());
  user.status = "active";
  ASSERT_TRUE(shares_->PostUserStatusUpdate(user));
  EXPECT_EQ(Shares(), std::vector<std::string>{"ann root"});

  // Renamed: the old share goes before the new one is made.
  const model::User before = Read(ann);
  // The copy taken before this update still says "ann", the name to remove, while the sync reads
  // "anne" from the row. A single "anne root" shows that both halves worked.
  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE users SET username = 'anne' WHERE id = $1", tvorm::ToString(ann)));
  ASSERT_TRUE(shares_->PostUsernameChange(before, "anne"));
  EXPECT_EQ(Shares(), std::vector<std::string>{"anne root"});

  // Deleted.
  ASSERT_TRUE(shares_->PreUserDelete(Read(ann)));
  // Only the share is gone. The hook leaves the users row in place, and the encryption step
  // further down relies on that.
  EXPECT_TRUE(Shares().empty());
  // Hooks never fail the user service's chain, even when nothing is left to remove.
  EXPECT_TRUE(shares_->PreUserDelete(Read(ann)));

  // After encryption: personal drives only, found by their profile.
  ASSERT_TRUE(shares_->AfterEncryption(*tvpath::NewSharedDrivePath("p1", "Team"), profile.id));
  // The id belongs to anne's profile, yet nothing is created: the drive type is checked before the
  // user is looked up.
  EXPECT_TRUE(Shares().empty());
  // The same id with a personal path finds anne and makes her share again.
  ASSERT_TRUE(shares_->AfterEncryption(*tvpath::NewPersonalDrivePath("p1", "anne"), profile.id));
  EXPECT_EQ(Shares(), std::vector<std::string>{"anne root"});
}

TEST_F(UserShareTest, AZfsConsoleAsksNothing) {
  const Uuid ann = AddUser("ann");
  // Database and client are the working ones, so the storage kind alone selects the manager that
  // does nothing.
  auto noop = New("ZFS", nullptr, Db(), tvdc_);
  // Emptied first, so that the count below covers only the calls made through noop.
  ASSERT_TRUE(sim_->Ctl({{"cmd", "configsvc.journal.clear"}}));
  ASSERT_TRUE(noop->SyncAll(ctx_));
  ASSERT_TRUE(noop->SyncForUser(ctx_, ann));
  ASSERT_TRUE(noop->PreUserDelete(Read(ann)));
  EXPECT_EQ(Requests(), 0u);
  EXPECT_TRUE(Shares().empty());
}

}  // namespace
}  // namespace tavix::usershare
