// The migrator against the simulator's configuration service and a real database: a
// hybrid-mode shared drive laid out in the simulator's sandbox is migrated, or fails
// part-way and is left as it was.
#include "internal/encryption/migration/migrator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/json/array.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/encryption/system/ecryptfs.h"
#include "internal/encryption/system/ecryptfs_path.h"
#include "internal/encryption/system/progress.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/tvpath/servicepath.h"
#include "internal/utils/path_helpers.h"
#include "internal/xattr/xattr.h"
#include "pellix/testing/join_guard.h"
#include "pkg/tvorm/codec.h"
#include "sim/testing/sim.h"
#include "tavix-drive-config/client/client.h"

namespace tavix::encryption::migration {
namespace {

namespace fs = std::filesystem;
namespace dc = drive_config::client;
using ::testing::ElementsAre;

// Runs one real migrator per test and judges it by what it leaves behind: the pool's hybrid list,
// the files on disk, the failure rows and the recorded notifications. The fixture starts a
// simulator, inserts a shared drive's rows, lays out its files and only then calls PreparePool,
// which builds the hybrid list from those rows. Tests then start a run, often with a file hook
// that fails, cancels or blocks it part-way, and read the four results back. The mode manager is
// shared by test and migrator, so a test can register an operation and play another user of the
// drive. A test that adds rows later has to delete the pool's mode list file and prepare the pool
// again.
constexpr std::string_view kPassword = "pool secret";
// The length is given because the third byte is NUL: built from the bare literal, the string would
// end after two bytes and the comparisons would no longer cover the whole value.
const std::string kNtAcl("\x01\x02\x00\x7f-acl", 8);

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads the attribute of the path itself, not of a link's target. A missing attribute, an error
// and a value above 256 bytes all come back as an empty string, so an empty result does not prove
// absence; where that matters, a test calls getxattr and looks at errno.
std::string Xattr(const std::string& path, const char* name) {
  char buf[256];
  ssize_t n = ::lgetxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// One flat record for the three kinds of notification. `percent` is set for "progress" and `code`
// and `required` for "finished"; elsewhere they keep their defaults. The notifier fills it by
// position, so the field order matters.
struct Note {
  std::string kind;
  bool personal;
  Uuid id;
  double percent = 0;
  std::string code;
  std::int64_t required = 0;
};

// Keeps the notifications in the order they arrive. The mutex is needed because a test may run the
// migration on a thread of its own while the main thread goes on.
class RecordingNotifier final : public Notifier {
 public:
  void Started(bool personal, const Uuid& id) override { Add({"started", personal, id}); }
  void Progress(bool personal, const Uuid& id, double percent) override { Add({"progress", personal, id, percent}); }
  void Finished(bool personal, const Uuid& id, const std::string& code, std::int64_t required) override {
    Add({"finished", personal, id, 0, code, required});
  }
  // Returns a copy, so a caller can walk the notes without the lock while a run still adds to
  // them.
  std::vector<Note> notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }
  std::vector<std::string> Kinds() {
    std::vector<std::string> out;
    for (const auto& n : notes()) out.push_back(n.kind);
    return out;
  }

 private:
  void Add(Note n) {
    std::lock_guard lock(mu_);
    notes_.push_back(std::move(n));
  }
  std::mutex mu_;
  std::vector<Note> notes_;
};

// The shared-drive change events, handed to the subscribers at once.
class EventStream final : public pellix::observer::subject::Observable<shareddrive::event::Event> {
 public:
  void Register(pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event> s) override {
    subs_.push_back(std::move(s));
  }
  void Unregister(const pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event>& s) override {
    std::erase(subs_, s);
  }
  // Invokes the subscribers on the caller's thread, so a test can check the effect right after
  // publishing. The loop walks the live list: a subscriber must not register or unregister from
  // within Invoke.
  void Publish(const shareddrive::event::Event& ev) {
    for (const auto& s : subs_) s->Invoke(ev);
  }
  std::size_t Subscribers() const { return subs_.size(); }

 private:
  std::vector<pellix::observer::subscriber::SubscriberPtr<shareddrive::event::Event>> subs_;
};

// Holds the simulator, the migrator and the objects the migrator is built on. `drive_` is the
// shared drive's full path, `dir_` its folder name below the pool's service path `srv_`, and
// `team_` its id.
class MigratorTest : public model::modeltest::MigratedTest {
 protected:
  static std::string S(const Uuid& id) { return tvorm::ToString(id); }

