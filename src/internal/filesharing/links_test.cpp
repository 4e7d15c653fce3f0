/*
 * Checks when links to drive items are revoked or removed: by a cleanup run, by token, by user
 * name, or after a change of a shared drive. The fixture runs a real Manager on a migrated
 * database and a temporary directory, and replaces its clock, drive lock, pool readiness and token
 * revoker with members that a test changes or reads. A test typically stores links, bends their
 * rows with SQL, moves the clock or flips a flag, calls the manager, then compares the remaining
 * rows, the revoked tokens and the hook calls. The decision which drive events remove links is
 * also tested alone, as a table without a database.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/filesharing/errors.h"
#include "internal/filesharing/fakes_test.h"
#include "internal/filesharing/manager.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::filesharing {
namespace {

namespace stdfs = std::filesystem;
using model::Uuid;
using std::chrono::hours;

constexpr std::string_view kPool = "5a1c2b1e-8a7d-4e55-9a51-0d6c1b2f4a10";

// Links on alice's personal drive on a temporary disk, with a clock of the test, the
// drive's lock state and the pool's readiness set by the test.
class CleanUpTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The tests compare the complete list of links, so rows left by an earlier test would break
    // them.
    ExecScript("DELETE FROM file_sharings_users; DELETE FROM file_sharings; DELETE FROM users; DELETE FROM shared_drives; "
               "DELETE FROM file_sharing_broken_storage_pool_times;");
    // This has to be the directory to which tvpath resolves alice's items under the host root set
    // below. The five folders exist so that a link on one of them is not taken for a link on a
    // missing item.
    data_ = tmp_.path() / "volume" / std::string(kPool) / ".srv/.tavix-drive/homes/alice/.data";
    for (const auto* d : {"a", "b", "c", "d", "e"}) stdfs::create_directories(data_ / d);
    tvpath::SetHostRoot(tmp_.path().string());
    auto lookups = std::make_shared<tvpath::tvpathtest::FakeLookups>();
    lookups->users = {{"alice", std::string(kPool)}};
    tvpath::InitMultiPool(lookups, [] { return pellix::Result<std::string>(std::string(kPool)); });
    alice_ = tvorm::NewUuid();
    Exec("INSERT INTO users (id, username, status) VALUES ($1::uuid, 'alice', 'active')", tvorm::ToString(alice_));
    // The clock reads now_ at each call, so a test moves the manager's time by adding to now_. SQL
    // now() stays on the database's own clock; the two agree only until now_ is advanced.
    manager_ = std::make_unique<Manager>(pellix::logger::Discard(), Db(), tokens_, revoker_, ManagerSettings{},
                                         [this] { return now_; });
    manager_->SetLookups(Lookups{
        .read_resource = [](const pellix::Context&, const drivepath::PathHelper& h, bool) -> pellix::Result<model::Resource> {
          // Existence on the temporary disk decides the answer, so deleting a folder is enough to
          // make its link's item missing.
          if (!stdfs::exists(h.FileFullPath())) return pellix::Fail(pellix::kNotFound);
          model::Resource r;
          r.item.is_dir = true;
          return r;
        },
        .drive_locked = [this](const pellix::Context&, const drivepath::PathHelper&) -> pellix::Result<bool> {
          return locked_;
        },
        .pool_ready = [this](const std::string& pool) { return pool == kPool && ready_; },
    });
    // The hooks record their order.
    manager_->AddDeleteHook([this](const model::FileSharing& l) { hooks_.push_back("first " + l.resource_path); });
    // Two hooks are needed to show an order: removing the link on c must record "first c", then
    // "second c".
    manager_->AddDeleteHook([this](const model::FileSharing& l) { hooks_.push_back("second " + l.resource_path); });
  }
  // The host root is set outside the fixture object and would otherwise still point into this
  // test's temporary directory.
  void TearDown() override { tvpath::SetHostRoot("/"); }

  // A link on alice's item `path` with the given row values; its token.
  std::string Link(const std::string& path, const std::string& set = "") {
    model::FileSharing l;
    l.type = "public";
    l.created_by = alice_;
    l.resource_path = path;
    auto stored = manager_->StoreNewLink(ctx_, l, {});
    EXPECT_TRUE(stored) << (stored ? "" : stored.error().message());
    // The text of set goes into the statement as raw SQL, so callers can write expressions such as
    // now() - interval '8 days'. Rows are matched by path alone, so a path should be used once per
    // test.
    if (!set.empty()) Exec("UPDATE file_sharings SET " + set + " WHERE resource_path = $1", path);
    return stored ? stored->token : "";
  }
  // "<path> <revoked or active>" of every link left, by path.
  std::vector<std::string> Left() {
    // Both a null and a time before 1971 count as not revoked, so a row that stores a zero time
    // near the epoch still reads as active.
    return Strings("SELECT resource_path || CASE WHEN revoked_at IS NULL OR revoked_at < '1971-01-01' "
                   "THEN ' active' ELSE ' revoked' END FROM file_sharings ORDER BY resource_path");
  }

  pellix::testing::TempDir tmp_{"cleanup"};
  stdfs::path data_;
  model::Time now_ = tvorm::Now();
  bool locked_ = false;
  bool ready_ = true;
  // The manager works on these same objects, and they are declared before manager_ so that they
  // are destroyed after it.
  fstest::FakeTokens tokens_;
  fstest::RecordingRevoker revoker_;
  std::unique_ptr<Manager> manager_;
  std::vector<std::string> hooks_;
  Uuid alice_{};
  pellix::Context ctx_ = pellix::Context::Background();
};

TEST_F(CleanUpTest, ExpiredAndUsedUpLinksAreRevokedAndOldRevocationsRemoved) {
  // One link per case: a is past its expiry, b has used 2 of 2 accesses, c was revoked 8 days ago,
  // d only 1 day ago, and e is still valid with 1 of 2 accesses used.
  Link("a", "expires_at = now() - interval '1 hour'");
  Link("b", "access_limit = 2, accessed_times = 2");
  const std::string old = Link("c", "revoked_at = now() - interval '8 days'");
  Link("d", "revoked_at = now() - interval '1 day'");
  Link("e", "expires_at = now() + interval '1 day', access_limit = 2, accessed_times = 1");
  manager_->RevokeInvalidFileSharings(ctx_);
  EXPECT_EQ(Left(), (std::vector<std::string>{"a revoked", "b revoked", "d revoked", "e active"}));
  // Only the removed link lost its token, and its hooks ran in their order.
  EXPECT_EQ(revoker_.Revoked(), std::vector<std::string>{old});
  EXPECT_EQ(hooks_, (std::vector<std::string>{"first c", "second c"}));

  // Revoked in this run, removed only once the keep time passed since.
  now_ += hours(24 * 7) + hours(2);
  // The clock is now 7 days and 2 hours ahead. The revocations of a and b from the first run and
  // the older one of d are all past the keep time, so those rows go. The one day left to e has run
  // out, but it is only revoked in this run and its row stays.
  manager_->RevokeInvalidFileSharings(ctx_);
  EXPECT_EQ(Left(), (std::vector<std::string>{"e revoked"}));
}

TEST_F(CleanUpTest, AMissingItemCountsOnlyOnAReadyPoolOfAnUnlockedDrive) {
  Link("a");
  Link("b");
  stdfs::remove_all(data_ / "a");
  // A pool still being mounted shows no files: its links stay.
  ready_ = false;
  manager_->RevokeInvalidFileSharings(ctx_);
  EXPECT_EQ(Left(), (std::vector<std::string>{"a active", "b active"}));
  // A locked drive cannot be read: its links stay.
  ready_ = true;
  locked_ = true;
  manager_->RevokeInvalidFileSharings(ctx_);
  EXPECT_EQ(Left(), (std::vector<std::string>{"a active", "b active"}));
  locked_ = false;
  // With the pool ready and the drive unlocked, the missing folder finally counts. The link on a
  // is removed at once, without first staying as a revoked row, while b still has its folder.
  manager_->RevokeInvalidFileSharings(ctx_);
  EXPECT_EQ(Left(), (std::vector<std::string>{"b active"}));
  EXPECT_EQ(revoker_.Revoked().size(), 1U);
}

// The folder exists and ready_ stays true, so only the recorded broken time can remove the link.
// One day broken keeps it; moving the clock by 7 days makes that 8 and removes it.
TEST_F(CleanUpTest, LinksOnAPoolBrokenPastTheKeepTimeAreRemoved) {
  Link("a");
  Exec("INSERT INTO file_sharing_broken_storage_pool_times (storage_pool_id, since) VALUES ($1, now() - interval '1 day')",
       std::string(kPool));
  manager_->RevokeInvalidFileSharings(ctx_);
  EXPECT_EQ(Left(), (std::vector<std::string>{"a active"}));
  now_ += hours(24 * 7);
  manager_->RevokeInvalidFileSharings(ctx_);
  EXPECT_TRUE(Left().empty());
}

TEST_F(CleanUpTest, TheSystemRemovesALinkByTokenButNotOnALockedDrive) {
  const std::string token = Link("a");
  locked_ = true;
  auto refused = manager_->DeleteFileSharingBySystem(ctx_, token);
  // The assertion ends the test on an unexpected success, so error() is read only from a failed
  // result.
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), kErrDriveLocked));
  // A refusal must come before any side effect: the token is still unrevoked, and the same call
  // succeeds once the lock is gone.
  EXPECT_TRUE(revoker_.Revoked().empty());
  locked_ = false;
  ASSERT_TRUE(manager_->DeleteFileSharingBySystem(ctx_, token));
  EXPECT_TRUE(Left().empty());
  EXPECT_EQ(revoker_.Revoked(), std::vector<std::string>{token});
  EXPECT_EQ(hooks_, (std::vector<std::string>{"first a", "second a"}));
  auto again = manager_->DeleteFileSharingBySystem(ctx_, token);
  ASSERT_FALSE(again);
  EXPECT_TRUE(pellix::Is(again.error(), kErrFileSharingNotFound));
}

TEST_F(CleanUpTest, APersonalDriveSwitchedOffOrWithoutQuotaTakesItsLinks) {
  EXPECT_FALSE(PersonalDriveUpdateTakesLinks(true, 5));
  EXPECT_FALSE(PersonalDriveUpdateTakesLinks(true, -1));  // unlimited
  // A quota of 0 means no space and takes the links, unlike the negative value above. A disabled
  // drive loses them whatever its quota, as the next line shows.
  EXPECT_TRUE(PersonalDriveUpdateTakesLinks(true, 0));
  EXPECT_TRUE(PersonalDriveUpdateTakesLinks(false, 5));
  const std::string token = Link("a");
  ASSERT_TRUE(manager_->DeletePDFileSharingsByUsername(ctx_, "alice"));
  EXPECT_TRUE(Left().empty());
  EXPECT_EQ(revoker_.Revoked(), std::vector<std::string>{token});
  // An unknown user name is an error, not a success that removed nothing.
  EXPECT_FALSE(manager_->DeletePDFileSharingsByUsername(ctx_, "nobody"));
}

TEST(SharedDriveChangeRemovesLinks, DeletedInactiveAndIsolatedDrivesOnly) {
  namespace ev = shareddrive::event;
  // Extras are filled for updates only, and the presence of update_status or update_name tells
  // which field changed; shared_drive carries the state that goes with the event.
  const auto change = [](std::string_view action, std::string status, bool isolated, bool status_changed,
                         bool name_changed = false) {
    ev::Event e{.action = std::string(action)};
    e.shared_drive.status = std::move(status);
    e.shared_drive.nfs_isolated = isolated;
    if (action == ev::kUpdate) {
      e.extras.emplace();
      if (status_changed) e.extras->update_status = ev::UpdateStatus{"active"};
      if (name_changed) e.extras->update_name = ev::UpdateName{"Old"};
    }
    return e;
  };
  struct Case {
    std::string name;
    ev::Event e;
    bool removes;
  };
  // Neighbouring rows isolate one condition each. "isolated from NFS" and "activated again" differ
  // only in the isolated flag, and "renamed only" has a deactivated drive whose status did not
  // change in this event, so its links stay.
  const std::vector<Case> cases = {
      {"deleted", change(ev::kDelete, "active", false, false), true},
      {"deactivated", change(ev::kUpdate, "deactivated", false, true), true},
      {"isolated from NFS", change(ev::kUpdate, "active", true, true), true},
      {"activated again", change(ev::kUpdate, "active", false, true), false},
      {"renamed only", change(ev::kUpdate, "deactivated", false, false, true), false},
      {"created", change(ev::kCreate, "active", false, false), false},
  };
  for (const auto& c : cases) EXPECT_EQ(SharedDriveChangeRemovesLinks(c.e), c.removes) << c.name;
}

// A source of drive changes the test drives by hand.
class ChangeSource final : public pellix::observer::subject::Observable<shareddrive::event::Event> {
 public:
  void Register(pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event> s) override {
    const std::lock_guard lock(mu);
    subs.push_back(std::move(s));
  }
  void Unregister(const pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event>& s) override {
    const std::lock_guard lock(mu);
    // Subscribers are matched by ID, so the caller need not pass the same pointer it registered.
    std::erase_if(subs, [&](const auto& x) { return x->ID() == s->ID(); });
  }
  void Send(const shareddrive::event::Event& e) {
    std::vector<pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event>> now;
    {
      // The list is copied under the lock and invoked outside it, because std::mutex is not
      // recursive and a subscriber that registers or unregisters while handling an event would
      // otherwise deadlock. One removed after the copy still gets this event.
      const std::lock_guard lock(mu);
      now = subs;
    }
    for (const auto& s : now) s->Invoke(e);
  }
  std::mutex mu;
  std::vector<pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event>> subs;
};

TEST_F(CleanUpTest, ADeletedSharedDriveTakesItsLinksUntilTheFollowingStops) {
  const Uuid team = tvorm::NewUuid();
  Exec("INSERT INTO shared_drives (id, name, quota) VALUES ($1::uuid, 'Team', 0)", tvorm::ToString(team));
  // Built by hand because Link() sets no shared_drive_id. No cleanup run follows, so proj needs no
  // folder on disk.
  model::FileSharing l;
  l.type = "public";
  l.created_by = alice_;
  l.shared_drive_id = team;
  l.resource_path = "proj";
  auto stored = manager_->StoreNewLink(ctx_, l, {});
  ASSERT_TRUE(stored);
  auto source = std::make_shared<ChangeSource>();
  manager_->OnSharedDriveChanged(*source, source);
  shareddrive::event::Event renamed{.action = std::string(shareddrive::event::kUpdate)};
  renamed.shared_drive.id = team;
  renamed.extras.emplace().update_name = shareddrive::event::UpdateName{"Old"};
  // The event names the drive that holds the link, so the link survives because a rename is
  // ignored, not because the drive did not match.
  source->Send(renamed);
  EXPECT_EQ(Left(), std::vector<std::string>{"proj active"});
  shareddrive::event::Event deleted{.action = std::string(shareddrive::event::kDelete)};
  deleted.shared_drive.id = team;
  source->Send(deleted);
  // Nothing waits after Send, so the subscriber must have finished the removal by the time Invoke
  // returns.
  EXPECT_TRUE(Left().empty());
  EXPECT_EQ(revoker_.Revoked(), std::vector<std::string>{stored->token});
  manager_->StopSharedDriveChanges();
  // Stopping must unregister the manager's subscriber from the source, so later events no longer
  // reach it.
  EXPECT_TRUE(source->subs.empty());
}

}  // namespace
}  // namespace tavix::filesharing
