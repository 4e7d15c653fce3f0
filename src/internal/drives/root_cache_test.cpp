#include "internal/drives/root_cache.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/drives/drives.h"
#include "internal/drives/folder.h"
#include "internal/tvpath/servicepath.h"
#include "pellix/testing/eventually.h"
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

  // A change on disk (and what the daemon hears of it), and what the drive shows after.
  struct KeptCase {
    const char* name;
    std::function<void(RootCacheTest&)> change;
    const char* seen;
  };
  // Runs each case on a fresh drive: `ready` makes what is held first, `seen` tells what
  // the drive shows ("old" before the change).
  void RunKeptCases(std::span<const KeptCase> cases, const std::function<void()>& ready,
                    const std::function<std::string()>& seen) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      SetUp();
      ready();
      ASSERT_EQ(seen(), "old");
      c.change(*this);
      EXPECT_EQ(seen(), c.seen);
      TearDown();
      fs::remove_all(host_ / "moved-away");
      fs::remove_all(data_.parent_path());
    }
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

// What a listing of "/a/b" shows of the folder its path names now: "old" or "new" by the
// file in it, "none" when there is no such folder.
std::string SeenIn(const Drive& d, std::string_view path = "/a/b") {
  auto folder = Folder::Open(d, {}, path);
  if (!folder || !folder->IsOpen()) return "none";
  if (folder->Stat("new.txt")) return "new";
  if (folder->Stat("old.txt")) return "old";
  return "none";
}

// A tmpfs mounted at `at` for a test, unmounted at its end.
struct TestMount {
  explicit TestMount(fs::path at) : at(std::move(at)) {
    ok = ::mount("tavix-test", this->at.c_str(), "tmpfs", 0, "size=64k") == 0;
  }
  ~TestMount() { Unmount(); }
  void Unmount() {
    if (ok) ::umount2(at.c_str(), MNT_DETACH);
    ok = false;
  }
  fs::path at;
  bool ok = false;
};

void Put(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}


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

// A folder asked for again is the one its drive, root and path name under the layout in
// force: neither another drive's folder of the same path nor the drive's folder under a
// layout replaced since.
TEST_F(RootCacheTest, AFolderIsTheOneItsDriveRootAndLayoutName) {
  const Drive other{.id = "d2", .type = std::string(kDriveTypeShared), .name = "Other", .volume_uuid = "pool-1"};
  const Drive team_pool2{.id = "d3", .type = std::string(kDriveTypeShared), .name = "Team", .volume_uuid = "pool-2"};
  const Drive personal{.id = "d4", .type = std::string(kDriveTypePersonal), .name = "Team", .volume_uuid = "pool-1"};
  struct Place {
    std::string label;
    const Drive* drive;
    RootType root;
    std::string path;
  };
  const std::vector<Place> places = {
      {"data", &drive_, {}, "/a/b"},          {"trash", &drive_, {.is_trash = true}, "/a/b"},
      {"parent", &drive_, {}, "/a"},           {"other", &other, {}, "/a/b"},
      {"other pool", &team_pool2, {}, "/a/b"}, {"personal", &personal, {}, "/a/b"},
  };
  for (const auto& p : places) Put(fs::path(p.drive->OSPath(p.root, p.path)) / (p.label + ".txt"));
  // What the folder opened for a place holds: the one label found in it.
  auto shown = [&](const Place& p) -> std::string {
    auto folder = Folder::Open(*p.drive, p.root, p.path);
    if (!folder || !folder->IsOpen()) return "none";
    for (const auto& q : places) {
      if (folder->Stat(q.label + ".txt")) return q.label;
    }
    return "none";
  };
  // Each place is asked right after the first, from which it differs in one thing.
  for (int round = 0; round < 2; ++round) {  // the second round finds them held
    for (const auto& p : places) {
      EXPECT_EQ(shown(places[0]), places[0].label) << "round " << round;
      EXPECT_EQ(shown(p), p.label) << "round " << round;
      EXPECT_EQ(shown(p), p.label) << "round " << round << ", asked again at once";
    }
  }
  // The same drive under another host root, asked for just before: its folder there.
  ASSERT_EQ(shown(places[0]), "data");
  pellix::testing::TempDir moved{"root-cache-moved"};
  tvpath::SetHostRoot(moved.path().string());
  tvpath::SetDefaultHelper(std::make_shared<tvpath::ServicePathHelper>(
      tvpath::NewDummyServicePathDB(), tvpath::NewMultiPoolVolumePaths((moved / "volume").string()),
      []() -> pellix::Result<std::string> { return std::string("pool-1"); }));
  Put(fs::path(drive_.OSPath({}, "/a/b")) / "moved.txt");
  auto folder = Folder::Open(drive_, {}, "/a/b");
  ASSERT_TRUE(folder && folder->IsOpen());
  EXPECT_TRUE(folder->Stat("moved.txt"));
  EXPECT_FALSE(folder->Stat("data.txt"));
}