  // Each test gets a simulator of its own and a database without the drives, users and
  // migration records of the tests before it: the mode list, the drives and their
  // snapshots live in the simulator's sandbox, and the list is built from these tables.
  void SetUp() override {
    MigratedTest::SetUp();
    ClearDrivesAndUsers();
    // The schedule table is left with exactly one row, disabled, so no nightly job is on unless a
    // test enables it.
    ExecScript(
        "TRUNCATE shared_drive_encryptions, shared_drive_snapshots, personal_drive_encryptions, "
        "encrypted_shared_drive_failed_migrations, encrypted_personal_drive_failed_migrations;"
        "DELETE FROM encrypted_drive_migration_schedules;"
        "INSERT INTO encrypted_drive_migration_schedules (enable) VALUES (false)");
    tavsim::testing::Options options;
    options.state = {{"pools", boost::json::array{boost::json::object{{"id", "p1"}}}}};
    auto sim = tavsim::testing::Sim::Start(std::move(options));
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto [client, st] = dc::NewClient("unix", sim_->Socket("configsvc"));
    ASSERT_TRUE(st) << st.error().message();
    client_ = client;
    // Paths resolve inside this test's sandbox from here on. The root is not part of the fixture
    // object and would outlast it, which is why TearDown sets it back to "/".
    tvpath::SetHostRoot(sim_->sandbox());
    tvpath::InitMultiPool(tvpath::NewServicePathDB(Db()), [] { return pellix::Result<std::string>(std::string("p1")); });
    srv_ = tvpath::GetServicePathByStoragePoolID("p1").String();
    ASSERT_TRUE(client_->DriveWorkspaceInit(ctx_, srv_, "drive", "drive"));

    // A fresh encrypted shared drive per test, still in hybrid mode.
    dir_ = "Team" + std::to_string(++counter_);
    team_ = tvorm::NewUuid();
    Exec("INSERT INTO shared_drives (id, quota, type, name, on_disk_name, storage_pool_id) VALUES "
         "($1::uuid, 1, 'shared', $2, $3, 'p1')",
         S(team_), dir_, dir_);
    // This row is what makes the drive count as encrypted when the mode list is built, so it has
    // to exist before PreparePool below.
    Exec("INSERT INTO shared_drive_encryptions (id, status, error_code, error_metadata, shared_drive_id) VALUES "
         "(gen_random_uuid(), 'encrypted', '', '{}', $1)",
         S(team_));
    drive_ = srv_ + "/" + dir_;
    ASSERT_TRUE(client_->DriveCreate(ctx_, drive_, "drive", "drive"));
    LayOut(drive_);

    auto modes = mode::New(mode::NewOperationCenter(nullptr), Db(), ".encryption/mode_list.json", nullptr);
    ASSERT_TRUE(modes) << modes.error().message();
    modes_ = *modes;
    encryptor_ = std::make_shared<system::EcryptfsEncryptor>(pellix::logger::Discard(), client_, modes_,
                                                             ".encryption_snapshot",
                                                             std::make_shared<system::TimeModel>());
    // A refused unlock is retried briefly, not for minutes.
    encryptor_->SetUnlockRetry(system::UnlockRetry{.initial = std::chrono::milliseconds(10),
                                                   .max = std::chrono::milliseconds(20),
                                                   .budget = std::chrono::milliseconds(50)});
    notifier_ = std::make_shared<RecordingNotifier>();
    migrator_ = NewEncryptedDriveMigrator(Db(), client_, encryptor_, modes_, notifier_, nullptr);
    // Has to follow the inserts and the layout, as it turns the rows into the pool's hybrid list.
    ASSERT_TRUE(migrator_->PreparePool(ctx_, "p1"));
    auto pending = migrator_->GetStoragePoolNeedMigrationDrives("p1");
    ASSERT_TRUE(pending);
    // Guards the tests against passing for nothing: with no pending drive, MigrateAllDrives would
    // succeed without copying a file.
    ASSERT_THAT(pending->shared, ::testing::Contains(team_));
  }
  // An encrypted drive's folders with a few files: a photo with its owner, bits, NT ACL
  // and time; a document; a link leading out of the drive; a trash item with its tags.
  static void LayOut(const std::string& drive) {
    // The files are written below ".encrypted", while ExpectDriveData reads them through the
    // folders of the same names directly in the drive. A test that finds them there has therefore
    // also shown that the drive is unlocked. The function must return void for its ASSERTs, and a
    // failing one leaves only this function, not the test.
    const std::string enc = drive + "/.encrypted";
    for (auto sub : system::ecryptfs::kSubDirs) {
      fs::create_directories(enc + "/" + std::string(sub.name));
      fs::create_directories(drive + "/" + std::string(sub.name));
    }
    fs::create_directories(drive + "/.unencrypted");
    fs::create_directories(enc + "/.data/Photos/2026");
    std::ofstream(enc + "/.data/Photos/2026/a.jpg", std::ios::binary) << std::string(3000, 'p');
    std::ofstream(enc + "/.data/doc.txt") << "version 1";
    std::ofstream(enc + "/.trashcan/old.txt") << "thrown away";
    // The target need not exist: the tests look at the link and its text, so a migration that
    // followed it or rewrote the relative path would be noticed.
    fs::create_symlink("../../../../../../etc/passwd", enc + "/.data/outside");
    const std::string photo = enc + "/.data/Photos/2026/a.jpg";
    ASSERT_EQ(::chown(photo.c_str(), 1000, 1000), 0);
    ASSERT_EQ(::chmod(photo.c_str(), 0640), 0);
    // Writing a "security." attribute needs CAP_SYS_ADMIN on Linux, and giving a file to another
    // owner needs CAP_CHOWN, so these tests need a privileged process.
    ASSERT_EQ(::setxattr(photo.c_str(), "security.NTACL", kNtAcl.data(), kNtAcl.size(), 0), 0);
    // Index 0 is the access time and index 1 the modification time. They differ so that a copy
    // that mixes them up fails the check for 1500000000. They are set after the content is
    // written, since writing would move the modification time to now.
    struct timespec times[2] = {{1600000000, 0}, {1500000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, photo.c_str(), times, 0), 0);
    ASSERT_TRUE(xattr::Set(enc + "/.trashcan/old.txt", xattr::kDeleteBy, "alice"));
    ASSERT_TRUE(xattr::Set(enc + "/.trashcan/old.txt", xattr::kDeleteFrom, "/Docs"));

  }

