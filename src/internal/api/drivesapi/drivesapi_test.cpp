/*
 * Sends HTTP requests to the drive and deduplication handlers inside the process and compares
 * their JSON answers, partly against case files; the retention embeds and the capability resolver
 * are also called directly. The base fixture creates users, shared drives and a personal drive,
 * then wires the handlers to callbacks that read or fill its own fields. It keeps a copy of that
 * dependency bundle. Derived fixtures run the base SetUp first, swap a few callbacks in the copy
 * for real or faked services, and replace the router, so every later request goes through the new
 * wiring. Their TearDown stops the service before the base takes the rest down.
 */
#include "internal/api/drivesapi/drivesapi.h"
#include "internal/api/drivesapi/dedup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "brevane/pkg/auth/auth.h"
#include "internal/acl/db/store.h"
#include "internal/acl/fake_test.h"
#include "internal/acl/service.h"
#include "internal/api/apitest/apitest.h"
#include "internal/model/service.h"
#include "internal/recycle/recycle.h"
#include "internal/trashcan/trashcan.h"
#include "internal/api/filters.h"
#include "internal/shareddrive/fixture_test.h"
#include "internal/tvdc/quota/quota.h"
#include "pellix/http/httptest/httptest.h"
#include "pkg/zulmgo/zulmgo.h"

namespace tavix::api::drivesapi {
namespace {

namespace json = boost::json;
using model::Uuid;

// Gives the text form in which ids are used throughout: as SQL parameters cast with ::uuid, as
// X-UserId values and as JSON ids.
std::string S(const Uuid& id) { return tvorm::ToString(id); }


// The drive routes on the daemon's router over a migrated database and the simulator:
// drives made by the shared-drive manager, a personal drive, a drive with retention and
// users known to the identity service.
class DriveRoutes : public shareddrive::sdtest::SharedDriveTest {
 protected:
  // Builds the world in dependency order: simulator accounts, base fixture, user rows, drives,
  // then the handlers. Simulator accounts and database rows share the same ids, so a name from the
  // identity service and a row in users describe one person.
  void SetUp() override {
    // The tuples hold addresses because this loop assigns the ids; the loop after the base SetUp
    // only reads them and can work on copies. Spelling out std::tuple once fixes the element type
    // for the braced entries that follow.
    for (auto [id, name, first] : {std::tuple{&manager_, "boss", "Bea"}, {&ann_, "ann", "Ann"}, {&bob_, "bob", "Bob"},
                                   {&eve_, "eve", "Eve"}}) {
      *id = tvorm::NewUuid();
      sim_users_.push_back(
          json::object{{"id", S(*id)}, {"username", name}, {"first_name", first}, {"last_name", "Lee"},
                       {"status", "active"}});
    }
    SharedDriveTest::SetUp();
    // A fatal assertion leaves only the function it is in, so without this check the setup would
    // carry on over a half-built base.
    if (HasFatalFailure()) return;
    for (auto [id, name] : {std::pair{manager_, "boss"}, {ann_, "ann"}, {bob_, "bob"}, {eve_, "eve"}}) {
      Exec("INSERT INTO users (id, username, status) VALUES ($1::uuid, $2, 'active')", S(id), name);
    }
    // Membership in the manager group is what sets manager_ apart from the other three, who have
    // plain user rows.
    Exec("INSERT INTO groups_users (group_id, user_id) VALUES ($1::uuid, $2::uuid)", S(model::kManagerGroupID),
         S(manager_));
    // Team has one editor and one viewer. The manager and eve are not members, so a case signed in
    // as either shows what a caller gets without membership.
    auto team = mgr_->Create(ctx_, {.name = "Team",
                                    .quota = 5,
                                    .members = {{ann_, "editor"}, {bob_, "viewer"}},
                                    .create_tvdc_drive = true,
                                    .storage_pool_id = "p1"});
    ASSERT_TRUE(team) << team.error().message();
    team_ = team->id;
    // Vault is the drive with retention. It lies on p2, which the pools callback below reports as
    // still being provisioned, and ann is its only member.
    model::WormDriveConfig worm{.mode = "enterprise"};
    auto vault = mgr_->Create(ctx_, {.name = "Vault",
                                     .quota = 1,
                                     .members = {{ann_, "viewer"}},
                                     .create_tvdc_drive = true,
                                     .storage_pool_id = "p2",
                                     .worm = worm});
    ASSERT_TRUE(vault) << vault.error().message();
    vault_ = vault->id;
    // Hidden has no members and is marked isolated straight in its row after creation. The root
    // folder test compares the full set of listed names and shows that not even the manager's list
    // contains it.
    auto hidden = mgr_->Create(ctx_, {.name = "Hidden", .quota = 1, .create_tvdc_drive = true, .storage_pool_id = "p1"});
    ASSERT_TRUE(hidden) << hidden.error().message();
    Exec("UPDATE shared_drives SET nfs_isolated = true WHERE id = $1::uuid", S(hidden->id));
    hidden_ = hidden->id;
    // Ann's personal drive; a profile without quota is never listed.
    Exec("INSERT INTO policies (id, name, type, enable, quota, storage_pool_id) VALUES "
         "($1::uuid, 'ann-profile', 'personal', true, 3, 'p1'), ($2::uuid, 'none', 'personal', true, 0, 'p1')",
         S(profile_), S(empty_profile_));
    // The applied policy is what gives a user a personal drive. Ann's has quota 3 and is listed
    // under her user name, as the root folder test shows with "ann" and not "ann-profile"; bob's
    // has quota 0 and stays out.
    Exec("UPDATE users SET applied_policy_id = $1::uuid WHERE id = $2::uuid", S(profile_), S(ann_));
    Exec("UPDATE users SET applied_policy_id = $1::uuid WHERE id = $2::uuid", S(empty_profile_), S(bob_));

    // The simulator is asked for the port of its identity service, so the client below is built
    // only once that answer is in.
    auto identity = sim_->Ctl({{"cmd", "identity.info"}});
    ASSERT_TRUE(identity) << identity.error().message();
    auto client = std::make_shared<const zulmgo::Client>(
        zulmgo::Options{.port = static_cast<int>(identity->at("port").as_int64()), .agent = "drivesapi/1"});
    auto [tvdc, st] = drive_config::client::NewClient("unix", sim_->Socket("configsvc"));
    ASSERT_TRUE(st) << st.error().message();
    // Team holds 1234 bytes; Vault's dataset has deduplication on, which its row does not know yet.
    {
      // The scope ends the stream's life here, so all 1234 bytes are flushed to the file before
      // any request looks at the drive.
      const std::string file = tvpath::NewSharedDrivePath("p1", "Team")->GetDataPath("/a.bin").String();
      std::filesystem::create_directories(std::filesystem::path(file).parent_path());
      std::ofstream f(file);
      f << std::string(1234, 'x');
      ASSERT_TRUE(f.good()) << file;
    }
    // The properties are set through the configuration client and not through the shared-drive
    // manager, which is why the database row stays behind. Noticing that difference is what should
    // lead to a record_deduplication call.
    drive_config::client::Prop prop;
    prop.dedup = drive_config::client::PropDedup::kOn;
    prop.compression = drive_config::client::PropCompression::kLz4;
    ASSERT_TRUE(tvdc->DrivePropSet(ctx_, tvpath::NewSharedDrivePath("p2", "Vault")->String(), &prop));

    // The callbacks capture this and read the fixture when they are called, so a test can still
    // change their answers after the router is built.
    Deps d;
    d.log = pellix::logger::Discard();
    d.db = Db();
    d.quota = tvdc::quota::NewClientSource(tvdc);
    d.tvdc = tvdc;
    d.users = NewIdentityDirectory(client);
    // Both pools are online but differ in provisioning, p1 finished and p2 under way. The flag is
    // looked at on each call and turns the whole answer into an error.
    d.pools = [this]() -> pellix::Result<std::vector<PoolState>> {
      if (pools_down_) return pellix::Failf("storage service down");
      return std::vector<PoolState>{{"p1", "online", PoolState::Provision::kProvisioned},
                                    {"p2", "online", PoolState::Provision::kProvisioning}};
    };
    d.zfs = true;
    // Gives each of the three possible outcomes by drive: 2048 bytes with a time for Team, an
    // error for Vault, and a calculation still running for any other id.
    d.trash_usage = [this](const pellix::Context&, const std::string& root,
                           const std::string& id) -> pellix::Result<TrashFigure> {
      trash_roots_.push_back(root);
      // The first question starts a measurement; this measurer has finished one for Team.
      if (id == S(team_)) return TrashFigure{.bytes = 2048, .measured_at = model::Time(std::chrono::seconds(1700000000))};
      if (id == S(vault_)) return pellix::Failf("trash unreadable");
      return TrashFigure{.calculating = true};
    };
    // A fixed clock keeps answers that depend on the present time the same from run to run.
    d.now = [] { return model::Time(std::chrono::seconds(1800000000)); };
    d.record_deduplication = [this](const pellix::Context&, const std::string& name) {
      recorded_.push_back(name);
      return pellix::Ok();
    };
    // No recycle bin migration, no ACL service, no locked drive.
    d.samba_recycle_status = [](const model::Uuid&) { return std::string(); };
    d.acl = []() -> std::shared_ptr<tavix::acl::CoreService> { return nullptr; };
    d.drive_locked = [](const model::Uuid&, const std::string&) { return pellix::Result<bool>(false); };
    // The copy must be taken before d is moved into the router below; derived fixtures start from
    // it and change only what they need.
    deps_ = d;
    auto filters = std::make_shared<Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db()});
    engine_ = NewTree(filters, {.zfs = true}, Handlers(std::make_shared<const Deps>(std::move(d))));
  }

