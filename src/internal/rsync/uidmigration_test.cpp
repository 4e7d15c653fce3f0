#include "internal/rsync/uidmigration.h"
#include "internal/rsync/fakes_test.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <mutex>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/rsync/service.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/testing/matchers.h"
#include "pellix/required.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/orm.h"

namespace tavix::rsync {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using pellix::testing::TempDir;
using ::testing::ElementsAre;

TEST(UidMigrationFlag, JsonFormsAndTheLegacyId) {
  EXPECT_EQ(json::serialize(ToJson(UidMigrationFlag{})), R"({"done":false})");
  const UidMigrationFlag full{.done = true,
                              .old_uids = {1001, 1005},
                              .done_pools = {"p1"},
                              .pinned_uid = 1005,
                              .pending_drives = {"d1"},
                              .firmware_uids_included = true};
  const auto text = json::serialize(ToJson(full));
  EXPECT_EQ(text,
            R"({"done":true,"old_uids":[1001,1005],"done_pools":["p1"],"pinned_uid":1005,"pending_drives":["d1"],"firmware_uids_included":true})");
  EXPECT_EQ(UidMigrationFlagFromJson(json::parse(text)).value(), full);
  auto legacy = UidMigrationFlagFromJson(json::parse(R"({"done":false,"old_uid":1001})"));
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->legacy_old_uid, 1001U);
  EXPECT_FALSE(UidMigrationFlagFromJson(json::parse(R"({"done":"yes"})")));
  EXPECT_FALSE(UidMigrationFlagFromJson(json::parse(R"({"old_uids":[-1]})")));
  EXPECT_FALSE(UidMigrationFlagFromJson(json::parse(R"([1])")));
}

TEST(UidMigrationPieces, StaleIdsAndKnownDrives) {
  std::map<std::string, std::uint32_t> users{{"tavix-drive-admin", 3001}};
  UidLookup lookup = [&](const std::string& n) -> pellix::Result<std::uint32_t> {
    if (n == "tavix-user-assets" && users.contains("broken")) return pellix::Fail(pellix::Error("nss is away"));
    auto it = users.find(n);
    if (it == users.end()) return pellix::Fail(pellix::Error(kErrUserNotFound));
    return it->second;
  };
  EXPECT_EQ(BackfillUids({.old_uids = {1005}}, 1005, lookup).value(), (std::set<std::uint32_t>{}));
  EXPECT_EQ(BackfillUids({.old_uids = {1001, 1005}}, 1005, lookup).value(), (std::set<std::uint32_t>{1001, 3001}));
  users["broken"] = 1;
  auto st = BackfillUids({.old_uids = {1001}}, 1005, lookup);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "lookup \"tavix-user-assets\": nss is away");
  EXPECT_THAT(KnownDrives({"a", "gone", "b"}, {{.drive_id = "b"}, {.drive_id = "a"}}), ElementsAre("a", "b"));
  EXPECT_TRUE(LookupSystemUid("root").value() == 0);
  EXPECT_TRUE(pellix::Is(LookupSystemUid("no-such-user-here").error(), kErrUserNotFound));
}

uid_t OwnerOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

void OwnedFile(const fs::path& p, uid_t owner) {
  std::ofstream(p) << "x";
  ASSERT_EQ(::lchown(p.c_str(), owner, static_cast<gid_t>(-1)), 0);
}

// A folder swapped for a link while the walk pauses between batches: what is given away
// afterwards is still the folder that was listed, never what the link points at.
TEST(UidMigrationWalk, AFolderSwappedForALinkMidWalkIsNotFollowed) {
  TempDir dir("uidwalk");
  const fs::path root = dir.path() / "module";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(root / "a");
  fs::create_directories(outside);
  constexpr int kFiles = 700;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = fmt::format("f{:04}", i);
    OwnedFile(root / "a" / name, 1001);
    OwnedFile(outside / name, 1001);
  }
  std::atomic<bool> swapped{false};
  std::thread swapper([&] {
    // The first batch is done once its last entries have moved; the walk then pauses.
    while (OwnerOf(root / "a" / "f0400") != 1005) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fs::rename(root / "a", dir.path() / "a-moved");
    fs::create_symlink(outside, root / "a");
    swapped = true;
  });
  auto st = BackfillModule(pellix::Context::Background(), root.string(), {1001}, 1005, pellix::logger::Discard());
  swapper.join();
  ASSERT_TRUE(swapped);
  EXPECT_TRUE(st) << st.error().message();
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = fmt::format("f{:04}", i);
    EXPECT_EQ(OwnerOf(outside / name), 1001U) << name;
    EXPECT_EQ(OwnerOf(dir.path() / "a-moved" / name), 1005U) << name;
  }
}

