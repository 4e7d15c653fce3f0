// Run source folders resolved against the real database (users and storage profiles)
// and the drive namespace under a temporary host root; the peer drive probe with a fake
// peer.
#include "internal/remotebackup/sourcedirs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/remotebackup/errors.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::remotebackup {
namespace {

using pellix::Context;

// Stands in for the identity service and counts calls. The cached call goes through GetUsers, so
// it raises both counters, and a test that wants to prove the cache was bypassed must look at
// cached rather than fresh.
class FakeUsers final : public zulmgo::helper::UsersGetter {
 public:
  pellix::Result<zulmgo::helper::UserList> GetAllUsersWithCache() const override {
    ++cached;
    return GetUsers("");
  }
  pellix::Result<zulmgo::helper::UserList> GetUsers(std::string_view) const override {
    // Counted before the failure check, so failed requests are included.
    ++fresh;
    if (fail) return pellix::Fail(pellix::Error("identity service down"));
    return std::make_shared<const std::vector<model::TavosUser>>(users);
  }
  std::vector<model::TavosUser> users;
  bool fail = false;
  mutable int cached = 0;
  // Mutable because the interface's methods are const.
  mutable int fresh = 0;
};

// Plays the peer console: it keeps the arguments of every request for later checks and returns
// whatever answer the test has set.
class FakeProber final : public DriveStateProber {
 public:
  pellix::Result<std::map<std::string, RemoteDriveState>> GetRemoteDriveStates(const Context&, std::string_view device_id,
                                                                               std::string_view sso_id,
                                                                               const std::vector<std::string>& drive_names,
                                                                               const std::vector<std::string>& aspects) override {
    asked.push_back({std::string(device_id), std::string(sso_id), drive_names, aspects});
    return answer;
  }
  struct Ask {
    std::string device, sso;
    std::vector<std::string> drives, aspects;
  };
  std::vector<Ask> asked;
  // The default is a successful reply with no drives in it, which the resolver treats as "not
  // encrypted", not as a failure.
  pellix::Result<std::map<std::string, RemoteDriveState>> answer = std::map<std::string, RemoteDriveState>{};
};

model::TavosUser Tavos(const Uuid& id, std::string first_name, std::string sso = "") {
  model::TavosUser u;
  u.id = id;
  u.first_name = std::move(first_name);
  u.sso_id = std::move(sso);
  return u;
}

// Each test gets a resolver over the real database lookup but with a fake identity service and a
// fake peer. The fakes are shared pointers, so a test can change their answers after the resolver
// has been made.
class RunSourcesTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Clears whatever rows are there, so that lookups by profile see just the users and profiles a
    // test inserts. Users go first because they refer to policies through applied_policy_id.
    ExecScript("DELETE FROM users; DELETE FROM policies;");
    // The host root is a process-wide setting, so TearDown has to put "/" back or later tests
    // would resolve paths under a deleted folder.
    tvpath::SetHostRoot(root_.path().string());
    resolver_ = NewRunSourceResolver({.log = pellix::logger::Discard(),
                                      .users = users_,
                                      .drives = NewDBPersonalDriveLookup(Db()),
                                      .prober = prober_});
  }
  void TearDown() override { tvpath::SetHostRoot("/"); }

  // Inserts a personal storage profile and returns its id, the part that follows "/personal/" in a
  // source folder. The pool is the legacy one, which the removed-user test relies on when it
  // builds the expected path.
  Uuid Profile(std::string name) {
    const Uuid id = tvorm::NewUuid();
    Exec("INSERT INTO policies (id, name, storage_pool_id, type, enable) VALUES ($1::uuid, $2, $3, 'personal', true)",
         tvorm::ToString(id), name, std::string(tvpath::kLegacyStoragePoolID));
    return id;
  }
  // The row has no first name, so a first name seen in a result must have come from the identity
  // service's record.
  Uuid User(std::string username, const Uuid& profile) {
    const Uuid id = tvorm::NewUuid();
    Exec("INSERT INTO users (id, username, status, applied_policy_id, created_at) VALUES ($1::uuid, $2, 'active', $3::uuid, now())",
         tvorm::ToString(id), username, tvorm::ToString(profile));
    return id;
  }

  pellix::testing::TempDir root_{"rb-sources"};
  std::shared_ptr<FakeUsers> users_ = std::make_shared<FakeUsers>();
  std::shared_ptr<FakeProber> prober_ = std::make_shared<FakeProber>();
  std::shared_ptr<RunSourceResolver> resolver_;
  Context ctx_ = Context::Background();
};

