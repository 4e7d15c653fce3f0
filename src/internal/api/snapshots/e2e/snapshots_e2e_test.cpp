// The snapshot settings, resource, restoration and deletion routes end to end: the real
// snapshot manager and deferred-deletion cleaner over PostgreSQL, with the simulator's
// configuration service taking, restoring and deferring real snapshots of a shared drive.
#include <atomic>
#include <filesystem>
#include <future>
#include <fstream>
#include <mutex>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "internal/snapshot/testing/quiet_deps.h"
#include "internal/api/apitest/apitest.h"
#include "internal/api/filters.h"
#include "internal/api/register.h"
#include "internal/api/snapshots/quiet_deps_test.h"
#include "internal/api/snapshots/resources/quiet_deps_test.h"
#include "internal/api/snapshots/drives.h"
#include "internal/api/snapshots/restore/restore_mismatch.h"
#include "internal/api/snapshots/resources/resources.h"
#include "internal/api/snapshots/settings/settings.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/snapshot/cleaner/cleaner.h"
#include "internal/snapshot/cleaner_queue.h"
#include "internal/snapshot/facts_test.h"
#include "internal/snapshot/path/path.h"
#include "internal/snapshot/simdrive_test.h"
#include "internal/subvol/cleaner.h"
#include "pellix/http/httptest/httptest.h"
#include "pellix/http/router/router.h"
#include "pellix/testing/eventually.h"
#include "pkg/tvorm/codec.h"
#include "settings_snapshots.pb.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::api::snapshots {
namespace {

namespace dc = drive_config::client;
namespace fs = std::filesystem;
namespace json = boost::json;
using model::Uuid;
using pellix::testing::Eventually;

// Used where a test calls the controller's take, the configuration client or the cleaner directly,
// outside any request.
const pellix::Context kCtx = pellix::Context::Background();
// Gives the one text form of an id that SQL parameters, request paths, the sign-in header and the
// expected JSON share, so values from different places compare equal as strings.
std::string S(const Uuid& id) { return tvorm::ToString(id); }

// The tracker's database source, with the identity service's users given by the test.
class Source final : public snapshot::deletion::Source {
 public:
  // Takes over both arguments. The database source is held by shared pointer, and the user map is
  // fixed for the life of the object.
  Source(std::shared_ptr<snapshot::deletion::Source> db, std::map<Uuid, model::UserIDName> users)
      : db_(std::move(db)), users_(std::move(users)) {}
  // This and the four queries after it go to the database source unchanged, so the tracker sees
  // the rows the test inserted; only the two identity lookups further down are answered here.
  pellix::Result<model::UserIDName> PersonalDriveOwner(const pellix::Context& ctx, const Uuid& id) override {
    return db_->PersonalDriveOwner(ctx, id);
  }
  pellix::Result<model::SharedDriveIDName> SharedDrive(const pellix::Context& ctx, const Uuid& id) override {
    return db_->SharedDrive(ctx, id);
  }
  pellix::Result<bool> IsManager(const pellix::Context& ctx, const std::string& id) override {
    return db_->IsManager(ctx, id);
  }
  pellix::Result<std::vector<Uuid>> GroupIDs(const pellix::Context& ctx, const std::string& id) override {
    return db_->GroupIDs(ctx, id);
  }
  pellix::Result<std::vector<snapshot::deletion::VisibleDrive>> Drives(const pellix::Context& ctx, const std::string& id,
                                                                       bool manager, const std::vector<Uuid>& groups) override {
    return db_->Drives(ctx, id, manager, groups);
  }
  // Answers with a copy of the whole map and cannot fail. It need not agree with the users table,
  // because the two are filled separately.
  pellix::Result<std::map<Uuid, model::UserIDName>> IdentityUsers(const pellix::Context&) override { return users_; }
  // An id outside the map is a kNotFound error rather than an empty name. The fixture lists ann
  // and boss, so a lookup of anyone else takes that branch.
  pellix::Result<model::UserIDName> IdentityUser(const pellix::Context&, const Uuid& id) override {
    auto it = users_.find(id);
    if (it == users_.end()) return pellix::Fail(pellix::Error(pellix::Kind::kNotFound, "user not found"));
    return it->second;
  }