  // The assertion ends only this helper. A failed statement marks the test as failed, but the
  // calling test body runs on unless it checks HasFatalFailure itself.
  template <typename... Args>
  void Exec(std::string_view sql, const Args&... args) {
    auto r = Db()->Query(ctx_, sql, args...);
    ASSERT_TRUE(r) << r.error().message();
  }

  // Names that the case files can use in place of ids made anew for each test. "nobody" gets a
  // fresh id at every call, so it matches no stored user or drive. The personal drive goes by its
  // policy's id.
  std::map<std::string, std::string> Vars() {
    return {{"manager", S(manager_)}, {"ann", S(ann_)},       {"bob", S(bob_)},
            {"eve", S(eve_)},         {"team", S(team_)},     {"vault", S(vault_)},
            {"hidden", S(hidden_)},   {"annsdrive", S(profile_)}, {"nobody", S(tvorm::NewUuid())}};
  }

  // Serves the request as the user named by "X-UserId", resolved as the framework would.
  pellix::http::Handler Handler() {
    // Asks engine_ at each call, so a router put in place by a derived fixture is used without
    // overriding this method.
    return engine_->AsHandler();
  }
  // Static so that it can be passed to apitest::Run as a plain function; tests that build a
  // request by hand call it themselves before serving.
  static void Prepare(pellix::http::Request& r) {
    apitest::SignInFromHeader(r);
  }

