// The kinds that follow work on the console: maintenance and services (with the trash and
// deduplication subscribers and the remote-access callback), snapshots and encryption,
// over a real database of administrators, drive members and personal drive owners.
#include <any>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/model/records.h"
#include "internal/model/snapshot.h"
#include "internal/model/snapshot_overview.h"
#include "internal/notification/manager.h"
#include "internal/notification/notificationtest/clients.h"
#include "internal/notification/notificationtest/quiet_deps.h"
#include "internal/notification/subscribers.h"
#include "internal/observer/stream.h"
#include "internal/shareddrive/cache/cache.h"
#include "internal/tvpath/drivepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "internal/userservice/usercache.h"
#include "pkg/tvorm/codec.h"

namespace tavix::notification {
namespace {

namespace json = boost::json;
using model::Uuid;

// The first three ids stand for three different roles in the tests: Boss is the administrator, Ann
// a drive member with a personal drive, and Bob the console owner.
const std::string kBoss = "3f1e2d3c-4b5a-4c6d-8e7f-0a1b2c3d4e5f";
const std::string kAnn = "0c5a2b0e-3f57-4d8e-8a43-6f1e2d3c4b5a";
const std::string kBob = "7d1e2f3a-4b5c-4d6e-8f70-8192a3b4c5d6";
// The one shared drive row, named "Team"; Boss and Ann are its members.
const std::string kDrive = "5b8e9a10-2c3d-4e5f-8a6b-7c8d9e0f1a2b";
const std::string kProfile = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";  // Ann's personal drive
const std::string kSnap = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
constexpr std::int64_t kTen = 1714557600;  // 2024-05-01T10:00:00Z

// Builds a time from whole seconds since the Unix epoch plus microseconds: At(kTen, 750000) is
// three quarters of a second past 10:00:00 UTC.
model::Time At(std::int64_t seconds, std::int64_t micros = 0) {
  return model::Time{std::chrono::seconds(seconds) + std::chrono::microseconds(micros)};
}

// The seeded people are chosen so that recipient rules give different lists: administrators are
// {boss}, the shared drive's people {boss, ann}, the personal drive's owner {ann} and the console
// owner {bob}. Bob is neither a manager nor a member, so he appears only where the console owner
// is meant. Giving one person another role would let a wrong rule pass.
class LifecycleKindsTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // The shared drive tables are cleared as well, since tests here insert a fixed drive id and
    // delete memberships.
    Exec("TRUNCATE groups_users, users, shared_drives, shared_drives_users_roles CASCADE");
    // Ann's applied_policy_id is what ties her to kProfile; the other two have none. Personal
    // drive kinds receive just the profile id and must find their user through this column.
    Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1::uuid, 'boss', NULL), "
         "($2::uuid, 'ann', $4::uuid), ($3::uuid, 'bob', NULL)",
         kBoss, kAnn, kBob, kProfile);
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", tvorm::ToString(model::kManagerGroupID),
         kBoss);
    Exec("INSERT INTO shared_drives (id, quota, type, name, storage_pool_id) VALUES ($1::uuid, 5, 'shared', 'Team', 'p1')",
         kDrive);
    // The administrator is a member too: listed once.
    Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid), "
         "($1::uuid, $4::uuid, $3::uuid)",
         kDrive, kAnn, tvorm::ToString(model::kEditorRoleID), kBoss);
    // Registers "Team" in pool p1, so that a trash path built from that name in a test can be led
    // back to the seeded drive. It has to be in place before a test builds such a path.
    auto lookups = std::make_shared<tvpath::tvpathtest::FakeLookups>();
    lookups->shared["Team"] = {.pool_id = "p1", .dir_name = "Team"};
    tvpath::InitMultiPool(lookups, [] { return pellix::Result<std::string>(std::string("p1")); });
    // The manager gets the fake client hub, so deliveries can be inspected, and the same database
    // for both its own and its drive lookups. `console_owner` reads `owner_` at the time of each
    // call, so a test may clear `owner_` after the manager exists and the change takes effect.
    m_ = std::make_shared<Manager>(notificationtest::Quiet(Deps{
        .clients = clients_,
        .db = Db(),
        .drives = {.log = pellix::logger::Discard(),
                   .db = Db(),
                   .users = std::make_shared<userservice::UserCache>(Db(), userservice::UserCache::Options{}),
                   .shared = std::make_shared<shareddrive::cache::SharedDriveCache>(Db())},
        .console_owner = [this] { return owner_; },
    }));
  }
  void WithoutManagersGroup(const std::function<void()>& fn) {
    // Renaming makes reads of the memberships fail, which is not the same as an empty group. The
    // drive's own membership table stays readable, so a kind that then sends nothing was stopped
    // by the administrator lookup.
    Exec("ALTER TABLE groups_users RENAME TO groups_users_away");
    fn();
    Exec("ALTER TABLE groups_users_away RENAME TO groups_users");
  }
  // The names of the events each connection of the user was sent.
  std::vector<std::string> Received(const std::string& key) {
    std::vector<std::string> out;
    // `key` is what Connect returned for one connection, not a user id. A connection that was sent
    // nothing gives an empty list.
    for (const auto& bytes : clients_->sent[key]) {
      // The event name travels in the header of the encoded message, apart from the body.
      out.push_back(std::string(notificationtest::Decode(bytes).header.at("name").as_string()));
    }
    return out;
  }

  // Created before SetUp, which passes it to the manager; tests read the sent messages and the
  // running message count from the same object.
  std::shared_ptr<notificationtest::FakeClients> clients_ = std::make_shared<notificationtest::FakeClients>();
  // A nil Uuid here stands for a console without an owner.
  Uuid owner_ = tvorm::ParseUuid(kBob).value();
  // Held by shared pointer because the subscriber and callback functions take the manager in that
  // form.
  std::shared_ptr<Manager> m_;
};

