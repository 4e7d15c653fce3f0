// The local drive destination against the real database, real drive folders under a
// temporary host root and a real rclone remote-control daemon: the remote's stored form,
// destination resolution with the user's rights, source/destination overlap, the folder
// listings, folder moves and the steps around a run.
#include "internal/remotebackup/local_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "internal/drives/drives.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/remotebackup/destination.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/testsupport_test.h"
#include "internal/tvpath/servicepath.h"
#include "internal/tvpath/tvpathtest.h"
#include "internal/worm/store.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"
#include "pkg/tvorm/orm.h"

namespace tavix::remotebackup {
namespace {

namespace fs = std::filesystem;
using pellix::Context;
using std::chrono::seconds;

// Ids take part as text in destinations ("<drive id>/docs"), SQL parameters cast with ::uuid, and
// the owner set, so they pass through here before they are joined or compared.
std::string S(const model::Uuid& id) { return tvorm::ToString(id); }

using LocalRcd = testing::RcloneDaemon;
using testing::GroupOf;
using testing::SetImmutable;

// Finds a user for whatever UUID it is asked about, including one with no row in the database. A
// test that expects a missing user to be reported therefore gets that failure from another lookup,
// not from this fake.
class FakeIdentity final : public UserDirectory {
 public:
  // Expects the text of a UUID. The outage switch is looked at before anything else, so an id
  // listed in `owners` fails too while `down` is set.
  pellix::Result<model::TavosUser> GetUser(std::string_view id) const override {
    if (down) return pellix::Failf("identity service down");
    model::TavosUser u;
    u.id = *tvorm::ParseUuid(id);
    if (owners.contains(std::string(id))) u.roles.push_back(model::TavosUserRole{.system_key = std::string(model::kRoleOwner)});
    return u;
  }
  // Holds ids in the form S() gives, since the lookup compares them with the incoming text as it
  // stands.
  std::set<std::string> owners;
  bool down = false;
};

// Locks by path prefix: with a drive's data root in `locked`, that root and the folders below it
// count as locked. With the list empty, nothing is locked.
class FakeLocks final : public DriveLockCheck {
 public:
  pellix::Result<bool> IsLocked(const std::string& path) override {
    for (const auto& l : locked) {
      if (path.starts_with(l)) return true;
    }
    return false;
  }
  // Absolute paths on disk, as Data() returns them; a destination of the form "<drive id>/..."
  // would match nothing here.
  std::vector<std::string> locked;
};

// Stands in for the ACL service and keeps what it was asked to do, so a test can check both the
// number of requests and their arguments.
class FakeRebaser final : public LocalACLRebaser {
 public:
  pellix::Status ApplyRebaseToPaths(const Context&, const std::vector<LocalRebaseTarget>& targets,
                                    const std::optional<model::Uuid>& dst) override {
    // Recorded before the failure is returned, so a refused request still counts. The test of a
    // busy service relies on this when it expects the count to go from 1 to 2.
    calls.push_back({targets, dst});
    if (fail) return pellix::Failf("acl service busy");
    return pellix::Ok();
  }
  // Holds copies, because the target list arrives by reference and may be gone once the call has
  // returned.
  struct Call {
    std::vector<LocalRebaseTarget> targets;
    std::optional<model::Uuid> dst;
  };
  std::vector<Call> calls;
  bool fail = false;
};

// Sets up two users and four shared or USB drives. Ann edits Team, Vault and the stick and only
// views View; Bob has no role on any of them and so reaches just his personal drive. GoogleTest
// builds a new fixture object for each test, so owners, locks, recorded calls and log lines do not
// carry over. The database rows do, which is why SetUp clears them.
class LocalServerTest : public testing::WithRcloneDaemon<model::modeltest::MigratedTest> {
 protected:

  // The order matters: the base class makes the database available, the host root and the lookups
  // come before any path is resolved, the rows come before the folders whose location is derived
  // from them, and the manager is made last from the finished parts.
  void SetUp() override {
    MigratedTest::SetUp();
    ASSERT_TRUE(rcd_->up) << "rclone daemon did not come up";
    // Rows that refer to others go first: runs before tasks, roles before drives, users before the
    // policies they name. Leftovers from an earlier test would show up in the listing that is
    // compared as a whole.
    ExecScript(
        "DELETE FROM remote_backup_task_runs; DELETE FROM remote_backup_tasks; DELETE FROM shared_drives_users_roles; "
        "DELETE FROM groups_drives_roles; DELETE FROM shared_drives; DELETE FROM users; DELETE FROM policies;");
    // Must precede the first Data() call, or the drive folders would be created under the real
    // root instead of the temporary one.
    tvpath::SetHostRoot(host_.path().string());
    // Still empty when it is handed to the path code. The Add... helpers fill the same object
    // through the shared pointer afterwards.
    lookups_ = std::make_shared<tvpath::tvpathtest::FakeLookups>();
    // Names the same pool, "p1", that the helpers write into the policy and shared drive rows, so
    // rows and lookups agree on one pool.
    tvpath::InitMultiPool(lookups_, [] { return pellix::Result<std::string>(std::string("p1")); });
    drives_ = std::make_shared<const drives::Drives>(Db(), drives::NoGroups());

    ann_ = AddUser("ann");
    bob_ = AddUser("bob");
    team_ = AddShared("Team", "team_dir");
    view_ = AddShared("View", "view_dir");
    // The only drive with a WORM setting, which lets the top listing show a mode on one entry and
    // none on the others.
    vault_ = AddShared("Vault", "vault_dir", R"({"mode":"compliance"})");
    usb_ = AddUSB("vol-1");
    Role(team_, ann_.id, model::kEditorRoleID);
    Role(vault_, ann_.id, model::kEditorRoleID);
    Role(view_, ann_.id, model::kViewerRoleID);
    Role(usb_, ann_.id, model::kEditorRoleID);
    // Only the data roots are made. Deeper folders such as "docs" do not exist unless a test
    // creates them, so checks that pass on such paths also show that the folder need not be there
    // yet.
    for (const auto& id : {ann_.drive, bob_.drive, team_, view_, vault_, usb_}) fs::create_directories(Data(id));
    NewManager();
  }
  // The host root outlives the fixture object, so it is put back; otherwise later code in this
  // process would go on resolving paths below this test's temporary folder.
  void TearDown() override { tvpath::SetHostRoot("/"); }

