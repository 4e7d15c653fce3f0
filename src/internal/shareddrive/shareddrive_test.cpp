/*
 * Exercises the shared drive manager against a simulated config service and a real database, and
 * checks each result from outside: journaled operations, table rows, folders and share
 * descriptions under the sandbox, and published events. Drives are made through mgr_ on pools p1
 * and p2; a later Delete needs them deactivated first. Step failures are injected as a fault on
 * one named operation and cleared again before the test goes on. Tests that need their own log,
 * snapshot, backup or migration source build a second manager from ManagerDeps, which sees the
 * drives that mgr_ made. Events reach subscribers asynchronously, so they are awaited with
 * Eventually, while rows, files and operations are checked as soon as the call returns.
 */
#include "internal/shareddrive/shareddrive.h"
#include "internal/shareddrive/fixture_test.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "internal/model/modeltest/modeltest.h"
#include "internal/model/tavos_user.h"
#include "pellix/path/path.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/observer/subscriber/subscriber.h"
#include "pellix/testing/eventually.h"
#include "pkg/tvorm/orm.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::shareddrive {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using model::Uuid;
using pellix::testing::Eventually;

using sdtest::SharedDriveTest;

// A missing file, malformed JSON and a JSON value that is not an object all come back as an empty
// object. Callers therefore check contains() before at(), which would throw on the absent key.
json::object ReadJson(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  boost::system::error_code ec;
  auto v = json::parse(ss.str(), ec);
  return !ec && v.is_object() ? v.as_object() : json::object();
}

TEST_F(SharedDriveTest, CreationMakesTheFolderRowsQuotaAndInstalledShareAndPublishesCreate) {
  const Uuid ann = AddUser("ann");
  const Uuid bob = AddUser("bob");
  // Ops() is compared as a whole list further down, so anything journaled during the setup has to
  // go first.
  Ctl({{"cmd", "configsvc.journal.clear"}});
  auto d = mgr_->Create(ctx_, {.name = "Team",
                               .quota = 5,
                               .members = {{ann, "editor"}, {bob, "viewer"}},
                               .create_tvdc_drive = true,
                               .storage_pool_id = "p1"});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->status, "active");
  EXPECT_EQ(d->type, "shared");
  EXPECT_EQ(d->on_disk_name, "Team");
  // The order is part of the check: the dataset exists before its quota is set, and the share is
  // installed last, once there is a folder for it to serve. The undo in the failure test below
  // depends on the same sequence.
  EXPECT_EQ(Ops(), (std::vector<std::string>{"OP_DRIVE_CREATE", "OP_DRIVE_QUOTA_SET", "OP_SAMBA_SHAREUPDATE"}));
  EXPECT_TRUE(fs::is_directory(SharedDir("p1") + "/Team"));
  // The drive is usable at once: its data and trash roots exist.
  EXPECT_TRUE(fs::is_directory(SharedDir("p1") + "/Team/.data"));
  EXPECT_TRUE(fs::is_directory(SharedDir("p1") + "/Team/.trashcan"));
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives_users_roles"), 2);

  // The installed description is read back from disk, so this checks what the service wrote and
  // not only what the manager sent.
  const json::object desc = ReadJson(Installed(d->id));
  ASSERT_TRUE(desc.contains("share_drive")) << json::serialize(desc);
  const json::object& share = desc.at("share_drive").as_object();
  EXPECT_EQ(share.at("name"), "Team");
  EXPECT_EQ(share.at("uuid"), json::value(tvorm::ToString(d->id)));
  // Each member is listed twice, under the plain username and under the name GenPrefixedUsername
  // derives from it. The editor lands in write_list and the viewer in read_list; the arrays are
  // compared in order, so a member in both lists or an extra entry would fail.
  EXPECT_EQ(share.at("write_list"), (json::array{"ann", json::value(model::GenPrefixedUsername("qxshd-", ann))}));
  EXPECT_EQ(share.at("read_list"), (json::array{"bob", json::value(model::GenPrefixedUsername("qxshd-", bob))}));
  EXPECT_EQ(share.at("root_path"), json::value(sim_->sandbox() + "/volume/p1/.srv/.tavix-drive"));
  // The whole list is compared, so the quota and share steps of a creation must not publish events
  // of their own.
  ASSERT_TRUE(Eventually([&] { return Actions() == std::vector<std::string>{"create Team"}; }));

  auto got = mgr_->GetSharedDrive(ctx_, "Team", {.with_members = true});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->members->size(), 2u);
  auto other_case = mgr_->GetSharedDrive(ctx_, "tEAM");
  ASSERT_TRUE(other_case) << "a name is one whatever its letter case: " << other_case.error().message();
  EXPECT_EQ(other_case->id, d->id);
  EXPECT_EQ(other_case->name, "Team");
  // Names no drive can have are not found, never a failure, never "Team" cut at a NUL.
  for (const std::string& name : {std::string("\xff"), std::string("Team\0", 5), std::string("Team\0x", 6)}) {
    // The explicit lengths 5 and 6 keep the NUL, and the x behind it, inside the name; built from
    // the bare literal, the string would stop at four characters and be the existing "Team". The
    // byte 0xff alone is not valid UTF-8, so it must be turned into "not found" before or despite
    // the database's objection to it.
    auto none = mgr_->GetSharedDrive(ctx_, name, {.with_members = true});
    ASSERT_FALSE(none) << ::testing::PrintToString(name);
    EXPECT_TRUE(pellix::Is(none.error(), pellix::database::kResourceNotFound)) << none.error().message();
  }
}

