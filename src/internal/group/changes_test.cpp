/*
 * Checks how the group service reacts to change, against a migrated test database: feed events, a
 * user's change, role grants from either side, a drive's deletion and a restore. SetUp gives the
 * service a fake identity source, a recording provisioner and callbacks that append to vectors
 * under one mutex. A test alters the source or the grants, triggers the change, then compares
 * database rows, provisioner calls, callback records and sent events. Feed events are handled in
 * the background, so that test waits for a visible effect before it compares, and tests of sent
 * events call WaitForSenders first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <set>

#include "brevane/pkg/messagebox/messagebox.h"
#include "internal/group/fake_test.h"
#include "internal/group/service.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/model/service.h"
#include "internal/userservice/events.h"
#include "pellix/logger/logger.h"
#include "pkg/tvorm/codec.h"

namespace tavix::group {
namespace {

using grouptest::FakeProvisioner;
using grouptest::FakeSource;
using grouptest::G;
using grouptest::kA;
using grouptest::kAlice;
using grouptest::kB;
using grouptest::kBob;
using grouptest::kCarol;
using grouptest::U;
using model::Uuid;

std::string S(const Uuid& id) { return tvorm::ToString(id); }

// The message box's group feeds as brokers the test publishes on.
class FakeBox final : public brevane::messagebox::Manager {
 public:
  void Close() override {}
  void Connect() override {}
  // Outgoing events are accepted and dropped; the tests look at events_ for what the service sends
  // to users.
  pellix::Status SendEvent(const brevane::messagebox::MessageBoxEvent&) override { return pellix::Ok(); }
  brevane::messagebox::SubscriptionPtr<brevane::event::EventUserDelete> SubscribeUserDelete(std::size_t n) override {
    return user_delete.Subscribe(n);
  }
  brevane::messagebox::SubscriptionPtr<brevane::event::EventUserGroupAdd> SubscribeUserGroupAdd(std::size_t n) override {
    return add.Subscribe(n);
  }
  brevane::messagebox::SubscriptionPtr<brevane::event::EventUserGroupDelete> SubscribeUserGroupDelete(std::size_t n) override {
    return remove.Subscribe(n);
  }
  brevane::messagebox::SubscriptionPtr<brevane::event::EventUserGroupUpdate> SubscribeUserGroupUpdate(std::size_t n) override {
    return update.Subscribe(n);
  }
  // The brokers are public so that a test publishes straight on the feed the service subscribed
  // to.
  brevane::event::Broker<brevane::event::EventUserDelete> user_delete{pellix::logger::Discard(), "user_delete"};
  brevane::event::Broker<brevane::event::EventUserGroupAdd> add{pellix::logger::Discard(), "user_group_add"};
  brevane::event::Broker<brevane::event::EventUserGroupUpdate> update{pellix::logger::Discard(), "user_group_update"};
  brevane::event::Broker<brevane::event::EventUserGroupDelete> remove{pellix::logger::Discard(), "user_group_delete"};
};

// Fixture in which a test starts with two cached groups, eng (alice, bob) and sales (carol), three
// active drives, the ACL service enabled and no grants.
class ChangesTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Tests compare exact row counts, so rows left by an earlier test must go. Grants are deleted
    // before the drives they name.
    Exec("DELETE FROM group_gids");
    Exec("DELETE FROM group_rids");
    Exec("DELETE FROM groups_drives_roles");
    Exec("DELETE FROM shared_drives");
    // The users table is not emptied, hence the conflict clause. These usernames are what the
    // service resolves group members to when it provisions.
    Exec("INSERT INTO users (id, username) VALUES ($1::uuid, 'alice'), ($2::uuid, 'bob'), ($3::uuid, 'carol') "
         "ON CONFLICT DO NOTHING",
         S(kAlice), S(kBob), S(kCarol));
    // AdvancedACLEnabled reads this flag. Were it false or its row absent, ProvisionGroupGid would
    // return early and a refresh would allocate no gid and record no provisioner call. The
    // conflict clause also switches on a row that exists but is disabled.
    Exec("INSERT INTO services (id, name, enable) VALUES ($1::uuid, 'acl', true) ON CONFLICT (id) DO UPDATE SET enable = true",
         S(model::kACLService.id));
    // The stick alone gets type "usb"; Grant later copies the type from here into the grant row.
    for (const auto& [id, name] : {std::pair{shared_, "Team"}, std::pair{shared2_, "Docs"}, std::pair{usb_, "Stick"}}) {
      Exec("INSERT INTO shared_drives (id, name, type, quota, status, storage_pool_id) VALUES ($1::uuid, $2, $3, 0, 'active', 'pool1')",
           S(id), std::string(name), std::string(id == usb_ ? "usb" : "shared"));
    }
    // The source must hold the groups before RefreshGroups below reads them into the cache.
    source_->Set({G(kA, "eng", {kAlice, kBob}), G(kB, "sales", {kCarol})});
    svc_ = std::make_shared<Service>(Deps{.log = pellix::logger::Discard(), .db = Db(), .source = source_, .provisioner = prov_});
    // The callbacks may run on the service's own threads, so they record under mu_. Direct
    // rewrites and queued ones go to separate vectors, which lets a test tell which way the
    // service chose.
    svc_->SetFollowers(Followers{
        .rewrite_share = [this](const pellix::Context&, const Uuid& d) -> pellix::Status {
          std::lock_guard lock(mu_);
          rewrites_.push_back(d);
          return pellix::Ok();
        },
        .schedule_share = [this](const Uuid& d) {
          std::lock_guard lock(mu_);
          scheduled_.push_back(d);
        },
        .report_assignments = [this](const std::vector<Uuid>& users) -> pellix::Status {
          std::lock_guard lock(mu_);
          // A set makes the comparison independent of the order in which the users are reported.
          reports_.emplace_back(users.begin(), users.end());
          return pellix::Ok();
        },
        .events = events_});
    ASSERT_TRUE(svc_->RefreshGroups(ctx_));
    // Drops the provisioner calls made by the first refresh, so that the counts in a test start
    // from zero.
    prov_->Clear();
  }
  // The callbacks capture the fixture, and mu_ and the vectors are declared after svc_, so they
  // are destroyed before it. Closing here stops the service while they still exist.
  void TearDown() override { svc_->Close(); }
  // Inserts the grant behind the service's back, so it causes no rewrite, report or event of its
  // own. The drive must already be in shared_drives, as drive_type is looked up there.
  void Grant(const Uuid& group, const Uuid& drive, const Uuid& role) {
    Exec("INSERT INTO groups_drives_roles (group_id, drive_id, drive_type, role_id) VALUES ($1::uuid, $2::uuid, "
         "(SELECT type FROM shared_drives WHERE id = $2::uuid), $3::uuid)",
         S(group), S(drive), S(role));
  }
  // Counts the rows of a query whose one parameter is an id. A failed query gives -1, so a
  // comparison with 0 cannot pass by accident.
  int Rows(std::string_view sql, const Uuid& id) {
    auto rows = Db()->Query(ctx_, sql, S(id));
    EXPECT_TRUE(rows);
    return rows ? static_cast<int>(rows->size()) : -1;
  }
  template <class F>
  bool Eventually(F f) {
    // 3000 rounds of 10 ms allow about 30 seconds, plus the time f itself takes. f runs
    // repeatedly, so it must be free of side effects that matter.
    for (int i = 0; i < 3000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Returns a copy taken under the lock, so a callback arriving during the comparison cannot
  // change it.
  std::vector<Uuid> Rewrites() {
    std::lock_guard lock(mu_);
    return rewrites_;
  }
  std::vector<std::set<Uuid>> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // Called before a step, so that a later wait for a non-empty report list is not satisfied by an
  // earlier step's record.
  void ClearFollowers() {
    std::lock_guard lock(mu_);
    rewrites_.clear();
    scheduled_.clear();
    reports_.clear();
  }

  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  std::shared_ptr<FakeProvisioner> prov_ = std::make_shared<FakeProvisioner>();
  std::shared_ptr<userservice::RecordingEventCenter> events_ = std::make_shared<userservice::RecordingEventCenter>();
  std::shared_ptr<Service> svc_;
  pellix::Context ctx_ = pellix::Context::Background();
  // First and last name are joined in the sent events, where the tests expect "Ada Admin" as the
  // admin.
  const model::TavosUser actor_{.id = U("99999999-0000-0000-0000-000000000009"), .first_name = "Ada", .last_name = "Admin"};
  // The ids ascend in this order, so a sorted list has shared_ before shared2_.
  const Uuid shared_ = U("dddddddd-0000-0000-0000-000000000001"), shared2_ = U("dddddddd-0000-0000-0000-000000000002"),
             usb_ = U("dddddddd-0000-0000-0000-000000000003");
  // Guards rewrites_, scheduled_ and reports_.
  std::mutex mu_;
  std::vector<Uuid> rewrites_, scheduled_;
  std::vector<std::set<Uuid>> reports_;
};

// Follows one group through add, update and delete. The three parts build on each other: the grant
// and the name left by one are what the next changes or removes.
TEST_F(ChangesTest, TheFeedsProvisionRenameAndCleanUp) {
  FakeBox box;
  svc_->StartEventListening(box);
  const Uuid c = U("cccccccc-0000-0000-0000-00000000000c");
  // The events below carry just an id, so the new group's name and members must be in the source
  // before the event is published.
  source_->Set({G(kA, "eng", {kAlice, kBob}), G(kB, "sales", {kCarol}), G(c, "ops", {kBob})});

  // A malformed id is skipped; the next event is handled.
  brevane::event::EventUserGroupAdd bad;
  bad.UniqueID = "not-a-uuid";
  box.add.Publish(bad);
  brevane::event::EventUserGroupAdd added;
  added.UniqueID = S(c);
  box.add.Publish(added);
  // The rid row is written before the provisioner's map call, so its presence does not prove that
  // the call was made; that needs its own wait below. The cache can be checked at once, because
  // the rid is allocated for a group already read from it.
  ASSERT_TRUE(Eventually([&] { return Rows("SELECT 1 FROM group_rids WHERE group_id = $1::uuid", c) == 1; }));
  ASSERT_TRUE(svc_->cache().GetGroup(c));
  ASSERT_TRUE(prov_->Await([&] { return !prov_->maps.empty(); }));
  EXPECT_EQ(prov_->maps.back().nt_name, "ops");

  // A rename reaches the NT mapping; the members' change reaches the drives and the
  // users who joined or left.
  Grant(c, shared_, model::kEditorRoleID);
  // The add may have reached the callbacks too, and the wait for a report below must see the
  // update's.
  ClearFollowers();
  // Carol replaces bob while the name changes. The expected report is therefore both of them, the
  // one who left and the one who joined.
  source_->Set({G(kA, "eng", {kAlice, kBob}), G(kB, "sales", {kCarol}), G(c, "operations", {kCarol})});
  brevane::event::EventUserGroupUpdate updated;
  updated.UniqueID = S(c);
  box.update.Publish(updated);
  // The map call for "ops" is still recorded, so a non-empty list is not enough; the last entry
  // must carry the new name.
  ASSERT_TRUE(prov_->Await([&] { return !prov_->maps.empty() && prov_->maps.back().nt_name == "operations"; }));
  ASSERT_TRUE(Eventually([&] { return !Reports().empty(); }));
  EXPECT_EQ(Rewrites(), (std::vector<Uuid>{shared_}));
  EXPECT_EQ(Reports().back(), (std::set<Uuid>{kBob, kCarol}));

  // A deletion removes grants and identities, then rewrites the drive and reports the
  // former members.
  ClearFollowers();
  brevane::event::EventUserGroupDelete removed;
  removed.UniqueID = S(c);
  // The source still lists the group, so its disappearance from the cache must come from the event
  // and not from a new listing.
  box.remove.Publish(removed);
  // GroupDeprovision is called after the gid and rid rows are deleted, and just for a group with a
  // stored Linux name. The report is awaited separately, since it follows the cleanup.
  ASSERT_TRUE(prov_->Await([&] { return !prov_->deprovisions.empty(); }));
  ASSERT_TRUE(Eventually([&] { return !Reports().empty(); }));
  EXPECT_EQ(Rows("SELECT 1 FROM groups_drives_roles WHERE group_id = $1::uuid", c), 0);
  EXPECT_EQ(Rows("SELECT 1 FROM group_gids WHERE group_id = $1::uuid", c), 0);
  EXPECT_EQ(Rows("SELECT 1 FROM group_rids WHERE group_id = $1::uuid", c), 0);
  EXPECT_FALSE(svc_->cache().GetGroup(c));
  EXPECT_EQ(Rewrites(), (std::vector<Uuid>{shared_}));
  // Bob is absent because the update had already replaced him with carol.
  EXPECT_EQ(Reports().back(), (std::set<Uuid>{kCarol}));
}

// The cases share one service and must run in this order, as each starts from the cache the
// previous one left. Sales has a grant on shared_ and eng one on shared2_, so the queued drives
// show which groups were seen as changed.
TEST_F(ChangesTest, AUsersGroupChangeQueuesTheDrivesOfChangedGroupsAndReportsTheUser) {
  Grant(kB, shared_, model::kViewerRoleID);
  Grant(kA, shared2_, model::kEditorRoleID);
  struct Case {
    std::string name;
    std::string action;
    std::vector<model::TavosGroup> identity;  // the identity service's groups at the change
    std::set<Uuid> alice_in;                  // alice's groups in the cache after it
    std::vector<Uuid> scheduled;
  };
  // Alice starts in eng. Joining sales changes that group alone and queues shared_. The same
  // listing again changes nothing. Deletion takes her out of both groups and queues both drives,
  // although the source still lists her.
  const std::vector<Case> cases = {
      {"joins sales", "update", {G(kA, "eng", {kAlice, kBob}), G(kB, "sales", {kCarol, kAlice})}, {kA, kB}, {shared_}},
      {"nothing changes", "update", {G(kA, "eng", {kAlice, kBob}), G(kB, "sales", {kCarol, kAlice})}, {kA, kB}, {}},
      {"deleted", "delete", {G(kA, "eng", {kAlice, kBob}), G(kB, "sales", {kCarol, kAlice})}, {}, {shared_, shared2_}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source_->Set(c.identity);
    ClearFollowers();
    userevent::UserChangedEventBody e{.action = c.action, .user = {}, .user_id = kAlice};
    // The results are read straight after the call, without a wait, so the cache update and the
    // callbacks must be finished when it returns.
    svc_->OnUserChanged(e);
    std::set<Uuid> in;
    for (const auto& g : *svc_->GetAllGroups()) {
      // user_ids is optional; a group without it counts as not containing alice.
      if (g.user_ids && std::count(g.user_ids->begin(), g.user_ids->end(), kAlice)) in.insert(g.id);
    }
    EXPECT_EQ(in, c.alice_in);
    std::vector<Uuid> scheduled;
    {
      std::lock_guard lock(mu_);
      scheduled = scheduled_;
    }
    // The order of queueing is not part of the contract, so it is sorted away.
    std::sort(scheduled.begin(), scheduled.end());
    EXPECT_EQ(scheduled, c.scheduled);
    EXPECT_TRUE(Rewrites().empty()) << "user changes queue their rewrites";
    // A removed user's assignments are not reported: the identity service knows her no more.
    if (c.action == "delete") {
      EXPECT_TRUE(Reports().empty());
    } else {
      EXPECT_EQ(Reports(), (std::vector<std::set<Uuid>>{{kAlice}}));
    }
  }
}

// Turning viewer into editor is shown to users as a removal followed by an addition, while
// observers get a single change event that holds the new state.
TEST_F(ChangesTest, ARoleChangeGivesOneRemovedAndAddedPairAndOneChangeEvent) {
  Grant(kA, shared_, model::kViewerRoleID);
  std::vector<DriveGroupRoleChangedEvent> seen;
  // The observer may be invoked from another thread, so seen has its own mutex.
  std::mutex seen_mu;
  auto sub = pellix::observer::subscriber::New<DriveGroupRoleChangedEvent>([&](const DriveGroupRoleChangedEvent& e) {
    std::lock_guard lock(seen_mu);
    seen.push_back(e);
  });
  svc_->OnDriveGroupRolesChanged().Register(sub);
  ASSERT_TRUE(svc_->UpdateGroupDriveRoles(ctx_, actor_, kA, {{shared_, "editor"}}, {}));
  // Events are sent in the background; Entries is complete once the senders are done.
  svc_->WaitForSenders();
  auto entries = events_->Entries();
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_TRUE(entries[0].legacy && entries[1].legacy);
  EXPECT_EQ(entries[0].legacy->type, "sharedDriveUserGroupPermissionDeleted");
  EXPECT_EQ(entries[0].catalogue.message, "SharedDriveRemovedFromUserGroupV1");
  // The whole object is compared, so this also checks that the removal's catalogue data has no
  // role. The old role appears in the legacy form alone, while the addition below carries its role
  // in the catalogue data.
  EXPECT_EQ(entries[0].catalogue.data, (boost::json::object{{"admin", "Ada Admin"}, {"userGroup", "eng"}, {"sharedDrive", "Team"}}));
  EXPECT_EQ(entries[0].legacy->data.at("role").at("text").as_string(), "Viewers");
  EXPECT_EQ(entries[1].legacy->type, "sharedDriveUserGroupPermissionAdded");
  EXPECT_EQ(entries[1].catalogue.message, "SharedDriveAddedToUserGroupV1");
  EXPECT_EQ(entries[1].catalogue.data.at("role").as_string(), "Editors");
  {
    std::lock_guard lock(seen_mu);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].drive_id, shared_);
    EXPECT_EQ(seen[0].drive_name, "Team");
    EXPECT_EQ(seen[0].storage_pool_id, "pool1");
    ASSERT_EQ(seen[0].group_roles.size(), 1u);
    EXPECT_EQ(seen[0].group_roles[0].role, "editor");
    // Eng's members, alice and bob, are listed as the users who had access before the change.
    EXPECT_EQ(std::set<std::string>(seen[0].original_user_ids.begin(), seen[0].original_user_ids.end()),
              (std::set<std::string>{S(kAlice), S(kBob)}));
  }

  // From the drive's side: two groups change, one change event; a USB grant names the
  // USB drive in its events.
  seen.clear();
  ASSERT_TRUE(svc_->UpdateDriveGroupRoles(ctx_, actor_, usb_, {{kA, "viewer"}, {kB, "owner"}}, {}));
  svc_->WaitForSenders();
  entries = events_->Entries();
  // Entries keeps growing: two from the first update and two more here. The stick had no grants
  // before, so both new ones are additions without a removal.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2].catalogue.data.at("sharedDrive").as_string(), "Stick");
  EXPECT_EQ(entries[3].catalogue.data.at("sharedDrive").as_string(), "Stick");
  std::lock_guard lock(seen_mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].drive_type, "usb");
  EXPECT_EQ(seen[0].group_roles.size(), 2u);
  svc_->OnDriveGroupRolesChanged().Unregister(sub);
}

// Eng has no grant on the drive at this point. The call succeeds all the same, but with nothing
// removed there is nothing to announce.
TEST_F(ChangesTest, RemovingAGrantThatDoesNotExistSendsNothing) {
  ASSERT_TRUE(svc_->UpdateGroupDriveRoles(ctx_, actor_, kA, {}, {shared_}));
  svc_->WaitForSenders();
  EXPECT_TRUE(events_->Entries().empty());
}

TEST_F(ChangesTest, ReplaceDriveGroupMembersMakesTheGrantsEqualToTheMap) {
  Grant(kA, shared_, model::kViewerRoleID);
  const Uuid unknown = U("cccccccc-0000-0000-0000-0000000000ff");
  ASSERT_TRUE(svc_->ReplaceDriveGroupMembers(ctx_, shared_, {{kA, "viewer"}}));
  EXPECT_TRUE(Rewrites().empty()) << "equal to the current grants: nothing written";
  // Eng changes role, sales is new and the third id belongs to no known group. That id is skipped
  // without failing the call, which leaves two rows.
  ASSERT_TRUE(svc_->ReplaceDriveGroupMembers(ctx_, shared_, {{kA, "editor"}, {kB, "viewer"}, {unknown, "owner"}}));
  EXPECT_EQ(Rows("SELECT 1 FROM groups_drives_roles WHERE drive_id = $1::uuid", shared_), 2);
  EXPECT_EQ(Rows("SELECT 1 FROM groups_drives_roles WHERE group_id = $1::uuid", unknown), 0);
  // Two changed grants on one drive lead to one rewrite.
  EXPECT_EQ(Rewrites(), (std::vector<Uuid>{shared_}));
  // Alice and bob are reported through eng's changed role, carol through the new grant for sales.
  EXPECT_EQ(Reports().back(), (std::set<Uuid>{kAlice, kBob, kCarol}));
  // An empty map is a valid target and removes all grants of the drive.
  ASSERT_TRUE(svc_->ReplaceDriveGroupMembers(ctx_, shared_, {}));
  EXPECT_EQ(Rows("SELECT 1 FROM groups_drives_roles WHERE drive_id = $1::uuid", shared_), 0);
  svc_->WaitForSenders();
  EXPECT_TRUE(events_->Entries().empty()) << "replacing from an ACL sends no event";
}

// The shared-drive manager's change events, as the test publishes them.
class DriveEvents final : public pellix::observer::subject::Observable<shareddrive::event::Event> {
 public:
  void Register(pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event> s) override { subs.push_back(s); }
  void Unregister(const pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event>& s) override {
    // Removes by pointer identity, so the service must pass the same subscriber it registered.
    std::erase(subs, s);
  }
  void Publish(const shareddrive::event::Event& e) {
    // Subscribers run on the publishing thread, so the test can read the rows as soon as Publish
    // returns.
    for (const auto& s : subs) s->Invoke(e);
  }
  // Public so that a test can see whether the service has unregistered.
  std::vector<pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event>> subs;
};

TEST_F(ChangesTest, ADeletedSharedDriveTakesItsGrantsAlong) {
  Grant(kA, shared_, model::kViewerRoleID);
  Grant(kA, shared2_, model::kViewerRoleID);
  DriveEvents changes;
  svc_->OnSharedDriveChanged(changes);
  shareddrive::event::Event e;
  // An update of the same drive comes first, to show that the action decides and not the mere
  // arrival of an event.
  e.action = std::string(shareddrive::event::kUpdate);
  e.shared_drive.id = shared_;
  changes.Publish(e);
  EXPECT_EQ(Rows("SELECT 1 FROM groups_drives_roles WHERE drive_id = $1::uuid", shared_), 1);
  e.action = std::string(shareddrive::event::kDelete);
  changes.Publish(e);
  EXPECT_EQ(Rows("SELECT 1 FROM groups_drives_roles WHERE drive_id = $1::uuid", shared_), 0);
  // Both grants belong to eng, so the surviving one proves that the deletion goes by drive and not
  // by group.
  EXPECT_EQ(Rows("SELECT 1 FROM groups_drives_roles WHERE drive_id = $1::uuid", shared2_), 1);
  // changes is local and is destroyed before TearDown, so the service has to let go of it here.
  // TearDown then closes the service a second time, which Close must allow.
  svc_->Close();
  EXPECT_TRUE(changes.subs.empty());
}

TEST_F(ChangesTest, PostRestoreProvisionsEveryGroupAndReconciles) {
  svc_->PostRestore();
  // Two groups, mapped once by the refresh and once by the extra provisioning, give four calls.
  // SetUp cleared those of its own refresh.
  EXPECT_EQ(prov_->maps.size(), 4u) << "refreshed, then provisioned once more";
  EXPECT_EQ(prov_->reconciles.size(), 1u);
  EXPECT_EQ(Rows("SELECT 1 FROM group_gids WHERE group_id = $1::uuid", kA), 1);
}

}  // namespace
}  // namespace tavix::group
