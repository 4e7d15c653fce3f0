#include "internal/drives/root_cache.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "internal/drives/drives.h"
#include "internal/drives/folder.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::drives {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A shared drive "Team" on pool "pool-1" under a temporary host root, read through the
// process's held roots with a database whose reported changes and a clock the test moves.
class RootCacheTest : public ::testing::Test {
 public:
  void SetUp() override {
    tvpath::SetHostRoot(host_.path().string());
    if (!saved_) before_ = tvpath::DefaultHelper();  // a case's SetUp keeps the test's own
    saved_ = true;
    tvpath::SetDefaultHelper(std::make_shared<tvpath::ServicePathHelper>(
        tvpath::NewDummyServicePathDB(), tvpath::NewMultiPoolVolumePaths((host_ / "volume").string()),
        []() -> pellix::Result<std::string> { return std::string("pool-1"); }));
    data_ = drive_.OSPath({}, "/");
    db_ = {.live = true, .epoch = 1, .changes = 0};
    now_ = RootCache::Clock::time_point() + 1h;
    // As on the console, the pool's folders lie in "/volume/<pool>/" below the host root.
    ASSERT_NE(data_.string().find("/volume/pool-1/"), std::string::npos) << data_;
    fs::create_directories(data_);
    host_.Write(fs::relative(data_ / "old.txt", host_.path()), "old");
    cache_ = std::make_shared<RootCache>([this] { return db_; }, RootCacheOptions{.capacity = 8, .max_age = 2s},
                                         [this] { return now_; });
    SetRootCache(cache_);
  }
  void TearDown() override {
    SetRootCache(nullptr);
    tvpath::SetDefaultHelper(before_);
    tvpath::SetHostRoot("/");
  }

  // Which of the two names the drive's root shows now.
  std::string Seen(const Drive& d) {
    if (d.StatFile({}, "/new.txt")) return "new";
    if (d.StatFile({}, "/old.txt")) return "old";
    return "none";
  }
  // The drive's folder moved away (kept on disk, so a root still held would show it).
  void MoveAway() { fs::rename(data_.parent_path(), host_ / "moved-away"); }
  // Another folder with other content where the drive's was.
  void Replace() {
    MoveAway();
    fs::create_directories(data_);
    host_.Write(fs::relative(data_ / "new.txt", host_.path()), "new");
  }

  pellix::testing::TempDir host_{"root-cache"};
  Drive drive_{.id = "d1", .type = std::string(kDriveTypeShared), .name = "Team", .volume_uuid = "pool-1"};
  fs::path data_;
  pellix::database::ChangeState db_;
  RootCache::Clock::time_point now_;
  std::shared_ptr<RootCache> cache_;
  std::shared_ptr<const tvpath::ServicePathHelper> before_;
  bool saved_ = false;
};

TEST_F(RootCacheTest, RootHeldBetweenUses) {
  auto a = OpenDriveRoot(data_.string());
  auto b = OpenDriveRoot(data_.string());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());  // one descriptor, opened once
  EXPECT_EQ(cache_->Size(), 1u);
  EXPECT_EQ(Seen(drive_), "old");
  auto folder = Folder::Open(drive_, {}, "/");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->Stat("old.txt"));
  // A missing root is an error and nothing is held for it.
  EXPECT_FALSE(OpenDriveRoot((host_ / "nowhere").string()));
  EXPECT_EQ(cache_->Size(), 1u);
}