 private:
  std::shared_ptr<snapshot::deletion::Source> db_;
  std::map<Uuid, model::UserIDName> users_;
};

// What is kept of one report: the type of the legacy event and the protobuf name of the new
// message. The payload is dropped, so tests can compare kinds and numbers of events but not their
// texts.
struct Event {
  std::string legacy_type;
  std::string message;
};

// Builds the real manager, cleaner and deletion tracker once per test and puts their routes behind
// two in-process routers, while the database and the simulator are shared by the suite. A request
// goes in through Call, changes rows and real folders, and leaves its reports in events_ and its
// deferred deletions in the cleaner. The cleaner is made but not started, and its commits wait on
// a gate that Release opens. A test that needs the queue to drain must start the cleaner and open
// the gate itself.
class SnapshotRoutesE2E : public model::modeltest::MigratedTest {
 protected:
  // The database comes up before the simulator, and TearDownTestSuite takes them down in the
  // opposite order. The simulator is given a single pool, p1, and the ids in the rows and paths of
  // SetUp must match it.
  static void SetUpTestSuite() {
    MigratedTest::SetUpTestSuite();
    snapshot::testing::SuiteSim::Start({{"pools", json::array{json::object{{"id", "p1"}}}}});
  }
  static void TearDownTestSuite() {
    snapshot::testing::SuiteSim::Stop();
    MigratedTest::TearDownTestSuite();
  }
  // Returns a reference to the suite's own pointer, so SetUp can tell by a null pointer that the
  // simulator did not start, and no test takes ownership of it.
  static std::unique_ptr<tavsim::testing::Sim>& Sim() { return snapshot::testing::SuiteSim::Get(); }

  // The order matters: tables and drive folder first, then cleaner, manager and tracker, then the
  // routes that capture them. The lambdas copy shared pointers at the moment they are made, so a
  // member assigned after its lambda would be captured as null.
  void SetUp() override {
    MigratedTest::SetUp();
    ASSERT_TRUE(Sim());
    // The tests share one database, so rows of the previous test must go, or counts such as the
    // single drive in the overview would be wrong. Rows that point at others are deleted first:
    // snapshot rows before drives, memberships before users, and users before the policies they
    // apply.
    ExecScript(
        "DELETE FROM shared_drive_snapshot_runs; DELETE FROM shared_drive_snapshots; "
        "DELETE FROM shared_drive_snapshot_settings; DELETE FROM shared_drive_snapshot_removals; "
        "DELETE FROM shared_drives; DELETE FROM personal_drive_snapshot_runs; DELETE FROM personal_drive_snapshots; "
        "DELETE FROM personal_drive_snapshot_settings; DELETE FROM groups_users; DELETE FROM users; DELETE FROM policies;");
    auto [client, st] = dc::NewClient("unix", Sim()->Socket("configsvc"));
    ASSERT_TRUE(st) << st.error().message();
    client_ = client;
    // The simulator's files outlive a test, so the folder name is made from the test's new drive
    // id: an id beginning 1b9d6bcd gives team_1b9d6bcd. The same dir_ goes into on_disk_name
    // below, and the two must agree for the routes to find the folder.
    srv_ = Sim()->sandbox() + "/volume/p1/.srv/.tavix-drive";
    dir_ = "team_" + S(drive_).substr(0, 8);
    // A fatal assertion inside a helper returns only from that helper. The wrapper makes SetUp
    // stop as well, instead of going on without a drive.
    ASSERT_NO_FATAL_FAILURE(snapshot::testing::PrepareTeamDrive(*client_, *Sim(), "p1", srv_, dir_, "ann"));
    // This setting lives outside the fixture, so TearDown sets it back to empty for whatever runs
    // next in the process.
    snapshot::path::SetMetadataDir(".snapmeta");
    // The pool row is not among those cleared above, so from the second test on it is already
    // there and the insert must tolerate it.
    Exec("INSERT INTO storage_pools (id, number, prefer_raid_level) VALUES ('p1', 1, 'raid1') ON CONFLICT DO NOTHING");
    Exec("INSERT INTO shared_drives (id, quota, type, name, on_disk_name, status, storage_pool_id) "
         "VALUES ($1::uuid, 0, 'shared', 'Team', $2, 'active', 'p1')",
         S(drive_), dir_);
    Exec("INSERT INTO users (id, created_at, updated_at, username, status) VALUES ($1::uuid, now(), now(), 'boss', 'active')",
         S(boss_));
    // Membership in this group is what makes boss a manager. ann gets no such row and stays an
    // ordinary user.
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID), S(boss_));
    // ann: a user with a personal drive on the pool.
    Exec("INSERT INTO policies (id, name, quota, storage_pool_id, enable, type, created_at, updated_at) VALUES ($1::uuid, 'ann', 100, 'p1', true, 'personal', now(), now())",
         S(ann_policy_));
    // The applied policy ties ann to her personal drive. Its id is what her summary shows as the
    // storage profile, and it also serves as the id of her drive.
    Exec("INSERT INTO users (id, created_at, updated_at, username, status, applied_policy_id) "
         "VALUES ($1::uuid, now(), now(), 'ann', 'active', $2::uuid)",
         S(ann_), S(ann_policy_));