class NoSharedDrives final : public SharedDriveSource {
 public:
  pellix::Result<std::vector<model::SharedDrive>> GetSharedDrives(const pellix::Context&) override { return drives; }
  std::vector<model::SharedDrive> drives;
};

// Only the id settle is used: it moves the account to the id given for it.
class Executor final : public ScriptExecutor {
 public:
  explicit Executor(std::map<std::string, std::uint32_t>& uids) : uids_(uids) {}
  pellix::Status ChangePassword(const pellix::Context&, const std::string&, const std::string&) override { return pellix::Ok(); }
  pellix::Status CreateUser(const pellix::Context&, const std::string&, const std::string&) override { return pellix::Ok(); }
  pellix::Status DeleteUser(const pellix::Context&, const std::string&) override { return pellix::Ok(); }
  pellix::Status EnsureUid(const pellix::Context&, const std::string& name) override {
    ++ensures;
    if (auto it = move_to.find(name); it != move_to.end()) uids_[name] = it->second;
    return pellix::Ok();
  }
  std::map<std::string, std::uint32_t> move_to;
  int ensures = 0;

 private:
  std::map<std::string, std::uint32_t>& uids_;
};

class NoConfig final : public ConfigManager {
 public:
  pellix::Status ClearConfig(const pellix::Context&) override { return pellix::Ok(); }
  pellix::Status WriteConfig(const pellix::Context&, const std::vector<ModuleInfo>&, std::string_view) override { return pellix::Ok(); }
};

// Passes against the real key_values and user tables, with module folders under a host
// root of the test.
class UidMigrationTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    Exec("DELETE FROM key_values WHERE key = 'rsync_uid_migrated'");
    Exec("DELETE FROM users");
    Exec("DELETE FROM policies");
    Exec("DELETE FROM rsync_service_settings");
    Exec("INSERT INTO rsync_service_settings (username) VALUES ('')");
    tvpath::SetHostRoot(root_.path().string());
    uids_ = {{"tavix-drive-admin", 3001}};
    exec_ = std::make_shared<Executor>(uids_);
    lines_ = std::make_shared<pellix::logger::MemoryWriter>();
    svc_ = NewRsyncService({.db = Db(),
                            .script_exec = exec_,
                            .config_mgr = std::make_shared<NoConfig>(),
                            .shared_drives = drives_,
                            .log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
                            .lookup_uid = [this](const std::string& n) -> pellix::Result<std::uint32_t> {
                              std::lock_guard lock(mu_);
                              auto it = uids_.find(n);
                              if (it == uids_.end()) return pellix::Fail(pellix::Error(kErrUserNotFound));
                              return it->second;
                            },
                            .drive_locked = [this](const std::string& p) {
                              std::lock_guard lock(mu_);
                              return locked_.contains(p);
                            }});
  }
  void TearDown() override {
    svc_.reset();
    tvpath::SetHostRoot("/");
  }

  void Account(const std::string& name, std::uint32_t uid) {
    Exec("UPDATE rsync_service_settings SET username = $1", name);
    uids_[name] = uid;
  }
  std::string Marker() {
    auto v = Strings("SELECT value::text FROM key_values WHERE key = 'rsync_uid_migrated'");
    return v.empty() ? std::string() : json::serialize(json::parse(v[0]));
  }
  void SetMarker(const std::string& text) {
    Exec("INSERT INTO key_values (key, value) VALUES ('rsync_uid_migrated', $1::jsonb) "
         "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
         text);
  }
  // A shared drive on the pool with its data folder; returns the folder.
  fs::path SharedDrive(const std::string& name, const std::string& pool) {
    model::SharedDrive d;
    d.id = tvorm::NewUuid();
    d.name = name;
    d.on_disk_name = name;
    d.storage_pool_id = pool;
    drives_->drives.push_back(d);
    fs::path p = tvpath::GetServicePathByStoragePoolID(pool).String() + "/" + name + "/.data";
    fs::create_directories(p);
    return p;
  }
  // A user with a personal drive on the pool; returns the user id and the folder.
  std::pair<std::string, fs::path> Personal(const std::string& name, const std::string& pool, bool make_folder = true) {
    const auto id = tvorm::NewUuid();
    const auto policy = tvorm::NewUuid();
    Exec("INSERT INTO policies (id, name, storage_pool_id, enable, type) VALUES ($1::uuid, $2, $3, true, 'user')",
         tvorm::ToString(policy), name, pool);
    Exec("INSERT INTO users (id, username, status, applied_policy_id) VALUES ($1::uuid, $2, 'active', $3::uuid)", tvorm::ToString(id),
         name, tvorm::ToString(policy));
    fs::path p = tvpath::GetServicePathByStoragePoolID(pool).String() + "/homes/" + name + "/.data";
    if (make_folder) fs::create_directories(p);
    return {tvorm::ToString(id), p};
  }
  static void File(const fs::path& p, uid_t owner) {
    fs::create_directories(p.parent_path());
    { std::ofstream(p) << "x"; }
    ASSERT_EQ(::lchown(p.c_str(), owner, static_cast<gid_t>(-1)), 0);
  }
  static uid_t Owner(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_uid;
  }
  bool Logged(std::string_view text) const { return rsynctest::Logged(*lines_, text); }

  TempDir root_{"rsync-uid"};
  std::mutex mu_;
  std::map<std::string, std::uint32_t> uids_;
  std::set<std::string> locked_;
  std::shared_ptr<NoSharedDrives> drives_ = std::make_shared<NoSharedDrives>();
  std::shared_ptr<Executor> exec_;
  std::shared_ptr<pellix::logger::MemoryWriter> lines_;
  std::shared_ptr<RsyncService> svc_;
  pellix::Context ctx_ = pellix::Context::Background();
};