  // Also runs when an ASSERT ended SetUp early, so the migrator and the simulator may still be
  // null here.
  void TearDown() override {
    // A test's file hook refers to the test body's locals, which are gone by now.
    if (migrator_) migrator_->SetFileHook({});
    // The migrator goes first: its destructor joins background tasks that may still use the
    // configuration service, so the simulator must be running until then.
    migrator_.reset();
    encryptor_.reset();
    modes_.reset();
    tvpath::SetHostRoot("/");
    if (sim_) {
      EXPECT_TRUE(sim_->Stop());
    }
    sim_.reset();
    MigratedTest::TearDown();
  }

  // Asks the mode manager whether the shared drive is still on the pool's hybrid list. A failed
  // read returns false too, but it is recorded as a test failure, so EXPECT_FALSE(Hybrid()) cannot
  // pass because of an error.
  bool Hybrid() {
    auto m = modes_->GetStoragePoolHybridModeDrives("p1");
    EXPECT_TRUE(m);
    return m && m->shared.contains(team_);
  }
  // What the drive shows once unlocked, as the migration leaves it.
  void ExpectDriveData() {
    EXPECT_EQ(ReadFile(drive_ + "/.data/doc.txt"), "version 1");
    EXPECT_EQ(ReadFile(drive_ + "/.data/Photos/2026/a.jpg"), std::string(3000, 'p'));
    EXPECT_EQ(ReadFile(drive_ + "/.trashcan/old.txt"), "thrown away");
    // is_symlink does not follow the link, so a regular file copied in its place would fail here.
    EXPECT_TRUE(fs::is_symlink(drive_ + "/.data/outside"));
  }
  // Checks the three things a run could leave behind: its two temporary snapshots, a mount inside
  // them, and its claim on the drive. The last is probed by registering an operation, so a test
  // that holds one of its own must release it before calling this.
  void ExpectNoLeftovers() {
    for (auto kind : {"validation", "recovery"}) {
      EXPECT_FALSE(fs::exists(srv_ + "/.migration_snapshot_tmp/" + kind + "/" + dir_)) << kind;
    }
    auto mounts = client_->DriveEcryptfsMountFind(ctx_);
    ASSERT_TRUE(mounts);
    for (const auto& m : *mounts) EXPECT_EQ(m.target.find(".migration_snapshot_tmp"), std::string::npos) << m.target;
    // The drive is free for the next operation.
    EXPECT_TRUE(modes_->RegisterOp(drive_, mode::kOpLock));
    // The probe is an operation like any other and would keep the drive busy for the next run in
    // the same test.
    modes_->UnregisterOp(drive_);
  }
  // The failure codes recorded for the shared drive, oldest first. Matching the whole list with
  // ElementsAre also proves the number of rows, so a failure recorded twice would show.
  std::vector<std::string> FailureCodes() {
    auto rows = Db()->Query(ctx_,
                            "SELECT error_code FROM encrypted_shared_drive_failed_migrations WHERE shared_drive_id = "
                            "$1::uuid ORDER BY created_at",
                            S(team_));
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.emplace_back(r[0].Text());
    }
    return out;
  }