// One list mixes folders that resolve with folders that do not, to show that a failure leaves a
// gap in its own slot without shifting or stopping the rest.
TEST_F(RunSourcesTest, FoldersBecomeHelpersWithTheirDrivesNames) {
  const Uuid ann_profile = Profile("ann-profile");
  const Uuid ann = User("ann", ann_profile);
  const Uuid bob_profile = Profile("bob-profile");
  const Uuid bob = User("bob", bob_profile);
  const Uuid nobody_profile = Profile("nobody-profile");  // no user has it
  const Uuid ghost_profile = Profile("ghost-profile");
  User("ghost", ghost_profile);  // unknown to the identity service
  // Ann has a first name, bob has an empty one, and ghost is left out on purpose: ghost exists in
  // the database but must still be skipped.
  users_->users = {Tavos(ann, "Ann"), Tavos(bob, "")};

  model::User creator;
  creator.id = tvorm::NewUuid();
  creator.username = "carol";
  // The slash is there to show that the creator's name is made fit for a folder name.
  creator.first_name = "Carol/C";
  const std::vector<std::string> dirs = {
      drivepath::PersonalDriveIDToURLPath(ann_profile),
      "/shared/Team/Photos",
      drivepath::PersonalDriveIDToURLPath(nobody_profile),
      drivepath::PersonalDriveIDToURLPath(bob_profile),
      "/mydrive/docs",
      drivepath::PersonalDriveIDToURLPath(ghost_profile),
      "/nowhere/at/all",
  };
  // The slots follow the order of dirs: 0 Ann, 1 the Team folder, 2 nobody, 3 bob, 4 the creator's
  // own drive, 5 ghost, 6 a path outside the drive namespace.
  const SourcePaths got = resolver_->GetSourcePaths(ctx_, dirs, creator);
  ASSERT_EQ(got.helpers.size(), dirs.size());
  ASSERT_EQ(got.names.size(), dirs.size());

  ASSERT_TRUE(got.helpers[0]);
  EXPECT_EQ(got.names[0], "Ann's Drive");
  // A personal drive path stands for the whole drive, so the expected helper is the user's drive
  // opened at "/".
  EXPECT_EQ(got.helpers[0]->FileFullPath(), drivepath::NewPathHelperFromMyDrive("ann", "/")->FileFullPath());

  ASSERT_TRUE(got.helpers[1]);
  EXPECT_EQ(got.names[1], "Team");  // the shared drive's own name
  EXPECT_EQ(got.helpers[1]->ResourcePath(), "Photos");

  // The profile exists but has no user. Resolving source folders asks for the user first and gives
  // up there, although GetPersonalDrivePathHelper alone would return a removed user's drive.
  EXPECT_FALSE(got.helpers[2]);
  EXPECT_EQ(got.names[2], "");

  ASSERT_TRUE(got.helpers[3]);
  EXPECT_EQ(got.names[3], "bob's Drive");  // no first name: the user name

  ASSERT_TRUE(got.helpers[4]);
  // The name comes from the creator passed in, who is neither in the database nor known to the
  // identity service; neither is consulted for the creator's own folders.
  EXPECT_EQ(got.names[4], "Carol_C's Drive");

  EXPECT_FALSE(got.helpers[5]);
  EXPECT_EQ(got.names[5], "");
  EXPECT_FALSE(got.helpers[6]);

  EXPECT_EQ(users_->cached, 0) << "the identity service is read without its cache";
  // Four personal folders but one request: the user map is fetched once per call, not once per
  // folder.
  EXPECT_EQ(users_->fresh, 1);
}