// Whatever may have moved the drive's folder lets the held root go: the next use sees
// the folder its path names now, never the one held before.
TEST_F(RootCacheTest, HeldRootKeptTrue) {
  const KeptCase cases[] = {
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
  RunKeptCases(
      cases,
      [&] {
        ASSERT_EQ(Seen(drive_), "old");
        ASSERT_EQ(cache_->Size(), 1u);
      },
      [&] { return Seen(drive_); });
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

// Requests of many threads share the held root and folder while a volume goes down: once
// its release has returned, no use begun after it is handed what it let go.
TEST_F(RootCacheTest, AReleaseHoldsForEveryThreadAtOnce) {
  fs::create_directories(data_ / "f");
  auto root = OpenDriveRoot(data_.string());
  auto folder = OpenDriveFolder(data_.string(), "f");
  ASSERT_TRUE(root && folder);
  const auto* let_go_root = root->get();
  const auto* let_go_folder = folder->dir.get();
  constexpr int kThreads = 4;
  std::atomic<bool> released{false}, stop{false};
  std::atomic<int> before{0}, after{0}, stale{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        const bool late = released.load();
        auto r = OpenDriveRoot(data_.string());
        auto f = OpenDriveFolder(data_.string(), "f");
        if (!r || !f) {
          ++failed;
          continue;
        }
        if (late && (r->get() == let_go_root || f->root.get() == let_go_root || f->dir.get() == let_go_folder)) ++stale;
        ++(late ? after : before);
      }
    });
  }
  auto reached = [](const std::atomic<int>& count, int at_least) {
    return pellix::testing::Eventually([&] { return count.load() >= at_least; }, 60s, 1ms);
  };
  EXPECT_TRUE(reached(before, 1000));
  ReleaseDriveRoots("/volume/pool-1/", 1min);
  released.store(true);
  EXPECT_TRUE(reached(after, 1000));
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(cache_->Size(), 0u);
  EXPECT_EQ(cache_->Folders(), 0u);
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

// A listed folder is held with its root between listings: the next listing finds it
// without reaching it again.
// The machine's mount table as this process sees it.
std::string MountTable() {
  std::ifstream in("/proc/self/mountinfo");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether the mount table changed since the watch was made, as the kernel tells it: also a
// mount and its unmount that leave the table's text as it was.
class MountWatch {
 public:
  MountWatch() : fd_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)) {}
  MountWatch(const MountWatch&) = delete;
  MountWatch& operator=(const MountWatch&) = delete;
  ~MountWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Changed() const {
    if (fd_ < 0) return true;
    pollfd p{.fd = fd_, .events = POLLPRI, .revents = 0};
    return ::poll(&p, 1, 0) != 0;
  }

 private:
  int fd_;
};