  // Loads every case in the drives folder and runs those whose file has the given name. Cases
  // share one fixture, so a case sees what earlier ones changed, and a failing case does not keep
  // the later ones from running.
  void RunFile(const std::string& name) {
    auto text = std::filesystem::path(TAVIX_API_TESTDATA) / "drives";
    auto cases = apitest::Load(text, Vars());
    ASSERT_TRUE(cases) << cases.error().message();
    int ran = 0;
    for (const auto& c : *cases) {
      if (std::filesystem::path(c.file).filename() != name) continue;
      ++ran;
      std::string failure = apitest::Run(c, Handler(), Prepare);
      EXPECT_TRUE(failure.empty()) << failure;
    }
    // Without this check a misspelt or missing file name would select no case and the test would
    // pass.
    EXPECT_GT(ran, 0) << name;
  }

  // The bundle as the base SetUp left it, from which derived fixtures make their own.
  Deps deps_;
  Uuid manager_, ann_, bob_, eve_, team_, vault_, hidden_;
  Uuid profile_ = tvorm::NewUuid(), empty_profile_ = tvorm::NewUuid();
  // While true, the pools callback fails; a test that sets it sees the routes without pool
  // information.
  bool pools_down_ = false;
  // Drive names passed to record_deduplication, in call order and with repeats kept.
  std::vector<std::string> recorded_;
  std::vector<std::string> trash_roots_;
  // The router that requests go to; derived fixtures overwrite it at the end of their SetUp.
  std::shared_ptr<tree::Engine> engine_;
};

// The deduplication manager as the routes see it: answers set by the test, and what
// the routes asked of it.
class FakeDedup final : public storage::dedup::DedupManager {
 public:
  // A task that does no work: it cancels and executes successfully at once and always has the id
  // "task-1", so answers carrying the id can be written down in advance.
  struct FakeTask final : storage::dedup::Task {
    pellix::Status Cancel() override { return pellix::Ok(); }
    pellix::Status Execute(const pellix::Context&) override { return pellix::Ok(); }
    std::string GetID() const override { return "task-1"; }
    std::uint32_t GetProgress() const override { return 0; }
  };
  void Close() override {}
  pellix::Result<storage::dedup::TaskPtr> CreateDeduplicationRatioEstimationTask(const std::string& pool_id,
                                                                                 const std::string& drive_id,
                                                                                 tvpath::DrivePathPtr path) override {
    // The request is noted before the outcome is chosen, so refused requests appear in the list
    // too. A null path is noted as empty text.
    created.push_back(pool_id + " " + drive_id + " " + (path ? path->String() : ""));
    // A drive on p2, such as Vault, is answered with the busy error wrapped in a further message,
    // so comparing the outer text alone would not identify it.
    if (pool_id == "p2")
      return pellix::Fail(pellix::Wrap(pellix::Error(storage::dedup::kErrDatasetBusy),
                                       "failed to enqueue deduplication ratio estimation task"));
    return storage::dedup::TaskPtr(std::make_shared<FakeTask>());
  }
  // "running-1" is the one id that can be deleted; any other is reported as not found.
  pellix::Status DeleteDeduplicationRatioEstimationTask(const std::string& id) override {
    if (id != "running-1") return pellix::Fail(storage::dedup::kErrTaskNotFound);
    return pellix::Ok();
  }
  pellix::Result<std::vector<model::ZFSDeduplicationRatioEstimation>> GetDeduplicationRatioEstimations(
      const storage::dedup::EstimationQuery& q) override {
    // The query is kept for the test to inspect and does not filter anything: the same single
    // estimate comes back whatever was asked.
    queries.push_back(q);
    model::ZFSDeduplicationRatioEstimation e{.id = "e1", .drive_id = team, .status = "succeeded"};
    // The estimate finishes 600 seconds after it was created (1767323645 - 1767323045), and its
    // savings are 5 << 20 = 5242880.
    e.created_at = model::Time(std::chrono::seconds(1767323045));
    e.finished_at = model::Time(std::chrono::seconds(1767323645));
    e.estimated_savings = 5 << 20;
    e.deduplication_ratio = 1.5;
    return std::vector<model::ZFSDeduplicationRatioEstimation>{e};
  }
  storage::dedup::EstimateSubject& OnDeduplicationRatioEstimationUpdated() override { return subject; }
  void OnSharedDriveChanged(storage::dedup::SharedDriveChanges&) override {}
  void Start() override {}

  // The drive id put into the estimate; the test must set it before the first listing.
  std::string team;
  std::vector<std::string> created;
  std::vector<storage::dedup::EstimationQuery> queries;
  // Kept as a member because the interface hands out a reference, which must stay valid as long as
  // the fake does.
  pellix::observer::subject::SubjectImpl<model::ZFSDeduplicationRatioEstimation> subject{{}};
};