// One expected event. The rows are shared by several tests through Check and assume that a
// notification yields exactly one event; kinds with none or two are tested outside the tables.
struct Case {
  std::string what;
  std::function<NotificationPtr(Manager&)> make;
  std::string name;
  bool to_all = false;
  std::vector<std::string> to;
  json::value body;  // null: "{}" reaches the clients
};

// Compares name, audience and the complete body. Recipients are compared in order, so {kBoss,
// kAnn} also states that administrators come before members. A wrong event count is fatal and ends
// the table at that row.
void Check(Manager& m, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto events = c.make(m)->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Name(), c.name);
    // For a broadcast the rows expect ToAll() to be true and To() to be empty; the two ways of
    // addressing are not mixed.
    EXPECT_EQ(events[0].ToAll(), c.to_all);
    EXPECT_EQ(events[0].To(), c.to);
    // A null in the row is turned into an empty object before comparing, so a kind without a
    // payload must still hand over {}.
    EXPECT_EQ(events[0].Body(), c.body.is_null() ? json::value(json::object()) : c.body);
  }
}

TEST_F(LifecycleKindsTest, KindsNameTheirRecipientsAndBodies) {
  // `finished_at` is left unset, which is the case the first estimate row is about.
  model::ZFSDeduplicationRatioEstimation running{.id = "t1",
                                                 .drive_id = "d1",
                                                 .status = "running",
                                                 .created_at = At(kTen),
                                                 .estimated_savings = 1024,
                                                 .deduplication_ratio = 1.5,
                                                 .progress = 40};
  // A copy that differs in status and finish time alone, so the two rows show exactly what
  // finishing adds to the body.
  auto finished = running;
  finished.status = "succeeded";
  // 3600 seconds after kTen, which the body must show as 2024-05-01T11:00:00Z.
  finished.finished_at = At(kTen + 3600);
  Check(*m_, {
      {"a scrub paused", [](Manager& m) {
         // The pool number, pool id and both statuses are passed straight through under their own
         // keys.
         return m.NewDataScrubbingStatusChangedNotification(2, "p2", "inProgress", "paused");
       }, "DATA_SCRUBBING_STATUS_CHANGED", false, {kBoss},
       json::parse(R"({"poolNumber": 2, "poolId": "p2", "oldStatus": "inProgress", "newStatus": "paused"})")},
      {"a scheduled scrub skipped", [](Manager& m) { return m.NewDataScrubbingScheduleSkippedNotification(1, "p1"); },
       "DATA_SCRUBBING_SCHEDULE_SKIPPED", false, {kBoss}, json::parse(R"({"poolNumber": 1, "poolId": "p1"})")},
      {"an estimate still running: no finish time", [&](Manager& m) {
         // While the estimate runs, finishedAt is left out rather than sent as null. The recipient
         // is Bob, the console owner; the administrators are not told.
         return m.NewDeduplicationRatioEstimationUpdatedNotification(running);
       }, "DRIVE_DEDUP_RATIO_ESTIMATION_UPDATED", false, {kBob},
       json::parse(R"({"taskId": "t1", "driveId": "d1", "status": "running", "createdAt": "2024-05-01T10:00:00Z",
                       "estimatedSavings": 1024, "deduplicationRatio": 1.5, "progress": 40})")},
      {"an estimate finished", [&](Manager& m) { return m.NewDeduplicationRatioEstimationUpdatedNotification(finished); },
       "DRIVE_DEDUP_RATIO_ESTIMATION_UPDATED", false, {kBob},
       json::parse(R"({"taskId": "t1", "driveId": "d1", "status": "succeeded", "createdAt": "2024-05-01T10:00:00Z",
                       "finishedAt": "2024-05-01T11:00:00Z", "estimatedSavings": 1024, "deduplicationRatio": 1.5,
                       "progress": 40})")},
      {"SMB on: everyone", [](Manager& m) { return m.NewSMBEnabledNotification(); }, "SMB_CONNECTIVITY_ENABLED", true, {},
       nullptr},
      {"Time Machine on: everyone", [](Manager& m) { return m.NewTimeMachineEnabledNotification(); },
       "TIME_MACHINE_ENABLED", true, {}, nullptr},
      {"NFS on: the administrators", [](Manager& m) { return m.NewNFSEnabledNotification(); }, "NFS_CONNECTIVITY_ENABLED",
       false, {kBoss}, nullptr},
      {"the cleaner busy", [](Manager& m) { return m.NewSystemPerfFileOperationStatusNotif(true); },
       "SYSTEM_PERF_FILE_OPERATION_STATUS_BUSY", false, {kBoss}, nullptr},
      {"the cleaner idle", [](Manager& m) { return m.NewSystemPerfFileOperationStatusNotif(false); },
       "SYSTEM_PERF_FILE_OPERATION_STATUS_OK", false, {kBoss}, nullptr},
      {"remote access off", [](Manager& m) { return m.NewRemoteAccessOffNotif(); }, "REMOTE_ACCESS_OFF", false, {kBoss},
       nullptr},
  });
}

TEST_F(LifecycleKindsTest, FailedLookupsSendNothing) {
  // The administrators are read when the events are asked for, not when the kind is made.
  auto scrub = m_->NewDataScrubbingStatusChangedNotification(1, "p1", "idle", "inProgress");
  // Made while the administrators can still be read, like the scrub above. If making the
  // notification did the lookup, the checks inside the lambda would find events and fail.
  auto nfs = m_->NewNFSEnabledNotification();
  auto off = m_->NewRemoteAccessOffNotif();
  WithoutManagersGroup([&] {
    EXPECT_TRUE(scrub->Events().empty());
    EXPECT_TRUE(nfs->Events().empty());
    EXPECT_TRUE(off->Events().empty());
    EXPECT_EQ(m_->NewSMBEnabledNotification()->Events().size(), 1u) << "no lookup";
  });
  // No console owner: the estimate goes to nobody, administrators included.
  owner_ = Uuid{};
  // The owner is cleared before this notification is made. There is no fallback to the
  // administrators, although they can be read again by now.
  EXPECT_TRUE(m_->NewDeduplicationRatioEstimationUpdatedNotification({.id = "t1"})->Events().empty());
}