// The user and profile are both in the database, so the failing identity service is the sole
// reason for the missing helper. The shared folder needs no such lookup and still resolves.
TEST_F(RunSourcesTest, AnUnreachableIdentityServiceLeavesPersonalDrivesOut) {
  const Uuid profile = Profile("ann-profile");
  User("ann", profile);
  users_->fail = true;
  model::User creator;
  creator.username = "carol";
  const SourcePaths got =
      resolver_->GetSourcePaths(ctx_, std::vector<std::string>{drivepath::PersonalDriveIDToURLPath(profile), "/shared/Team"},
                                creator);
  EXPECT_FALSE(got.helpers[0]);
  ASSERT_TRUE(got.helpers[1]);
  EXPECT_EQ(got.names[1], "Team");
}

TEST_F(RunSourcesTest, TheDriveOfARemovedUserLiesInTheTrashOfUsers) {
  const Uuid profile = Profile("gone-user");
  // The profile has no user row, which is what marks the drive as a removed user's.
  const auto ph = resolver_->GetPersonalDrivePathHelper(ctx_, drivepath::PersonalDriveIDToURLPath(profile));
  ASSERT_TRUE(ph);
  const auto removed = drivepath::NewPathHelperFromRemovedPersonalDrive("gone-user", tvpath::kLegacyStoragePoolID, "/");
  ASSERT_TRUE(removed);
  EXPECT_EQ(ph->FileFullPath(), removed->FileFullPath());
  // An id without a profile row fails in the database lookup, while the next path fails earlier,
  // when its id is parsed.
  EXPECT_FALSE(resolver_->GetPersonalDrivePathHelper(ctx_, drivepath::PersonalDriveIDToURLPath(tvorm::NewUuid())));
  EXPECT_FALSE(resolver_->GetPersonalDrivePathHelper(ctx_, "/personal/not-a-uuid"));
}

// Builds a task that passes every check before the probe by default; a test spoils one argument to
// see which check stops it.
RemoteBackupTask KnavTask(std::optional<std::string> device, std::string destination, std::string sso = "sso-carol") {
  RemoteBackupTask t;
  t.id = tvorm::NewUuid();
  t.remote.type = std::string(model::kRemoteKnav);
  t.remote.tavix_device_id = std::move(device);
  t.destination_dir = std::move(destination);
  t.created_by.id = tvorm::NewUuid();
  t.created_by.sso_id = std::move(sso);
  return t;
}

// Each case sets the peer's reply for one drive and states the outcome. The last one has both a
// migrating ACL and an encrypted drive, which pins down that the migration error takes precedence
// over the encryption answer.
TEST_F(RunSourcesTest, PeerDriveProbe) {
  struct Case {
    std::string name;
    std::optional<RemoteDriveACL> acl;
    std::optional<RemoteDriveEncryption> encryption;
    bool encrypted;
    bool migrating;
  };
  const std::vector<Case> cases = {
      {"plain", std::nullopt, std::nullopt, false, false},
      {"encrypted", std::nullopt, RemoteDriveEncryption{"encrypted"}, true, false},
      {"encrypting", std::nullopt, RemoteDriveEncryption{"encrypting"}, true, false},
      {"decrypting", std::nullopt, RemoteDriveEncryption{"decrypting"}, true, false},
      {"decrypted", RemoteDriveACL{"acl", "idle"}, RemoteDriveEncryption{"decrypted"}, false, false},
      {"migrating wins", RemoteDriveACL{"acl", "migrating"}, RemoteDriveEncryption{"encrypted"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The prober lives through the whole loop, so earlier requests must be dropped for the count
    // below to be one per case.
    prober_->asked.clear();
    prober_->answer = std::map<std::string, RemoteDriveState>{{"Backups", RemoteDriveState{c.acl, c.encryption}}};
    auto got = resolver_->ProbeDstDriveState(ctx_, KnavTask("dev-1", "/Backups/Console_Task"));
    if (c.migrating) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(pellix::Is(got.error(), kErrDriveMigrating));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.encrypted);
    }
    ASSERT_EQ(prober_->asked.size(), 1u);
    EXPECT_EQ(prober_->asked[0].device, "dev-1");
    EXPECT_EQ(prober_->asked[0].sso, "sso-carol");
    // Just the first segment of "/Backups/Console_Task" is sent.
    EXPECT_EQ(prober_->asked[0].drives, std::vector<std::string>{"Backups"});
    EXPECT_EQ(prober_->asked[0].aspects, (std::vector<std::string>{"acl", "encryption"}));
  }
}