  // Takes the members as they are at the time of the call. Changes inside a shared fake (owners,
  // locked, fail) reach the running manager at once, but replacing a pointer, such as setting acl_
  // to null, takes effect only after another call.
  void NewManager() {
    manager_ = NewLocalServerManager({.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs_),
                                      .db = Db(),
                                      .rclone = rcd_->client,
                                      .drives = drives_,
                                      .users = identity_,
                                      .settings = {.connection_timeout = seconds(30),
                                                   .rclone_operation_timeout = seconds(10),
                                                   .transfers = 6,
                                                   .multi_thread_streams = 3},
                                      .acl = acl_,
                                      .locks = locks_,
                                      .worm = WormStoreLookup(std::make_shared<worm::Store>(Db())),
                                      .nfs_repair = nullptr,
                                      .drive_group_id = kDriveGroup,
                                      .accounts_root = host_.path().string()});
  }

  struct TestUser {
    model::Uuid id;
    model::Uuid drive;  // the personal drive (storage profile)
    std::string name;
  };
  // Inserts the policy before the user, whose row names it in applied_policy_id. The policy's id
  // doubles as the id of the personal drive, which is why S(u.drive) works as the first part of a
  // destination.
  TestUser AddUser(const std::string& name) {
    TestUser u{.id = tvorm::NewUuid(), .drive = tvorm::NewUuid(), .name = name};
    Exec("INSERT INTO policies (id, name, type, enable, quota, storage_pool_id) VALUES ($1::uuid, $2, 'personal', true, 1, 'p1')",
         S(u.drive), name + "-profile");
    Exec("INSERT INTO users (id, username, status, applied_policy_id, created_at) VALUES ($1::uuid, $2, 'active', $3::uuid, now())",
         S(u.id), name, S(u.drive));
    lookups_->users[name] = "p1";
    return u;
  }
  // `name` is what users see and what "/shared/<name>" paths use, while `dir` is the folder on
  // disk: "/shared/Team/docs" lies in "team_dir". Keeping the two different exposes code that
  // mixes them up. An empty `worm` is stored as NULL rather than as empty JSON.
  model::Uuid AddShared(const std::string& name, const std::string& dir, const std::string& worm = "") {
    const model::Uuid id = tvorm::NewUuid();
    Exec("INSERT INTO shared_drives (id, quota, type, name, on_disk_name, storage_pool_id, worm) "
         "VALUES ($1::uuid, 1, 'shared', $2, $3, 'p1', $4::jsonb)",
         S(id), name, dir, worm.empty() ? std::optional<std::string>() : std::optional<std::string>(worm));
    lookups_->shared[name] = {.pool_id = "p1", .dir_name = dir};
    return id;
  }
  // Unlike AddShared, this adds nothing to lookups_ and names no storage pool: the row identifies
  // the stick by its volume UUID. Each one is called "Stick", whatever the volume.
  model::Uuid AddUSB(const std::string& volume) {
    const model::Uuid id = tvorm::NewUuid();
    Exec("INSERT INTO shared_drives (id, quota, type, name, usb) VALUES ($1::uuid, -1, 'usb', 'Stick', "
         "jsonb_build_object('serial', 'S', 'volume_uuid', $2::text, 'fs_type', 'ext4', 'size', 1, 'rw_status', 'rw'))",
         S(id), volume);
    return id;
  }
  void Role(const model::Uuid& drive, const model::Uuid& user, const model::Uuid& role) {
    Exec("INSERT INTO shared_drives_users_roles (shared_drive_id, user_id, role_id) VALUES ($1::uuid, $2::uuid, $3::uuid)", S(drive),
         S(user), S(role));
  }
  // The data root of a drive on disk.
  fs::path Data(const model::Uuid& id) const {
    // Asks the same Drives object the manager uses, so the test looks at the folder the manager
    // would choose. It needs the drive's row but not the folder, since SetUp calls it to learn
    // what to create.
    auto d = drives_->GetDrive(ctx_, S(id));
    EXPECT_TRUE(d) << d.error().message();
    return d->DrivePath()->GetDataPath("").String();
  }
  // Joins the lines logged since the test began, so a search may also match a line from an earlier
  // step of the same test.
  std::string Log() const {
    std::string all;
    for (const auto& l : logs_->Lines()) all += l + "\n";
    return all;
  }
  // Writes a real row, which the tests of the group repair need because the mark is stored there.
  // Part of the new id goes into the name so that two tasks do not share one.
  model::Uuid AddTask(const TestUser& owner, const std::string& destination) {
    model::RemoteBackupTask t;
    t.id = tvorm::NewUuid();
    t.name = "Nightly-" + S(t.id).substr(0, 8);
    t.user_id = owner.id;
    t.remote.type = std::string(model::kRemoteLocal);
    t.destination_dir = destination;
    auto conn = Db()->Acquire(ctx_);
    EXPECT_TRUE(conn);
    auto st = tvorm::Insert(*conn, model::RemoteBackupTaskTable(), t);
    EXPECT_TRUE(st) << st.error().message();
    return t.id;
  }
  // Reads the row instead of the task in memory, because the repair has to set the mark in both
  // places and the tests check them separately.
  bool Repaired(const model::Uuid& task) {
    auto rows = Strings("SELECT gid_orphan_repaired::text FROM remote_backup_tasks WHERE id = '" + S(task) + "'");
    EXPECT_EQ(rows.size(), 1u);
    return !rows.empty() && rows[0] == "true";
  }
  // Builds the parameters in memory without reading the task's row, so a mark stored earlier is
  // not picked up. `destination` starts in the "<drive id>/path" form; PreSync replaces it with
  // the absolute path while task.destination_dir keeps the original.
  ExecuteSyncParameters Params(const TestUser& creator, const model::Uuid& task, const std::string& destination) {
    ExecuteSyncParameters p;
    p.task.id = task;
    p.task.user_id = creator.id;
    p.task.destination_dir = destination;
    p.task.created_by.id = creator.id;
    p.task.created_by.username = creator.name;
    p.destination = destination;
    return p;
  }
  // Each call replaces the whole file. The manager finds it because its accounts_root is the same
  // temporary host root.
  void WritePasswd(const std::string& content) {
    fs::create_directories(host_.path() / "etc");
    std::ofstream(host_.path() / "etc" / "passwd") << content;
  }