// This kind settles its recipients when it is made, the opposite of the lookups in the test before
// it.
TEST_F(LifecycleKindsTest, TrashUsageWorksOutItsRecipientsOnArrival) {
  // Built with the path helper rather than written out, so it matches the layout from which the
  // manager works the drive back out.
  const std::string root = tvpath::NewSharedDrivePath("p1", "Team")->GetTrashPath("").String();
  // The extra 750000 microseconds let the test see what becomes of a fraction of a second.
  const TrashUsageMeasuredEvent measured{.drive_id = tvorm::ParseUuid(kDrive).value(),
                                         .root_path = root,
                                         .bytes = 4096,
                                         .measured_at = At(kTen, 750000)};
  auto n = m_->NewTrashUsageMeasuredNotification(measured);
  // Who is told was settled when the measurement came: a member leaving later changes
  // nothing.
  Exec("DELETE FROM shared_drives_users_roles");
  // Ann is still expected below although her membership row is gone by now; a lookup made at this
  // point would miss her.
  auto events = n->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Name(), "DRIVE_TRASH_USAGE_UPDATED");
  // Boss is both administrator and member, and the merged list keeps him once, in the
  // administrators' place.
  EXPECT_EQ(events[0].To(), (std::vector<std::string>{kBoss, kAnn})) << "each once";
  // measuredAt is sent in whole seconds: the .75 second is cut off, not rounded up to 1714557601.
  EXPECT_EQ(events[0].Body(), json::parse(R"({"id": ")" + kDrive + R"(", "usage": 4096,
                                              "usageStatus": {"calculating": false, "measuredAt": 1714557600}})"));
  // A root outside every drive: nobody, not even the administrators.
  auto outside = measured;
  // The drive id still names the real drive, so the empty result shows that the recipients hang on
  // the root path.
  outside.root_path = "/tmp/elsewhere";
  EXPECT_TRUE(m_->NewTrashUsageMeasuredNotification(outside)->Events().empty());
}

// Goes all the way from a published value to the messages on a connection, where the tests before
// it stop at Events().
TEST_F(LifecycleKindsTest, SubscribersTakeTheirValuesAndIgnoreOthers) {
  // Connect returns the key under which this connection's messages are kept. Boss and Bob are
  // connected so that each stream's audience can be told apart.
  const std::string boss = clients_->Connect(kBoss);
  const std::string bob = clients_->Connect(kBob);
  // The streams carry std::any, so a value of any type may arrive and each subscriber has to test
  // for the type it understands.
  observer::Stream<std::any> trash;
  observer::Stream<std::any> dedup;
  OnTrashUsageMeasured(m_, trash);
  OnDeduplicationRatioEstimationUpdated(m_, dedup);

  // A string and an int are values that neither subscriber understands. They must be dropped
  // without a message and without an exception leaving Publish.
  trash.Publish(std::string("not a measurement"));
  dedup.Publish(42);
  EXPECT_EQ(clients_->messages, 0u);

  trash.Publish(TrashUsageMeasuredEvent{.drive_id = tvorm::ParseUuid(kDrive).value(),
                                        .root_path = tvpath::NewSharedDrivePath("p1", "Team")->GetTrashPath("").String(),
                                        .bytes = 1});
  // Checked right after Publish with no waiting, so the test counts on the subscriber sending
  // within the call.
  EXPECT_EQ(Received(boss), std::vector<std::string>{"DRIVE_TRASH_USAGE_UPDATED"});
  // The estimate is published first by value and then as a shared pointer to const. The subscriber
  // must accept both forms, hence two messages for Bob.
  dedup.Publish(model::ZFSDeduplicationRatioEstimation{.id = "t1"});
  dedup.Publish(std::make_shared<const model::ZFSDeduplicationRatioEstimation>(
      model::ZFSDeduplicationRatioEstimation{.id = "t2"}));
  EXPECT_EQ(Received(bob), (std::vector<std::string>{"DRIVE_DEDUP_RATIO_ESTIMATION_UPDATED",
                                                     "DRIVE_DEDUP_RATIO_ESTIMATION_UPDATED"}))
      << "the console owner alone";
  // Still the single trash message from before, so neither estimate reached the administrator.
  EXPECT_EQ(Received(boss).size(), 1u);
}

TEST_F(LifecycleKindsTest, RemoteAccessOffReachesTheLinksThenTheAdministrators) {
  const std::string boss = clients_->Connect(kBoss);
  const std::string ann = clients_->Connect(kAnn);
  // The callback receives no state of its own; it asks this flag through the lambda each time it
  // runs.
  bool on = true;
  std::vector<std::string> order;
  // The second lambda records the number of messages sent up to that moment, which turns the order
  // of the two effects into something the test can compare.
  auto callback = OnRemoteAccessChanged(
      m_, [&] { return on; },
      // What the clients had been sent when the links reacted.
      [&] { order.push_back("links after " + std::to_string(clients_->messages)); });

  // While remote access is on, the callback must neither touch the links nor send a message.
  callback();
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(clients_->messages, 0u);

  on = false;
  callback();
  // "links after 0" means the count was still zero when the links reacted, so the message to Boss
  // went out afterwards.
  EXPECT_EQ(order, std::vector<std::string>{"links after 0"}) << "the links react before anyone is told";
  ASSERT_EQ(Received(boss), std::vector<std::string>{"REMOTE_ACCESS_OFF"});
  // The kind has no payload, and an empty object is what arrives at the client.
  EXPECT_EQ(notificationtest::Decode(clients_->sent[boss][0]).body, json::object());
  EXPECT_TRUE(Received(ann).empty()) << "not an administrator";

  // The administrators unreadable: the links still react, nobody is told.
  WithoutManagersGroup([&] { callback(); });
  // The second run recorded "links after 1", the one message being that of the first run. The
  // failed administrator lookup therefore did not hold back the links, and Boss's count stays at
  // one.
  EXPECT_EQ(order, (std::vector<std::string>{"links after 0", "links after 1"}));
  EXPECT_EQ(Received(boss).size(), 1u);
}