TEST_F(RunSourcesTest, PeerDriveProbeFailuresProceedUnencrypted) {
  // The reply describes a different, encrypted drive; its state must not be taken for that of
  // "Backups".
  prober_->answer = std::map<std::string, RemoteDriveState>{{"Other", RemoteDriveState{std::nullopt, RemoteDriveEncryption{"encrypted"}}}};
  EXPECT_EQ(resolver_->ProbeDstDriveState(ctx_, KnavTask("dev-1", "Backups")).value(), false) << "no entry for the drive";

  prober_->answer = pellix::Fail(pellix::Error("peer offline"));
  EXPECT_EQ(resolver_->ProbeDstDriveState(ctx_, KnavTask("dev-1", "Backups")).value(), false);

  // The two probes above did reach the peer, so the record is emptied before the cases that must
  // stop earlier: no device id, an empty one, no drive in the destination, and a remote of another
  // type.
  prober_->asked.clear();
  EXPECT_EQ(resolver_->ProbeDstDriveState(ctx_, KnavTask(std::nullopt, "Backups")).value(), false);
  EXPECT_EQ(resolver_->ProbeDstDriveState(ctx_, KnavTask("", "Backups")).value(), false);
  EXPECT_EQ(resolver_->ProbeDstDriveState(ctx_, KnavTask("dev-1", "/")).value(), false);
  auto smb = KnavTask("dev-1", "Backups");
  smb.remote.type = std::string(model::kRemoteSMB);
  EXPECT_EQ(resolver_->ProbeDstDriveState(ctx_, smb).value(), false);
  EXPECT_TRUE(prober_->asked.empty()) << "none of these asks the peer";

  // No single-sign-on id of the creator's own: the identity service's, else no probe.
  auto task = KnavTask("dev-1", "Backups", "");
  // The task's own id is empty, so the id sent to the peer can only come from this record.
  users_->users = {Tavos(task.created_by.id, "Carol", "sso-from-identity")};
  prober_->answer = std::map<std::string, RemoteDriveState>{};
  EXPECT_EQ(resolver_->ProbeDstDriveState(ctx_, task).value(), false);
  ASSERT_EQ(prober_->asked.size(), 1u);
  EXPECT_EQ(prober_->asked[0].sso, "sso-from-identity");
  users_->users.clear();
  EXPECT_EQ(resolver_->ProbeDstDriveState(ctx_, task).value(), false);
  // Still one request: with the user gone no id can be found, and the probe ends before asking the
  // peer.
  EXPECT_EQ(prober_->asked.size(), 1u);
  auto missing = resolver_->LookupSsoID(task.created_by.id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no sso id for user " + tvorm::ToString(task.created_by.id));
}

TEST(RunSourceNamesTest, PersonalDriveNames) {
  model::User u;
  u.username = "ann";
  EXPECT_EQ(GetPersonalDriveName(u), "ann's Drive");
  u.first_name = "Ann";
  EXPECT_EQ(GetPersonalDriveName(u), "Ann's Drive");
  // A colon becomes an underscore and a tab is dropped, so "A:n\tn" turns into "A_nn".
  u.first_name = "A:n\tn";
  EXPECT_EQ(GetPersonalDriveName(u), "A_nn's Drive");
}

}  // namespace
}  // namespace tavix::remotebackup