  // Must differ from the group that newly created folders get, or a repair could not be told from
  // doing nothing.
  static constexpr std::uint32_t kDriveGroup = 4343;
  pellix::testing::TempDir host_{"rb-local-host"};
  std::shared_ptr<tvpath::tvpathtest::FakeLookups> lookups_;
  std::shared_ptr<const drives::Drives> drives_;
  std::shared_ptr<FakeIdentity> identity_ = std::make_shared<FakeIdentity>();
  std::shared_ptr<FakeLocks> locks_ = std::make_shared<FakeLocks>();
  std::shared_ptr<FakeRebaser> acl_ = std::make_shared<FakeRebaser>();
  std::shared_ptr<pellix::logger::MemoryWriter> logs_ = std::make_shared<pellix::logger::MemoryWriter>();
  std::shared_ptr<LocalDestinationManager> manager_;
  TestUser ann_, bob_;
  model::Uuid team_, view_, vault_, usb_;
  Context ctx_ = Context::Background();
};

// Reads the stored form through the rclone client rather than the manager, so an error made alike
// in writing and reading would still show. The map is compared as a whole: one extra key fails the
// test.
TEST_F(LocalServerTest, TheRemoteCarriesOnlyTheUser) {
  const std::string name = "task-" + S(tvorm::NewUuid());
  ASSERT_TRUE(manager_->CreateConfig(ctx_, {.name = name, .user = ann_.id}));
  auto raw = rcd_->client->GetConfig(ctx_, name);
  ASSERT_TRUE(raw) << raw.error().message();
  std::map<std::string, std::string> stored;
  for (const auto& [k, v] : *raw) stored[k] = std::string(v.as_string());
  EXPECT_EQ(stored, (std::map<std::string, std::string>{{"type", "local"}, {"__tavix-drive_user", S(ann_.id)}}));

  auto got = manager_->GetConfig(ctx_, name);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->name, name);
  EXPECT_EQ(got->user, ann_.id);

  ASSERT_TRUE(manager_->DeleteConfig(ctx_, name));
  auto gone = manager_->GetConfig(ctx_, name);
  ASSERT_FALSE(gone);
  // The rclone package's own error has to survive, so that callers can tell a remote that is
  // absent from one that is present but unusable.
  EXPECT_TRUE(pellix::Is(gone.error(), pkg::rclone::ErrConfigNotFound)) << gone.error().message();
  EXPECT_NE(Log().find("create config " + name), std::string::npos) << Log();
  EXPECT_NE(Log().find("delete config " + name), std::string::npos) << Log();
}

TEST_F(LocalServerTest, StoredRemotesThatAreNoLocalDestination) {
  struct Case {
    std::string name;
    pkg::rclone::RawConfig raw;
    // Null where the failure has no sentinel of its own; then only the message text is checked.
    const pellix::Sentinel* want;
    std::string text;  // part of the message
  };
  const std::vector<Case> cases = {
      {"other-type", {{"type", "smb"}, {"host", "nas"}}, &pkg::rclone::ErrNotLocalType, "not a local type"},
      {"no-user", {{"type", "local"}}, &kErrInvalidLocalServerConfig, "invalid local server config"},
      {"bad-user", {{"type", "local"}, {"__tavix-drive_user", "ann"}}, nullptr, "parse local server config user: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written directly with the client, because the manager's own CreateConfig takes a UUID and
    // could not produce these forms.
    ASSERT_TRUE(rcd_->client->CreateConfig(ctx_, c.name, c.raw, {pkg::rclone::WithCreateConfigNonInteractive()}));
    auto got = manager_->GetConfig(ctx_, c.name);
    ASSERT_FALSE(got);
    if (c.want) {
      EXPECT_TRUE(pellix::Is(got.error(), *c.want)) << got.error().message();
    }
    EXPECT_NE(got.error().message().find(c.text), std::string::npos) << got.error().message();
    // Listing needs the remote's user first, so a configuration that cannot be read stops it even
    // for the empty path.
    auto listed = manager_->ListDir(ctx_, c.name, "");
    EXPECT_FALSE(listed);
  }
  // A remote whose user is the nil UUID reaches no drives.
  ASSERT_TRUE(manager_->CreateConfig(ctx_, {.name = "nil-user", .user = tvorm::kNilUuid}));
  // The nil id is a well-formed UUID, so creating the remote succeeded above and the refusal comes
  // only here, when the user's drives are needed.
  auto listed = manager_->ListDir(ctx_, "nil-user", "");
  ASSERT_FALSE(listed);
  EXPECT_TRUE(pellix::Is(listed.error(), kErrInvalidLocalServerUser)) << listed.error().message();
}

// Covers both starting points: no remote at all, where the missing one must not count as a
// failure, and a remote left behind for another user.
TEST_F(LocalServerTest, RecreateReplacesTheTasksRemote) {
  model::RemoteBackupTask task;
  task.id = tvorm::NewUuid();
  task.user_id = bob_.id;
  const std::string name = TaskRemoteName(task.id);
  ASSERT_TRUE(manager_->RecreateConfig(ctx_, task));  // none there before
  // Ann's id is planted on purpose. Finding Bob's at the end shows that the user comes from the
  // task and that nothing of the old remote remains.
  ASSERT_TRUE(manager_->CreateConfig(ctx_, {.name = name, .user = ann_.id}));
  ASSERT_TRUE(manager_->RecreateConfig(ctx_, task));
  auto got = manager_->GetConfig(ctx_, name);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->user, bob_.id);
  EXPECT_NE(Log().find("recreate local config " + name + " for user " + S(bob_.id)), std::string::npos) << Log();
}