// ---- Snapshots ----

Uuid U(const std::string& s) { return tvorm::ParseUuid(s).value(); }

// A personal drive's take is reported to its owner whoever asked for it. A shared drive's
// successful take goes to the administrators; a failed one goes to the user who asked, or to the
// administrators when nobody did.
TEST_F(LifecycleKindsTest, SnapshotTakesGoToTheOwnerOrTheAdministrators) {
  // The user id stored in the snapshot is what makes Ann the recipient; the row where Bob asks for
  // the take still addresses her.
  model::PersonalDriveSnapshot mine;
  mine.id = U(kSnap);
  mine.name = "before trip";
  mine.description = "kept";
  mine.locked = true;
  mine.created_at = At(kTen);
  mine.user_id = U(kAnn);
  model::SharedDriveSnapshot team;
  team.id = U(kSnap);
  team.name = "weekly";
  team.created_at = At(kTen);
  // Failure bodies carry this drive id and name instead of the snapshot, so both have to be set.
  team.shared_drive_id = U(kDrive);
  team.shared_drive_name = "Team";
  // The owner's view of the snapshot has no user id in it, though the record holds one.
  const json::value my_snapshot = json::parse(R"({"id": ")" + kSnap + R"(", "name": "before trip",
      "description": "kept", "locked": true, "createdAt": "2024-05-01T10:00:00Z"})");
  const json::value team_drive = json::parse(R"({"id": ")" + kDrive + R"(", "name": "Team"})");
  Check(*m_, {
      {"a scheduled take of a personal drive: its owner", [&](Manager& m) {
         // A nil requester is how a scheduled take is recognised, and triggeredBy then holds the
         // word "schedule" instead of an id.
         return m.NewPDSnapshotCreateNotification(Uuid{}, mine, "");
       }, "MY_DRIVE_SNAPSHOT_CREATED", false, {kAnn}, json::object{{"snapshot", my_snapshot}, {"triggeredBy", "schedule"}}},
      {"a take asked for through the API names who asked", [&](Manager& m) {
         // Bob appears in triggeredBy without becoming a recipient.
         return m.NewPDSnapshotCreateNotification(U(kBob), mine, "");
       }, "MY_DRIVE_SNAPSHOT_CREATED", false, {kAnn}, json::object{{"snapshot", my_snapshot}, {"triggeredBy", kBob}}},
      {"a failed take of a personal drive", [&](Manager& m) {
         // A non-empty error code switches the event name, and the body then holds the code in
         // place of the snapshot.
         return m.NewPDSnapshotCreateNotification(U(kAnn), mine, "E_SNAPSHOT_STORAGE_LOW");
       }, "MY_DRIVE_SNAPSHOT_CREATE_FAILED", false, {kAnn},
       json::object{{"errorCode", "E_SNAPSHOT_STORAGE_LOW"}, {"triggeredBy", kAnn}}},
      {"a shared drive's take is told to the administrators, not to who asked", [&](Manager& m) {
         // Ann asked, but success on a shared drive is the administrators' news; she is merely
         // named in triggeredBy.
         return m.NewSDSnapshotCreateNotification(U(kAnn), team, "");
       }, "SHARED_DRIVE_SNAPSHOT_CREATED", false, {kBoss},
       json::object{{"snapshot", team.ToBrief().value()}, {"triggeredBy", kAnn}}},
      {"a failed take to the user who asked", [&](Manager& m) {
         // Same requester as the row above with an error code added, and the recipient changes
         // from the administrators to her.
         return m.NewSDSnapshotCreateNotification(U(kAnn), team, "E_INTERNAL");
       }, "SHARED_DRIVE_SNAPSHOT_CREATE_FAILED", false, {kAnn},
       json::object{{"sharedDrive", team_drive}, {"errorCode", "E_INTERNAL"}, {"triggeredBy", kAnn}}},
      {"a failed scheduled take to the administrators", [&](Manager& m) {
         // With no requester to tell, the failure falls back to the administrators.
         return m.NewSDSnapshotCreateNotification(Uuid{}, team, "E_INTERNAL");
       }, "SHARED_DRIVE_SNAPSHOT_CREATE_FAILED", false, {kBoss},
       json::object{{"sharedDrive", team_drive}, {"errorCode", "E_INTERNAL"}, {"triggeredBy", "schedule"}}},
  });
  // The administrators unreadable: the take is still announced, to nobody.
  WithoutManagersGroup([&] {
    auto events = m_->NewSDSnapshotCreateNotification(U(kAnn), team, "")->Events();
    // This kind differs from most administrator kinds in these tests: a failed lookup leaves an
    // event with an empty list instead of dropping the event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].To().empty());
  });
}