  std::unique_ptr<tavsim::testing::Sim> sim_;
  // Shared by the tests of the process, so each gets a new folder name (Team1, Team2 and so on),
  // and the personal drive test derives its user name from it.
  static inline int counter_ = 0;
  pellix::Context ctx_ = pellix::Context::Background();
  std::shared_ptr<dc::Client> client_;
  mode::ManagerPtr modes_;
  std::shared_ptr<system::EcryptfsEncryptor> encryptor_;
  std::shared_ptr<RecordingNotifier> notifier_;
  std::shared_ptr<EncryptedDriveMigrator> migrator_;
  std::string srv_, dir_, drive_;
  Uuid team_;
};

TEST_F(MigratorTest, MigratesAHybridDriveAndClearsItsMark) {
  ASSERT_TRUE(migrator_->MigrateAllDrives(ctx_, "p1", std::string(kPassword)));
  EXPECT_FALSE(Hybrid());
  ExpectDriveData();
  const std::string photo = drive_ + "/.data/Photos/2026/a.jpg";
  struct stat st {};
  ASSERT_EQ(::stat(photo.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  // The mask drops the file type: a regular file with these bits has st_mode 0100640, and 0100640
  // & 07777 is 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(Xattr(photo, "security.NTACL"), kNtAcl);
  // The text of the link is compared, not what it leads to: it must come through unchanged
  // although it points out of the drive.
  EXPECT_EQ(fs::read_symlink(drive_ + "/.data/outside").string(), "../../../../../../etc/passwd");
  EXPECT_EQ(Xattr(drive_ + "/.trashcan/old.txt", xattr::kDeleteBy), "alice");
  EXPECT_EQ(Xattr(drive_ + "/.trashcan/old.txt", xattr::kDeleteFrom), "/Docs");
  ExpectNoLeftovers();
  EXPECT_TRUE(FailureCodes().empty());

  // 4 files: progress after each, then 100 once more; started and finished around it.
  std::vector<double> progress;
  for (const auto& n : notifier_->notes()) {
    EXPECT_FALSE(n.personal);
    EXPECT_EQ(n.id, team_);
    if (n.kind == "progress") progress.push_back(n.percent);
    if (n.kind == "finished") {
      EXPECT_EQ(n.code, "");
    }
  }
  // The four are a.jpg, doc.txt, old.txt and the link, so a link counts as a file and a folder
  // does not. One of four is 25 percent, and the quarters are exact as doubles, so they can be
  // compared for equality.
  EXPECT_THAT(progress, ElementsAre(25, 50, 75, 100, 100));
  auto kinds = notifier_->Kinds();
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "started");
  EXPECT_EQ(kinds.back(), "finished");

  // Nothing left: a second run does nothing.
  ASSERT_TRUE(migrator_->MigrateAllDrives(ctx_, "p1", std::string(kPassword)));
}

TEST_F(MigratorTest, FailureMidwayLeavesTheDriveAsItWas) {
  int copied = 0;
  migrator_->SetFileHook([&](const std::string&) -> pellix::Status {
    // The hook runs before each copy, so the second call stops the run with one of four files
    // copied: the recovery snapshot exists but is incomplete, which is the state the undo has to
    // deal with.
    if (++copied == 2) return pellix::Failf("disk went away");
    return pellix::Ok();
  });
  ASSERT_TRUE(migrator_->MigrateAllDrives(ctx_, "p1", std::string(kPassword))) << "a drive's failure is recorded";
  EXPECT_TRUE(Hybrid()) << "the hybrid list changes on success only";
  ExpectDriveData();
  ExpectNoLeftovers();
  // An error that carries no code of its own is recorded as E_UNKNOWN; the finished notification
  // below carries the same code as the row.
  EXPECT_THAT(FailureCodes(), ElementsAre("E_UNKNOWN"));
  auto notes = notifier_->notes();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().kind, "finished");
  EXPECT_EQ(notes.back().code, "E_UNKNOWN");

  // The summary now reports the drive with its code and current usage.
  auto summary = migrator_->GetDriveMigrationSummary(ctx_);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_TRUE(summary->need_migration);
  EXPECT_FALSE(summary->migrating);
  // Present because a failure row exists and no run is under way. Without rows, or while a run is
  // going, it is empty, as other tests here check.
  ASSERT_TRUE(summary->last_migration);
  EXPECT_FALSE(summary->last_migration->success);
  bool found = false;
  for (const auto& f : summary->last_migration->failed_shared_drive_migration) {
    if (f.shared_drive_id == team_) {
      found = true;
      EXPECT_EQ(f.error_code, "E_UNKNOWN");
    }
  }
  EXPECT_TRUE(found);

  // A later run without the fault succeeds.
  migrator_->SetFileHook({});
  ASSERT_TRUE(migrator_->MigrateAllDrives(ctx_, "p1", std::string(kPassword)));
  EXPECT_FALSE(Hybrid());
  ExpectDriveData();
}

TEST_F(MigratorTest, CancelledRunPutsEverythingBack) {
  auto [run_ctx, cancel] = pellix::WithCancel(ctx_);
  int copied = 0;
  // `cancel` is a structured binding, so the init-capture gives the lambda an object of its own to
  // call.
  migrator_->SetFileHook([&, cancel = cancel](const std::string&) -> pellix::Status {
    // The hook still returns Ok, so what ends the run is the cancelled context and not a failing
    // hook.
    if (++copied == 2) cancel();  // the daemon shuts down mid-copy
    return pellix::Ok();
  });
  (void)migrator_->MigrateAllDrives(run_ctx, "p1", std::string(kPassword));
  // The run's status is discarded; what counts is the state it leaves. The undo has to unmount,
  // remove and unlock although the run's context is already cancelled by then.
  EXPECT_TRUE(Hybrid());
  ExpectNoLeftovers();
  ExpectDriveData();  // unlocked again
}

TEST_F(MigratorTest, SpecialFilesNeedNoMigration) {
  // A FIFO in the drive as the SYSTEM view shows it (the simulator's snapshots copy
  // regular files only, so it is put in the mounted view once the copy has begun).
  const std::string fifo = srv_ + "/.migration_snapshot_tmp/validation/" + dir_ + "/.unencrypted/.trashcan/pipe";
  bool made = false;
  migrator_->SetFileHook([&](const std::string&) -> pellix::Status {
    // The first call comes when the view is mounted and nothing has been copied yet. Opening a
    // FIFO for reading normally blocks until a writer opens it, so a migrator that treated it as a
    // file could hang here.
    if (!made) made = ::mkfifo(fifo.c_str(), 0600) == 0;
    return pellix::Ok();
  });
  ASSERT_TRUE(migrator_->MigrateAllDrives(ctx_, "p1", std::string(kPassword)));
  // Without this the test would also pass if mkfifo had failed and no FIFO had ever been there.
  ASSERT_TRUE(made);
  EXPECT_TRUE(FailureCodes().empty());
  EXPECT_FALSE(Hybrid());
  ExpectDriveData();
  ExpectNoLeftovers();
}

TEST_F(MigratorTest, TrashLinksGetNoTagsWrittenThroughThem) {
  // A user plants a link in the trash that leads to a file outside the drive.
  const std::string victim = sim_->sandbox() + "/victim-" + dir_;
  std::ofstream(victim) << "not yours";
  // Planted below ".encrypted" before the run, so it is part of the drive when the snapshots are
  // taken.
  fs::create_symlink(victim, drive_ + "/.encrypted/.trashcan/planted");
  ASSERT_TRUE(migrator_->MigrateAllDrives(ctx_, "p1", std::string(kPassword)));
  EXPECT_FALSE(Hybrid());
  EXPECT_TRUE(fs::is_symlink(drive_ + "/.trashcan/planted"));
  for (const char* name : {xattr::kDeleteBy, xattr::kDeleteFrom}) {
    char buf[64];
    // getxattr returns -1 for many reasons. ENODATA says that the file is there and the attribute
    // is not, while a vanished file would give ENOENT; errno is cleared first so that an old value
    // cannot pass for it.
    errno = 0;
    EXPECT_LT(::getxattr(victim.c_str(), name, buf, sizeof buf), 0) << name;
    EXPECT_EQ(errno, ENODATA) << name;
  }
  // The real trash item keeps its tags.
  EXPECT_EQ(Xattr(drive_ + "/.trashcan/old.txt", xattr::kDeleteBy), "alice");
  fs::remove(victim);
}

TEST_F(MigratorTest, LeftoverSnapshotsOfAnInterruptedRunAreReplaced) {
  // An earlier run died with its snapshots in place.
  for (auto kind : {"validation", "recovery"}) {
    const std::string left = srv_ + "/.migration_snapshot_tmp/" + kind + "/" + dir_;
    fs::create_directories(left + "/.encrypted/.data");
    std::ofstream(left + "/.encrypted/.data/stale.txt") << "stale";
  }
  ASSERT_TRUE(migrator_->MigrateAllDrives(ctx_, "p1", std::string(kPassword)));
  EXPECT_FALSE(Hybrid());
  ExpectDriveData();
  // Shows that the leftovers were replaced and not reused: a recovery snapshot built on top of the
  // old one would have carried stale.txt into the drive.
  EXPECT_FALSE(fs::exists(drive_ + "/.data/stale.txt"));
  ExpectNoLeftovers();
}

TEST_F(MigratorTest, SecondWholePoolRunIsRefused) {
  std::atomic<bool> in_hook{false};
  std::atomic<bool> release{false};
  // Holds the run inside its first copy: `in_hook` tells the main thread that the migration is
  // under way, and the hook spins until `release` is set. Later files pass straight through, as
  // `release` stays true.
  migrator_->SetFileHook([&](const std::string&) -> pellix::Status {
    in_hook = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return pellix::Ok();
  });
  std::thread first([&] { EXPECT_TRUE(migrator_->MigrateAllDrives(ctx_, "p1", std::string(kPassword))); });
  // If an ASSERT below leaves the test early, `release` has to be set before the thread is joined,
  // or the join would wait for ever on the spinning hook. Destroying the thread unjoined would end
  // the process.
  pellix::testing::JoinGuard join(first, [&] { release = true; });
  while (!in_hook) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(migrator_->IsSharedDriveMigrating(team_));
  auto summary = migrator_->GetDriveMigrationSummary(ctx_);
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->need_migration && summary->migrating);
  EXPECT_FALSE(summary->last_migration);
  // Must be refused before it reaches a file: the hook would otherwise spin on this very thread,
  // with `release` still false.
  auto second = migrator_->MigrateAllDrives(ctx_, "p1", std::string(kPassword));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "migrate drives: system is already being used for migration");
  EXPECT_EQ(ToErrorCode(second.error()), "E_MIGRATING_ALREADY");
  release = true;
  // The run clears its ids only as it ends, so the state can be checked only after the join.
  first.join();
  EXPECT_FALSE(migrator_->IsSharedDriveMigrating(team_));
  EXPECT_FALSE(Hybrid());
}