TEST_F(RootCacheTest, ListedFolderHeldBetweenListings) {
  Put(data_ / "a/b/old.txt");
  // Another process's mount or unmount anywhere on the machine lets every held folder go,
  // as it must: an attempt during which the mount table changed is made again.
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 100) << "the mount table never held still";
    const MountWatch watch;
    const std::string mounts = MountTable();
    auto first = OpenDriveFolder(data_.string(), "a/b");
    auto again = OpenDriveFolder(data_.string(), "a/b");
    ASSERT_TRUE(first && again);
    auto folder = Folder::Open(drive_, {}, "/a/b");
    ASSERT_TRUE(folder);
    struct stat st {};
    ASSERT_EQ(::stat((data_ / "a/b").c_str(), &st), 0);
    EXPECT_EQ(SeenIn(drive_), "old");
    // What happens inside the folder and beside it leaves it held.
    const std::string beside = "a/c" + std::to_string(attempt);
    Put(data_ / "a/b/more.txt");
    fs::remove(data_ / "a/b/more.txt");
    Put(data_ / beside / "old.txt");
    fs::rename(data_ / beside, data_ / (beside + "-renamed"));
    auto later = OpenDriveFolder(data_.string(), "a/b");
    ASSERT_TRUE(later);
    if (watch.Changed() || MountTable() != mounts) continue;
    EXPECT_EQ(first->dir, again->dir);
    EXPECT_EQ(first->root, again->root);
    EXPECT_EQ(cache_->Folders(), 1u);
    EXPECT_TRUE(folder->Plain());
    EXPECT_EQ(folder->Descriptor(), first->dir->get());
    // It knows its device and inode without a call: those of the folder on disk.
    for (const auto& held : {*first, *again}) {
      EXPECT_TRUE(held.known);
      EXPECT_EQ(held.dev, st.st_dev);
      EXPECT_EQ(held.ino, st.st_ino);
    }
    ASSERT_TRUE(folder->Identity());
    EXPECT_EQ(*folder->Identity(), (std::pair<std::uint64_t, std::uint64_t>{st.st_dev, st.st_ino}));
    EXPECT_EQ(later->dir, first->dir);
    break;
  }
}

// Whatever may have changed what a held folder's path names lets it go: the next listing
// already sees the folder the path names now.
TEST_F(RootCacheTest, HeldFolderKeptTrue) {
  const KeptCase cases[] = {
      {"the folder renamed away, another made in its place",
       [](RootCacheTest& t) {
         fs::rename(t.data_ / "a/b", t.data_ / "a/b-was");
         Put(t.data_ / "a/b/new.txt");
       },
       "new"},
      {"another folder renamed into its place",
       [](RootCacheTest& t) {
         Put(t.data_ / "other/new.txt");
         fs::rename(t.data_ / "a/b", t.data_ / "b-was");
         fs::rename(t.data_ / "other", t.data_ / "a/b");
       },
       "new"},
      {"the folder removed", [](RootCacheTest& t) { fs::remove_all(t.data_ / "a/b"); }, "none"},
      {"a folder between it and the root renamed and replaced",
       [](RootCacheTest& t) {
         fs::rename(t.data_ / "a", t.data_ / "a-was");
         Put(t.data_ / "a/b/new.txt");
       },
       "new"},
      {"the drive's own folder swapped on disk",
       [](RootCacheTest& t) {
         t.Replace();
         Put(t.data_ / "a/b/new.txt");
       },
       "new"},
      {"the drive's own folder moved away", [](RootCacheTest& t) { t.MoveAway(); }, "none"},
  };
  RunKeptCases(
      cases,
      [&] {
        Put(data_ / "a/b/old.txt");
        ASSERT_EQ(SeenIn(drive_), "old");
        ASSERT_EQ(cache_->Folders(), 1u);
      },
      [&] { return SeenIn(drive_); });
}