TEST_F(LifecycleKindsTest, SnapshotRestoresAndTheirDeletions) {
  // The restore bodies need nothing of the snapshot but its id.
  model::Snapshot snap;
  snap.id = U(kSnap);
  const json::value restored = json::parse(R"({"driveID": ")" + kDrive + R"(", "snapshotID": ")" + kSnap + R"("})");
  // For a personal drive, driveID is the profile id, not the id of its user.
  const json::value my_restored = json::parse(R"({"driveID": ")" + kProfile + R"(", "snapshotID": ")" + kSnap + R"("})");
  // 25.0 is written as a double on purpose: Boost.JSON does not treat the integer 25 and the
  // double 25.0 as equal. The two counts match the arguments 4 and 1 used in the rows below.
  auto progress = [](const std::string& drive) {
    return json::object{{"driveID", drive}, {"totalDelCnt", 4}, {"deletingCnt", 1}, {"progress", 25.0}};
  };
  Check(*m_, {
      {"a personal drive restored with an error: the user alone", [&](Manager& m) {
         // A failed result selects the FAILED name, and the text "disk full" does not reach the
         // body.
         return m.NewPDSnapshotRestoreNotification(U(kAnn), U(kProfile), snap, pellix::Fail(pellix::Error("disk full")));
       }, "DRIVE_SNAPSHOT_RESTORE_FAILED", false, {kAnn}, my_restored},
      {"a shared drive restored: administrators, then members, each once", [&](Manager& m) {
         // An empty result value counts as success. The drive id alone is given, so both the
         // administrators and the members have to be looked up.
         return m.NewSDSnapshotRestoreNotification(U(kDrive), snap, {});
       }, "DRIVE_SNAPSHOT_RESTORE_SUCCEEDED", false, {kBoss, kAnn}, restored},
      {"newer snapshots of a personal drive being deleted", [&](Manager& m) {
         return m.NewPDSnapshotDeleteRestoreProgressNotification(U(kAnn), U(kProfile), 4, 1, 25.0);
       }, "DRIVE_SNAPSHOT_DELETE_RESTORE_PROGRESS", false, {kAnn}, progress(kProfile)},
      {"newer snapshots of a shared drive being deleted", [&](Manager& m) {
         // Carries the same body shape as the personal variant, with the shared drive's id and its
         // wider audience.
         return m.NewSDSnapshotDeleteRestoreProgressNotification(U(kDrive), 4, 1, 25.0);
       }, "DRIVE_SNAPSHOT_DELETE_RESTORE_PROGRESS", false, {kBoss, kAnn}, progress(kDrive)},
      {"restore may not be started: everyone", [](Manager& m) { return m.NewSnapshotRestoreTriggerNotification(true); },
       "DRIVE_SNAPSHOT_RESTORE_TRIGGER_DISABLED", true, {}, nullptr},
      {"restore may be started again", [](Manager& m) { return m.NewSnapshotRestoreTriggerNotification(false); },
       "DRIVE_SNAPSHOT_RESTORE_TRIGGER_ENABLED", true, {}, nullptr},
  });

  // Three removed and one left: two events; the shared drive's go to the administrators only.
  auto mine = m_->NewPDSnapshotsDeletionNotification(U(kAnn), U(kProfile), 3, 1)->Events();
  // Each non-zero count gives an event of its own, the deleted ones first: 3 and 1 give two
  // events, 0 and 2 below give just the failure, and 0 and 0 give none.
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].Name(), "DRIVE_SNAPSHOTS_DELETED");
  EXPECT_EQ(mine[0].Body(), json::parse(R"({"driveID": ")" + kProfile + R"(", "count": 3})"));
  EXPECT_EQ(mine[1].Name(), "DRIVE_SNAPSHOTS_DELETION_FAILED");
  EXPECT_EQ(mine[1].Body(), json::parse(R"({"driveID": ")" + kProfile + R"(", "count": 1})"));
  EXPECT_EQ(mine[1].To(), std::vector<std::string>{kAnn});
  auto team = m_->NewSDSnapshotsDeletionNotification(U(kDrive), 0, 2)->Events();
  ASSERT_EQ(team.size(), 1u);
  EXPECT_EQ(team[0].Name(), "DRIVE_SNAPSHOTS_DELETION_FAILED");
  // Ann is a member of this drive and yet is not listed, unlike for a restore of the same drive.
  EXPECT_EQ(team[0].To(), std::vector<std::string>{kBoss});
  EXPECT_TRUE(m_->NewPDSnapshotsDeletionNotification(U(kAnn), U(kProfile), 0, 0)->Events().empty());

  // Unreadable people: no event.
  const std::string gone = "00000000-0000-4000-8000-00000000dead";
  // An id without a row makes the drive's people unreadable. The administrators could be read, but
  // they are not told on their own.
  EXPECT_TRUE(m_->NewSDSnapshotRestoreNotification(U(gone), snap, {})->Events().empty()) << "no such drive";
  WithoutManagersGroup([&] {
    // The drive and its members are readable here; the missing administrators alone are enough to
    // drop the event.
    EXPECT_TRUE(m_->NewSDSnapshotDeleteRestoreProgressNotification(U(kDrive), 1, 1, 1)->Events().empty());
    EXPECT_TRUE(m_->NewSDSnapshotsDeletionNotification(U(kDrive), 1, 0)->Events().empty());
  });
}