TEST_F(MigratorTest, BusyDriveIsRefusedWithTheSnapshotCode) {
  // The test acts as someone taking a snapshot of the drive. The migrator cannot claim the drive
  // while this is registered, and the code it records names the operation that was in the way.
  ASSERT_TRUE(modes_->RegisterOp(drive_, mode::kOpSnapshotTaking));
  ASSERT_TRUE(migrator_->MigrateAllDrives(ctx_, "p1", std::string(kPassword)));
  // Released before ExpectNoLeftovers, which registers an operation of its own to see that the
  // drive is free.
  modes_->UnregisterOp(drive_);
  EXPECT_TRUE(Hybrid());
  EXPECT_THAT(FailureCodes(), ElementsAre("E_DRIVE_SNAPSHOT_IN_PROGRESS"));
  ExpectNoLeftovers();
}

TEST_F(MigratorTest, SummaryListsEveryPendingDriveWithItsNewestCode) {
  // Pending and no failure rows: no last migration.
  auto summary = migrator_->GetDriveMigrationSummary(ctx_);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_TRUE(summary->need_migration);
  EXPECT_FALSE(summary->migrating);
  ASSERT_TRUE(summary->storage_pool_ids);
  EXPECT_THAT(*summary->storage_pool_ids, ElementsAre("p1"));
  EXPECT_FALSE(summary->last_migration);

  // A second pending drive, B, without a failure row of its own.
  const Uuid b = tvorm::NewUuid();
  const std::string b_dir = dir_ + "b";
  Exec("INSERT INTO shared_drives (id, quota, type, name, on_disk_name, storage_pool_id) VALUES "
       "($1::uuid, 1, 'shared', $2, $3, 'p1')",
       S(b), b_dir, b_dir);
  Exec("INSERT INTO shared_drive_encryptions (id, status, error_code, error_metadata, shared_drive_id) VALUES "
       "(gen_random_uuid(), 'encrypted', '', '{}', $1)",
       S(b));
  ASSERT_TRUE(client_->DriveCreate(ctx_, srv_ + "/" + b_dir, "drive", "drive"));
  // With the list file gone, PreparePool builds the list anew from the tables, and drive B gets
  // into it.
  fs::remove(srv_ + "/.encryption/mode_list.json");
  ASSERT_TRUE(migrator_->PreparePool(ctx_, "p1"));
  // now() has one value throughout a statement, so the day's difference is what makes the second
  // row the newest. The older code must not appear in the summary.
  Exec("INSERT INTO encrypted_shared_drive_failed_migrations (id, created_at, updated_at, shared_drive_id, error_code) "
       "VALUES (gen_random_uuid(), now() - interval '1 day', now(), $1::uuid, 'E_DRIVE_SNAPSHOT_IN_PROGRESS'), "
       "(gen_random_uuid(), now(), now(), $1::uuid, 'E_INSUFFICIENT_CONSOLE_CAPACITY')",
       S(team_));
  summary = migrator_->GetDriveMigrationSummary(ctx_);
  ASSERT_TRUE(summary) << summary.error().message();
  ASSERT_TRUE(summary->last_migration);
  EXPECT_FALSE(summary->last_migration->success);
  // A drive missing from the summary reads as an empty code here, so the comparisons below fail
  // instead of throwing.
  std::map<Uuid, std::string> codes;
  for (const auto& f : summary->last_migration->failed_shared_drive_migration) codes[f.shared_drive_id] = f.error_code;
  EXPECT_EQ(codes[team_], "E_INSUFFICIENT_CONSOLE_CAPACITY");
  // B is pending but has no failure row; once any last migration is reported, such a drive is
  // listed too, with E_UNKNOWN.
  EXPECT_EQ(codes[b], "E_UNKNOWN");
}