// Uses a router with the deduplication handlers alone, over the fake manager, so the test can
// check both the answers and what was passed on to the manager.
TEST_F(DriveRoutes, DeduplicationEstimatesAreTheConsoleOwnersAndSharedDrivesOnly) {
  auto dedup = std::make_shared<FakeDedup>();
  dedup->team = S(team_);
  auto filters = std::make_shared<Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db()});
  auto engine = NewTree(filters, {.zfs = true},
                        DedupHandlers(std::make_shared<const DedupDeps>(
                            DedupDeps{.log = pellix::logger::Discard(), .filters = filters, .dedup = dedup})));
  const std::string owner = S(manager_);
  // The sign-in comes first and the user value is added to the context after it. IsOwner is true
  // only when the caller is manager_, so the other users in the case file act as ordinary
  // accounts.
  auto prepare = [owner](pellix::http::Request& r) {
    apitest::SignInFromHeader(r);
    brevane::auth::User u;
    u.UniqueID = r.headers.Get("X-UserId");
    u.IsOwner = u.UniqueID == owner;
    r.ctx = pellix::WithValue(r.ctx, brevane::auth::kUserKey, u);
  };
  auto cases = apitest::Load(std::filesystem::path(TAVIX_API_TESTDATA) / "drives", Vars());
  ASSERT_TRUE(cases) << cases.error().message();
  // Follows RunFile, but with this test's own router and prepare function, which RunFile cannot
  // take.
  int ran = 0;
  for (const auto& c : *cases) {
    if (std::filesystem::path(c.file).filename() != "dedup.txt") continue;
    ++ran;
    EXPECT_EQ(apitest::Run(c, engine->AsHandler(), prepare), "");
  }
  EXPECT_GT(ran, 0);
  // The estimate runs over the drive's pool and folder.
  ASSERT_FALSE(dedup->created.empty());
  // front() is the first creation request to reach the manager, so the case file must ask for Team
  // before any other drive.
  EXPECT_EQ(dedup->created.front(), "p1 " + S(team_) + " " + tvpath::NewSharedDrivePath("p1", "Team")->String());
  // Both listings carried the status given and the limit read (none for "abc", 100 by default).
  ASSERT_EQ(dedup->queries.size(), 2u);
  // The queries are checked by position: the listing over all drives must come first in the case
  // file and the one for Team second. A further listing that reached the manager would break the
  // size check above.
  EXPECT_EQ(dedup->queries[0].status, "succeeded");
  EXPECT_EQ(dedup->queries[0].limit, 0);
  EXPECT_EQ(dedup->queries[0].drive_id, "");
  EXPECT_EQ(dedup->queries[1].limit, 100);
  EXPECT_EQ(dedup->queries[1].drive_id, S(team_));
}

TEST_F(DriveRoutes, ListsWhatTheCallerMaySeeWithTheAskedExpansions) {
  RunFile("list.txt");
  // Only the member's list asked for the deduplication record; the flag went to Vault alone.
  EXPECT_EQ(recorded_, std::vector<std::string>{"Vault"});
}

TEST_F(DriveRoutes, RootFolderTimesOfActiveDrivesOnly) {
  // Changing only the status leaves Vault in the manager's list, where it should now appear
  // without folder times.
  Exec("UPDATE shared_drives SET status = 'deactivated' WHERE id = $1::uuid", S(vault_));
  auto r = pellix::http::httptest::NewRequest("GET", "/api/v2/drives?expand=rootFolder");
  r.headers.Set("X-UserId", S(manager_));
  Prepare(r);
  pellix::http::httptest::ResponseRecorder w;
  Handler()(w, r);
  ASSERT_EQ(w.code(), 200) << w.body();
  // Maps each listed name to whether it carries a rootFolder. Comparing the complete map checks
  // the set of listed drives along with the key, so an unexpected drive fails the test too.
  std::map<std::string, bool> has;
  const json::value body = json::parse(w.body());
  for (const auto& d : body.at("drives").as_array()) {
    const auto& o = d.as_object();
    has[std::string(o.at("name").as_string())] = o.contains("rootFolder");
    if (o.contains("rootFolder")) {
      EXPECT_GT(o.at("rootFolder").at("mtime").as_int64(), 0);
    }
  }
  // Ann's personal folder does not exist in the simulator, Vault is deactivated.
  EXPECT_EQ(has, (std::map<std::string, bool>{{"Team", true}, {"Vault", false}, {"ann", false}}));
}

TEST_F(DriveRoutes, DetailVisibilityAndItsKeys) { RunFile("detail.txt"); }

TEST_F(DriveRoutes, TrashAnswers) { RunFile("trash.txt"); }

// The drive routes over the real trash manager and recycle bin.
class TrashManagerRoutes : public DriveRoutes {
 protected:
  // Repeats the last step of the base SetUp with two callbacks replaced: trash figures now come
  // from a trash manager and the recycle status from a recycle manager, both owned by the fixture.
  // The other dependencies stay as they were.
  void SetUp() override {
    DriveRoutes::SetUp();
    if (HasFatalFailure()) return;
    trash_ = trashcan::New(
        {.drives = [](const pellix::Context&) -> pellix::Result<std::vector<drives::Drive>> { return std::vector<drives::Drive>{}; }});  // no drive is listed
    recycle_ = recycle::New({.db = Db(),
                             .notify = [](std::vector<notification::event::Event>) {},  // nobody watches
                             .file_system = [] { return std::string("ZFS"); }});
    Deps d = deps_;
    d.trash_usage = TrashUsageOf(trash_);
    d.samba_recycle_status = [this](const Uuid& id) { return recycle_->SharedDriveStatus(ctx_, id); };
    auto filters = std::make_shared<Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db()});
    engine_ = NewTree(filters, {.zfs = true}, Handlers(std::make_shared<const Deps>(std::move(d))));
  }
  // TearDown also runs when SetUp gave up early, hence the null check. The manager is stopped
  // before the base is dismantled, so it does not work on while the drives beneath it go away.
  void TearDown() override {
    if (trash_) trash_->Stop();
    DriveRoutes::TearDown();
  }
  // Fetches a list as the manager and returns a copy of one drive's entry, independent of the
  // parsed body. A missing drive is recorded as a failure and yields an empty object, since a
  // function that returns a value cannot use the fatal assertions.
  json::object Entry(const std::string& target, const Uuid& id) {
    auto r = pellix::http::httptest::NewRequest("GET", target);
    r.headers.Set("X-UserId", S(manager_));
    Prepare(r);
    pellix::http::httptest::ResponseRecorder w;
    Handler()(w, r);
    EXPECT_EQ(w.code(), 200) << w.body();
    const json::value body = json::parse(w.body());
    for (const auto& e : body.at("drives").as_array()) {
      if (e.at("id") == json::value(S(id))) return e.as_object();
    }
    ADD_FAILURE() << "no entry for " << S(id) << " in " << w.body();
    return {};
  }
  std::shared_ptr<trashcan::Manager> trash_;
  std::shared_ptr<recycle::Manager> recycle_;
};