// Sources name drives the way the file browser does ("/shared/Team", "/personal/<id>", "/mydrive")
// and destinations by drive id, so the two can be compared only once both are resolved to disk.
// With team_ as the drive, "/shared/Team/docs" and "<team id>/docs/backup" land under one root,
// the second inside the first.
TEST_F(LocalServerTest, DestinationInsideASourceIsRefused) {
  const std::string team = S(team_), mine = S(ann_.drive);
  const std::string personal = "/personal/" + mine;
  struct Case {
    std::vector<std::string> sources;
    std::string destination;
    bool overlap;
  };
  const std::vector<Case> cases = {
      {{"/shared/Team/docs"}, team + "/docs", true},           // the same folder
      {{"/shared/Team/docs"}, team + "/docs/backup", true},    // inside it
      {{"/shared/Team"}, team + "/x", true},                   // inside the whole drive
      {{"/shared/Team/docs/backup"}, team + "/docs", false},   // the source inside the destination
      {{"/shared/Team/docs"}, team + "/docs2", false},         // a sibling with the same start
      {{"/shared/View/docs"}, team + "/docs", false},          // another drive
      {{personal + "/photos"}, mine + "/photos/2026", true},   // a personal drive by its id
      {{personal}, mine + "/anything", true},
      {{"/mydrive/photos"}, mine + "/photos", true},           // the user's own drive by the older form
      {{"/shared/View/a", "/mydrive/b"}, mine + "/b/c", true}, // any of several
      {{"/shared/Team/docs"}, team + "/x/../docs", true},      // cleaned first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    auto st = manager_->CheckLocalSrcDstOverlap(ctx_, ann_.id, c.sources, c.destination);
    if (!c.overlap) {
      EXPECT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(pellix::Is(st.error(), kErrSrcDstOverlap)) << st.error().message();
  }
  // The first source lies in another drive and passes, so the loop has to go on to the second. The
  // message quotes that source as the caller wrote it, not its path on disk.
  auto st = manager_->CheckLocalSrcDstOverlap(ctx_, ann_.id, {"/shared/View/a", "/shared/Team/docs"}, team + "/docs/x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "source and destination paths overlap: source \"/shared/Team/docs\" overlaps with destination");
}

TEST_F(LocalServerTest, OverlapCheckFailures) {
  // Has no row in the users table, while the identity fake still answers for it. The destination
  // is therefore accepted, and the failure comes from the later user lookup.
  const model::Uuid stranger = tvorm::NewUuid();
  identity_->owners = {S(stranger)};  // the console owner may write into the USB drive
  auto unknown_user = manager_->CheckLocalSrcDstOverlap(ctx_, stranger, {"/shared/Team/a"}, S(usb_) + "/x");
  ASSERT_FALSE(unknown_user);
  EXPECT_TRUE(unknown_user.error().message().starts_with("get user: ")) << unknown_user.error().message();

  // A fresh id in a well-formed "/personal/<id>" path: the path can be parsed, and the failure
  // lies in finding the drive.
  auto bad_personal =
      manager_->CheckLocalSrcDstOverlap(ctx_, ann_.id, {"/personal/" + S(tvorm::NewUuid()) + "/a"}, S(team_) + "/x");
  ASSERT_FALSE(bad_personal);
  EXPECT_TRUE(bad_personal.error().message().starts_with("get drive: ")) << bad_personal.error().message();

  // Neither a shared, a personal nor an own-drive path, so it already fails at parsing, and the
  // message quotes the path.
  auto bad_path = manager_->CheckLocalSrcDstOverlap(ctx_, ann_.id, {"/nowhere/a"}, S(team_) + "/x");
  ASSERT_FALSE(bad_path);
  EXPECT_TRUE(bad_path.error().message().starts_with("parse path \"/nowhere/a\": ")) << bad_path.error().message();

  // The destination is resolved first.
  auto bad_dst = manager_->CheckLocalSrcDstOverlap(ctx_, ann_.id, {"/shared/Team/a"}, "");
  ASSERT_FALSE(bad_dst);
  EXPECT_TRUE(pellix::Is(bad_dst.error(), kErrInvalidLocalRemotePath));
}

// PreSync serves as the probe, since it resolves the destination before anything else. The table
// shows how far the console owner's rights go: Bob may write into View without a role there, but
// not into Ann's personal drive.
TEST_F(LocalServerTest, DestinationRightsByDriveKind) {
  identity_->owners = {S(bob_.id)};  // bob owns the console
  struct Case {
    std::string name;
    model::Uuid user;
    std::string destination;
    const pellix::Sentinel* want;  // null: allowed
  };
  const std::vector<Case> cases = {
      {"own personal drive", ann_.id, S(ann_.drive) + "/x", nullptr},
      {"another user's personal drive", ann_.id, S(bob_.drive) + "/x", &kErrInsufficientAccess},
      {"console owner, another user's personal drive", bob_.id, S(ann_.drive) + "/x", &kErrInsufficientAccess},
      {"editor of a shared drive", ann_.id, S(team_) + "/x", nullptr},
      {"viewer of a shared drive", ann_.id, S(view_) + "/x", &kErrInsufficientAccess},
      {"console owner without a role", bob_.id, S(view_) + "/x", nullptr},
      {"editor of a USB drive", ann_.id, S(usb_) + "/x", nullptr},
      {"unknown drive", ann_.id, S(tvorm::NewUuid()) + "/x", &kErrDstNotFound},
      {"no drive id", ann_.id, "/x", &kErrInvalidLocalRemotePath},
      {"empty", ann_.id, "", &kErrInvalidLocalRemotePath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the creator and the destination are filled in. The right to write is judged for
    // created_by, so task.user_id can stay unset.
    ExecuteSyncParameters p;
    p.task.created_by.id = c.user;
    p.destination = c.destination;
    auto st = manager_->PreSync(ctx_, p);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(pellix::Is(st.error(), *c.want)) << st.error().message();
      // The prefix tells which step failed, while the sentinel underneath stays recognisable to
      // callers.
      EXPECT_TRUE(st.error().message().starts_with("resolve destination path: ")) << st.error().message();
    }
  }
  // Ann is an editor of Team and would normally be let in. When the identity service cannot
  // answer, the run is refused with that error instead of going on with the role alone.
  identity_->down = true;
  ExecuteSyncParameters p;
  p.task.created_by.id = ann_.id;
  p.destination = S(team_) + "/x";
  auto st = manager_->PreSync(ctx_, p);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("identity service down"), std::string::npos) << st.error().message();
}