TEST_F(MigratorTest, MigratesAHybridSnapshot) {
  const Uuid sid = tvorm::NewUuid();
  Exec("INSERT INTO shared_drive_snapshots (id, name, description, locked, shared_drive_id) VALUES "
       "($1::uuid, 's', '', false, $2::uuid)",
       S(sid), S(team_));
  const std::vector<Uuid> ids{team_};
  auto helpers = utils::GetSharedDrivePathHelperMap(ctx_, *Db(), ids);
  ASSERT_TRUE(helpers) << helpers.error().message();
  auto snap = helpers->helpers.at(team_).ToSnapshotPath(S(sid));
  ASSERT_TRUE(snap);
  const std::string path = snap->DriveFullPath();
  fs::create_directories(fs::path(path).parent_path());
  // The snapshot is put where the path helper expects it, since the migrator finds it by that path
  // and not by the name given here.
  ASSERT_TRUE(client_->DriveSnapshotTake(ctx_, drive_, fs::path(path).filename().string(),
                                         {dc::WithCustomDestination(path)}));
  // Makes PreparePool rebuild the list, this time with the snapshot's row and folder in place.
  fs::remove(srv_ + "/.encryption/mode_list.json");
  ASSERT_TRUE(migrator_->PreparePool(ctx_, "p1"));
  auto before = migrator_->GetSharedDriveSnapshotMigration(team_, sid);
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_EQ(*before, (SnapshotMigration{true, false}));

  auto st = migrator_->MigrateSnapshot(ctx_, std::string(kPassword), *snap);
  ASSERT_TRUE(st) << st.error().message();
  auto after = migrator_->GetSharedDriveSnapshotMigration(team_, sid);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, (SnapshotMigration{false, false}));
  EXPECT_TRUE(Hybrid()) << "the drive itself is still to be migrated";
  // Read below ".encrypted", because the test mounts nothing on the snapshot; the simulator keeps
  // the files there as they were written.
  EXPECT_EQ(ReadFile(path + "/.encrypted/.data/doc.txt"), "version 1");
  EXPECT_EQ(ReadFile(path + "/.encrypted/.data/Photos/2026/a.jpg"), std::string(3000, 'p'));
  std::vector<double> progress;
  for (const auto& n : notifier_->notes()) {
    if (n.kind == "progress") progress.push_back(n.percent);
  }
  EXPECT_THAT(progress, ElementsAre(100)) << "a snapshot reports only its end";
  // The temporary copy keeps the source's path relative to the service path: a drive Team1 uses
  // recovery/Team1, and a snapshot is nested as deeply there as it is in the pool.
  EXPECT_FALSE(fs::exists(srv_ + "/.migration_snapshot_tmp/recovery/" + fs::path(path).lexically_relative(srv_).string()));

  // Already migrated: nothing to do.
  ASSERT_TRUE(migrator_->MigrateSnapshot(ctx_, std::string(kPassword), *snap));
}

TEST_F(MigratorTest, ModeUpdateAfterARestoredSnapshot) {
  const std::vector<Uuid> ids{team_};
  auto helpers = utils::GetSharedDrivePathHelperMap(ctx_, *Db(), ids);
  ASSERT_TRUE(helpers);
  const auto& drive = helpers->helpers.at(team_);
  // The drive is busy: nothing happens.
  ASSERT_TRUE(modes_->RegisterOp(drive_, mode::kOpSnapshotRestoring));
  // Returns nothing, so a refusal shows only in the list, which must still hold the drive.
  migrator_->UpdateDriveModeAfterMigrationRestoration(ctx_, drive);
  EXPECT_TRUE(Hybrid());
  modes_->UnregisterOp(drive_);
  // Free: the mark is cleared and the drive left to the caller, free again.
  migrator_->UpdateDriveModeAfterMigrationRestoration(ctx_, drive);
  EXPECT_FALSE(Hybrid());
  // Registering succeeds only if the method has given up its own claim on the drive. The drive is
  // left locked, which is why its files are not checked here.
  EXPECT_TRUE(modes_->RegisterOp(drive_, mode::kOpUnlock));
  modes_->UnregisterOp(drive_);
}