    subvol::Deps cd;
    // Commits wait until the test lets them go, so the queue can be watched while the
    // cleaner works.
    cd.commit = [c = client_, gate = released_](const pellix::Context& ctx, const std::string& id, const std::string& root) {
      gate.wait();
      return c->DriveCommitDeletion(ctx, id, {dc::WithRootPath(root)});
    };
    // The cleaner is told that p1 is provisioned. The id must be the one that OnStoragePoolReady
    // is given in the test that starts the cleaner.
    cd.pool_states = [] {
      return std::map<std::string, multipool::ProvisionState>{{"p1", multipool::ProvisionState::kProvisioned}};
    };
    cd.notify_busy = [](bool) {};  // nobody watches the cleaner turn busy
    // Only constructed here. Until a test calls Start, removed snapshots can queue up without a
    // commit being attempted.
    auto made = subvol::NewCleaner(pellix::logger::Discard(), subvol::Settings{.queue_size = 100}, std::move(cd));
    ASSERT_TRUE(made) << made.error().message();
    cleaner_ = *made;
    // The manager gets the same client and database as the fixture, so its effects can be read
    // back with plain SQL. Its deletion queue reaches the cleaner through a getter that holds a
    // copy of cleaner_, which is why the cleaner has to exist first.
    snapshot::ManagerDeps md{
        .db = Db(),
        .tvdc = client_,
        .logger = pellix::logger::Discard(),
        .cron = cron::New(pellix::logger::Discard()),
        .system = std::make_shared<snapshot::testing::SetUpSystem>(),
        .pools = std::make_shared<snapshot::testing::OneProvisionedPool>(),
        .deletions = std::make_shared<snapshot::CleanerQueue>(
            [c = cleaner_]() -> std::shared_ptr<const subvol::Cleaner> { return c; }),
        .cleaner = snapshot::cleaner::NewResourceCleaner(Db(), snapshot::cleaner::NewClientDeleter(client_),
                                                         pellix::logger::Discard()),
        .storage_kind = "btrfs"};
    // Every drive, shared or personal, is placed on p1 without a lookup. This must be set before
    // md is moved into the manager below.
    md.pool_of = [](bool, const std::string&) -> pellix::Result<std::string> { return std::string("p1"); };
    ::tavix::snapshot::snapshottest::QuietCollaborators(md);
    manager_ = std::make_shared<snapshot::Manager>(std::move(md));
    auto drives = std::make_shared<const drives::Drives>(Db(), drives::NoGroups());
    // Both users are listed with first and last names, so a deletion answer can name either one
    // without a running identity service.
    auto source = std::make_shared<Source>(
        snapshot::deletion::NewDatabaseSource(Db(), drives, drives::NoGroups(), nullptr),
        std::map<Uuid, model::UserIDName>{{ann_, model::UserIDName{.id = ann_, .first_name = "Ann", .last_name = "Lee"}},
                                          {boss_, model::UserIDName{.id = boss_, .first_name = "Big", .last_name = "Boss"}}});
    tracker_ = snapshot::deletion::NewDeletionManager(source, nullptr, pellix::logger::Discard());
    // Passes each change of the cleaner's pending list to the tracker, which the resource routes
    // are given below. It is installed before any test starts the cleaner, so no change is missed.
    cleaner_->SetOnChangeHook([t = tracker_](const std::string& name, const std::vector<std::string>& pending) {
      t->OnSnapshotDeletionChange(name, pending);
    });