TEST_F(LocalServerTest, PathsStayInsideTheDrive) {
  const fs::path outside = host_.path() / "outside";
  // The folder really exists, so a refusal below cannot be explained by a missing target.
  fs::create_directories(outside / "secret");
  fs::create_directories(Data(team_) / "real" / "sub");
  fs::create_directory_symlink(outside, Data(team_) / "escape");
  fs::create_directory_symlink("real", Data(team_) / "inner-link");
  const std::string name = "task-" + S(tvorm::NewUuid());
  ASSERT_TRUE(manager_->CreateConfig(ctx_, {.name = name, .user = ann_.id}));

  // ".." stops at the drive's data root.
  auto up = manager_->ListDir(ctx_, name, S(team_) + "/../../..");
  ASSERT_TRUE(up) << up.error().message();
  std::set<std::string> names;
  for (const auto& e : *up) names.insert(e.name);
  EXPECT_TRUE(names.contains("real")) << "listed the drive's own root";

  // The last path does not exist beyond the link. It must still be refused, which takes following
  // the link in the part that exists and not only checking complete paths.
  for (const std::string& path : {S(team_) + "/escape", S(team_) + "/escape/secret", S(team_) + "/escape/new/folder"}) {
    SCOPED_TRACE(path);
    auto listed = manager_->ListDir(ctx_, name, path);
    ASSERT_FALSE(listed);
    // Not kErrDirNotFound: the answer is the same whether or not the folder outside exists.
    EXPECT_TRUE(pellix::Is(listed.error(), kErrInvalidLocalRemotePath)) << listed.error().message();
    ExecuteSyncParameters p;
    p.task.created_by.id = ann_.id;
    p.destination = path;
    // The same paths are tried for a run, because a destination reaches the disk by that way as
    // well as through the listing.
    auto st = manager_->PreSync(ctx_, p);
    ASSERT_FALSE(st);
    EXPECT_TRUE(pellix::Is(st.error(), kErrInvalidLocalRemotePath)) << st.error().message();
  }
  // A link that stays inside the drive is a folder like any other.
  auto inner = manager_->ListDir(ctx_, name, S(team_) + "/inner-link");
  ASSERT_TRUE(inner) << inner.error().message();
  // "real" holds just "sub", so a single entry with that name proves the link was followed to its
  // target.
  ASSERT_EQ(inner->size(), 1u);
  EXPECT_EQ((*inner)[0].name, "sub");
}