// Whatever may have moved the drive's folder lets the held root go: the next use sees
// the folder its path names now, never the one held before.
TEST_F(RootCacheTest, HeldRootKeptTrue) {
  struct Case {
    const char* name;
    std::function<void(RootCacheTest&)> change;  // on disk and what the daemon hears
    const char* seen;
  };
  const Case cases[] = {
      {"drive renamed or moved, its row changed",
       [](RootCacheTest& t) {
         t.Replace();
         ++t.db_.changes;
       },
       "new"},
      {"drive removed, its row deleted",
       [](RootCacheTest& t) {
         t.MoveAway();
         ++t.db_.changes;
       },
       "none"},
      {"pool's volume going down (unmount hook)",
       [](RootCacheTest& t) {
         ReleaseDriveRoots("/volume/pool-1/", 1min);
         t.Replace();
       },
       "new"},
      {"database listener reconnected",
       [](RootCacheTest& t) {
         t.Replace();
         ++t.db_.epoch;
       },
       "new"},
      {"database listener lost",
       [](RootCacheTest& t) {
         t.Replace();
         t.db_.live = false;
       },
       "new"},
      // A snapshot restore swaps the drive's folder for another on disk, with no row
      // changed: the next use already sees the folder the path names now.
      {"swapped on disk alone, within the backstop age",
       [](RootCacheTest& t) { t.Replace(); },
       "new"},
      {"moved away on disk alone, within the backstop age",
       [](RootCacheTest& t) { t.MoveAway(); },
       "none"},
      {"changed on disk alone, older than the backstop age",
       [](RootCacheTest& t) {
         t.Replace();
         t.now_ += 2s;
       },
       "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_EQ(Seen(drive_), "old");
    ASSERT_EQ(cache_->Size(), 1u);
    c.change(*this);
    EXPECT_EQ(Seen(drive_), c.seen);
    TearDown();
    fs::remove_all(host_ / "moved-away");
    fs::remove_all(data_.parent_path());
  }
}

TEST_F(RootCacheTest, UnmountHoldsNoRootOfTheVolume) {
  ASSERT_EQ(Seen(drive_), "old");
  ASSERT_EQ(cache_->Size(), 1u);
  auto in_use = OpenDriveRoot(data_.string());  // a request still running keeps its own
  ASSERT_TRUE(in_use);
  ReleaseDriveRoots("/volume/pool-1/", 1min);
  EXPECT_EQ(cache_->Size(), 0u);
  EXPECT_EQ(fcntl((*in_use)->get(), F_GETFD), FD_CLOEXEC);
  // While the volume goes down, its roots are opened for each use only.
  EXPECT_EQ(Seen(drive_), "old");
  EXPECT_EQ(cache_->Size(), 0u);
  // Other pools are held as before; after the hold, this one is again (and the other
  // pool's root, older than the age by then, is let go).
  Drive other{.id = "d2", .type = std::string(kDriveTypeShared), .name = "Other", .volume_uuid = "pool-2"};
  fs::create_directories(other.OSPath({}, "/"));
  EXPECT_EQ(Seen(other), "none");
  EXPECT_EQ(cache_->Size(), 1u);
  now_ += 1min;
  EXPECT_EQ(Seen(drive_), "old");
  EXPECT_EQ(cache_->Size(), 1u);
  EXPECT_EQ(Seen(other), "none");
  EXPECT_EQ(cache_->Size(), 2u);
}

// A held root closes once it is older than the age, whether the daemon is busy with
// other paths, lets another volume go, or is idle and only its sweep runs.
TEST_F(RootCacheTest, AgedRootsClosedWithoutTheirPathAgain) {
  const auto other = host_ / "other";
  fs::create_directories(other);
  struct Case {
    const char* name;
    std::function<void(RootCacheTest&)> next;  // what the daemon does after the age
    std::size_t held;                          // roots held afterwards
  };
  const Case cases[] = {
      {"another path opened", [&](RootCacheTest&) { ASSERT_TRUE(OpenDriveRoot(other.string())); }, 1},
      {"another volume let go", [](RootCacheTest&) { ReleaseDriveRoots("/volume/pool-9/", 1min); }, 0},
      {"idle, the sweep runs", [](RootCacheTest&) { SweepDriveRoots(); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache_ = std::make_shared<RootCache>([this] { return db_; }, RootCacheOptions{.capacity = 8, .max_age = 2s},
                                         [this] { return now_; });
    SetRootCache(cache_);
    std::weak_ptr<const pellix::fileio::UniqueFd> held;
    {
      auto root = OpenDriveRoot(data_.string());
      ASSERT_TRUE(root);
      held = *root;
    }
    ASSERT_FALSE(held.expired());
    // Within the age, nothing of it is let go.
    now_ += 1s;
    SweepDriveRoots();
    ReleaseDriveRoots("/volume/pool-9/", 1min);
    EXPECT_FALSE(held.expired());
    now_ += 1s;
    c.next(*this);
    EXPECT_TRUE(held.expired());
    EXPECT_EQ(cache_->Size(), c.held);
  }
}

// A volume going down keeps its roots unheld until its unmount is over (or failed), however
// long that takes, and no longer; the hold's own bound ends it when no end is told.
TEST_F(RootCacheTest, UnmountHoldLastsUntilEnded) {
  ReleaseDriveRoots("/volume/pool-1/", 10min);
  now_ += 5min;
  EXPECT_EQ(Seen(drive_), "old");
  EXPECT_EQ(cache_->Size(), 0u);
  EndDriveRootHold("/volume/pool-2/");  // another volume's end leaves this hold
  EXPECT_EQ(Seen(drive_), "old");
  EXPECT_EQ(cache_->Size(), 0u);
  EndDriveRootHold("/volume/pool-1/");
  EXPECT_EQ(Seen(drive_), "old");
  EXPECT_EQ(cache_->Size(), 1u);
  // Without an end, the bound lets the volume be held again.
  ReleaseDriveRoots("/volume/pool-1/", 10min);
  EXPECT_EQ(cache_->Size(), 0u);
  now_ += 10min;
  EXPECT_EQ(Seen(drive_), "old");
  EXPECT_EQ(cache_->Size(), 1u);
}

// A cache that another replaced lets its held roots go at once, and a use that still
// reaches it (one that found it just before) keeps nothing there.
TEST_F(RootCacheTest, AReplacedCacheHoldsNothing) {
  std::weak_ptr<const pellix::fileio::UniqueFd> held;
  {
    auto root = OpenDriveRoot(data_.string());
    ASSERT_TRUE(root);
    held = *root;
  }
  ASSERT_EQ(cache_->Size(), 1u);
  auto old = cache_;
  cache_ = std::make_shared<RootCache>([this] { return db_; }, RootCacheOptions{.capacity = 8, .max_age = 2s},
                                       [this] { return now_; });
  SetRootCache(cache_);
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(old->Size(), 0u);
  ASSERT_TRUE(old->Open(data_.string()));
  EXPECT_EQ(old->Size(), 0u);
  // The new one holds as before; with none installed, nothing is held anywhere.
  EXPECT_EQ(Seen(drive_), "old");
  EXPECT_EQ(cache_->Size(), 1u);
  SetRootCache(nullptr);
  EXPECT_EQ(cache_->Size(), 0u);
}

TEST_F(RootCacheTest, UsbVolumesNeverHeld) {
  Drive usb{.id = "u", .type = std::string(kDriveTypeUSB), .name = "Stick", .volume_uuid = "1234-ABCD"};
  fs::create_directories(usb.OSPath({}, "/"));
  EXPECT_EQ(Seen(usb), "none");
  EXPECT_EQ(cache_->Size(), 0u);
}

TEST_F(RootCacheTest, BoundedAndOffWithoutCache) {
  for (int i = 0; i < 20; ++i) {
    const auto dir = host_ / ("r" + std::to_string(i));
    fs::create_directories(dir);
    ASSERT_TRUE(OpenDriveRoot(dir.string()));
    EXPECT_LE(cache_->Size(), 8u);
  }
  SetRootCache(nullptr);
  auto a = OpenDriveRoot(data_.string());
  auto b = OpenDriveRoot(data_.string());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
}

}  // namespace
}  // namespace tavix::drives