    auto sd = std::make_shared<settings::Deps>();
    sd->log = pellix::logger::Discard();
    sd->db = Db();
    sd->snapshots = manager_;
    sd->storage_kind = "btrfs";
    // Three outcomes: ann and boss are found by id, any other id is not found, and once
    // identity_down_ is set nobody is found. The flag is read at each call, so a test can switch
    // it between two requests.
    sd->identity_user = [this](std::string_view id) -> pellix::Result<model::TavosUser> {
      if (!identity_down_ && id == S(ann_)) {
        return model::TavosUser{.id = ann_, .username = "ann", .first_name = "Ann", .last_name = "Lee"};
      }
      if (identity_down_ || id != S(boss_)) return pellix::Fail(pellix::Error(pellix::Kind::kNotFound, "user not found"));
      return model::TavosUser{.id = boss_, .username = "boss", .first_name = "Big", .last_name = "Boss"};
    };
    // This list holds boss alone and does not look at identity_down_; only the single lookup above
    // can be made to fail.
    sd->identity_users = [this]() -> pellix::Result<std::map<Uuid, model::TavosUser>> {
      return std::map<Uuid, model::TavosUser>{
          {boss_, model::TavosUser{.id = boss_, .username = "boss", .first_name = "Big", .last_name = "Boss"}}};
    };
    // The lock keeps a report made on another thread from racing with Events. The message is owned
    // by this call and freed at its end, so its name is copied out.
    sd->report = [this](model::SysEvent legacy, std::unique_ptr<const sysevent::Message> message) {
      std::lock_guard lock(mu_);
      events_.push_back({legacy.type, std::string(message->GetDescriptor()->name())});
    };
    auto rd = std::make_shared<resources::Deps>();
    rd->log = pellix::logger::Discard();
    rd->db = Db();
    rd->drives = drives;
    // A fixed owner name keeps the answers independent of the accounts on the host that runs the
    // test.
    rd->name_of_uid = [](uid_t) -> pellix::Result<std::string> { return std::string("owner"); };
    rd->pending_deletions = [c = cleaner_] { return c->Items(); };
    rd->deletions = tracker_;
    activity_ = fileactivity::Service::New({.db = Db(), .drives = drives});
    resources::resourcestest::QuietCollaborators(*rd, activity_);
    router_ = pellix::http::router::New("");
    auto api = router_->SubRouter("/api");
    // Route paths start at /v1, and the subrouter puts /api in front, which gives the /api/v1
    // targets used by the tests. A route with a method outside these five would be registered
    // nowhere, so a new method needs its own line.
    auto add = [&](const brevane::restful::API& r) {
      if (r.method == "GET") api->GET(r.path, r.handler);
      if (r.method == "PUT") api->PUT(r.path, r.handler);
      if (r.method == "PATCH") api->PATCH(r.path, r.handler);
      if (r.method == "POST") api->POST(r.path, r.handler);
      if (r.method == "DELETE") api->DELETE(r.path, r.handler);
    };
    for (auto& r : settings::Routes(sd)) add(r.api);
    for (auto& r : resources::Routes(rd)) add(r.api);
    auto dd = std::make_shared<Deps>();
    // The take route logs to memory, so a take that fails unexpectedly can print the reason beside
    // the answer.
    dd->log = pellix::logger::NewWithWriter(pellix::logger::Level::kInfo, route_log_);
    dd->db = Db();
    dd->drives = drives;
    // The controller is looked up for each request from the path of the drive, through the same
    // manager that TakeDone uses. Takes made either way therefore land in the same tables and
    // count towards the same retention.
    dd->controller = [m = manager_](const drivepath::PathHelper& ph) { return m->DriveController(ph); };
    dd->storage_kind = "btrfs";
    snapshotstest::QuietCollaborators(*dd);
    for (auto& r : SharedDriveRoutes(dd)) add(r.api);
    // The restore mismatches on the daemon's router, as the wiring gives them.
    auto md_deps = std::make_shared<restore::Deps>();
    md_deps->log = pellix::logger::Discard();
    md_deps->mismatches = [m = manager_] { return m->GetMismatches(); };
    md_deps->dismiss = [m = manager_] { return m->DismissMismatches(); };
    auto filters = std::make_shared<const Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db()});
    // The /api/v2 routes live on this separate tree, behind filters that read the same database.
    // Call picks between the two by the prefix of the target.
    tree_ = NewTree(filters, {}, restore::Handlers(md_deps));
  }
  // The gate opens first, so that no commit is still waiting on it when the cleaner is stopped.
  // GoogleTest runs this even after a fatal failure in SetUp, when the service and the cleaner may
  // not have been made, hence the null checks.
  void TearDown() override {
    Release();
    if (activity_) activity_->Stop();
    if (cleaner_) cleaner_->Stop();
    manager_.reset();
    snapshot::path::SetMetadataDir("");
    tvpath::SetHostRoot("/");
  }

  struct Reply {
    int status = 0;
    std::string body;
  };
  // Runs one request to its end on the calling thread and returns the recorded answer. With no who
  // given, the caller is boss, the manager; pass &ann_ to act as an ordinary user.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "",
             const Uuid* who = nullptr) {
    auto r = pellix::http::httptest::NewRequest(method, target, body);
    r.headers.Add("X-UserId", S(who ? *who : boss_));
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    // A target that starts with /api/v2/ goes to the tree, anything else to the plain router. A
    // /v2 route added to the plain router could not be reached from here.
    if (target.starts_with("/api/v2/")) {
      tree_->AsHandler()(w, r);
    } else {
      router_->Router()->AsHandler()(w, r);
    }
    return {w.code(), w.body()};
  }
  // A take through the drive's controller that completes.
  void TakeDone(bool personal = false) {
    // The path only says which drive the controller is for. The snapshot id inside it is made up
    // and differs from the id given to the record below.
    auto ph = personal ? drivepath::NewPathHelperFromMyDriveSnapshot("ann", S(tvorm::NewUuid()), "")
                       : drivepath::NewPathHelperFromSharedDriveSnapshot("Team", S(tvorm::NewUuid()), "");
    ASSERT_TRUE(ph) << ph.error().message();
    auto c = manager_->DriveController(*ph);
    ASSERT_TRUE(c) << c.error().message();
    // Shared with the callback rather than kept as a plain local: if the wait below times out,
    // this method returns and a late callback must still find a live counter.
    auto done = std::make_shared<std::atomic<int>>(0);
    model::Snapshot s;
    s.id = tvorm::NewUuid();
    ASSERT_TRUE((*c)->TakeSnapshot(kCtx, "manual", s,
                                   {snapshot::WithCallback([done](const pellix::Status& st, const std::vector<model::Snapshot>&) {
                                     EXPECT_TRUE(st) << st.error().message();
                                     ++*done;
                                   })}));
    // Waiting here makes takes strictly one after another, so created_at follows the order of the
    // calls. A take that completes with an error also ends the wait, and the check in the callback
    // then fails the test.
    ASSERT_TRUE(Eventually([&] { return done->load() == 1; }));
  }
  std::vector<std::string> SnapshotIDs() {
    // Oldest first, so back() is the newest snapshot and the front entries are the ones a lower
    // retention removes.
    return Strings("SELECT id::text FROM shared_drive_snapshots WHERE shared_drive_id = '" + S(drive_) +
                   "' ORDER BY created_at");
  }
  std::vector<Event> Events() {
    // Returns a copy made under the lock; reports that arrive later do not show in it.
    std::lock_guard lock(mu_);
    return events_;
  }
  // The pending count of Team in the deletion answer, or -1 when it is not listed.
  int PendingOfTeam() {
    // Asks the route each time, so it can be polled. An answer other than 200 fails the test at
    // once and returns -2. That also satisfies a wait for at most zero, but the recorded failure
    // stands.
    auto got = Call("GET", "/api/v1/snapshot-deletion");
    EXPECT_EQ(got.status, 200) << got.body;
    if (got.status != 200) return -2;
    auto data = json::parse(got.body).at("data");
    const auto* shared = data.as_object().if_contains("sharedDrives");
    // A missing or null list is treated like a list without Team: both mean that nothing is
    // pending for it.
    if (shared == nullptr || !shared->is_array()) return -1;
    for (const auto& e : shared->as_array()) {
      if (e.at("sharedDrive").at("id") == json::value(S(drive_))) return static_cast<int>(e.at("count").to_number<std::int64_t>());
    }
    return -1;
  }
  // Path of a file in the live drive, whose contents sit in .data under the drive folder. Writing
  // here changes what users see, not what a snapshot holds.
  std::string Live(const std::string& rel) const { return srv_ + "/" + dir_ + "/.data/" + rel; }
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison rather than an error.
  static std::string Read(const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Setting a promise twice throws. The flag makes a second call do nothing, which is needed when
  // a test opens the gate itself and TearDown calls this again.
  void Release() {
    if (!released_once_) release_.set_value();
    released_once_ = true;
  }

  std::atomic<bool> identity_down_{false};
  std::promise<void> release_;
  // Must be declared after release_: members are initialised in declaration order, and this one
  // takes its future from the promise.
  std::shared_future<void> released_ = release_.get_future().share();
  bool released_once_ = false;
  // GoogleTest builds a new fixture object for each test, so every test has new ids and cannot
  // meet the folders of an earlier one.
  Uuid drive_ = tvorm::NewUuid(), boss_ = tvorm::NewUuid(), ann_ = tvorm::NewUuid(), ann_policy_ = tvorm::NewUuid();
  std::string dir_, srv_;
  std::shared_ptr<dc::Client> client_;
  std::shared_ptr<subvol::Cleaner> cleaner_;
  std::shared_ptr<snapshot::Manager> manager_;
  std::shared_ptr<fileactivity::Service> activity_;
  std::shared_ptr<snapshot::deletion::DeletionManager> tracker_;
  std::shared_ptr<pellix::http::router::H> router_;
  std::shared_ptr<tree::Engine> tree_;
  std::mutex mu_;
  std::vector<Event> events_;
  std::shared_ptr<pellix::logger::MemoryWriter> route_log_ = std::make_shared<pellix::logger::MemoryWriter>();
};