TEST_F(UidMigrationTest, WithoutAnAccountOnlyTheMarkerIsMade) {
  svc_->RunUidMigrationOnce(ctx_, "p1");
  EXPECT_EQ(Marker(), R"({"done":false})");
  EXPECT_EQ(exec_->ensures, 0);
}

TEST_F(UidMigrationTest, AnAccountThatKeepsItsIdIsDoneAtOnce) {
  Account("backup", 2000);
  const auto docs = SharedDrive("Docs", "p1");
  File(docs / "a", 2000);
  svc_->RunUidMigrationOnce(ctx_, "p1");
  EXPECT_EQ(Marker(), R"({"done":true,"old_uids":[2000],"pinned_uid":2000})");
  EXPECT_EQ(Owner(docs / "a"), 2000U);
  // Done: the next pass does not even settle the id.
  svc_->RunUidMigrationOnce(ctx_, "p1");
  EXPECT_EQ(exec_->ensures, 1);
}

TEST_F(UidMigrationTest, FilesOnStaleIdsMoveToTheNewIdPoolByPool) {
  Account("backup", 1001);
  exec_->move_to["backup"] = 1005;
  const auto docs = SharedDrive("Docs", "p1");
  const auto [ann, home] = Personal("ann", "p1");
  const auto other = SharedDrive("Other", "p2");
  File(docs / "mine.txt", 1001);
  File(docs / "deep/er/mine.bin", 1001);
  File(docs / "firmware.txt", 3001);
  File(docs / "someone.txt", 4242);
  ASSERT_EQ(::lchown(docs.c_str(), 1001, static_cast<gid_t>(-1)), 0);
  // A link is given away itself; its target keeps its owner.
  fs::create_symlink(docs / "someone.txt", docs / "link");
  ASSERT_EQ(::lchown((docs / "link").c_str(), 1001, static_cast<gid_t>(-1)), 0);
  File(home / "photo.jpg", 1001);
  File(other / "elsewhere.txt", 1001);

  svc_->RunUidMigrationOnce(ctx_, "p1");
  EXPECT_EQ(Owner(docs), 1005U);
  EXPECT_EQ(Owner(docs / "mine.txt"), 1005U);
  EXPECT_EQ(Owner(docs / "deep/er/mine.bin"), 1005U);
  EXPECT_EQ(Owner(docs / "firmware.txt"), 1005U);
  EXPECT_EQ(Owner(docs / "someone.txt"), 4242U);
  EXPECT_EQ(Owner(docs / "link"), 1005U);
  EXPECT_EQ(Owner(home / "photo.jpg"), 1005U);
  EXPECT_EQ(Owner(other / "elsewhere.txt"), 1001U);
  EXPECT_EQ(Marker(), R"({"done":false,"old_uids":[1001],"done_pools":["p1"],"pinned_uid":1005,"firmware_uids_included":true})");
  EXPECT_TRUE(Logged("rsync uid migration: \"backup\" at 1005, backfilling ownership from [1001 3001] on pool p1"));

  svc_->RunUidMigrationOnce(ctx_, "p2");
  EXPECT_EQ(Owner(other / "elsewhere.txt"), 1005U);
  EXPECT_EQ(Marker(),
            R"({"done":true,"old_uids":[1001,1005],"done_pools":["p1","p2"],"pinned_uid":1005,"firmware_uids_included":true})");
  EXPECT_TRUE(Logged("rsync uid migration: every pool with rsync modules is backfilled, migration complete"));

  // The account moves again: every pool is walked again.
  uids_["backup"] = 1010;
  exec_->move_to["backup"] = 1010;
  File(docs / "later.txt", 1005);
  svc_->RunUidMigrationOnce(ctx_, "p1");
  EXPECT_TRUE(Logged("rsync uid migration: \"backup\" sits on 1010 but was renumbered to 1005, starting over"));
  EXPECT_EQ(Owner(docs / "later.txt"), 1010U);
  EXPECT_EQ(Owner(docs / "mine.txt"), 1010U);
  EXPECT_EQ(Marker(),
            R"({"done":false,"old_uids":[1001,1005,1010],"done_pools":["p1"],"pinned_uid":1010,"firmware_uids_included":true})");
}