TEST_F(MigratorTest, MigratesAPersonalDrive) {
  const Uuid user = tvorm::NewUuid(), profile = tvorm::NewUuid();
  const std::string name = "user" + std::to_string(counter_);
  Exec("INSERT INTO policies (id, name, type, enable, quota, storage_pool_id) VALUES "
       "($1::uuid, $2, 'personal', true, 1, 'p1')",
       S(profile), name);
  Exec("INSERT INTO users (id, username, applied_policy_id) VALUES ($1::uuid, $2, $3::uuid)", S(user), name,
       S(profile));
  Exec("INSERT INTO personal_drive_encryptions (id, status, error_code, error_metadata, policy_id) VALUES "
       "(gen_random_uuid(), 'encrypted', '', '{}', $1)",
       S(profile));
  // The drive's location is taken from the path helper, so that the files are laid out where the
  // migrator will look for them.
  const std::vector<Uuid> ids{profile};
  auto helpers = utils::GetPersonalDrivePathHelperMap(ctx_, *Db(), ids);
  ASSERT_TRUE(helpers) << helpers.error().message();
  const std::string path = helpers->helpers.at(profile).DriveFullPath();
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_TRUE(client_->DriveCreate(ctx_, path, "drive", "drive"));
  LayOut(path);
  fs::remove(srv_ + "/.encryption/mode_list.json");
  ASSERT_TRUE(migrator_->PreparePool(ctx_, "p1"));
  auto pending = migrator_->GetStoragePoolNeedMigrationDrives("p1");
  ASSERT_TRUE(pending);
  ASSERT_THAT(pending->personal, ElementsAre(profile));

  // The fixture's shared drive is still pending as well, so this one run migrates both, and the
  // loop below checks the finished code of each.
  ASSERT_TRUE(migrator_->MigrateAllDrives(ctx_, "p1", std::string(kPassword)));
  pending = migrator_->GetStoragePoolNeedMigrationDrives("p1");
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->personal.empty());
  EXPECT_TRUE(pending->shared.empty());
  EXPECT_EQ(ReadFile(path + "/.data/doc.txt"), "version 1");
  EXPECT_EQ(Xattr(path + "/.data/Photos/2026/a.jpg", "security.NTACL"), kNtAcl);
  bool personal_started = false;
  for (const auto& n : notifier_->notes()) {
    if (n.kind == "started" && n.personal && n.id == profile) personal_started = true;
    if (n.kind == "finished") {
      EXPECT_EQ(n.code, "") << S(n.id);
    }
  }
  EXPECT_TRUE(personal_started);
  EXPECT_FALSE(migrator_->IsPersonalDriveMigrating(profile));
}

TEST_F(MigratorTest, ScheduleRunsUntilASuccessfulRun) {
  Exec("DELETE FROM encrypted_drive_migration_schedules");
  Exec("INSERT INTO encrypted_drive_migration_schedules (enable) VALUES (false)");
  int runs = 0;
  pellix::Status outcome = pellix::Failf("pool locked");
  // `outcome` is captured by reference and read at each call, so assigning it later changes what
  // the next run returns.
  migrator_->SetupCronjobFn([&] {
    ++runs;
    return outcome;
  });
  EXPECT_FALSE(migrator_->CronjobScheduled()) << "a disabled row schedules nothing";
  migrator_->RunCronjob();
  EXPECT_EQ(runs, 0);

  ASSERT_TRUE(migrator_->ScheduleDriveMigration(ctx_));
  ASSERT_TRUE(migrator_->ScheduleDriveMigration(ctx_)) << "a second call keeps the one job";
  EXPECT_TRUE(migrator_->CronjobScheduled());
  // The cast matters: a boolean cast to text is "true" in PostgreSQL, while its plain text output
  // is "t".
  auto row = Db()->Query(ctx_, "SELECT enable::text FROM encrypted_drive_migration_schedules");
  ASSERT_TRUE(row);
  // Scheduling updates the row that is there; two calls still leave one.
  ASSERT_EQ(row->size(), 1u);
  EXPECT_EQ((*row)[0][0].Text(), "true");

  migrator_->RunCronjob();  // fails: kept for the next night
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(migrator_->CronjobScheduled());
  outcome = pellix::Ok();
  migrator_->RunCronjob();  // succeeds: unscheduled
  EXPECT_EQ(runs, 2);
  // Only the job in memory is dropped. The row stays enabled, which is why the last step of this
  // test finds the job scheduled again.
  EXPECT_FALSE(migrator_->CronjobScheduled());
  migrator_->RunCronjob();
  EXPECT_EQ(runs, 2);

  // After a restart the enabled row schedules the job again.
  migrator_->SetupCronjobFn([&] { return pellix::Status(pellix::Ok()); });
  EXPECT_TRUE(migrator_->CronjobScheduled());
}

TEST_F(MigratorTest, EstimatesAndSnapshotStates) {
  // 3 GiB at 10 seconds each. The LL suffix is needed, as 3 << 30 is 3221225472 and does not fit a
  // 32-bit int.
  EXPECT_EQ(EncryptedDriveMigrator::EstimateFromUsage(3LL << 30), std::chrono::seconds(30));
  // 1.5 GiB gives 15 seconds. Dividing down to whole GiB before multiplying would give 10, so the
  // rounding has to come last.
  EXPECT_EQ(EncryptedDriveMigrator::EstimateFromUsage(3LL << 29), std::chrono::seconds(15));
  // 100 MiB comes to about 0.98 seconds, which is cut to 0 and not rounded up.
  EXPECT_EQ(EncryptedDriveMigrator::EstimateFromUsage(100LL << 20), std::chrono::seconds(0));
  EXPECT_EQ(EncryptedDriveMigrator::EstimateFromUsage(100), std::chrono::seconds(0));
  auto est = migrator_->GetDriveMigrationEstimationTime(ctx_);
  ASSERT_TRUE(est) << est.error().message();

  // A snapshot id the list does not know is not hybrid.
  auto state = migrator_->GetSharedDriveSnapshotMigration(team_, tvorm::NewUuid());
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(*state, (SnapshotMigration{false, false}));
}