// A take the route has answered is stored: its row, with the description asked for and
// its creation time, is there the moment the answer is; a take that fails is answered
// as failed and leaves no row.
TEST_F(SnapshotRoutesE2E, AnAnsweredTakeIsStored) {
  // Sets a maximum of 5, above the number of takes in the test, so retention removes nothing. The
  // schedule is disabled, so the rows come from the requests alone.
  auto put = Call("PUT", "/api/v1/snapshot-settings/shared/Team",
                  R"({"MaxSnapshots": 5, "Schedule": {"Interval": 60, "Weekdays": "*", "FirstRunTime": "00:00", )"
                  R"("LastRunTime": "23:00", "Enable": false}})");
  ASSERT_EQ(put.status, 200) << put.body;
  struct Case {
    std::string name;
    json::object fault;  // on the configuration service's take
    bool stored;
  };
  // The delay of 1500 ms exposes a route that answers before the take has finished: its row would
  // not be there yet when the query runs. The second case makes the service refuse the take with
  // status 500.
  const std::vector<Case> cases = {
      {"a slow take", {{"op", "OP_DRIVE_SNAPSHOT_TAKE"}, {"delayMs", 1500}}, true},
      {"a refused take", {{"op", "OP_DRIVE_SNAPSHOT_TAKE"}, {"status", 500}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::object fault = c.fault;
    fault["cmd"] = "configsvc.fault";
    ASSERT_TRUE(Sim()->Ctl(fault));
    // The loop variable is a reference into the vector, so the pointer difference is the index:
    // the cases use "take 0" and "take 1". The row query can then tell them apart.
    const std::string description = "take " + std::to_string(&c - cases.data());
    // The refused case starts with the one row left by the slow take and must still have one
    // afterwards.
    const auto before = SnapshotIDs().size();
    const auto answer = Call("POST", "/api/v1/snapshots/shared/Team", R"({"description": ")" + description + R"("})");
    // Queried once, with no wait, because the row has to be there as soon as the answer is. A
    // stored take 0 reads as "take 0 true", where the last word says that created_at is set.
    const auto rows = Strings("SELECT description || ' ' || (created_at IS NOT NULL)::text FROM shared_drive_snapshots "
                              "WHERE shared_drive_id = '" + S(drive_) + "' AND description = '" + description + "'");
    if (c.stored) {
      EXPECT_EQ(answer.status, 200) << answer.body << ::testing::PrintToString(route_log_->Lines());
      EXPECT_EQ(rows, std::vector<std::string>{description + " true"});
    } else {
      EXPECT_EQ(answer.status, 500) << answer.body;
      EXPECT_TRUE(rows.empty());
      EXPECT_EQ(SnapshotIDs().size(), before);
    }
    // The fault stays in the shared simulator until it is cleared, so it must not reach the next
    // case or the next test.
    ASSERT_TRUE(Sim()->Ctl({{"cmd", "configsvc.fault.clear"}}));
  }
}

TEST_F(SnapshotRoutesE2E, SettingsResourcesRestorationAndDeletion) {
  // Enable is false, so no scheduled take can add to the three made below.
  const std::string schedule =
      R"("Schedule": {"Interval": 60, "Weekdays": "*", "FirstRunTime": "00:00", "LastRunTime": "23:00", "Enable": false})";
  auto put = Call("PUT", "/api/v1/snapshot-settings/shared/Team", R"({"MaxSnapshots": 5, )" + schedule + "}");
  ASSERT_EQ(put.status, 200) << put.body;
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(TakeDone());
  auto ids = SnapshotIDs();
  ASSERT_EQ(ids.size(), 3u);
  const std::string newest = ids.back();

  // The overview counts the drive's real snapshots.
  auto overview = Call("GET", "/api/v1/systems/snapshot");
  ASSERT_EQ(overview.status, 200) << overview.body;
  const auto shared = json::parse(overview.body).at("data").at("shared").as_array();
  ASSERT_EQ(shared.size(), 1u) << overview.body;
  EXPECT_EQ(shared[0].at("sharedDrive").at("name"), "Team");
  EXPECT_EQ(shared[0].at("totalCount"), 3) << overview.body;
  EXPECT_EQ(shared[0].at("maxCount"), 5) << overview.body;

  // A file read out of the newest snapshot, and restored over the changed live file.
  auto read = Call("GET", "/api/v1/snapshot-resources/snapshot/shared/Team/" + newest + "/doc.txt");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(json::parse(read.body).at("data").at("name"), "doc.txt") << read.body;
  // The temporary stream is closed at the end of this statement, so the new text is on disk before
  // the restoration request is sent.
  std::ofstream(Live("doc.txt")) << "version 2";
  auto restored = Call("POST", "/api/v1/snapshot-resource-restorations",
                       R"({"URLPath": "/snapshot/shared/Team/)" + newest + R"(/doc.txt"})");
  ASSERT_EQ(restored.status, 200) << restored.body;
  // The restoration overwrites the live file: "version 2", written after the takes, is replaced by
  // what the snapshot held.
  EXPECT_EQ(Read(Live("doc.txt")), "version 1");

  // Lowering the retention removes the two oldest, one event each.
  auto patch = Call("PATCH", "/api/v1/snapshot-settings/shared/Team", R"({"MaxSnapshots": 1})");
  ASSERT_EQ(patch.status, 200) << patch.body;
  // Three snapshots with a maximum of 1 leave 3 - 1 = 2 to remove, and the survivor has to be the
  // newest. The rows are gone by the time the request is answered, while the folders follow later.
  EXPECT_EQ(SnapshotIDs(), std::vector<std::string>{newest});
  auto events = Events();
  // Two removals are still reported one by one. The next test removes three and gets a single
  // event, so the change lies between two and three.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.legacy_type, "sharedDriveSnapshotDeleted");
    EXPECT_EQ(e.message, "SnapshotDeletedV1");
  }
  // Their folders wait in the cleaner's queue while it works: pending for the drive until
  // the commits are let go.
  cleaner_->Start();
  // The returned handler is called by hand to tell the cleaner that p1 is ready. Its commits then
  // block on the gate, which holds the pending count still at 2 long enough to be polled.
  cleaner_->OnStoragePoolReady()(kCtx, {.id = "p1"});
  EXPECT_TRUE(Eventually([&] { return PendingOfTeam() == 2; })) << Call("GET", "/api/v1/snapshot-deletion").body;
  Release();
  // Either result means done: 0 if Team is still listed with nothing pending, -1 if it has dropped
  // out of the list.
  EXPECT_TRUE(Eventually([&] { return PendingOfTeam() <= 0; })) << Call("GET", "/api/v1/snapshot-deletion").body;
  // The count tells only what the tracker believes; this checks that the deleted folders have
  // really gone from the disk.
  EXPECT_TRUE(Eventually([&] { return snapshot::testing::DeletedEntries(srv_).empty(); }));
}

// Three removed at once are one event with the count; a refused retention change stores
// nothing and reports nothing.
TEST_F(SnapshotRoutesE2E, ManyRemovedAreOneEvent) {
  const std::string schedule =
      R"("Schedule": {"Interval": 60, "Weekdays": "*", "FirstRunTime": "00:00", "LastRunTime": "23:00", "Enable": false})";
  ASSERT_EQ(Call("PUT", "/api/v1/snapshot-settings/shared/Team", R"({"MaxSnapshots": 5, )" + schedule + "}").status, 200);
  for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(TakeDone());
  // A maximum of 0 is out of range. The refusal must come before anything is removed, so all four
  // snapshots and the empty event list are checked before the valid change.
  EXPECT_EQ(Call("PATCH", "/api/v1/snapshot-settings/shared/Team", R"({"MaxSnapshots": 0})").status, 400);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(SnapshotIDs().size(), 4u);
  // Going from four snapshots to one removes 4 - 1 = 3, enough for the combined event in place of
  // three single ones.
  auto patch = Call("PATCH", "/api/v1/snapshot-settings/shared/Team", R"({"MaxSnapshots": 1})");
  ASSERT_EQ(patch.status, 200) << patch.body;
  EXPECT_EQ(SnapshotIDs().size(), 1u);
  auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].legacy_type, "sharedDriveSnapshotsDeleted");
  EXPECT_EQ(events[0].message, "SnapshotDeletedMultipleV1");
}

