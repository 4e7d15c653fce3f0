// The daemon against the configuration service of the simulator on an image pool (a real
// Btrfs file system): a changed file is sealed for real once due, and a due file swapped
// for a link is never sealed, its link's target keeping its attributes. Needs root and a
// loop device (skipped otherwise).
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/worm/adapters.h"
#include "internal/worm/testutil_test.h"
#include "pkg/tvorm/codec.h"
#include "sim/core/image.h"
#include "sim/testing/btrfs.h"
#include "sim/testing/sim.h"

namespace tavix::worm {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs a Daemon whose sealer and roller reach the simulator's service through one shared client,
// while the scanner, notifier and activity are test doubles. The drive target is filled in by
// hand, so the tests pass it to the daemon directly and need no scan.
class ImagePoolTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    // A skip returns before any member is set, yet TearDown still runs. That is why TearDown
    // checks the data root and the simulator before it uses them.
    if (auto why = tavsim::core::ImagePoolsUnavailable(); !why.empty()) GTEST_SKIP() << "skipped: " << why;
    MigratedTest::SetUp();
    // The test counts pending rows without naming a drive, so rows left by another test would
    // spoil its numbers.
    ExecScript("DELETE FROM worm_files; DELETE FROM worm_ancestors; DELETE FROM worm_pending;");
    auto sim = tavsim::testing::StartWithImagePool();
    ASSERT_TRUE(sim) << sim.error().message();
    sim_ = std::move(*sim);
    auto [client, st] = drive_config::client::NewClient("unix", sim_->Socket("configsvc"));
    ASSERT_TRUE(st) << st.error().message();
    client_ = std::move(client);
    const std::string svc = sim_->sandbox() + "/volume/p1/.srv/.tavix-drive";
    // The workspace comes first, since the drive is created inside it.
    ASSERT_TRUE(client_->DriveWorkspaceInit(ctx_, svc, "drive", "drive"));
    ASSERT_TRUE(client_->DriveCreate(ctx_, svc + "/vault", "drive", "drive"));
    target_.id = tvorm::NewUuid();
    target_.data_root = svc + "/vault/.data";
    // Does nothing when the folder is already there.
    fs::create_directories(target_.data_root);
    target_.config.mode = "compliance";
    // A file falls due one minute after its last change and is then kept for one day.
    target_.config.auto_write_lock =
        model::AutoWriteLock{"immutable", {false, model::WormDuration{1, "minute"}}, {false, model::WormDuration{1, "day"}}};
    store_ = std::make_shared<Store>(Db());
    daemon_ = std::make_unique<Daemon>(DaemonDeps{.scanner = std::make_shared<testing::FixedScanner>(),
                                                  .store = store_,
                                                  .sealer = std::make_shared<TvdcSealer>(client_),
                                                  .roller = std::make_shared<TvdcRoller>(client_),
                                                  .notifier = std::make_shared<testing::QuietNotifier>(),
                                                  .activity = std::make_shared<testing::QuietActivity>(),
                                                  .log = pellix::logger::Discard()});
  }
  void TearDown() override {
    // The daemon goes before the client it works through, and the client before the simulator it
    // talks to.
    daemon_.reset();
    if (!target_.data_root.empty()) testing::Unlock(target_.data_root);
    client_.reset();
    if (sim_) {
      auto st = sim_->Stop();
      EXPECT_TRUE(st) << st.error().message();
    }
  }
  std::string Path(const std::string& rel) { return target_.data_root + "/" + rel; }

  // One deadline of two minutes bounds the calls of the whole test.
  pellix::Context ctx_ = pellix::WithTimeout(pellix::Context::Background(), std::chrono::minutes(2)).first;
  std::unique_ptr<tavsim::testing::Sim> sim_;
  std::shared_ptr<drive_config::client::Client> client_;
  DriveTarget target_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(ImagePoolTest, DueFilesAreSealedForRealAndSwappedOnesNever) {
  testing::WriteFile(Path("docs/report.txt"), "final");
  testing::WriteFile(Path("docs/swapped.txt"), "mine");
  const std::string outside = sim_->sandbox() + "/volume/p1/.srv/outside.txt";
  testing::WriteFile(outside, "root's");
  // Cut to microseconds, the resolution of Time, so that the instants can be compared exactly
  // later on.
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  // Enrolled by a rebuild, due two minutes later.
  ASSERT_TRUE(daemon_->ColdSeed(ctx_, now, target_).second);
  EXPECT_EQ(Strings("SELECT count(*)::text FROM worm_pending"), std::vector<std::string>{"2"});
  // The swap falls between enrolment and sealing, so the pending row still describes a regular
  // file while the name now leads to a link.
  fs::remove(Path("docs/swapped.txt"));
  fs::create_symlink(outside, Path("docs/swapped.txt"));

  // Both files were written just before now and have a delay of one minute, so two minutes later
  // both are due.
  const Time later = now + 2min;
  auto [sealed, spent] = daemon_->SealDue(ctx_, target_, later);
  EXPECT_EQ(sealed, 1);
  auto report = StatNoFollow(target_.data_root, Path("docs/report.txt"));
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->immutable);
  // The seal carries its end in the access time, in whole seconds: sealed at 10:02:00.7, it reads
  // 10:02:00 a day later. The ledger row checked below keeps the fraction.
  EXPECT_EQ(report->atime_sec, std::chrono::duration_cast<std::chrono::seconds>((later + 24h).time_since_epoch()).count());
  auto row = store_->Get(ctx_, target_.id, report->ino);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->lock_status, "immutable");
  EXPECT_EQ((*row)->expires_at, later + 24h);

  // The target lies outside the data root, which StatNoFollow would refuse, so it is read from the
  // folder above.
  auto target = StatNoFollow(sim_->sandbox() + "/volume/p1/.srv", outside);
  ASSERT_TRUE(target);
  EXPECT_FALSE(target->Locked());
  // The swapped file's row is gone as well, although it was not sealed, so it is not left waiting
  // for another attempt.
  EXPECT_EQ(Strings("SELECT count(*)::text FROM worm_pending"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace tavix::worm