TEST_F(SharedDriveTest, AFailedCreationStepLeavesNoFolderRowOrShareAndPublishesNothing) {
  const Uuid ann = AddUser("ann");
  // One row for each step that can fail: the operation made to fail and the complete list of
  // operations expected after it.
  struct Case {
    std::string fail_op;
    std::vector<std::string> want_ops;
  };
  // The failing operation is itself in the journal. If making the dataset fails there is nothing
  // to undo, so no delete follows; after that, any failure ends with OP_DRIVE_DELETE. With the
  // share step failing, for example, the journal reads create, quota, share update, delete.
  const std::vector<Case> cases = {
      {"OP_DRIVE_CREATE", {"OP_DRIVE_CREATE"}},
      {"OP_DRIVE_QUOTA_SET", {"OP_DRIVE_CREATE", "OP_DRIVE_QUOTA_SET", "OP_DRIVE_DELETE"}},
      {"OP_SAMBA_SHAREUPDATE", {"OP_DRIVE_CREATE", "OP_DRIVE_QUOTA_SET", "OP_SAMBA_SHAREUPDATE", "OP_DRIVE_DELETE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_op);
    Ctl({{"cmd", "configsvc.journal.clear"}});
    // Set after the journal is cleared and lifted before the checks, so each round fails at its
    // own step only.
    Ctl({{"cmd", "configsvc.fault"}, {"op", c.fail_op}, {"status", 500}});
    auto d = mgr_->Create(ctx_, {.name = "Team", .quota = 5, .members = {{ann, "admin"}}, .create_tvdc_drive = true,
                                 .storage_pool_id = "p1"});
    EXPECT_FALSE(d);
    Ctl({{"cmd", "configsvc.fault.clear"}});
    EXPECT_EQ(Ops(), c.want_ops);
    // Every round reuses the name "Team" on p1. A row or folder left by one round would also make
    // the next one fail as a conflict, before it reached the step under test.
    EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 0);
    EXPECT_EQ(Count("SELECT count(*) FROM shared_drives_users_roles"), 0);
    EXPECT_FALSE(fs::exists(SharedDir("p1") + "/Team"));
    EXPECT_TRUE(Entries(sim_->sandbox() + "/etc/samba/config.d").empty());
  }
  // Nothing was published for any failed creation: a later success is the first event.
  ASSERT_TRUE(mgr_->Create(ctx_, {.name = "Later", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"}));
  // Waiting for an event that should not come proves nothing. Since events arrive in order, one
  // published for a failed "Team" would stand before "create Later" in the list.
  ASSERT_TRUE(Eventually([&] { return !Actions().empty(); }));
  EXPECT_EQ(Actions(), std::vector<std::string>{"create Later"});
}

// Subscribers hear of the changes in the order they were made, also while one of them
// takes its time over an event: a drive's deletion is never heard before its creation.
TEST_F(SharedDriveTest, ChangeEventsArriveInTheOrderOfTheChanges) {
  // Shared between the test and the subscriber's callback; mu guards all the other fields. The
  // callback sets held when it is stuck in the creation event, and the test sets released to let
  // it go on.
  struct Heard {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    bool released = false;
    std::vector<std::string> actions;
  };
  // Held by shared_ptr and captured by value in the callback, so the state lives as long as the
  // subscriber does.
  auto heard = std::make_shared<Heard>();
  auto slow = pellix::observer::subscriber::New<event::Event>([heard](const event::Event& e) {
    std::unique_lock lock(heard->mu);
    // Only the creation of "Team" blocks, and only until the release; later events pass straight
    // through. The event is recorded after the wait, so if others were delivered meanwhile they
    // would stand ahead of "create Team" in the list.
    if (e.action == "create" && e.shared_drive.name == "Team" && !heard->released) {
      heard->held = true;
      heard->cv.notify_all();
      // The wait gives up mu while it sleeps, which lets the test poll held and set released. The
      // predicate covers spurious wake-ups and a release that came before the wait began.
      heard->cv.wait(lock, [&] { return heard->released; });
    }
    heard->actions.push_back(e.action + " " + e.shared_drive.name);
  });
  mgr_->OnChanged().Register(slow);
  // The flag is changed under the lock, so the waiting callback cannot miss it between testing the
  // predicate and going to sleep. The lock is dropped before the notify, so the woken thread need
  // not wait for it again.
  auto release = [&] {
    {
      std::lock_guard lock(heard->mu);
      heard->released = true;
    }
    heard->cv.notify_all();
  };

  ASSERT_TRUE(mgr_->Create(ctx_, {.name = "Team", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"}));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(heard->mu);
    return heard->held;
  }));
  // While the subscriber is still at the creation: the drive is deactivated and goes, and
  // another comes.
  const auto deactivated = mgr_->OperateSharedDrives(ctx_, "deactivate", {"Team"}).done.size();
  model::SharedDrive del;
  del.name = "Team";
  // The outcomes are only stored here and asserted after release(). A failing ASSERT returns from
  // the test at once, and doing so earlier would leave the subscriber waiting for a release that
  // never comes.
  const bool deleted = static_cast<bool>(mgr_->Delete(ctx_, del));
  const bool created = static_cast<bool>(
      mgr_->Create(ctx_, {.name = "Later", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"}));
  release();
  ASSERT_EQ(deactivated, 1u);
  ASSERT_TRUE(deleted);
  ASSERT_TRUE(created);
  // Four events are due: the creation, the deactivation heard as an update, the deletion and the
  // second creation. Waiting for at least four, and not exactly four, lets a surplus event show up
  // in the comparison below instead of as a time-out.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(heard->mu);
    return heard->actions.size() >= 4;
  }));
  mgr_->OnChanged().Unregister(slow);
  std::lock_guard lock(heard->mu);
  EXPECT_EQ(heard->actions, (std::vector<std::string>{"create Team", "update Team", "delete Team", "create Later"}));
}

TEST_F(SharedDriveTest, NameAndFolderConflictsAndUnreadyPoolsAreRefused) {
  ASSERT_TRUE(mgr_->Create(ctx_, {.name = "Team", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"}));
  // p3 is refused for not being provisioned. p4 is provisioned, so the storage found on it is the
  // only thing that can get it refused, and the two errors stay apart.
  pools_->pools["p3"] = {.provisioned = false};
  pools_->pools["p4"] = {.storage_found = true, .provisioned = true};
  struct Case {
    std::string name;
    CreateOptions options;
    const pellix::Sentinel* want;
  };
  // Each row leaves one possible reason for refusal. The name rows use another pool and the folder
  // "Other", so neither can be what clashes; the folder row has the unused name "Team2" on p1,
  // where "TEAM" differs from the existing folder "Team" only in case.
  const std::vector<Case> cases = {
      {"same name elsewhere", {.name = "Team", .on_disk_name = "Other", .quota = 1, .create_tvdc_drive = true,
                               .storage_pool_id = "p2"}, &kErrNameConflict},
      // The file servers take share names without regard to case: one name.
      {"same name in capitals elsewhere", {.name = "TEAM", .on_disk_name = "Other", .quota = 1,
                                           .create_tvdc_drive = true, .storage_pool_id = "p2"}, &kErrNameConflict},
      {"same name in mixed case elsewhere", {.name = "tEaM", .on_disk_name = "Other", .quota = 1,
                                             .create_tvdc_drive = true, .storage_pool_id = "p2"}, &kErrNameConflict},
      {"folder differs in case", {.name = "Team2", .on_disk_name = "TEAM", .quota = 1, .create_tvdc_drive = true,
                                  .storage_pool_id = "p1"}, &kErrDirectoryNameConflict},
      {"unknown pool", {.name = "A", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "nope"},
       &kErrStoragePoolNotFound},
      {"pool not ready", {.name = "B", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p3"},
       &kErrStoragePoolNotReady},
      {"found storage", {.name = "C", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p4"},
       &kErrPoolStorageFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = mgr_->Create(ctx_, c.options);
    ASSERT_FALSE(d);
    EXPECT_TRUE(pellix::Is(d.error(), *c.want)) << d.error().message();
  }
  // Only the drive made at the start has a row; none of the refused creations left one.
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 1);
  // A taken name is refused before anything is made: no dataset, none to delete.
  EXPECT_FALSE(fs::exists(SharedDir("p2") + "/Other"));
  EXPECT_TRUE(Entries(sim_->sandbox() + "/volume/p2/.srv/.tavix-drive/.deleted").empty());
  // The same folder name on another pool passes the folder check.
  EXPECT_TRUE(mgr_->Create(ctx_, {.name = "Team3", .on_disk_name = "team", .quota = 1, .create_tvdc_drive = true,
                                  .storage_pool_id = "p2"}));
}

// A name taken in another case while a creation is under way is still refused when the
// creation writes its row, and the creation is undone.
TEST_F(SharedDriveTest, ANameTakenInAnotherCaseMeanwhileFailsTheCreationAtItsRow) {
  // The nested Create runs through the same hook. Without this flag, set before the nested call,
  // it would start another creation at its own "dataset" step, and so on without end.
  bool tried = false;
  // At "dataset" the outer creation has passed its early name check and made its folder, but has
  // not written its row. That is the gap in which another creation can take the name.
  after_creation_step_ = [this, &tried](std::string_view at) {
    if (at != "dataset" || tried) return;
    tried = true;
    // Another pool and another folder, so the two creations can collide over nothing but the name.
    auto second = mgr_->Create(ctx_, {.name = "TEAM", .on_disk_name = "Other", .quota = 1, .create_tvdc_drive = true,
                                      .storage_pool_id = "p2"});
    EXPECT_TRUE(second) << second.error().message();
  };
  auto first = mgr_->Create(ctx_, {.name = "Team", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"});
  // The hook refers to the local variable tried and must not outlive it.
  after_creation_step_ = nullptr;
  ASSERT_TRUE(tried);
  ASSERT_FALSE(first);
  EXPECT_TRUE(pellix::Is(first.error(), kErrNameConflict)) << first.error().message();
  // The creation that wrote its row first wins: "TEAM" stays, while "Team" gets the conflict and
  // its folder on p1 is removed again.
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE name = 'TEAM'"), 1);
  EXPECT_FALSE(fs::exists(SharedDir("p1") + "/Team"));
}

// The flag is taken from the dataset properties at creation: kOn records it, kOff does not, so one
// of the two rows counts. Setting it later for the second drive brings the count to two.
TEST_F(SharedDriveTest, ADatasetMadeWithDeduplicationKeepsThatKnown) {
  auto with = std::make_shared<drive_config::client::Prop>();
  with->dedup = drive_config::client::PropDedup::kOn;
  auto without = std::make_shared<drive_config::client::Prop>();
  without->dedup = drive_config::client::PropDedup::kOff;
  auto on = mgr_->Create(ctx_, {.name = "On", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1", .prop = with});
  ASSERT_TRUE(on) << on.error().message();
  auto off =
      mgr_->Create(ctx_, {.name = "Off", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1", .prop = without});
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE deduplication_ever_enabled"), 1);
  EXPECT_TRUE(mgr_->GetSharedDrive(ctx_, "On")->deduplication_ever_enabled);
  // Recorded later for a drive whose dataset was switched on since.
  ASSERT_TRUE(mgr_->SetDeduplicationEverEnabled(ctx_, off->id));
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE deduplication_ever_enabled"), 2);
}

TEST_F(SharedDriveTest, ABatchSendsTheActiveSharesInOneRequestAndTheOthersSingly) {
  const Uuid ann = AddUser("ann");
  std::vector<model::SharedDrive> drives;
  for (const char* name : {"A", "B", "C"}) {
    auto d = mgr_->Create(ctx_, {.name = name, .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"});
    ASSERT_TRUE(d) << d.error().message();
  }
  // C loses its share here, so the batch below has two active drives to update and one inactive
  // drive whose share is to be deleted.
  ASSERT_TRUE(mgr_->OperateSharedDrives(ctx_, "deactivate", {"C"}).status);
  // Ann joins A and B: their rows change, the shares follow in one batch.
  for (const char* name : {"A", "B"}) {
    auto d = mgr_->GetSharedDrive(ctx_, name);
    ASSERT_TRUE(d);
    // Written straight to the table, past the manager, so no share update goes out with it. The
    // installed descriptions of A and B know nothing of ann until the batch is sent.
    ASSERT_TRUE(Db()->Query(ctx_, "INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) "
                                  "VALUES ($1::uuid, $2::uuid, $3::uuid)",
                            tvorm::ToString(d->id), tvorm::ToString(ann), tvorm::ToString(model::kEditorRoleID)));
  }
  // C comes first on purpose: its failure must not keep the drives after it from being handled.
  // The check on drives[0] further down relies on this order too.
  for (const char* name : {"C", "B", "A"}) drives.push_back(*mgr_->GetSharedDrive(ctx_, name));
  // The journal is not cleared in this test; its length is noted instead, and what was sent since
  // is cut off from that position.
  const auto before = Ops().size();
  // C's share went at its deactivation: deleting it again fails, and the others still go.
  auto batch = mgr_->UpdateSharedDrivesSambaConfig(ctx_, drives);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(), "shared drive [C]: tvdc samba share delete err: STATUS_CODE_NOT_FOUND");
  auto ops = Ops();
  std::vector<std::string> sent(ops.begin() + static_cast<std::ptrdiff_t>(before), ops.end());
  // The test does not fix which of the two requests goes first, so they are sorted before the
  // comparison.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"OP_SAMBA_SHAREDELETE", "OP_SAMBA_SHARE_UPDATE_BATCH"}));
  for (const char* name : {"A", "B"}) {
    std::ifstream in(Installed(mgr_->GetSharedDrive(ctx_, name)->id));
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_NE(ss.str().find("ann"), std::string::npos) << name << ": " << ss.str();
  }
  EXPECT_FALSE(fs::exists(Installed(drives[0].id)));

  // Regeneration rewrites every share and asks the service to regenerate.
  const auto before_regen = Ops().size();
  mgr_->RegenAllSharedDriveSambaConfig(ctx_);
  ops = Ops();
  std::vector<std::string> regen(ops.begin() + static_cast<std::ptrdiff_t>(before_regen), ops.end());
  // The request to regenerate comes last, after the descriptions have been rewritten. The two
  // updates belong to A and B; the deactivated C gets none.
  EXPECT_EQ(regen.back(), "OP_SAMBA_SHAREREGEN");
  EXPECT_EQ(std::count(regen.begin(), regen.end(), "OP_SAMBA_SHAREUPDATE"), 2);
}

// A regeneration cut short by the daemon's stop (its context ended) is told as a
// warning: a stop during the start is no failure for the error log.
TEST_F(SharedDriveTest, ARegenerationStoppedWithTheDaemonLogsNoError) {
  ASSERT_TRUE(mgr_->Create(ctx_, {.name = "A", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"}));
  // The log is handed over with the dependencies, so watching it takes a second manager with a
  // writer that keeps its lines in memory.
  Deps deps = ManagerDeps();
  auto written = std::make_shared<pellix::logger::MemoryWriter>();
  deps.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, written);
  auto mgr = NewManager(std::move(deps));
  auto [stopped, cancel] = pellix::WithCancel(ctx_);
  // Cancelled before the call, so the very first step, reading the drives, already finds its
  // context ended.
  cancel();
  mgr->RegenAllSharedDriveSambaConfig(stopped);
  const auto lines = written->Lines();
  // Checked before the loop below, because an empty log would also contain no error line.
  ASSERT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("failed to get shared drives for samba config regen") != std::string::npos;
  })) << "the cut-short pass is still told";
  for (const auto& l : lines) EXPECT_EQ(l.find("[error]"), std::string::npos) << l;
}

// Ends the process when `done` is not ready by the deadline: a deadlocked caller cannot be
// joined, and a hung test would only show as the runner's time-out.
void WaitOrAbort(std::future<void>& done, const char* what) {
  // Failing an assertion would not help here: the destructor of a future from std::async waits for
  // its task, so leaving the test would hang on the same deadlock. Aborting is the way out that
  // still says who was stuck.
  if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return;
  std::fprintf(stderr, "%s: still waiting after 60 s (deadlock)\n", what);
  std::abort();
}

TEST_F(SharedDriveTest, ShareLocksAreTakenInOneOrderAndDroppedAfterUse) {
  std::vector<model::SharedDrive> drives;
  for (const char* name : {"A", "B", "C"}) {
    auto d = mgr_->Create(ctx_, {.name = name, .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"});
    ASSERT_TRUE(d) << d.error().message();
    drives.push_back(*d);
  }
  EXPECT_EQ(samba_locks_->Size(), 0u) << "creating the drives left share locks behind";

  // Two callers write overlapping sets, named in opposite orders, at the same time.
  const std::vector<model::SharedDrive> forward = drives;
  const std::vector<model::SharedDrive> backward(drives.rbegin(), drives.rend());
  auto writer = [this](std::vector<model::SharedDrive> list) {
    // The launch policy is given because a deferred task would not start until someone waits for
    // it without a time limit, and wait_for would then never report ready. The list is captured by
    // value, so each thread works on its own copy.
    return std::async(std::launch::async, [this, list] {
      for (int i = 0; i < 10; ++i) {
        auto st = mgr_->UpdateSharedDrivesSambaConfig(ctx_, list);
        EXPECT_TRUE(st) << st.error().message();
        // Single updates are mixed in with the batches, so both ways of taking a share lock
        // compete with each other: the first writer does this with A, the second with C.
        EXPECT_TRUE(mgr_->UpdateSharedDriveSambaConfig(ctx_, nullptr, list.front()));
      }
    });
  };
  auto one = writer(forward);
  // The first writer passes A, B, C and this one C, B. If locks were taken in the order given, one
  // could hold B and wait for C while the other held C and waited for B, and neither would go on.
  // Ten rounds give them repeated chances to meet.
  auto two = writer({backward[0], backward[1]});
  WaitOrAbort(one, "forward writer");
  WaitOrAbort(two, "backward writer");

  // A drive named twice in one batch is written once.
  auto twice = std::async(std::launch::async, [&] {
    // Taking the lock of B a second time while still holding it would block forever, so duplicates
    // have to be dropped before locking. The call runs on its own thread so that the wait for it
    // has a deadline.
    auto st = mgr_->UpdateSharedDrivesSambaConfig(ctx_, {drives[1], drives[0], drives[1]});
    EXPECT_TRUE(st) << st.error().message();
  });
  WaitOrAbort(twice, "batch naming a drive twice");

  // The lock table holds entries only while they are in use; otherwise it would grow with every
  // drive ever written.
  EXPECT_EQ(samba_locks_->Size(), 0u) << "share locks outlived their use";
  for (const auto& d : drives) EXPECT_TRUE(fs::exists(Installed(d.id))) << d.name;
}

// Records what the retention sweep was told.
class FakeQuiescer final : public WormQuiescer {
 public:
  // Records the name of the folder that contains the data path, so a path ending in Vault/.data is
  // noted as "Vault". It always succeeds, which means a deletion in these tests is never stopped
  // by the quiescing itself.
  pellix::Status QuiesceAndReset(const pellix::Context&, const std::string& id, const std::string& data) override {
    std::lock_guard lock(mu);
    calls.push_back("quiesce " + id + " " + fs::path(data).parent_path().filename().string());
    return pellix::Ok();
  }
  void Resume(const std::string& id) override {
    std::lock_guard lock(mu);
    calls.push_back("resume " + id);
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

TEST_F(SharedDriveTest, DrivesWithRetentionAreQuiescedForTheirTeardownAndResumedWhenItFails) {
  auto q = std::make_shared<FakeQuiescer>();
  mgr_->SetWormQuiescer(q);
  auto vault = mgr_->Create(ctx_, {.name = "Vault", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1",
                                   .worm = model::WormDriveConfig{.mode = "enterprise"}});
  ASSERT_TRUE(vault) << vault.error().message();
  ASSERT_TRUE(mgr_->Create(ctx_, {.name = "Plain", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"}));
  ASSERT_TRUE(mgr_->OperateSharedDrives(ctx_, "deactivate", {"Vault", "Plain"}).status);
  const std::string id = tvorm::ToString(vault->id);

  // The fault hits the dataset deletion, which comes after the quiescing. The deletion fails with
  // the drive already at rest, and the manager has to resume it because the drive stays.
  Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_DRIVE_DELETE"}, {"status", 500}});
  model::SharedDrive del;
  del.name = "Vault";
  EXPECT_FALSE(mgr_->Delete(ctx_, del));
  Ctl({{"cmd", "configsvc.fault.clear"}});
  EXPECT_EQ(q->calls, (std::vector<std::string>{"quiesce " + id + " Vault", "resume " + id}));
  model::SharedDrive plain;
  plain.name = "Plain";
  ASSERT_TRUE(mgr_->Delete(ctx_, plain));
  // Delete writes into the record it is given, so the second attempt starts from a fresh one and
  // takes nothing over from the failed attempt.
  del = model::SharedDrive{};
  del.name = "Vault";
  ASSERT_TRUE(mgr_->Delete(ctx_, del));
  // The calls are quiesce and resume from the failed attempt and quiesce from the successful one.
  // A deletion that succeeds has nothing left to resume, and "Plain" added no call.
  EXPECT_EQ(q->calls.size(), 3u) << "a drive without retention is not quiesced";
}

TEST_F(SharedDriveTest, ARemovedPoolTakesItsDrivesOfAnyStatusAndLeavesTheOtherPools) {
  auto q = std::make_shared<FakeQuiescer>();
  std::map<std::string, Uuid> ids;
  // Three drives on p1 differ in what might get them overlooked: A is active and has retention,
  // Off is deactivated, Iso is marked as isolated. Other is on p2 and must survive.
  for (auto [name, pool] : {std::pair{"A", "p1"}, {"Off", "p1"}, {"Iso", "p1"}, {"Other", "p2"}}) {
    auto d = mgr_->Create(ctx_, {.name = name, .quota = 1, .create_tvdc_drive = true, .storage_pool_id = pool,
                                 .worm = std::string(name) == "A" ? std::optional(model::WormDriveConfig{.mode = "compliance"})
                                                                  : std::nullopt});
    ASSERT_TRUE(d) << d.error().message();
    ids[name] = d->id;
  }
  ASSERT_TRUE(mgr_->OperateSharedDrives(ctx_, "deactivate", {"Off"}).status);
  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE shared_drives SET nfs_isolated = true WHERE name = 'Iso'"));
  // Active drives go as well, unlike with Delete, which refuses them. The result holds the ids of
  // the removed drives, and their order is not checked, hence the sorting.
  auto gone = DeleteWormAwareDrivesForPool(*pellix::logger::Discard(), *mgr_, q, "p1");
  std::sort(gone.begin(), gone.end());
  std::vector<std::string> want = {tvorm::ToString(ids["A"]), tvorm::ToString(ids["Off"]), tvorm::ToString(ids["Iso"])};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(gone, want);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 1);
  // Only A has retention, so it alone is quiesced, and nothing is resumed since its row is gone
  // for good.
  EXPECT_EQ(q->calls, std::vector<std::string>{"quiesce " + tvorm::ToString(ids["A"]) + " A"});
  // Nothing is asked of the datasets of a pool that is gone.
  EXPECT_TRUE(fs::is_directory(SharedDir("p1") + "/A"));
}

TEST_F(SharedDriveTest, NamesBecomeOneSafeFolderInsideTheSharedFolder) {
  for (const std::string name : {"../escape", "a/b", "-rf", ".."}) {
    SCOPED_TRACE(name);
    auto d = mgr_->Create(ctx_, {.name = name, .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"});
    ASSERT_TRUE(d) << d.error().message();
    // The name is kept exactly as given; only the folder name derived from it is changed into a
    // single path segment.
    EXPECT_EQ(d->name, name);
    EXPECT_TRUE(pellix::path::IsSafeSegment(d->on_disk_name)) << d->on_disk_name;
    EXPECT_TRUE(fs::is_directory(SharedDir("p1") + "/" + d->on_disk_name));
  }
  // Used as they are, "../escape" would create a folder one level above the shared folder, and
  // "a/b" would create a folder "a" inside it with the drive nested below.
  EXPECT_FALSE(fs::exists(sim_->sandbox() + "/volume/p1/.srv/escape"));
  EXPECT_FALSE(fs::exists(SharedDir("p1") + "/a"));
}

// A batch names drives in any letter case; its status change reaches that one row only,
// never a drive whose name differs only in case nor a USB volume labelled alike.
TEST_F(SharedDriveTest, ABatchByNameChangesTheOneDriveItFinds) {
  auto d = mgr_->Create(ctx_, {.name = "Team", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"});
  ASSERT_TRUE(d) << d.error().message();
  // An older state's drive whose name differs only in case.
  auto other = mgr_->Create(ctx_, {.name = "Other", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p2"});
  ASSERT_TRUE(other) << other.error().message();
  const Uuid pair = other->id;
  // Create refuses a name that differs only in case from an existing one, so such a pair can only
  // be set up by renaming the row directly.
  ASSERT_TRUE(Db()->Query(ctx_, "UPDATE shared_drives SET name = 'team' WHERE id = $1", tvorm::ToString(pair)));
  // The USB volume carries exactly the drive's name, so only its type tells the two rows apart in
  // a lookup by name.
  ASSERT_TRUE(Db()->Query(ctx_, "INSERT INTO shared_drives (id, quota, type, name) VALUES ($1, -1, 'usb', 'Team')",
                          tvorm::ToString(tvorm::NewUuid())));
  auto r = mgr_->OperateSharedDrives(ctx_, "deactivate", {"TEAM"});
  ASSERT_TRUE(r.status) << r.status.error().message();
  ASSERT_EQ(r.done.size(), 1u);
  const Uuid first = r.done[0].id;
  // "TEAM" matches neither spelling exactly, so either drive of the pair may be picked. What
  // counts is that exactly one row changes.
  EXPECT_TRUE(first == d->id || first == pair);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE status = 'deactivated'"), 1);
  // Each spelling of the pair is its own drive.
  r = mgr_->OperateSharedDrives(ctx_, "deactivate", {first == d->id ? "team" : "Team"});
  ASSERT_TRUE(r.status) << r.status.error().message();
  // The exact spelling has to win over a match in another case: picking the twin, which is already
  // deactivated, would have failed the call.
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE status = 'deactivated'"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives WHERE type = 'usb' AND status = 'active'"), 1);
}

TEST_F(SharedDriveTest, DeactivationRemovesTheShareAndDeletionRemovesRowFolderAndMembers) {
  const Uuid ann = AddUser("ann");
  auto d = mgr_->Create(ctx_, {.name = "Team", .quota = 1, .members = {{ann, "admin"}}, .create_tvdc_drive = true,
                               .storage_pool_id = "p1"});
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_TRUE(fs::exists(Installed(d->id)));

  // An active drive is not deleted and runs no hook.
  int pre = 0, post = 0;
  // The counters show that the hooks run once for a deletion that goes through and that a refused
  // deletion does not reach them.
  mgr_->AddPreDeleteFn([&](const tvpath::DrivePathPtr&) { ++pre; });
  mgr_->AddPostDeleteFn([&](const tvpath::DrivePathPtr&) { ++post; });
  model::SharedDrive rec;
  rec.name = "Team";
  auto st = mgr_->Delete(ctx_, rec);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrSharedDriveNotDeactivated)) << st.error().message();
  EXPECT_EQ(pre, 0);

  auto r = mgr_->OperateSharedDrives(ctx_, "deactivate", {"Team", "Missing"});
  // A batch can succeed in part: "Team" is done and "Missing" is listed as failed, while status is
  // an error for the whole. Callers have to read done even when status reports failure.
  ASSERT_EQ(r.done.size(), 1u);
  EXPECT_EQ(r.done[0].status, "deactivated");
  EXPECT_EQ(r.failed, std::vector<std::string>{"Missing"});
  EXPECT_FALSE(r.status);
  EXPECT_FALSE(fs::exists(Installed(d->id)));
  r = mgr_->OperateSharedDrives(ctx_, "deactivate", {"Team"});
  ASSERT_FALSE(r.status);
  // Deactivating twice is an error and not a silent success.
  EXPECT_TRUE(pellix::Is(r.status.error(), kErrSharedDriveNotActive));
  // The drive is not active at this point either, yet the error is about the operation: an unknown
  // one is refused before the drive's status matters.
  EXPECT_TRUE(pellix::Is(mgr_->OperateSharedDrives(ctx_, "rename", {"Team"}).status.error(), kErrInvalidBatchOperation));

  model::SharedDrive del;
  del.name = "Team";
  ASSERT_TRUE(mgr_->Delete(ctx_, del));
  EXPECT_EQ(pre, 1);
  EXPECT_EQ(post, 1);
  // Delete fills the caller's record with the members the drive had. Their rows are gone
  // afterwards, so this is where a caller can still learn who was affected.
  ASSERT_TRUE(del.members);
  ASSERT_EQ(del.members->size(), 1u);
  EXPECT_EQ(del.members->at(0).role, "admin");
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM shared_drives_users_roles"), 0);
  EXPECT_FALSE(fs::exists(SharedDir("p1") + "/Team"));
  // The folder has left its place, and the deletion leaves one entry under .deleted.
  EXPECT_EQ(Entries(sim_->sandbox() + "/volume/p1/.srv/.tavix-drive/.deleted").size(), 1u);
  EXPECT_FALSE(fs::exists(Installed(d->id)));
  // Three events in all: the creation, the deactivation and the deletion. The refused deletion,
  // the partly failed batch's missing name, the second deactivation and the unknown operation add
  // none.
  ASSERT_TRUE(Eventually([&] { return Actions().size() == 3; }));
  EXPECT_TRUE(std::ranges::count(Actions(), std::string("delete Team")) == 1);
}

TEST_F(SharedDriveTest, AFailedDatasetDeletionRestoresTheRowWithItsMembers) {
  const Uuid ann = AddUser("ann");
  ASSERT_TRUE(mgr_->Create(ctx_, {.name = "Team", .quota = 1, .members = {{ann, "editor"}}, .create_tvdc_drive = true,
                                  .storage_pool_id = "p1"}));
  ASSERT_TRUE(mgr_->OperateSharedDrives(ctx_, "deactivate", {"Team"}).status);
  Ctl({{"cmd", "configsvc.fault"}, {"op", "OP_DRIVE_DELETE"}, {"status", 500}});
  model::SharedDrive del;
  del.name = "Team";
  EXPECT_FALSE(mgr_->Delete(ctx_, del));
  Ctl({{"cmd", "configsvc.fault.clear"}});
  // The row comes back with the status it had before the attempt, so the deletion can simply be
  // tried again, and the member comes back with the same role.
  auto got = mgr_->GetSharedDrive(ctx_, "Team", {.with_members = true});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, "deactivated");
  ASSERT_EQ(got->members->size(), 1u);
  EXPECT_EQ(got->members->at(0).role, "editor");
  EXPECT_TRUE(fs::is_directory(SharedDir("p1") + "/Team"));
}

TEST_F(SharedDriveTest, ListsShowWhatAUserReaches) {
  const Uuid boss = AddUser("boss", true);
  const Uuid ann = AddUser("ann");
  const Uuid cid = AddUser("cid");
  ASSERT_TRUE(mgr_->Create(ctx_, {.name = "A", .quota = 1, .members = {{ann, "viewer"}}, .create_tvdc_drive = true,
                                  .storage_pool_id = "p1"}));
  ASSERT_TRUE(mgr_->Create(ctx_, {.name = "B", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"}));
  ASSERT_TRUE(mgr_->OperateSharedDrives(ctx_, "deactivate", {"B"}).status);
  // Uses EXPECT and then tests the result by hand, because the ASSERT macros return without a
  // value and cannot be used in a function that returns one. The names are sorted, as the order of
  // the listing is not checked.
  auto names = [&](GetOptions o) {
    std::vector<std::string> out;
    auto list = mgr_->GetSharedDrives(ctx_, o);
    EXPECT_TRUE(list) << list.error().message();
    if (list) {
      for (const auto& d : *list) out.push_back(d.name);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names({}), (std::vector<std::string>{"A", "B"}));
  // boss is a member of neither drive and still sees both, the deactivated one included. ann sees
  // only the drive she belongs to, and cid, who belongs to none, gets an empty list and no error.
  EXPECT_EQ(names({.user_id = boss}), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(names({.user_id = ann}), (std::vector<std::string>{"A"}));
  EXPECT_EQ(names({.user_id = cid}), (std::vector<std::string>{}));
  EXPECT_EQ(names({.status = "active"}), (std::vector<std::string>{"A"}));
}

// A listing with snapshots and backups: each drive's summary (empty for one the overview
// does not name) and the tasks that back the whole drive up, a task of two drives under both;
// rsync tasks (backups into this console), folders inside a drive and tasks whose folders
// cannot be read add none. A failed source fails the listing in its own words.
TEST_F(SharedDriveTest, ListsCarrySnapshotsAndTheTasksThatBackEachDriveUp) {
  const Uuid ann = AddUser("ann");
  auto a = mgr_->Create(ctx_, {.name = "A", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"});
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(mgr_->Create(ctx_, {.name = "B", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"}));
  ASSERT_TRUE(mgr_->Create(ctx_, {.name = "C", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"}));
  auto task = [&](const std::string& name, const std::string& type, std::vector<std::string> dirs) {
    model::RemoteBackupTask t;
    t.id = tvorm::NewUuid();
    t.name = name;
    t.remote.type = type;
    t.created_by.id = ann;
    t.created_by.username = "ann";
    for (auto& d : dirs) t.source_dirs.items.push_back(d);
    return t;
  };
  // Each row tests one rule. "A and B" also names a personal folder, which is passed over without
  // harm. "broken" names a drive that does not exist, and that drops the whole task, so even its
  // valid folder "/shared/C" does not count for C.
  std::vector<model::RemoteBackupTask> tasks = {
      task("whole A", "smb", {"/shared/A"}),
      task("A and B", "s3", {"/shared/B", "/personal/" + tvorm::ToString(tvorm::NewUuid()), "/shared/A"}),
      task("into here", "rsync", {"/shared/C"}),
      task("inside C", "smb", {"/shared/C/docs"}),
      task("broken", "smb", {"/shared/Nowhere", "/shared/C"}),
  };
  model::SharedDriveSnapshotSummary s;
  s.shared_drive_id = a->id;
  s.total_count = 4;
  bool fail_overview = false, fail_tasks = false;
  Deps deps = ManagerDeps();
  auto written = std::make_shared<pellix::logger::MemoryWriter>();
  deps.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, written);
  // Both sources read their flags by reference, so the same manager can be made to fail later
  // without being built again.
  deps.shared_snapshot_overview = [&]() -> pellix::Result<std::vector<model::SharedDriveSnapshotSummary>> {
    if (fail_overview) return pellix::Fail(pellix::Errorf("snapshot manager down"));
    return std::vector<model::SharedDriveSnapshotSummary>{s};
  };
  deps.remote_backup_tasks = [&]() -> pellix::Result<std::vector<model::RemoteBackupTask>> {
    if (fail_tasks) return pellix::Fail(pellix::Errorf("task store down"));
    return tasks;
  };
  auto mgr = NewManager(std::move(deps));
  auto list = mgr->GetSharedDrives(ctx_, {.with_snapshot = true, .with_remote_backup = true});
  ASSERT_TRUE(list) << list.error().message();
  using Row = std::pair<std::int64_t, std::vector<std::string>>;
  // Keyed by drive name: the snapshot count and the names of the tasks. The names are compared in
  // order, so a drive lists its tasks in the order the source returned them. C is named by three
  // tasks and ends up with none.
  std::map<std::string, Row> got;
  for (const auto& d : *list) {
    std::vector<std::string> names;
    for (const auto& t : d.remote_backup_tasks) names.push_back(t.name);
    got[d.name] = {d.snapshot_summary.total_count, names};
  }
  EXPECT_EQ(got["A"], (Row{4, {"whole A", "A and B"}}));
  EXPECT_EQ(got["B"], (Row{0, {"A and B"}}));
  EXPECT_EQ(got["C"], (Row{0, {}}));
  // tasks[4] is "broken": it is left out of the listing, but the log names it by its id.
  const std::string told = "got shared drive list from remote backup task (" + tvorm::ToString(tasks[4].id) + ") err";
  const auto lines = written->Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(told) != std::string::npos; }))
      << told;
  // Without the options nothing is asked.
  fail_overview = fail_tasks = true;
  // Both sources would fail now, so a listing that succeeds shows that neither was asked.
  ASSERT_TRUE(mgr->GetSharedDrives(ctx_, {}));
  struct Case {
    std::string name;
    GetOptions options;
    std::string want;
  } cases[] = {
      {"snapshots", {.with_snapshot = true},
       "got shared drive snapshot map err: got shared drive snapshot overview err: snapshot manager down"},
      {"backup tasks", {.with_remote_backup = true},
       "got shared drive remote backup tasks map err: got remote backup tasks err: task store down"},
  };
  // Both sources are still failing, but each case asks for one of them, so the message can only
  // come from that one.
  for (const auto& c : cases) {
    auto failed = mgr->GetSharedDrives(ctx_, c.options);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().message(), c.want) << c.name;
  }
}

// The encryption of each drive, read and listed: "unencrypted" without a record; with one,
// its status, and migrating while the mode migration works on that drive.
TEST_F(SharedDriveTest, DrivesTellTheirEncryptionAndWhetherTheMigrationWorksOnThem) {
  // An empty status means that the drive gets no encryption record at all.
  std::map<std::string, std::string> status{{"Plain", ""}, {"Sealed", "encrypted"}, {"Moving", "encrypted"}};
  std::set<model::Uuid> migrating;
  for (const auto& [name, st] : status) {
    auto d = mgr_->Create(ctx_, {.name = name, .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"});
    ASSERT_TRUE(d) << d.error().message();
    if (name != "Sealed") migrating.insert(d->id);  // the plain one too: it has no record
    if (st.empty()) continue;
    ASSERT_TRUE(Db()->Query(ctx_,
                            "INSERT INTO shared_drive_encryptions (id, status, error_code, error_metadata, shared_drive_id) "
                            "VALUES (gen_random_uuid(), $1, '', '{}'::jsonb, $2)",
                            st, tvorm::ToString(d->id)));
  }
  Deps deps = ManagerDeps();
  // Answers from the set filled above, which holds Plain and Moving but not Sealed.
  deps.shared_drive_migrating = [&](const model::Uuid& id) { return migrating.contains(id); };
  auto mgr = NewManager(std::move(deps));
  using Want = std::pair<std::string, bool>;
  // Plain is in the migrating set and must still read false, because without a record there is
  // nothing to migrate. Sealed has a record but is not in the set; only Moving has both.
  const std::map<std::string, Want> want{
      {"Plain", {"unencrypted", false}}, {"Sealed", {"encrypted", false}}, {"Moving", {"encrypted", true}}};
  auto list = mgr->GetSharedDrives(ctx_, {.with_encryption = true});
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  for (const auto& d : *list) {
    EXPECT_EQ((Want{d.encryption_status, d.encryption_migrating}), want.at(d.name)) << "listed " << d.name;
    // The same drive is read singly as well, so the listing and the single read cannot drift
    // apart.
    auto one = mgr->GetSharedDrive(ctx_, d.name, {.with_encryption = true});
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ((Want{one->encryption_status, one->encryption_migrating}), want.at(d.name)) << "read " << d.name;
  }
}

TEST_F(SharedDriveTest, OrphanDescriptionsAreRemoved) {
  auto d = mgr_->Create(ctx_, {.name = "Keep", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"});
  ASSERT_TRUE(d);
  const std::string dir = sim_->sandbox() + "/etc/samba/config.d/";
  const std::string orphan = tvorm::ToString(tvorm::NewUuid());
  // A file named by a UUID that belongs to no drive is an orphan. A file whose name is not a UUID
  // is no share description of a drive, and the cleanup has to leave it alone.
  std::ofstream(dir + orphan + ".json") << "{}";
  std::ofstream(dir + "not-a-uuid.json") << "{}";
  ASSERT_TRUE(mgr_->RemoveInvalidSambaConfigs(ctx_));
  std::vector<std::string> want{"not-a-uuid.json", tvorm::ToString(d->id) + ".json"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Entries(dir), want);
}

}  // namespace
}  // namespace tavix::shareddrive