TEST_F(LocalServerTest, TopListingGivesTheUsersDrivesWithWormModes) {
  Exec("UPDATE shared_drives SET status = 'active' WHERE id = $1::uuid", S(vault_));
  const std::string name = "task-" + S(tvorm::NewUuid());
  ASSERT_TRUE(manager_->CreateConfig(ctx_, {.name = name, .user = ann_.id}));
  auto got = manager_->ListDir(ctx_, name, "");
  ASSERT_TRUE(got) << got.error().message();
  std::map<std::string, std::pair<std::string, std::optional<std::string>>> by_path;
  // At the top level an entry's path is the bare drive id. Keying by it makes the comparison
  // independent of the listing's order.
  for (const auto& e : *got) by_path[e.path] = {e.name, e.worm_mode};
  const std::map<std::string, std::pair<std::string, std::optional<std::string>>> want = {
      {S(ann_.drive), {"ann", std::nullopt}},
      {S(team_), {"Team", std::nullopt}},
      {S(view_), {"View", std::nullopt}},
      {S(vault_), {"Vault", "compliance"}},
      {S(usb_), {"Stick", std::nullopt}},
  };
  // Compared as a whole, so Bob's personal drive must be absent. View is listed although Ann may
  // only read it; the refusal comes when it is used as a destination.
  EXPECT_EQ(by_path, want);

  // The name is empty and no remote is stored for Bob: the listing takes the user straight from
  // the configuration passed in.
  auto bobs = manager_->ListDirWithOverwriteRemote(ctx_, {.name = "", .user = bob_.id}, "");
  ASSERT_TRUE(bobs) << bobs.error().message();
  ASSERT_EQ(bobs->size(), 1u);
  EXPECT_EQ((*bobs)[0].path, S(bob_.drive));
}

TEST_F(LocalServerTest, FolderListings) {
  const fs::path data = Data(team_);
  fs::create_directories(data / "backups" / "b");
  fs::create_directories(data / "backups" / "a");
  // A plain file beside the folders; the expected map leaves it out because a destination can only
  // be a folder.
  std::ofstream(data / "backups" / "file.txt") << "x";
  const std::string name = "task-" + S(tvorm::NewUuid());
  ASSERT_TRUE(manager_->CreateConfig(ctx_, {.name = name, .user = ann_.id}));

  auto got = manager_->ListDir(ctx_, name, S(team_) + "/backups");
  ASSERT_TRUE(got) << got.error().message();
  std::map<std::string, std::string> entries;
  for (const auto& e : *got) entries[e.name] = e.path;
  // Returned paths keep the "<drive id>/path" form, so an entry can be passed back as the next
  // path to list or stored as a destination.
  EXPECT_EQ(entries, (std::map<std::string, std::string>{{"a", S(team_) + "/backups/a"}, {"b", S(team_) + "/backups/b"}}));

  auto missing = manager_->ListDir(ctx_, name, S(team_) + "/nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), kErrDirNotFound)) << missing.error().message();

  // The remote belongs to Ann, so Bob is refused even though the name and the path are both valid.
  auto other = manager_->ListDirWithUser(ctx_, name, S(team_) + "/backups", bob_.id);
  ASSERT_FALSE(other);
  EXPECT_TRUE(pellix::Is(other.error(), kErrInsufficientAccess)) << other.error().message();
  EXPECT_EQ(other.error().message(), "insufficient access: user not match");
  auto own = manager_->ListDirWithUser(ctx_, name, S(team_) + "/backups", ann_.id);
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->size(), 2u);

  // Locked drives are not listed; USB drives are never asked about.
  fs::create_directories(Data(usb_) / "stick-folder");
  // The stick is put on the list as well, so its listing further down can succeed only if the lock
  // check is skipped for USB drives.
  locks_->locked = {Data(team_).string(), Data(usb_).string()};
  auto locked = manager_->ListDir(ctx_, name, S(team_) + "/backups");
  ASSERT_FALSE(locked);
  EXPECT_TRUE(pellix::Is(locked.error(), kErrDstDriveLocked)) << locked.error().message();
  auto usb = manager_->ListDir(ctx_, name, S(usb_));
  ASSERT_TRUE(usb) << usb.error().message();
  ASSERT_EQ(usb->size(), 1u);
  EXPECT_EQ((*usb)[0].path, S(usb_) + "/stick-folder");
}

// Moves from Team to the stick, that is between two drives with different data roots, and includes
// an empty subfolder, which a move made file by file would leave behind.
TEST_F(LocalServerTest, MovingFolders) {
  const fs::path data = Data(team_);
  fs::create_directories(data / "old" / "empty");
  std::ofstream(data / "old" / "f.txt") << "payload";
  const std::string name = "task-" + S(tvorm::NewUuid());
  ASSERT_TRUE(manager_->CreateConfig(ctx_, {.name = name, .user = ann_.id}));

  auto st = manager_->MoveDir(ctx_, name, S(team_) + "/old", S(usb_) + "/new");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(fs::exists(Data(usb_) / "new" / "f.txt"));
  EXPECT_TRUE(fs::is_directory(Data(usb_) / "new" / "empty")) << "empty folders are moved too";
  EXPECT_FALSE(fs::exists(data / "old" / "f.txt"));
  EXPECT_FALSE(fs::exists(data / "old" / "empty")) << "emptied source folders are removed";

  // A source that does not exist is an error, not a move of nothing.
  auto missing = manager_->MoveDir(ctx_, name, S(team_) + "/never", S(team_) + "/elsewhere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(pellix::Is(missing.error(), kErrDirNotFound)) << missing.error().message();

  // No move out of or into a drive the user may not write, or a locked one.
  auto refused = manager_->MoveDir(ctx_, name, S(view_) + "/a", S(team_) + "/b");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), kErrInsufficientAccess)) << refused.error().message();
  locks_->locked = {data.string()};
  // "/a" was never created in Team, yet the answer is kErrSrcLocked and not kErrDirNotFound: the
  // lock is checked before the folder is looked for.
  auto src_locked = manager_->MoveDir(ctx_, name, S(team_) + "/a", S(usb_) + "/b");
  ASSERT_FALSE(src_locked);
  EXPECT_TRUE(pellix::Is(src_locked.error(), kErrSrcLocked)) << src_locked.error().message();
  // Here the source exists and is not locked, so the locked destination alone causes the refusal.
  // The last check confirms that the source kept its file.
  auto dst_locked = manager_->MoveDir(ctx_, name, S(usb_) + "/new", S(team_) + "/b");
  ASSERT_FALSE(dst_locked);
  EXPECT_TRUE(pellix::Is(dst_locked.error(), kErrDstDriveLocked)) << dst_locked.error().message();
  EXPECT_TRUE(fs::exists(Data(usb_) / "new" / "f.txt"));
}