// One kind serves every sort of deletion, and the part that is filled in decides both the audience
// and the single extra key in the body.
TEST_F(LifecycleKindsTest, SnapshotDeletionStatusByTheDriveItConcerns) {
  // The epoch timestamp is a marker: it must not turn up in the body, as checked in the loop.
  model::SnapshotDeletionNotif personal{.timestamp = At(0),
                                        .personal_drive = model::PDSnapshotDeletion{
                                            .count = 1, .total = 3, .user = {.id = U(kAnn), .first_name = "Ann"}}};
  // Only the user id is changed, so that the drive's user and the administrator are the same
  // person.
  model::SnapshotDeletionNotif owned_by_admin = personal;
  owned_by_admin.personal_drive->user.id = U(kBoss);
  model::SnapshotDeletionNotif shared{
      .shared_drive = model::SDSnapshotDeletion{.count = 2, .total = 2, .shared_drive = {.id = U(kDrive), .name = "Team"}}};
  model::SnapshotDeletionNotif system{.system = 4};
  // Hides the Case at namespace scope within this test; here the body is checked by its part, not
  // as a whole.
  struct Case {
    std::string what;
    model::SnapshotDeletionNotif status;
    std::vector<std::string> to;
    // The body key expected beside the timestamp; empty when the status names nothing.
    std::string part;
  };
  // The order of recipients depends on the part. For a personal drive the list is sorted by id,
  // which puts Ann ("0c5a...") before Boss ("3f1e..."); for a shared drive the administrators stay
  // in front of the members. The last row still yields an event, addressed to nobody.
  const std::vector<Case> cases{
      {"a personal drive: administrators and its user, sorted", personal, {kAnn, kBoss}, "personalDrive"},
      {"an administrator's own drive lists them once", owned_by_admin, {kBoss}, "personalDrive"},
      {"a shared drive: administrators, then members", shared, {kBoss, kAnn}, "sharedDrive"},
      {"the system", system, {kBoss}, "system"},
      {"nothing named: reaches nobody", {}, {}, ""},
  };
  // Taken before the events are built, with a second to spare, as a lower bound for their
  // timestamps.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto events = m_->NewSnapshotDeletionNotification(c.status)->Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Name(), "SNAPSHOT_DELETION_STATUS");
    EXPECT_EQ(events[0].To(), c.to);
    const auto& body = events[0].Body().as_object();
    // The timestamp alone, or the timestamp and one part; a second part would be caught here.
    EXPECT_EQ(body.size(), c.part.empty() ? 1u : 2u);
    if (!c.part.empty()) {
      EXPECT_TRUE(body.contains(c.part));
    }
    // The time the events were built, not the caller's.
    const std::string stamp(body.at("timestamp").as_string());
    EXPECT_NE(stamp, "1970-01-01T00:00:00Z");
    // ISO timestamps in UTC sort as text in order of time, so strings can be compared directly.
    // The bound has no trailing Z: for the same second, "10:00:00Z" is longer than "10:00:00" and
    // still counts as not earlier.
    EXPECT_GE(stamp, fmt::format("{:%FT%T}", std::chrono::floor<std::chrono::seconds>(before)));
  }
  // The loop checks just that the part exists; this looks at its contents. An unset last name is
  // sent as an empty string.
  EXPECT_EQ(m_->NewSnapshotDeletionNotification(personal)->Events()[0].Body().at("personalDrive"),
            json::parse(R"({"count": 1, "total": 3, "user": {"id": ")" + kAnn + R"(", "firstName": "Ann", "lastName": ""}})"));
  // The system part addresses the administrators alone, so a failed lookup leaves nobody to tell
  // and no event.
  WithoutManagersGroup([&] { EXPECT_TRUE(m_->NewSnapshotDeletionNotification(system)->Events().empty()); });
}

// ---- Encryption ----