TEST_F(TrashManagerRoutes, TrashFiguresAreCalculatingFirstAndMeasuredLater) {
  // The file must be in the trash before the first request, because that request is what sets off
  // the measurement.
  const std::string trash = tvpath::NewSharedDrivePath("p1", "Team")->GetTrashPath("/old.bin").String();
  std::filesystem::create_directories(std::filesystem::path(trash).parent_path());
  {
    std::ofstream f(trash);
    f << std::string(10000, 'x');
  }
  auto first = Entry("/api/v1/drives?rootType=trash", team_);
  // operator[] on a JSON object adds a null for a missing key, so an absent usageStatus shows up
  // as a failed comparison and not as an exception.
  EXPECT_EQ(first["usageStatus"], (json::object{{"calculating", true}}));
  EXPECT_FALSE(first.contains("usage"));
  json::object later;
  // Asks again until the figure is ready, for up to 300 rounds with 20 ms between them, about 6
  // seconds of waiting. If it never is, the loop simply ends and the assertion below prints the
  // last answer.
  for (int i = 0; i < 300; ++i) {
    later = Entry("/api/v1/drives?rootType=trash", team_);
    if (later["usageStatus"].as_object().at("calculating") == json::value(false)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(later.contains("usage")) << json::serialize(later);
  // The 10000 bytes written are a lower bound, which leaves room for a measurement that counts
  // more than file contents.
  EXPECT_GE(later["usage"].as_int64(), 10000);
  EXPECT_GT(later["usageStatus"].as_object().at("measuredAt").as_int64(), 0);
}

// Takes Team through three states by editing the database and asks again after each: recycling off
// gives an empty status, on gives "optimal", and a recorded failure gives "migrateFailed".
TEST_F(TrashManagerRoutes, SharedDrivesCarryTheirRecycleStatus) {
  EXPECT_EQ(Entry("/api/v2/drives", team_)["sambaRecycleStatus"], json::value(""));
  Exec("UPDATE shared_drives SET samba_recycle_enabled = true WHERE id = $1::uuid", S(team_));
  EXPECT_EQ(Entry("/api/v2/drives", team_)["sambaRecycleStatus"], json::value("optimal"));
  // Recycling is still enabled at this point, so the answer shows that a failure recorded 25 hours
  // ago takes precedence over "optimal".
  Exec("INSERT INTO samba_recycle_migration_failures (drive_id, drive_type, created_at, updated_at) "
       "VALUES ($1::uuid, 'shared', now() - interval '25 hours', now())",
       S(team_));
  EXPECT_EQ(Entry("/api/v2/drives", team_)["sambaRecycleStatus"], json::value("migrateFailed"));
  Exec("DELETE FROM samba_recycle_migration_failures");
}

TEST_F(DriveRoutes, RetentionEmbedsCountLockedFilesAndImmutableSnapshotsStillInForce) {
  const auto now = model::Time(std::chrono::seconds(1800000000));
  // Asks afresh at each call, so one helper serves after every insert. Team has no retention and
  // must be absent, and the malformed id must be passed over without failing the whole query. If
  // Vault is missing, the empty object fails the caller's comparison.
  auto embed = [&]() -> json::object {
    auto got = WormEmbedsForDrives(ctx_, *Db(), {S(team_), S(vault_), "not-a-uuid"}, now);
    EXPECT_TRUE(got) << got.error().message();
    if (!got) return {};
    EXPECT_FALSE(got->contains(S(team_)));
    auto it = got->find(S(vault_));
    return it == got->end() ? json::object{} : it->second;
  };
  // Comparisons are made on serialized text, so key order counts too. Boost.JSON keeps insertion
  // order, and assigning to an existing key below leaves it in its place. autoWriteLock is null
  // because Vault was created with only a mode.
  json::object want{{"mode", "enterprise"},
                    {"autoWriteLock", nullptr},
                    {"containsLocked", false},
                    {"containsUnexpiredImmutableSnapshots", false}};
  EXPECT_EQ(json::serialize(embed()), json::serialize(want));
  // A lock that has expired and an editable file do not count; a lock without end does.
  Exec("INSERT INTO worm_files (drive_id, ino, path, lock_status, locked_at, expires_at) VALUES "
       "($1::uuid, 1, '/a', 'immutable', now(), '2020-01-01T00:00:00Z'), ($1::uuid, 2, '/b', 'editable', now(), NULL)",
       S(vault_));
  EXPECT_EQ(json::serialize(embed()), json::serialize(want));
  // File 3 is "appendOnly" and not "immutable", so this also shows that both kinds of lock count.
  Exec("INSERT INTO worm_files (drive_id, ino, path, lock_status, locked_at, expires_at) VALUES "
       "($1::uuid, 3, '/c', 'appendOnly', now(), NULL)",
       S(vault_));
  want["containsLocked"] = true;
  EXPECT_EQ(json::serialize(embed()), json::serialize(want));
  // An immutable snapshot whose lock has passed does not count; one without expiry does.
  Exec("INSERT INTO shared_drive_snapshots (id, name, description, locked, shared_drive_id, worm) VALUES "
       "($1::uuid, 's1', '', false, $2::uuid, '{\"lockKind\":\"immutable\",\"expiresAt\":\"2020-01-01T00:00:00Z\"}')",
       S(tvorm::NewUuid()), S(vault_));
  EXPECT_EQ(json::serialize(embed()), json::serialize(want));
  // Both snapshots have the locked column set to false; what changes the answer is the lock in the
  // worm JSON, here one without expiresAt.
  Exec("INSERT INTO shared_drive_snapshots (id, name, description, locked, shared_drive_id, worm) VALUES "
       "($1::uuid, 's2', '', false, $2::uuid, '{\"lockKind\":\"immutable\"}')",
       S(tvorm::NewUuid()), S(vault_));
  want["containsUnexpiredImmutableSnapshots"] = true;
  EXPECT_EQ(json::serialize(embed()), json::serialize(want));
}

// Calls the resolver directly with a table of drives and pools, then with pools failing, and last
// with different lock checks. Only the pools callback is needed, so the other dependencies stay
// unset.
TEST_F(DriveRoutes, CapabilitiesFollowTheDriveAndItsPool) {
  Deps d;
  d.pools = [this]() -> pellix::Result<std::vector<PoolState>> {
    if (pools_down_) return pellix::Failf("storage service down");
    return std::vector<PoolState>{{"p1", "online", PoolState::Provision::kProvisioned},
                                  {"p2", "online", PoolState::Provision::kProvisioning},
                                  {"p3", "suspended", PoolState::Provision::kProvisioned},
                                  {"p4", "online", PoolState::Provision::kFailed},
                                  {"p5", "online", PoolState::Provision::kUnknown}};
  };
  const std::string id = S(team_);
  // An empty reason means that permissions may be managed. The id column matters as well: "Team"
  // is a name and no UUID, and is refused even though type, status and pool are all in order.
  struct Case {
    std::string name, type, status, id, pool, reason;
  } cases[] = {
      {"active shared drive on a ready pool", "shared", "active", id, "p1", ""},
      {"a pool never provisioned by the daemon passes", "shared", "active", id, "p5", ""},
      {"personal drive", "personal", "active", id, "p1", "E_DRIVE_UNKNOWN"},
      {"usb drive", "usb", "active", id, "p1", "E_DRIVE_UNKNOWN"},
      {"deactivated", "shared", "deactivated", id, "p1", "E_DRIVE_UNKNOWN"},
      {"malformed id", "shared", "active", "Team", "p1", "E_DRIVE_UNKNOWN"},
      {"unknown pool", "shared", "active", id, "p9", "E_POOL_NOT_FOUND"},
      {"suspended pool", "shared", "active", id, "p3", "E_POOL_SUSPENDED"},
      {"pool being provisioned", "shared", "active", id, "p2", "E_POOL_NOT_READY"},
      {"failed provisioning", "shared", "active", id, "p4", "E_POOL_PROVISION_FAILED"},
  };
  CapabilityResolver r(d.pools, pellix::logger::Discard());
  for (const auto& c : cases) {
    auto got = r.Resolve(c.type, c.status, c.id, c.pool);
    EXPECT_EQ(got.blocked_reason, c.reason) << c.name;
    // The flag and the reason must agree: management is allowed exactly when no reason is given.
    EXPECT_EQ(got.can_manage_permissions, c.reason.empty()) << c.name;
  }
  // When allowed, the object leaves the reason key out altogether instead of sending it empty.
  EXPECT_EQ(json::serialize(r.Resolve("shared", "active", id, "p1").Object()), R"({"canManagePermissions":true})");
  pools_down_ = true;
  // A new resolver is built after the flag changes, so the result does not depend on when a
  // resolver reads the pools. With no pool list the reason is the general E_DRIVE_UNKNOWN, not
  // E_POOL_NOT_FOUND.
  CapabilityResolver down(d.pools, pellix::logger::Discard());
  EXPECT_EQ(down.Resolve("shared", "active", id, "p1").blocked_reason, "E_DRIVE_UNKNOWN");
  pools_down_ = false;

  // A locked encrypted drive is blocked as locked; a lock check that fails as unknown;
  // the pool's own state is told before either.
  std::string asked_pool;
  // The lock check notes the pool it was asked about, which shows that the drive's own pool
  // reaches it. asked_pool is captured by reference and must outlive the resolver's calls.
  CapabilityResolver locked(d.pools, pellix::logger::Discard(), nullptr, pellix::Context::Background(),
                            [&](const model::Uuid&, const std::string& pool) -> pellix::Result<bool> {
                              asked_pool = pool;
                              return true;
                            });
  EXPECT_EQ(locked.Resolve("shared", "active", id, "p1").blocked_reason, "E_DRIVE_LOCKED");
  EXPECT_EQ(asked_pool, "p1");
  EXPECT_EQ(locked.Resolve("shared", "active", id, "p2").blocked_reason, "E_POOL_NOT_READY");
  CapabilityResolver failing(d.pools, pellix::logger::Discard(), nullptr, pellix::Context::Background(),
                             [](const model::Uuid&, const std::string&) -> pellix::Result<bool> {
                               return pellix::Fail(pellix::Error("lstat failed"));
                             });
  EXPECT_EQ(failing.Resolve("shared", "active", id, "p1").blocked_reason, "E_DRIVE_UNKNOWN");
  CapabilityResolver open(d.pools, pellix::logger::Discard(), nullptr, pellix::Context::Background(),
                          [](const model::Uuid&, const std::string&) -> pellix::Result<bool> { return false; });
  // A check that answers "not locked" gives the same result as having no check at all.
  EXPECT_EQ(open.Resolve("shared", "active", id, "p1").blocked_reason, "");
}

// The same routes with Advanced ACL on and Team under ACLs: its root gives ann the editor
// mask (her shadow account too) and the built-in administrators full rights. The ACL
// service runs over the real job store with a recorded SMB side.
class DriveACLRoutes : public DriveRoutes {
 protected:
  // The rows and fakes are prepared first, then the ACL service is created over them, and the
  // router comes last. Only Team is switched to ACLs; Vault keeps its former type and serves as
  // the contrast in the view test.
  void SetUp() override {
    DriveRoutes::SetUp();
    if (HasFatalFailure()) return;
    // Jobs in this table block permission management, so the tests must start with none.
    Exec("DELETE FROM acl_jobs");
    // Works whether or not the service already has a row: an existing one is just switched on.
    Exec("INSERT INTO services (id, name, enable) VALUES ($1::uuid, 'acl', true) "
         "ON CONFLICT (id) DO UPDATE SET enable = true",
         S(model::kACLService.id));
    Exec("UPDATE shared_drives SET acl_type = 'acl', rbac_projected_at = now() WHERE id = $1::uuid", S(team_));
    // Three accounts are known: ann, bob and ann's shadow account, whose name is generated from
    // her id. The uids here must match the keys of the mapper below.
    accounts_->users = {{"ann", 2001}, {"bob", 2002}, {model::GenShadowUsername(ann_), 3001}};
    mapper_->uid_to_sid = {{2001, *tavix::acl::ntacl::ParseSID(kAnnSID)},
                           {2002, *tavix::acl::ntacl::ParseSID("S-1-5-21-100-200-300-1002")},
                           {3001, *tavix::acl::ntacl::ParseSID(kShadowSID)}};
    // Only the SIDs of ann and her shadow account can be turned back into uids; bob's SID appears
    // in no entry of the root.
    mapper_->sid_to_uid = {{std::string(kAnnSID), 2001}, {std::string(kShadowSID), 3001}};
    // The mask given to ann is spelled out right by right in the view test's expected entry, so
    // the two have to be changed together. Bob gets no entry, which is why his effective rights
    // come out empty there.
    smb_->sds["/"] = tavix::acl::DACLOnly({tavix::acl::fake::Allow(0x1301BF, kAnnSID), tavix::acl::fake::Allow(0x1301BF, kShadowSID),
                                           tavix::acl::fake::Allow(0x1F01FF, "S-1-5-32-544")});
    auto c = tavix::acl::fake::Wire(tavix::acl::db::NewStore(Db()), smb_, mapper_, accounts_,
                                    std::make_shared<tavix::acl::fake::Shares>(), std::make_shared<tavix::acl::fake::Groups>());
    // Ties the shadow SID to ann's id, so that the service can tell her shadow entry from a real
    // user's and leave it out of the view.
    auto shadows = std::make_shared<tavix::acl::fake::Shadows>();
    shadows->sids[ann_] = *tavix::acl::ntacl::ParseSID(kShadowSID);
    c.shadows = shadows;
    // Supplies the first and last name behind the "Ann Lee" shown as display name in the view.
    c.users = [this](const pellix::Context&) -> pellix::Result<std::map<Uuid, model::TavosUser>> {
      model::TavosUser ann;
      ann.id = ann_;
      ann.first_name = "Ann";
      ann.last_name = "Lee";
      return std::map<Uuid, model::TavosUser>{{ann_, ann}};
    };
    auto made = tavix::acl::CoreService::New(std::move(c));
    ASSERT_TRUE(made) << made.error().message();
    acl_ = std::move(*made);
    Deps d = deps_;
    // Reads acl_ when a request is served and shares ownership of the service with the caller.
    d.acl = [this] { return acl_; };
    auto filters = std::make_shared<Filters>(FilterDeps{.log = pellix::logger::Discard(), .db = Db()});
    engine_ = NewTree(filters, {.zfs = true}, Handlers(std::make_shared<const Deps>(std::move(d))));
  }
  void TearDown() override {
    // The service runs over the database, so it is stopped before the base takes that away; it is
    // null when SetUp ended before creating it.
    if (acl_) acl_->Stop();
    DriveRoutes::TearDown();
  }
  // Like Entry in the trash fixture, but with a free choice of caller and the whole parsed body as
  // result, because the ACL view depends on who asks.
  json::value Get(const std::string& target, const Uuid& caller) {
    pellix::http::Request r = pellix::http::httptest::NewRequest("GET", target);
    r.headers.Set("X-UserId", S(caller));
    apitest::SignInFromHeader(r);
    pellix::http::httptest::ResponseRecorder w;
    engine_->AsHandler()(w, r);
    EXPECT_EQ(w.code(), 200) << w.body();
    return json::parse(w.body());
  }
  // The entry of that drive in a list answer.
  static json::object EntryOf(const json::value& list, const Uuid& id) {
    for (const auto& e : list.at("drives").as_array()) {
      if (e.at("id") == json::value(S(id))) return e.as_object();
    }
    ADD_FAILURE() << "no entry for " << S(id);
    return {};
  }
  // Writes only the job's row, already in progress; the routes then see Team as busy without any
  // job doing real work.
  void AddJob(const std::string& type) {
    Exec("INSERT INTO acl_jobs (id, type, drive_id, status, target_type, source, started_at) "
         "VALUES ($1::uuid, $2, $3::uuid, 'in-progress', 'drive', 'user', now())",
         S(tvorm::NewUuid()), type, S(team_));
  }

  // The same constants feed the security descriptor, the mapper, the shadow table and the expected
  // JSON, so these cannot drift apart.
  static constexpr std::string_view kAnnSID = "S-1-5-21-100-200-300-1001";
  static constexpr std::string_view kShadowSID = "S-1-5-21-100-200-300-3001";
  std::shared_ptr<tavix::acl::fake::RecordingSMB> smb_ = std::make_shared<tavix::acl::fake::RecordingSMB>();
  std::shared_ptr<tavix::acl::fake::Mapper> mapper_ = std::make_shared<tavix::acl::fake::Mapper>();
  std::shared_ptr<tavix::acl::fake::Accounts> accounts_ = std::make_shared<tavix::acl::fake::Accounts>();
  std::shared_ptr<tavix::acl::CoreService> acl_;
};

TEST_F(DriveACLRoutes, DrivesCarryTheirACLView) {
  // The doubled braces are fmt's way of writing a literal brace; the two plain {} take ann's SID
  // and id.
  const json::value ann_entry = json::parse(fmt::format(
      R"({{"principal": {{"kind": "user", "sid": "{}", "id": "{}", "displayName": "Ann Lee", "windowsName": "ann", "category": "drive"}},
          "type": "allow", "inherited": false, "flags": {{"objectInherit": true, "containerInherit": true}},
          "mask": {{"listReadData": true, "createFilesWrite": true, "createFoldersAppend": true,
                    "readExtendedAttributes": true, "writeExtendedAttributes": true, "traverseExecute": true,
                    "readAttributes": true, "writeAttributes": true, "delete": true, "readPermissions": true}}}})",
      kAnnSID, S(ann_)));
  // Ann's effective rights are expected to equal the mask of her own entry: the root holds only
  // allow entries, so nothing takes rights away from her.
  auto want_team = [&](bool with_effective) {
    json::object acl{{"state", "acl"}, {"status", "idle"}, {"aces", json::array{ann_entry}}};
    if (with_effective) acl["effectivePermissions"] = ann_entry.at("mask");
    return json::value(acl);
  };
  // A drive without ACLs answers null for aces, unlike the empty array bob gets below, which means
  // that there are entries he may not read.
  const json::value rbac = json::parse(R"({"state": "rbac", "status": "idle", "aces": null})");
  // Shadow accounts and the built-in administrators are not shown; ann sees her rights.
  auto detail = Get("/api/v2/drives/" + S(team_), ann_);
  EXPECT_EQ(apitest::Diff(detail.at("acl"), want_team(true)), "");
  auto vault = Get("/api/v2/drives/" + S(vault_), ann_);
  EXPECT_EQ(apitest::Diff(vault.at("acl"), rbac), "");
  auto list = Get("/api/v2/drives", ann_);
  EXPECT_EQ(apitest::Diff(EntryOf(list, team_).at("acl"), want_team(true)), "");
  EXPECT_EQ(apitest::Diff(EntryOf(list, vault_).at("acl"), rbac), "");
  // Even with no expansion at all.
  list = Get("/api/v2/drives?expand=", ann_);
  EXPECT_EQ(apitest::Diff(EntryOf(list, team_).at("acl"), want_team(true)), "");
  // A caller whose rights lack reading permissions sees no entries, only the rights.
  auto bob = Get("/api/v2/drives/" + S(team_), bob_);
  EXPECT_EQ(apitest::Diff(bob.at("acl"), json::parse(R"({"state": "acl", "status": "idle", "aces": [], "effectivePermissions": {}})")),
            "");
}