// Follows one run's preparation on a pool drive: the destination becomes absolute, the remote is
// replaced, metadata arguments are added, and the folder groups are repaired and marked as done.
TEST_F(LocalServerTest, PreSyncOnASharedDrive) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing groups needs root";
  // The third field of Ann's line, 1234, is the number expected in "uid=1234" below.
  WritePasswd("root:x:0:0:root:/root:/bin/sh\nann:x:1234:100::/home/ann:/bin/sh\n");
  const std::string destination = S(team_) + "/backups/Nightly";
  fs::create_directories(Data(team_) / "backups" / "Nightly" / "old");
  // The stored destination is the parent folder, while the run goes into "Nightly" below it. The
  // repair has to start at the run's folder.
  const model::Uuid task = AddTask(ann_, S(team_) + "/backups");
  auto p = Params(ann_, task, destination);
  p.extra_args = {"--fast-list"};

  ASSERT_TRUE(manager_->PreSync(ctx_, p));
  const fs::path dir = Data(team_) / "backups" / "Nightly";
  EXPECT_EQ(p.destination, dir.string());
  // Answers name the folder by its drive, never by where the pool keeps it.
  EXPECT_EQ(p.shown_destination, "Team/backups/Nightly");
  EXPECT_EQ(p.dest_drive_type, "shared");
  ASSERT_TRUE(p.overwrite_remote);
  EXPECT_EQ(p.overwrite_remote->typ, "local");
  // In rclone a leading colon names a backend without a stored configuration. The path is absolute
  // by now, so the run needs nothing from the task's own remote.
  EXPECT_EQ(p.overwrite_remote->name, ":local");
  EXPECT_TRUE(p.overwrite_remote->params.empty());
  // The caller's arguments stay in front and the new ones are appended. "--metadata-set" and its
  // value are two separate arguments, so their order must be kept.
  EXPECT_EQ(p.extra_args, (std::vector<std::string>{"--fast-list", "--metadata", "--metadata-set", "uid=1234"}));
  EXPECT_EQ(p.transfers, 6);
  EXPECT_EQ(p.multi_thread_streams, 3);
  EXPECT_EQ(GroupOf(dir), kDriveGroup);
  EXPECT_EQ(GroupOf(dir / "old"), kDriveGroup);
  EXPECT_TRUE(Repaired(task));
  // The two are "Nightly" and "old". Their parent "backups" lies above the destination and is not
  // counted.
  EXPECT_NE(Log().find("repaired 2 directories with incorrect group ownership under " + dir.string()), std::string::npos)
      << Log();

  // Without the system account only the metadata is asked for.
  WritePasswd("root:x:0:0:root:/root:/bin/sh\n");
  auto again = Params(ann_, task, destination);
  // Params starts from an unmarked task, so the mark is set by hand, as if the row had been read
  // after the first run.
  again.task.gid_orphan_repaired = true;
  ASSERT_TRUE(manager_->PreSync(ctx_, again));
  // A missing account does not stop the run: only the uid setting is dropped, and the reason goes
  // to the log.
  EXPECT_EQ(again.extra_args, (std::vector<std::string>{"--metadata"}));
  EXPECT_NE(Log().find("failed to get uid for user ann: "), std::string::npos) << Log();
}

TEST_F(LocalServerTest, PreSyncOnAUSBDrive) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing groups needs root";
  WritePasswd("ann:x:1234:100::/home/ann:/bin/sh\n");
  fs::create_directories(Data(usb_) / "dst");
  const gid_t before = GroupOf(Data(usb_) / "dst");
  // Without this, the later check that the group is unchanged could pass even if the repair had
  // run.
  ASSERT_NE(before, kDriveGroup);
  const model::Uuid task = AddTask(ann_, S(usb_) + "/dst");
  auto p = Params(ann_, task, S(usb_) + "/dst");
  ASSERT_TRUE(manager_->PreSync(ctx_, p));
  EXPECT_EQ(p.destination, (Data(usb_) / "dst").string());
  EXPECT_EQ(p.dest_drive_type, "usb");
  // Ann has a system account here, so the missing arguments are due to the drive's type and not to
  // a failed lookup.
  EXPECT_TRUE(p.extra_args.empty());
  ASSERT_TRUE(p.overwrite_remote);
  EXPECT_EQ(p.transfers, 6);
  EXPECT_EQ(GroupOf(Data(usb_) / "dst"), before) << "USB drives keep their groups";
  // The task stays unmarked because a skipped repair is not a finished one.
  EXPECT_FALSE(Repaired(task));
}