// ann's personal drive: a manager lowers its retention (one event per removed snapshot),
// ann reads her own summary and a file out of her snapshot.
TEST_F(SnapshotRoutesE2E, PersonalDriveRetentionSummaryAndResource) {
  // SetUp creates only the row for ann's drive. The drive itself and its .data folder must exist
  // before the first take, or there would be nothing to snapshot.
  ASSERT_TRUE(client_->DriveCreate(kCtx, srv_ + "/homes/ann", "drive", "drive"));
  fs::create_directories(srv_ + "/homes/ann/.data");
  std::ofstream(srv_ + "/homes/ann/.data/mine.txt") << "mine";
  const std::string schedule =
      R"("Schedule": {"Interval": 60, "Weekdays": "*", "FirstRunTime": "00:00", "LastRunTime": "23:00", "Enable": false})";
  // A personal drive's settings are addressed by the id of its user, whereas a shared drive's are
  // addressed by name.
  const std::string drive = "/api/v1/snapshot-settings/personal/" + S(ann_);
  auto put = Call("PUT", drive, R"({"MaxSnapshots": 5, )" + schedule + "}");
  ASSERT_EQ(put.status, 200) << put.body;
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(TakeDone(true));
  auto ids = Strings("SELECT id::text FROM personal_drive_snapshots WHERE user_id = '" + S(ann_) + "' ORDER BY created_at");
  ASSERT_EQ(ids.size(), 3u);

  auto patch = Call("PATCH", drive, R"({"MaxSnapshots": 1})");
  ASSERT_EQ(patch.status, 200) << patch.body;
  // As with the shared drive, 3 - 1 = 2 are removed and only the newest row remains. The events
  // below differ only in their personal type.
  EXPECT_EQ(Strings("SELECT id::text FROM personal_drive_snapshots WHERE user_id = '" + S(ann_) + "'"),
            std::vector<std::string>{ids.back()});
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e.legacy_type, "personalDriveSnapshotDeleted");

  // Sent as ann, since this route takes the drive from the caller and not from the path.
  auto summary = Call("GET", "/api/v1/systems/snapshot/mydrive", "", &ann_);
  ASSERT_EQ(summary.status, 200) << summary.body;
  const auto data = json::parse(summary.body).at("data");
  // One snapshot is left after the removal, and the maximum is the 1 just set by the manager, so
  // the summary reflects the change made by someone else.
  EXPECT_EQ(data.at("totalCount"), 1) << summary.body;
  EXPECT_EQ(data.at("maxCount"), 1) << summary.body;
  EXPECT_EQ(data.at("user"), json::parse(R"({"id":")" + S(ann_) + R"(","username":"ann","firstName":"Ann","lastName":"Lee"})"));
  // The profile id is that of the policy applied to ann in SetUp, and enable comes from that
  // policy's row.
  EXPECT_EQ(data.at("storageProfile"), json::parse(R"({"id":")" + S(ann_policy_) + R"(","enable":true})"));

  auto read = Call("GET", "/api/v1/snapshot-resources/snapshot/mydrive/" + ids.back() + "/mine.txt", "", &ann_);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(json::parse(read.body).at("data").at("name"), "mine.txt");
  // Another user's drive is not reachable by its id.
  auto other = Call("POST", "/api/v1/snapshot-resource-restorations",
                    R"({"URLPath": "/snapshot/drives/)" + S(ann_policy_) + "/files/" + ids.back() + R"(/mine.txt"})");
  EXPECT_EQ(other.status, 403) << other.body;
}