TEST_F(UidMigrationTest, WithoutAPoolNothingIsRecorded) {
  Account("backup", 1001);
  exec_->move_to["backup"] = 1005;
  SharedDrive("Docs", "p1");
  svc_->RunUidMigrationOnce(ctx_, "");
  EXPECT_TRUE(Logged("rsync uid migration: no storage pool id given, will retry next boot"));
  EXPECT_EQ(Marker(), R"({"done":false,"old_uids":[1001],"pinned_uid":1005})");
}

TEST_F(UidMigrationTest, ALockedDriveWaitsUntilItIsUnlocked) {
  Account("backup", 1001);
  exec_->move_to["backup"] = 1005;
  const auto docs = SharedDrive("Docs", "p1");
  File(docs / "a", 1001);
  // A locked drive's data folder cannot be read.
  const auto [ann, home] = Personal("ann", "p1", false);
  locked_.insert(home.string());
  svc_->RunUidMigrationOnce(ctx_, "p1");
  EXPECT_EQ(Owner(docs / "a"), 1005U);
  EXPECT_TRUE(Logged(fmt::format("rsync uid migration: drive {:?} is locked, deferring until it is unlocked", home.string())));
  EXPECT_EQ(Marker(), fmt::format(R"({{"done":false,"old_uids":[1001],"done_pools":["p1"],"pinned_uid":1005,"pending_drives":["{}"],"firmware_uids_included":true}})",
                                  ann));

  // Unlocked: only that drive is walked, and the migration completes.
  locked_.clear();
  File(home / "b", 1001);
  File(docs / "not-again", 1001);
  svc_->RunUidMigrationOnce(ctx_, "p1");
  EXPECT_EQ(Owner(home / "b"), 1005U);
  EXPECT_EQ(Owner(docs / "not-again"), 1001U);
  EXPECT_EQ(Marker(), R"({"done":true,"old_uids":[1001,1005],"done_pools":["p1"],"pinned_uid":1005,"firmware_uids_included":true})");
}

TEST_F(UidMigrationTest, AWalkThatFailsLeavesThePoolOpen) {
  Account("backup", 1001);
  exec_->move_to["backup"] = 1005;
  const auto [ann, home] = Personal("ann", "p1", false);  // missing, and not locked
  svc_->RunUidMigrationOnce(ctx_, "p1");
  EXPECT_TRUE(Logged(fmt::format("rsync uid migration: walk {:?}: ", home.string())));
  EXPECT_EQ(Marker(), R"({"done":false,"old_uids":[1001],"pinned_uid":1005})");
}