// Calls the repair directly on one task in three states: interrupted, walked with an error, and
// already marked. The later steps depend on what the earlier ones left behind.
TEST_F(LocalServerTest, TheGroupRepairRunsOnceUnlessInterrupted) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing groups needs root";
  const fs::path dst = Data(ann_.drive) / "dst";
  fs::create_directories(dst / "a");
  const model::Uuid id = AddTask(ann_, S(ann_.drive) + "/dst");
  auto log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs_);
  model::RemoteBackupTask task;
  task.id = id;

  // Cancelled before the call, so the walk stops without changing the first folder and the task
  // stays open for the next run.
  auto [cancelled, cancel] = pellix::WithCancel(ctx_);
  cancel();
  RepairGidOrphanIfNeeded(cancelled, *Db(), log, "personal", dst.string(), task, kDriveGroup);
  EXPECT_FALSE(task.gid_orphan_repaired);
  EXPECT_FALSE(Repaired(id)) << "an interrupted walk is done again";
  EXPECT_NE(GroupOf(dst), kDriveGroup);

  // Failures other than an interruption still mark the task.
  if (!SetImmutable(dst / "a", true)) GTEST_SKIP() << "the file system has no immutable flag";
  // The immutable flag keeps even root from changing the group of "a", while "dst" itself can be
  // changed. That gives one repaired folder beside one failure.
  RepairGidOrphanIfNeeded(ctx_, *Db(), log, "personal", dst.string(), task, kDriveGroup);
  // Cleared straight away: the flag would also prevent the temporary folder's removal, and the
  // last step needs "a" to be changeable.
  SetImmutable(dst / "a", false);
  EXPECT_TRUE(task.gid_orphan_repaired);
  EXPECT_TRUE(Repaired(id));
  EXPECT_EQ(GroupOf(dst), kDriveGroup);
  EXPECT_NE(GroupOf(dst / "a"), kDriveGroup);
  EXPECT_NE(Log().find("gid repair walk of " + dst.string() + " encountered errors (1 directories repaired despite them)"),
            std::string::npos)
      << Log();

  // A marked task is not walked again.
  RepairGidOrphanIfNeeded(ctx_, *Db(), log, "personal", dst.string(), task, kDriveGroup);
  // With the flag gone, a second walk would now succeed on "a". Its unchanged group therefore
  // proves that no walk took place.
  EXPECT_NE(GroupOf(dst / "a"), kDriveGroup);
}

// Ties the translation to what a real daemon reports for a missing folder, so a change in rclone's
// error shows here and not only as a puzzling listing result.
TEST(RcloneClientFailureTest, TheRealClientsFailuresAreTranslated) {
  // A daemon of its own, since this test does not use the fixture.
  LocalRcd rcd;
  ASSERT_TRUE(rcd.up) << "rclone daemon did not come up";
  pellix::testing::TempDir dir("rb-local-missing");
  auto listed = rcd.client->List(Context::Background(), (dir / "no-such-folder").string(), "");
  ASSERT_FALSE(listed);
  const pellix::Error translated = ParseRcloneError(listed.error());
  EXPECT_TRUE(pellix::Is(translated, kErrDirNotFound)) << listed.error().message();
}

TEST_F(LocalServerTest, PostSyncReappliesACLsOnlyAfterASuccessfulRunOnADrive) {
  // Plays one run from start to end: PostSync gets the very parameters PreSync has filled in, as
  // it depends on the resolved destination. The task id has no row, and PreSync must succeed all
  // the same.
  auto run = [&](const std::string& destination, std::optional<pellix::Error> err) {
    auto p = Params(ann_, tvorm::NewUuid(), destination);
    p.task.destination_dir = destination;
    EXPECT_TRUE(manager_->PreSync(ctx_, p));
    manager_->PostSync(ctx_, p, err);
    return p.destination;
  };
  const std::string done = run(S(team_) + "/ok", std::nullopt);
  ASSERT_EQ(acl_->calls.size(), 1u);
  // A single target, the destination folder itself in its absolute form; the items below it are
  // not listed one by one.
  EXPECT_EQ(acl_->calls[0].targets, (std::vector<LocalRebaseTarget>{{.path = done, .is_dir = true}}));
  EXPECT_EQ(acl_->calls[0].dst, team_);

  run(S(team_) + "/failed", pellix::Error("rclone exited with 1"));
  run(S(usb_) + "/stick", std::nullopt);
  EXPECT_EQ(acl_->calls.size(), 1u) << "no re-application after a failed run or on a USB drive";

  acl_->fail = true;
  // PostSync has no result to return, so a failed re-application leaves the finished run as it is
  // and can be seen only in the log.
  run(S(team_) + "/again", std::nullopt);
  EXPECT_EQ(acl_->calls.size(), 2u);
  EXPECT_NE(Log().find("failed to rebase inherited ACL on backup destination for task "), std::string::npos) << Log();

  // Without a re-applier nothing is asked.
  acl_ = nullptr;
  // Needed because the existing manager still holds the old pointer.
  NewManager();
  auto p = Params(ann_, tvorm::NewUuid(), S(team_) + "/ok");
  ASSERT_TRUE(manager_->PreSync(ctx_, p));
  manager_->PostSync(ctx_, p, std::nullopt);
}

// Works on text alone, so none of these paths has to exist. "/a/b" is a prefix of "/a/bc", but the
// next character is not a separator, hence no overlap. "/a/c/../b/d" is first cleaned to "/a/b/d"
// and then lies inside "/a/b". The root as source contains everything, although it already ends in
// a slash.
TEST(LocalPathsOverlapTest, ByTheRule) {
  struct Case {
    std::string src, dst;
    bool want;
  };
  const std::vector<Case> cases = {
      {"/a/b", "/a/b", true},   {"/a/b", "/a/b/c", true},  {"/a/b/", "/a/b/c", true}, {"/a/b", "/a/bc", false},
      {"/a/b/c", "/a/b", false}, {"/a/./b", "/a/b", true}, {"/a/b", "/a/c/../b/d", true}, {"/", "/x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalPathsOverlap(c.src, c.dst), c.want) << c.src << " " << c.dst;
}

}  // namespace
}  // namespace tavix::remotebackup