// Without the caller's identity record the retention change still goes through; only the
// report is left out.
TEST_F(SnapshotRoutesE2E, UnknownCallerChangesButReportsNothing) {
  const std::string schedule =
      R"("Schedule": {"Interval": 60, "Weekdays": "*", "FirstRunTime": "00:00", "LastRunTime": "23:00", "Enable": false})";
  ASSERT_EQ(Call("PUT", "/api/v1/snapshot-settings/shared/Team", R"({"MaxSnapshots": 5, )" + schedule + "}").status, 200);
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(TakeDone());
  // Switched off only now, so that the settings and both takes are made under normal conditions
  // and the lookup fails for the change alone.
  identity_down_ = true;
  auto patch = Call("PATCH", "/api/v1/snapshot-settings/shared/Team", R"({"MaxSnapshots": 1})");
  ASSERT_EQ(patch.status, 200) << patch.body;
  // The older of the two snapshots is removed even though the lookup of boss fails, and the
  // missing name costs only the event.
  EXPECT_EQ(SnapshotIDs().size(), 1u);
  EXPECT_TRUE(Events().empty());
}

// A restored database that allows fewer snapshots than the pool holds: the pool's recovery
// leaves a mismatch, which managers list and dismiss once.
TEST_F(SnapshotRoutesE2E, MismatchesOfARecoveryListedAndResolved) {
  const std::string schedule =
      R"("Schedule": {"Interval": 60, "Weekdays": "*", "FirstRunTime": "00:00", "LastRunTime": "23:00", "Enable": false})";
  ASSERT_EQ(Call("PUT", "/api/v1/snapshot-settings/shared/Team", R"({"MaxSnapshots": 5, )" + schedule + "}").status, 200);
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(TakeDone());
  const auto ids = SnapshotIDs();
  ASSERT_EQ(ids.size(), 3u);
  // The list starts empty, so the entry found later can come only from the recovery below.
  EXPECT_EQ(Call("GET", "/api/v2/restore/mismatches").body, "[]");
  // Written straight to the table, because a change through the route would remove the surplus
  // snapshots itself. This leaves a maximum of 1 beside three existing snapshots.
  Exec("UPDATE shared_drive_snapshot_settings SET max_snapshots = 1 WHERE shared_drive_id = $1::uuid", S(drive_));
  // Runs the recovery on this thread. The list is read straight afterwards without polling, so the
  // mismatch has to be recorded by the time the call returns.
  manager_->HandlePoolReady("p1");

  auto listed = Call("GET", "/api/v2/restore/mismatches");
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto entries = json::parse(listed.body).as_array();
  // One entry per drive, not per snapshot: the two surplus snapshots are listed inside it.
  ASSERT_EQ(entries.size(), 1u) << listed.body;
  const auto& e = entries[0].as_object();
  EXPECT_EQ(e.at("service"), "snapshot");
  EXPECT_EQ(e.at("reason"), "retention_limit_exceeded");
  EXPECT_FALSE(e.contains("poolId"));
  const auto& snap = e.at("snapshot").as_object();
  EXPECT_EQ(snap.at("driveType"), "shared");
  EXPECT_EQ(snap.at("driveId"), json::value(S(drive_)));
  EXPECT_EQ(snap.at("driveName"), "Team");
  // The oldest two are over the maximum; nothing was deleted.
  const auto& over = snap.at("snapshots").as_array();
  // With three held and one allowed, 3 - 1 = 2 are over. They come oldest first, matching ids[0]
  // and ids[1].
  ASSERT_EQ(over.size(), 2u) << listed.body;
  EXPECT_EQ(over[0].at("id"), json::value(ids[0]));
  EXPECT_EQ(over[1].at("id"), json::value(ids[1]));
  EXPECT_EQ(SnapshotIDs().size(), 3u);

  auto resolved = Call("POST", "/api/v2/restore/mismatches/resolve", R"({"service": "snapshot", "action": "dismiss"})");
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  // The answer counts dismissed mismatches, so it is 1 although that entry names two snapshots.
  // Comparing parsed values keeps spacing in the body from mattering.
  EXPECT_EQ(json::parse(resolved.body), json::parse(R"({"resolved": 1})"));
  EXPECT_EQ(Call("GET", "/api/v2/restore/mismatches").body, "[]");
  // Once dismissed there is nothing left to act on, and a repeat is answered 404 rather than as an
  // empty success.
  EXPECT_EQ(Call("POST", "/api/v2/restore/mismatches/resolve", R"({"service": "snapshot", "action": "dismiss"})").status,
            404);
}

}  // namespace
}  // namespace tavix::api::snapshots