TEST_F(LifecycleKindsTest, EncryptionKindsNameTheirRecipientsAndBodies) {
  using namespace std::chrono_literals;
  // Personal drives are passed as profile ids throughout; the user behind one is found through
  // applied_policy_id.
  const Uuid profile = U(kProfile);
  const Uuid drive = U(kDrive);
  // Stands for metadata that is passed on unchanged, nested under errorMetadata.
  const json::value metadata = json::parse(R"({"errFileCnt": 2})");
  // Three audiences are at work here. Pool actions go to the user who asked, unlocking and locking
  // go to everyone, and drive events go to the drive's people or the console owner. An empty error
  // code means success and selects the SUCCEEDED name, while a boolean or a result value plays
  // that part in the kinds without a code.
  Check(*m_, {
      {"a pool's drives encrypted: who asked", [](Manager& m) {
         // The action and both counts are passed through; the event is named COMPLETED even though
         // one drive failed.
         return m.NewEncryptionCompletedNotification(U(kAnn), "p1", "encrypt", 3, 1);
       }, "DRIVE_ENCRYPTION_COMPLETED", false, {kAnn},
       json::parse(R"({"storagePoolID": "p1", "action": "encrypt", "succeededCnt": 3, "failedCnt": 1})")},
      {"the pool key updated", [](Manager& m) { return m.NewEncryptionKeyUpdateNotification(U(kAnn), "p1", true); },
       "ENCRYPTION_KEY_UPDATED", false, {kAnn}, json::parse(R"({"storagePoolID": "p1"})")},
      {"the pool key not updated", [](Manager& m) { return m.NewEncryptionKeyUpdateNotification(U(kAnn), "p1", false); },
       "ENCRYPTION_KEY_UPDATE_FAILED", false, {kAnn}, json::parse(R"({"storagePoolID": "p1"})")},
      {"all of a pool decrypted", [](Manager& m) { return m.NewAllResourcesDecryptionNotification(U(kAnn), "p1", true); },
       "ALL_RESOURCES_DECRYPTION_SUCCEEDED", false, {kAnn}, json::parse(R"({"storagePoolID": "p1"})")},
      {"all of a pool not decrypted", [](Manager& m) { return m.NewAllResourcesDecryptionNotification(U(kAnn), "p1", false); },
       "ALL_RESOURCES_DECRYPTION_FAILED", false, {kAnn}, json::parse(R"({"storagePoolID": "p1"})")},
      {"unlocking: everyone", [](Manager& m) { return m.NewAllEncryptedDrivesUnlockingNotification("p1", 5, 2); },
       "ALL_ENCRYPTED_DRIVES_UNLOCK_PROGRESS", true, {}, json::parse(R"({"storagePoolID": "p1", "total": 5, "unlocked": 2})")},
      {"unlocked", [](Manager& m) { return m.NewAllEncryptedDrivesUnlockedNotification("p1"); },
       "ALL_ENCRYPTED_DRIVES_UNLOCK_SUCCEEDED", true, {}, json::parse(R"({"storagePoolID": "p1"})")},
      {"unlock failed", [](Manager& m) { return m.NewAllEncryptedDrivesUnlockFailedNotification("p1"); },
       "ALL_ENCRYPTED_DRIVES_UNLOCK_FAILED", true, {}, json::parse(R"({"storagePoolID": "p1"})")},
      {"a pool locked", [](Manager& m) { return m.NewStoragePoolLockedNotification("p1"); },
       "STORAGE_POOL_ENCRYPTION_LOCKED", true, {}, json::parse(R"({"storagePoolID": "p1"})")},
      {"a personal drive's encryption started: console owner and drive owner", [&](Manager& m) {
         // The duration is sent as seconds in floating point, so 90500ms becomes 90.5. The console
         // owner comes first, then Ann as the profile's user.
         return m.NewPDEncryptionStartedNotification(profile, "encrypt", 90500ms);
       }, "PERSONAL_DRIVE_ENCRYPTION_STARTED", false, {kBob, kAnn},
       json::parse(R"({"storageProfileID": ")" + kProfile + R"(", "action": "encrypt", "eta": 90.5})")},
      {"its progress: the console owner alone", [&](Manager& m) {
         // Progress has a smaller audience than start and finish: Ann, whose drive it is, is not
         // listed.
         return m.NewPDEncryptionProgressNotification(profile, "encrypt", 42.5, 2s);
       }, "PERSONAL_DRIVE_ENCRYPTION_PROGRESS", false, {kBob},
       json::parse(R"({"storageProfileID": ")" + kProfile + R"(", "action": "encrypt", "progress": 42.5, "eta": 2.0})")},
      {"it finished", [&](Manager& m) { return m.NewPDEncryptionFinishedNotification(profile, "decrypt", "", nullptr); },
       "PERSONAL_DRIVE_ENCRYPTION_SUCCEEDED", false, {kBob, kAnn},
       json::parse(R"({"storageProfileID": ")" + kProfile + R"(", "action": "decrypt"})")},
      {"it failed, with the engine's metadata", [&](Manager& m) {
         // A non-empty code selects the failure event and adds errorCode and errorMetadata; the
         // success row above has neither key.
         return m.NewPDEncryptionFinishedNotification(profile, "encrypt", "E_FILENAME_TOO_LONG", metadata);
       }, "PERSONAL_DRIVE_ENCRYPTION_FAILED", false, {kBob, kAnn},
       json::parse(R"({"storageProfileID": ")" + kProfile + R"(", "action": "encrypt", "errorCode": "E_FILENAME_TOO_LONG",
                       "errorMetadata": {"errFileCnt": 2}})")},
      {"a shared drive's encryption started: administrators and members", [&](Manager& m) {
         // Bob is absent: for a shared drive, the administrators and members take the place of the
         // console owner and drive owner.
         return m.NewSDEncryptionStartedNotification(drive, "encrypt", 1s);
       }, "SHARED_DRIVE_ENCRYPTION_STARTED", false, {kBoss, kAnn},
       json::parse(R"({"sharedDriveID": ")" + kDrive + R"(", "action": "encrypt", "eta": 1.0})")},
      {"its progress: the console owner alone", [&](Manager& m) {
         // The integer 10 is passed but 10.0 is expected, as progress is sent as a double and
         // Boost.JSON keeps the two kinds of number apart.
         return m.NewSDEncryptionProgressNotification(drive, "encrypt", 10, 1s);
       }, "SHARED_DRIVE_ENCRYPTION_PROGRESS", false, {kBob},
       json::parse(R"({"sharedDriveID": ")" + kDrive + R"(", "action": "encrypt", "progress": 10.0, "eta": 1.0})")},
      {"it failed without metadata: null is sent", [&](Manager& m) {
         // On failure errorMetadata is present even when there is none, as null. On success, in
         // the next row, the key is missing altogether.
         return m.NewSDEncryptionFinishedNotification(drive, "decrypt", "E_INTERNAL", nullptr);
       }, "SHARED_DRIVE_ENCRYPTION_FAILED", false, {kBoss, kAnn},
       json::parse(R"({"sharedDriveID": ")" + kDrive + R"(", "action": "decrypt", "errorCode": "E_INTERNAL",
                       "errorMetadata": null})")},
      {"it finished", [&](Manager& m) { return m.NewSDEncryptionFinishedNotification(drive, "decrypt", "", nullptr); },
       "SHARED_DRIVE_ENCRYPTION_SUCCEEDED", false, {kBoss, kAnn},
       json::parse(R"({"sharedDriveID": ")" + kDrive + R"(", "action": "decrypt"})")},
      {"a personal drive's migration started", [&](Manager& m) { return m.NewEncryptedPDMigrationStartedNotif(profile); },
       "ENCRYPTED_PERSONAL_DRIVE_MIGRATION_STARTED", false, {kBob, kAnn},
       json::parse(R"({"storageProfileID": ")" + kProfile + R"("})")},
      {"its progress: the same people", [&](Manager& m) { return m.NewEncryptedPDMigrationProgressNotif(profile, 50); },
       "ENCRYPTED_PERSONAL_DRIVE_MIGRATION_PROGRESS", false, {kBob, kAnn},
       json::parse(R"({"storageProfileID": ")" + kProfile + R"(", "progress": 50.0})")},
      {"it failed for room", [&](Manager& m) {
         // requiredSpace belongs to the failure body. It is sent as given, so the failed rows that
         // pass 0 expect a 0 and not a missing key.
         return m.NewEncryptedPDMigrationFinishedNotif(profile, "E_INSUFFICIENT_CONSOLE_CAPACITY", 1000);
       }, "ENCRYPTED_PERSONAL_DRIVE_MIGRATION_FAILED", false, {kBob, kAnn},
       json::parse(R"({"storageProfileID": ")" + kProfile + R"(", "errorCode": "E_INSUFFICIENT_CONSOLE_CAPACITY",
                       "requiredSpace": 1000})")},
      {"it finished", [&](Manager& m) { return m.NewEncryptedPDMigrationFinishedNotif(profile, "", 0); },
       "ENCRYPTED_PERSONAL_DRIVE_MIGRATION_SUCCEEDED", false, {kBob, kAnn},
       json::parse(R"({"storageProfileID": ")" + kProfile + R"("})")},
      {"a shared drive's migration started", [&](Manager& m) { return m.NewEncryptedSDMigrationStartedNotif(drive); },
       "ENCRYPTED_SHARED_DRIVE_MIGRATION_STARTED", false, {kBoss, kAnn},
       json::parse(R"({"sharedDriveID": ")" + kDrive + R"("})")},
      {"its progress", [&](Manager& m) { return m.NewEncryptedSDMigrationProgressNotif(drive, 75); },
       "ENCRYPTED_SHARED_DRIVE_MIGRATION_PROGRESS", false, {kBoss, kAnn},
       json::parse(R"({"sharedDriveID": ")" + kDrive + R"(", "progress": 75.0})")},
      {"it failed", [&](Manager& m) { return m.NewEncryptedSDMigrationFinishedNotif(drive, "E_INTERNAL", 0); },
       "ENCRYPTED_SHARED_DRIVE_MIGRATION_FAILED", false, {kBoss, kAnn},
       json::parse(R"({"sharedDriveID": ")" + kDrive + R"(", "errorCode": "E_INTERNAL", "requiredSpace": 0})")},
      {"a personal drive's snapshot migration failed: its owner, no drive id", [&](Manager& m) {
         // The profile id is used just to find Ann. Unlike the drive migration itself, this
         // failure is not sent to the console owner.
         return m.NewEncryptedPDSnapshotMigrationFailedNotif(profile, "E_INTERNAL", 0);
       }, "ENCRYPTED_MY_DRIVE_SNAPSHOT_MIGRATION_FAILED", false, {kAnn},
       json::parse(R"({"errorCode": "E_INTERNAL", "requiredSpace": 0})")},
      {"a shared drive's snapshot migration failed: the administrators", [&](Manager& m) {
         // The members are left out here, although the migration of the same drive is announced to
         // them.
         return m.NewEncryptedSDSnapshotMigrationFailedNotif(drive, "E_INTERNAL", 5);
       }, "ENCRYPTED_SHARED_DRIVE_SNAPSHOT_MIGRATION_FAILED", false, {kBoss},
       json::parse(R"({"sharedDriveID": ")" + kDrive + R"(", "errorCode": "E_INTERNAL", "requiredSpace": 5})")},
      {"my drive restored from its migration snapshot", [](Manager& m) {
         // Takes the user's id directly, so no profile lookup is needed and the body holds the
         // snapshot id alone.
         return m.NewEncryptedPDSnapshotMigrationRestorationNotif(U(kAnn), U(kSnap), {});
       }, "MY_DRIVE_RESTORED_FROM_SNAPSHOT", false, {kAnn}, json::parse(R"({"snapshotID": ")" + kSnap + R"("})")},
      {"my drive not restored", [](Manager& m) {
         // Success and failure have the same body; the result changes the name, and its error text
         // is not sent.
         return m.NewEncryptedPDSnapshotMigrationRestorationNotif(U(kAnn), U(kSnap), pellix::Fail(pellix::Error("x")));
       }, "MY_DRIVE_RESTORE_FAILED_FROM_SNAPSHOT", false, {kAnn}, json::parse(R"({"snapshotID": ")" + kSnap + R"("})")},
      {"a shared drive not restored", [](Manager& m) {
         // The shared variant names the drive in its body and addresses the administrators without
         // the members.
         return m.NewEncryptedSDSnapshotMigrationRestorationNotif(U(kDrive), U(kSnap), pellix::Fail(pellix::Error("x")));
       }, "SHARED_DRIVE_RESTORE_FAILED_FROM_SNAPSHOT", false, {kBoss},
       json::parse(R"({"sharedDriveID": ")" + kDrive + R"(", "snapshotID": ")" + kSnap + R"("})")},
  });
}