// A file system mounted over a folder of the path, or one unmounted from it, changes what
// the path names with no folder touched: the next listing sees it, on any thread, even
// one that had not used the cache before the mount.
TEST_F(RootCacheTest, MountsOverTheFolderPathSeen) {
  struct Case {
    const char* name;
    std::function<fs::path(RootCacheTest&)> at;  // where the mount goes
  };
  const Case cases[] = {
      {"over a folder beneath the root", [](RootCacheTest& t) { return t.data_ / "a"; }},
      {"over the listed folder itself", [](RootCacheTest& t) { return t.data_ / "a/b"; }},
      {"over a folder above the drive's root", [](RootCacheTest& t) { return t.data_.parent_path(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Put(data_ / "a/b/old.txt");
    ASSERT_EQ(SeenIn(drive_), "old");
    ASSERT_EQ(cache_->Folders(), 1u);
    std::string first_use_elsewhere;
    {
      TestMount mount(c.at(*this));
      if (!mount.ok) GTEST_SKIP() << "mounting is not allowed here";
      // What the mount shows at the folder's path.
      const auto inside = mount.at / fs::relative(data_ / "a/b", mount.at);
      if (inside.string().size() > mount.at.string().size()) {
        Put(inside / "new.txt");
      } else {
        Put(mount.at / "new.txt");
      }
      // A thread's first use, before any other has seen the mount, and then this one's.
      std::thread([&] { first_use_elsewhere = SeenIn(drive_); }).join();
      EXPECT_EQ(first_use_elsewhere, "new");
      EXPECT_EQ(SeenIn(drive_), "new");
      mount.Unmount();
      EXPECT_EQ(SeenIn(drive_), "old");
    }
    TearDown();
    fs::remove_all(data_.parent_path());
  }
}

// A mount made while a thread that used the cache before it is idle is seen by that
// thread's next use, though another thread saw it first.
TEST_F(RootCacheTest, MountSeenByEveryThreadThatHeldBefore) {
  Put(data_ / "a/b/old.txt");
  std::mutex mu;
  std::condition_variable cv;
  int step = 0;
  std::string seen_before, seen_after;
  std::thread other([&] {
    seen_before = SeenIn(drive_);
    std::unique_lock lock(mu);
    step = 1;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 2; });
    seen_after = SeenIn(drive_);
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return step == 1; });
  }
  ASSERT_EQ(SeenIn(drive_), "old");
  TestMount mount(data_ / "a");
  if (!mount.ok) {
    {
      std::lock_guard lock(mu);
      step = 2;
    }
    cv.notify_all();
    other.join();
    GTEST_SKIP() << "mounting is not allowed here";
  }
  Put(data_ / "a/b/new.txt");
  EXPECT_EQ(SeenIn(drive_), "new");  // this thread first
  {
    std::lock_guard lock(mu);
    step = 2;
  }
  cv.notify_all();
  other.join();
  EXPECT_EQ(seen_before, "old");
  EXPECT_EQ(seen_after, "new");
}

// Folders reached through a link, trash and plain folders alike: a link among the path's
// folders is followed as before but such a folder is never held.
TEST_F(RootCacheTest, FolderThroughALinkNeverHeld) {
  Put(data_ / "a/b/old.txt");
  fs::create_directory_symlink("a", data_ / "l");
  EXPECT_EQ(SeenIn(drive_, "/l/b"), "old");
  EXPECT_EQ(cache_->Folders(), 0u);
  fs::rename(data_ / "a", data_ / "a-was");
  Put(data_ / "a/b/new.txt");
  EXPECT_EQ(SeenIn(drive_, "/l/b"), "new");
}