TEST_F(UidMigrationTest, AnIncompleteModuleListWalksNothing) {
  Account("backup", 1001);
  exec_->move_to["backup"] = 1005;
  const auto docs = SharedDrive("Docs", "p1");
  File(docs / "a", 1001);
  Personal("ann", "p1");
  // The account name is read before the users go away.
  Exec("ALTER TABLE users RENAME TO users_away");
  svc_->RunUidMigrationOnce(ctx_, "p1");
  Exec("ALTER TABLE users_away RENAME TO users");
  EXPECT_TRUE(Logged("rsync uid migration: module list is incomplete, will retry next boot"));
  EXPECT_EQ(Owner(docs / "a"), 1001U);
  EXPECT_EQ(Marker(), R"({"done":false,"old_uids":[1001],"pinned_uid":1005})");
}

TEST_F(UidMigrationTest, OldMarkersAreReadAndForgottenDrivesDropped) {
  Account("backup", 1005);
  const auto docs = SharedDrive("Docs", "p1");
  File(docs / "a", 1001);
  // An earlier form: the old id alone; the pool was walked and a deleted drive is pending.
  SetMarker(R"({"done":false,"old_uid":1001,"done_pools":["p1"],"pending_drives":["gone"],"pinned_uid":1005,"firmware_uids_included":true})");
  svc_->RunUidMigrationOnce(ctx_, "p1");
  EXPECT_EQ(Owner(docs / "a"), 1001U);  // p1 is done and nothing of it is pending
  EXPECT_EQ(Marker(), R"({"done":true,"old_uids":[1001,1005],"done_pools":["p1"],"pinned_uid":1005,"firmware_uids_included":true})");

  // A marker written before firmware ids were included walks every pool again.
  File(docs / "fw", 3001);
  SetMarker(R"({"done":true,"old_uids":[1001,1005],"done_pools":["p1"],"pinned_uid":1005})");
  svc_->RunUidMigrationOnce(ctx_, "p1");
  EXPECT_TRUE(Logged("rsync uid migration: walking every pool again for files left on firmware-claimed uids"));
  EXPECT_EQ(Owner(docs / "fw"), 1005U);
  EXPECT_EQ(Owner(docs / "a"), 1005U);
}

TEST_F(UidMigrationTest, FailuresEndThePassWithTheMarkerAsStored) {
  Account("backup", 1001);
  SetMarker(R"({"done":"maybe"})");
  svc_->RunUidMigrationOnce(ctx_, "p1");
  EXPECT_TRUE(Logged("rsync uid migration: read flag: done: not a boolean, will retry next boot"));
  EXPECT_EQ(exec_->ensures, 0);
  SetMarker(R"({"done":false})");
  uids_.erase("backup");
  svc_->RunUidMigrationOnce(ctx_, "p1");
  EXPECT_TRUE(Logged("rsync uid migration: lookup \"backup\": user not found, will retry next boot"));
  EXPECT_EQ(Marker(), R"({"done":false})");
}

// A service without its database, its account scripts, its configuration writer, the
// shared drives or the drives' lock test is refused where it is made, naming the member.
TEST_F(UidMigrationTest, AServiceMissingACollaboratorIsRefused) {
  const Options full{.db = Db(),
                     .script_exec = exec_,
                     .config_mgr = std::make_shared<NoConfig>(),
                     .shared_drives = drives_,
                     .drive_locked = [](const std::string&) { return false; }};
  const std::vector<std::pair<std::string, std::function<void(Options&)>>> drops = {
      {"db", [](Options& o) { o.db = nullptr; }},
      {"script_exec", [](Options& o) { o.script_exec = nullptr; }},
      {"config_mgr", [](Options& o) { o.config_mgr = nullptr; }},
      {"shared_drives", [](Options& o) { o.shared_drives = nullptr; }},
      {"drive_locked", [](Options& o) { o.drive_locked = nullptr; }},
  };
  for (const auto& [member, drop] : drops) {
    Options o = full;
    drop(o);
    try {
      (void)NewRsyncService(std::move(o));
      ADD_FAILURE() << "made without " << member;
    } catch (const pellix::MissingDependency& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("rsync::Options." + member + " is required"));
    }
  }
  EXPECT_NE(NewRsyncService(full), nullptr);
}

}  // namespace
}  // namespace tavix::rsync