TEST_F(LifecycleKindsTest, EncryptionLookupsThatFailSendNothing) {
  using namespace std::chrono_literals;
  // Matches no user's profile and no shared drive, so it serves for both kinds of missing row.
  const Uuid nobodys = U("00000000-0000-4000-8000-0000000000aa");
  // A profile that is nobody's drive: the console owner alone.
  auto started = m_->NewPDEncryptionStartedNotification(nobodys, "encrypt", 1s)->Events();
  // A profile without a user does not count as a failed lookup: the event goes out with the
  // console owner as its single recipient.
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].To(), std::vector<std::string>{kBob});
  // No console owner: nothing under the owner rules, not even for the drive's owner.
  owner_ = Uuid{};
  // Ann could still be found as the drive's owner, but a missing console owner stops the event
  // before she is told.
  EXPECT_TRUE(m_->NewPDEncryptionStartedNotification(U(kProfile), "encrypt", 1s)->Events().empty());
  EXPECT_TRUE(m_->NewPDEncryptionProgressNotification(U(kProfile), "encrypt", 1, 1s)->Events().empty());
  // Progress on a shared drive follows the console owner rule too, so it falls silent, while the
  // start of the same work below still goes out.
  EXPECT_TRUE(m_->NewSDEncryptionProgressNotification(U(kDrive), "encrypt", 1, 1s)->Events().empty());
  EXPECT_TRUE(m_->NewEncryptedPDMigrationFinishedNotif(U(kProfile), "", 0)->Events().empty());
  EXPECT_EQ(m_->NewSDEncryptionStartedNotification(U(kDrive), "encrypt", 1s)->Events().size(), 1u)
      << "the shared drive's people need no owner";
  // Members unreadable, administrators unreadable.
  EXPECT_TRUE(m_->NewEncryptedSDMigrationStartedNotif(nobodys)->Events().empty());
  // The first kind needs administrators and members, the second administrators alone; losing the
  // managers group silences both, even though the drive's member rows remain readable.
  WithoutManagersGroup([&] {
    EXPECT_TRUE(m_->NewSDEncryptionFinishedNotification(U(kDrive), "encrypt", "", nullptr)->Events().empty());
    EXPECT_TRUE(m_->NewEncryptedSDSnapshotMigrationFailedNotif(U(kDrive), "E_INTERNAL", 0)->Events().empty());
  });
}

}  // namespace
}  // namespace tavix::notification