// The folders held are bounded: beyond the bound the least recently used is let go.
TEST_F(RootCacheTest, HeldFoldersBoundedLeastRecentlyUsedFirst) {
  cache_ = std::make_shared<RootCache>([this] { return db_; },
                                       RootCacheOptions{.capacity = 8, .max_age = 2s, .folders = 2},
                                       [this] { return now_; });
  SetRootCache(cache_);
  for (const char* f : {"f1", "f2", "f3"}) fs::create_directories(data_ / f);
  std::map<std::string, std::weak_ptr<const pellix::fileio::UniqueFd>> held;
  auto open = [&](const char* f, std::chrono::seconds later) {
    now_ += later;
    auto got = OpenDriveFolder(data_.string(), f);
    ASSERT_TRUE(got);
    held[f] = got->dir;
  };
  open("f1", 0s);
  open("f2", 0s);
  now_ += std::chrono::milliseconds(100);
  open("f1", 0s);  // used again: f2 is now the least recently used
  auto f1 = held["f1"];
  open("f3", 0s);
  EXPECT_EQ(cache_->Folders(), 2u);
  EXPECT_TRUE(held["f2"].expired());
  EXPECT_FALSE(f1.expired());
  EXPECT_FALSE(held["f3"].expired());
  // Folders go with their root, past its age.
  now_ += 2s;
  SweepDriveRoots();
  EXPECT_EQ(cache_->Folders(), 0u);
  EXPECT_TRUE(held["f1"].expired());
}

// A held folder's check tells in the same call whether a companion descriptor has
// anything to read: quiet only while nothing is pending on it, whichever thread checks,
// and never for a descriptor of an earlier companion that a new one's number replaced.
TEST_F(RootCacheTest, HeldFolderCheckTellsOfItsCompanion) {
  fs::create_directories(data_ / "f");
  fs::create_directories(data_ / "watched");
  auto open = [&](PathWatch::Companion& also) {
    also.quiet = !also.quiet;  // whatever it was, the check sets it
    ASSERT_TRUE(OpenDriveFolder(data_.string(), "f", &also));
  };
  // An inotify descriptor as a listing's statuses have one, watching a folder of its own.
  auto make = [&](std::uint64_t id) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_GE(::inotify_add_watch(fd, (data_ / "watched").c_str(), IN_CREATE | IN_DELETE), 0);
    return PathWatch::Companion{.id = id, .fd = fd};
  };
  auto drain = [](int fd) {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  };
  PathWatch::Companion a = make(1);
  open(a);
  EXPECT_TRUE(a.quiet);
  open(a);
  EXPECT_TRUE(a.quiet) << "held now, checked again";
  std::ofstream(data_ / "watched" / "x") << "x";
  open(a);
  EXPECT_FALSE(a.quiet) << "a report waits on the companion";
  open(a);
  EXPECT_FALSE(a.quiet) << "still unread";
  // Made by another thread just before this one checks.
  std::thread([&] { fs::remove(data_ / "watched" / "x"); }).join();
  drain(a.fd);
  open(a);
  EXPECT_TRUE(a.quiet);
  std::thread([&] { std::ofstream(data_ / "watched" / "y") << "y"; }).join();
  open(a);
  EXPECT_FALSE(a.quiet) << "a change made by another thread before the check";
  // Another thread's check sees the same, and does not take it from this one's.
  std::thread([&] {
    PathWatch::Companion mine = a;
    open(mine);
    EXPECT_FALSE(mine.quiet);
  }).join();
  open(a);
  EXPECT_FALSE(a.quiet);
  drain(a.fd);

  // The companion closed; a new one most likely gets its number.
  const int old_fd = a.fd;
  ::close(a.fd);
  PathWatch::Companion b = make(2);
  EXPECT_EQ(b.fd, old_fd) << "the case worth showing needs the number again";
  open(b);
  EXPECT_TRUE(b.quiet);
  std::ofstream(data_ / "watched" / "z") << "z";
  open(b);
  EXPECT_FALSE(b.quiet) << "the new descriptor is the one looked at";
  ::close(b.fd);

  // Nothing is vouched for without a descriptor, nor for a folder not held.
  PathWatch::Companion none{.id = 3, .fd = -1};
  open(none);
  EXPECT_FALSE(none.quiet);
  PathWatch::Companion c = make(4);
  c.quiet = true;
  EXPECT_FALSE(OpenDriveFolder(data_.string(), "../f", &c));
  EXPECT_FALSE(c.quiet);
  ::close(c.fd);
}

}  // namespace
}  // namespace tavix::drives