// Each round empties the job table and adds at most one job, so the cases do not affect each
// other. Team is active and on the ready pool p1, which leaves the job as the only thing that can
// block.
TEST_F(DriveACLRoutes, AnACLJobInFlightBlocksPermissionManagement) {
  struct Case {
    std::string job;  // "" for none
    std::string reason;
  } cases[] = {{"", ""}, {"aclUpdate", "E_DRIVE_ACL_BUSY"}, {"aclReplace", "E_DRIVE_ACL_BUSY"},
               {"driveMigration", "E_DRIVE_ACL_MIGRATING"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    Exec("DELETE FROM acl_jobs");
    if (!c.job.empty()) AddJob(c.job);
    const json::object want =
        c.reason.empty() ? json::object{{"canManagePermissions", true}}
                         : json::object{{"canManagePermissions", false}, {"canManagePermissionsBlockedReason", c.reason}};
    auto detail = Get("/api/v2/drives/" + S(team_), manager_);
    EXPECT_EQ(apitest::Diff(detail.at("capabilities"), want), "");
    // The list computes capabilities only on request, so it is asked for them by name and must
    // agree with the detail answer.
    auto list = Get("/api/v2/drives?expand=capabilities", manager_);
    EXPECT_EQ(apitest::Diff(EntryOf(list, team_).at("capabilities"), want), "");
    // The job shows in the view's status too.
    const std::string status = c.job.empty() ? "idle" : c.job == "aclUpdate" ? "updating"
                               : c.job == "aclReplace"                   ? "replacing"
                                                                         : "migrating";
    EXPECT_EQ(detail.at("acl").at("status"), json::value(status));
  }
}

}  // namespace
}  // namespace tavix::api::drivesapi