TEST_F(MigratorTest, HooksClearTheHybridMark) {
  // A local, destroyed before TearDown runs. The migrator unregisters from it when it goes, so it
  // has to be reset inside the test body.
  EventStream events;
  migrator_->OnSharedDriveChanged(events);
  shareddrive::event::Event ev;
  ev.shared_drive.id = team_;
  ev.shared_drive.storage_pool_id = "p1";
  ev.action = std::string(shareddrive::event::kUpdate);
  events.Publish(ev);
  EXPECT_TRUE(Hybrid()) << "only a deletion clears the mark";
  ev.action = std::string(shareddrive::event::kDelete);
  events.Publish(ev);
  EXPECT_FALSE(Hybrid());
  model::SharedDrive drive = ev.shared_drive;
  // A pool that is gone: nothing to clear, nothing logged, no failure.
  drive.storage_pool_id = "gone";
  migrator_->OnSharedDriveDeleted(drive);
  migrator_.reset();  // before the events it subscribed to
}

TEST_F(MigratorTest, CallbacksOutlivingTheMigratorDoNothing) {
  EventStream events;
  migrator_->OnSharedDriveChanged(events);
  ASSERT_EQ(events.Subscribers(), 1u);
  // Taken while the migrator lives and called after it is gone, so they must depend only on what
  // they hold themselves: the gate they share with it, which its destructor closes.
  auto ready = migrator_->OnStoragePoolReady();
  auto removed = migrator_->OnStoragePoolRemovedFn();
  const std::string legacy = srv_ + "/.migration_snapshot/1.16.13/.partial";
  // The witness: a pool-ready callback that still worked would remove this folder.
  fs::create_directories(legacy);
  migrator_.reset();
  EXPECT_EQ(events.Subscribers(), 0u) << "the migrator unregisters when it goes";
  // The pool manager may still hold the callbacks: they do nothing now.
  ready(ctx_, multipool::StoragePoolReadyData{.id = "p1"});
  removed(ctx_, multipool::StoragePoolNotReadyData{.id = "p1"});
  EXPECT_TRUE(fs::exists(legacy));
  fs::remove_all(srv_ + "/.migration_snapshot");
}

// The daemon stops the migrator before it lets it go: from then on nothing of it runs,
// though the pool manager and the shared drives still hold its callbacks.
TEST_F(MigratorTest, StoppedMigratorRunsNothing) {
  Exec("DELETE FROM encrypted_drive_migration_schedules");
  Exec("INSERT INTO encrypted_drive_migration_schedules (enable) VALUES (true)");
  int runs = 0;
  migrator_->SetupCronjobFn([&] {
    ++runs;
    return pellix::Status(pellix::Ok());
  });
  // Scheduled before Stop, so that the later check shows Stop took the job off and not that it was
  // never on.
  ASSERT_TRUE(migrator_->CronjobScheduled());
  EventStream events;
  migrator_->OnSharedDriveChanged(events);
  auto ready = migrator_->OnStoragePoolReady();
  const std::string legacy = srv_ + "/.migration_snapshot/1.16.13/.partial";
  fs::create_directories(legacy);

  migrator_->Stop();
  migrator_->Stop();  // idempotent
  // Having unregistered here, the migrator no longer touches `events`, which is destroyed before
  // TearDown releases the migrator.
  EXPECT_EQ(events.Subscribers(), 0u);
  EXPECT_FALSE(migrator_->CronjobScheduled());
  migrator_->RunCronjob();
  EXPECT_EQ(runs, 0);
  ready(ctx_, multipool::StoragePoolReadyData{.id = "p1"});
  // Were a removal queued after all, it would be finished by now, so finding the folder below is
  // not a matter of timing.
  migrator_->WaitForBackgroundTasks();
  EXPECT_TRUE(fs::exists(legacy));
  fs::remove_all(srv_ + "/.migration_snapshot");
}

TEST_F(MigratorTest, LegacyBackupsAreRemoved) {
  const std::string legacy = srv_ + "/.migration_snapshot/1.16.13";
  // Four shapes of legacy content: a drive's folder, one nested below homes, a hidden folder and a
  // plain file.
  fs::create_directories(legacy + "/" + dir_ + "/.encrypted");
  fs::create_directories(legacy + "/homes/alice/.encrypted");
  fs::create_directories(legacy + "/.partial/x");
  std::ofstream(legacy + "/.marker") << "x";
  // Every pool-ready removes them, on a task of its own.
  migrator_->OnStoragePoolReady()(ctx_, multipool::StoragePoolReadyData{.id = "p1"});
  // The callback returns before the removal is done, as that runs on another thread; checking
  // without the wait would be a race.
  migrator_->WaitForBackgroundTasks();
  EXPECT_FALSE(fs::exists(legacy + "/" + dir_));
  EXPECT_FALSE(fs::exists(legacy + "/homes/alice"));
  EXPECT_FALSE(fs::exists(legacy + "/.partial"));
  EXPECT_FALSE(fs::exists(legacy + "/.marker"));
  fs::remove_all(srv_ + "/.migration_snapshot");
  migrator_->RemoveLegacyBackups(ctx_, "p1");  // nothing there: silent
}

}  // namespace
}  // namespace tavix::encryption::migration
