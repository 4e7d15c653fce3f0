/*
 * Tests trash expiry on real files in a temporary folder and the usage cache with a fake disk
 * walk. Both fixtures hand the manager a clock they control, so 30 days or an hour pass by
 * changing now_. The cache tests hold walks open in GatedWalks: a test waits until a walk has
 * started, checks what the manager answers meanwhile, then releases it. A walk without a release
 * blocks its thread, so each test must grant enough of them, and TearDown grants more before it
 * stops the manager.
 */
#include "internal/trashcan/trashcan.h"

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/tvpath/servicepath.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::trashcan {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Reads the link's own status-change time, as the expiry pass does, with the same conversion, so
// the tests can hit the 30-day limit exactly.
Clock::time_point CtimeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return Clock::time_point(std::chrono::seconds(st.st_ctim.tv_sec) +
                           std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
}

bool Logged(const pellix::logger::MemoryWriter& w, std::string_view text) {
  for (const auto& l : w.Lines()) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// Runs the manager on a temporary host root. That root is process-wide state, which is why
// TearDown puts "/" back. The lambdas read drives_ and now_ at call time, so a test can change
// either after SetUp.
class ExpiryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tvpath::SetHostRoot(tmp_.path().string());
    lines_ = std::make_shared<pellix::logger::MemoryWriter>();
    m_ = New({.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, lines_),
              .drives = [this](const pellix::Context&) -> pellix::Result<std::vector<drives::Drive>> { return drives_; },
              .now = [this] { return now_; }});
    m_->RemovedEvents().Register(pellix::observer::subscriber::New<model::TrashRemovedEvent>(
        [this](const model::TrashRemovedEvent& e) { removed_.push_back(tvorm::ToString(e.drive_id) + " " + e.rel_path); }));
  }
  void TearDown() override { tvpath::SetHostRoot("/"); }

  pellix::testing::TempDir tmp_;
  std::shared_ptr<pellix::logger::MemoryWriter> lines_;
  std::shared_ptr<Manager> m_;
  std::vector<drives::Drive> drives_;
  std::vector<std::string> removed_;
  Clock::time_point now_ = Clock::now();
};

TEST_F(ExpiryTest, EntriesGoThirtyDaysAfterTheirStatusChange) {
  fs::path trash = tmp_ / "trash";
  fs::create_directories(trash / "old" / "inner");
  std::ofstream(trash / "old" / "inner" / "f.txt") << "x";
  fs::create_directories(tmp_ / "outside");
  std::ofstream(tmp_ / "outside" / "keep.txt") << "keep";
  fs::create_directory_symlink(tmp_ / "outside", trash / "link");
  // Status-change times cannot be set by hand, so a real pause makes young.txt measurably newer
  // than the other entries.
  std::this_thread::sleep_for(20ms);
  std::ofstream(trash / "young.txt") << "y";
  // The later of the two times is taken so that both entries are expired once now_ reaches old_at
  // + kExpiry.
  const auto old_at = std::max(CtimeOf(trash / "old"), CtimeOf(trash / "link"));
  const auto young_at = CtimeOf(trash / "young.txt");
  ASSERT_GT(young_at, old_at);

  // One second short of the limit nothing may go. This relies on "old" and "link" having been made
  // less than a second apart.
  now_ = old_at + kExpiry - 1s;
  EXPECT_TRUE(m_->CleanupExpiredTrash(trash.string()).empty());
  now_ = old_at + kExpiry;
  EXPECT_THAT(m_->CleanupExpiredTrash(trash.string()), UnorderedElementsAre("old", "link"));
  EXPECT_FALSE(fs::exists(trash / "old"));
  // The link went, never what it pointed at.
  EXPECT_TRUE(fs::exists(tmp_ / "outside" / "keep.txt"));
  EXPECT_TRUE(fs::exists(trash / "young.txt"));
  now_ = young_at + kExpiry - 1s;
  EXPECT_TRUE(m_->CleanupExpiredTrash(trash.string()).empty());
  // Exactly at the limit is enough, because the manager keeps an entry only while now is before
  // its change time plus kExpiry.
  now_ = young_at + kExpiry;
  EXPECT_THAT(m_->CleanupExpiredTrash(trash.string()), ElementsAre("young.txt"));
}

TEST_F(ExpiryTest, AMissingOrLinkedTrashRemovesNothing) {
  EXPECT_TRUE(m_->CleanupExpiredTrash((tmp_ / "none").string()).empty());
  EXPECT_TRUE(Logged(*lines_, "dir " + (tmp_ / "none").string() + " not existed"));
  fs::create_directories(tmp_ / "target");
  std::ofstream(tmp_ / "target" / "precious") << "p";
  fs::create_directory_symlink(tmp_ / "target", tmp_ / "trashlink");
  // Twice the expiry time makes "precious" old enough to go, so only the refusal to open a linked
  // trash root can save it.
  now_ = Clock::now() + kExpiry * 2;
  EXPECT_TRUE(m_->CleanupExpiredTrash((tmp_ / "trashlink").string()).empty());
  EXPECT_TRUE(fs::exists(tmp_ / "target" / "precious"));
  EXPECT_TRUE(Logged(*lines_, "failed to read dir, dir: " + (tmp_ / "trashlink").string()));
}

// Four drives cover the cases: the shared one is emptied and announced, the personal one is
// emptied silently, the usb one is skipped by type, and the shared one with a malformed id yields
// a warning instead of events.
TEST_F(ExpiryTest, OnlySharedDrivesAnnounceRemovals) {
  drives::Drive shared{.id = tvorm::ToString(tvorm::NewUuid()), .type = "shared", .name = "Team", .volume_uuid = "pool1"};
  drives::Drive personal{.id = tvorm::ToString(tvorm::NewUuid()), .type = "personal", .name = "ann", .volume_uuid = "pool1"};
  drives::Drive usb{.id = "u1", .type = "usb", .name = "Stick", .volume_uuid = "abcd"};
  drives::Drive bad{.id = "not-a-uuid", .type = "shared", .name = "Bad", .volume_uuid = "pool1"};
  drives_ = {shared, personal, usb, bad};
  for (const auto& d : {shared, personal, bad}) {
    fs::path trash = d.DrivePath()->GetTrashPath("").RootDir();
    fs::create_directories(trash / "a");
    std::ofstream(trash / "b.txt") << "b";
  }
  // The extra minute puts the entries just created past the limit.
  now_ = Clock::now() + kExpiry + 1min;
  m_->CleanupDriveTrashcan(pellix::Context::Background());
  EXPECT_THAT(removed_, UnorderedElementsAre(shared.id + " a", shared.id + " b.txt"));
  EXPECT_TRUE(fs::is_empty(personal.DrivePath()->GetTrashPath("").RootDir()));
  EXPECT_TRUE(Logged(*lines_, "skip drive 'Stick' with type 'usb' which is not supported"));
  EXPECT_TRUE(Logged(*lines_, "skip trash ACL invalidation, bad drive id \"not-a-uuid\""));
}

// A walker whose walks wait until released, counting how many ran and run at once.
class GatedWalks {
 public:
  // Counts itself as started, then blocks until it can take one release. The outcome is read only
  // after that, so a Set made while the walk waits still decides what it returns.
  pellix::Result<dirusage::WalkResult> Walk(const std::string& root) {
    std::unique_lock l(mu_);
    ++started_;
    ++running_;
    max_running_ = std::max(max_running_, running_);
    cv_.notify_all();
    cv_.wait(l, [&] { return released_ > 0; });
    --released_;
    --running_;
    ++finished_;
    cv_.notify_all();
    if (fail_) return pellix::Failf("walk of {} failed", root);
    return dirusage::WalkResult{.usage = {.on_disk_bytes = bytes_, .files = 3, .dirs = 1}};
  }
  // Releases are counted, not just signalled: one granted before any walk has started lets the
  // next walk pass without blocking.
  void Release(int n = 1) {
    std::lock_guard l(mu_);
    released_ += n;
    cv_.notify_all();
  }
  void WaitStarted(int n) {
    std::unique_lock l(mu_);
    // Gives up silently after 30 seconds, so a walk that never starts shows up in the checks that
    // follow and not as a hang.
    cv_.wait_for(l, 30s, [&] { return started_ >= n; });
  }
  // Waits until n walks have returned to the manager.
  void WaitFinished(int n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 30s, [&] { return finished_ >= n; });
  }
  int started() {
    std::lock_guard l(mu_);
    return started_;
  }
  int max_running() {
    std::lock_guard l(mu_);
    return max_running_;
  }
  void Set(std::int64_t bytes, bool fail) {
    std::lock_guard l(mu_);
    bytes_ = bytes;
    fail_ = fail;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0, running_ = 0, max_running_ = 0, released_ = 0, finished_ = 0;
  std::int64_t bytes_ = 4096;
  bool fail_ = false;
};

// The manager calls Now() and the event subscriber from its worker threads as well, so now_ and
// events_ are guarded by mu_.
class UsageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = New({.drives = [](const pellix::Context&) -> pellix::Result<std::vector<drives::Drive>> { return std::vector<drives::Drive>{}; },  // no drive is listed
              .now = [this] { return Now(); },
              .walk = [this](const std::string& r) { return walks_.Walk(r); }});
    m_->UsageEvents().Register(pellix::observer::subscriber::New<TrashUsageMeasuredEvent>([this](const TrashUsageMeasuredEvent& e) {
      std::lock_guard l(mu_);
      events_.push_back(e);
    }));
  }
  void TearDown() override {
    // Stop waits for running walks, so blocked ones must be let go first. Stopping here also ends
    // the background work before mu_, now_ and events_ are destroyed, which happens ahead of m_.
    walks_.Release(100);
    m_->Stop();
  }
  Clock::time_point Now() {
    std::lock_guard l(mu_);
    return now_;
  }
  void Advance(Clock::duration d) {
    std::lock_guard l(mu_);
    now_ += d;
  }
  // Waits until the background measurement of `root` has landed.
  UsageResult Settled(const std::string& root) {
    // Polls for about six seconds. It only suits a root without a measurement: once there is one,
    // even a stale one, calculating is false and the first call returns.
    for (int i = 0; i < 600; ++i) {
      auto r = m_->TrashUsage(root, id_);
      if (!r.calculating) return r;
      std::this_thread::sleep_for(10ms);
    }
    return m_->TrashUsage(root, id_);
  }
  std::size_t Events() {
    std::lock_guard l(mu_);
    return events_.size();
  }

  GatedWalks walks_;
  std::shared_ptr<Manager> m_;
  std::mutex mu_;
  Clock::time_point now_ = Clock::now();
  std::vector<TrashUsageMeasuredEvent> events_;
  model::Uuid id_ = tvorm::NewUuid();
};

TEST_F(UsageCacheTest, RequestsAnswerFromTheCacheAndStartOneWalk) {
  auto first = m_->TrashUsage("/r", id_);
  EXPECT_TRUE(first.calculating);
  EXPECT_EQ(first.usage, dirusage::Usage{});
  EXPECT_EQ(first.measured_at, Clock::time_point{});
  walks_.WaitStarted(1);
  EXPECT_TRUE(m_->TrashUsage("/r", id_).calculating);
  EXPECT_EQ(walks_.started(), 1) << "a second call during the walk starts none";
  walks_.Release();
  auto done = Settled("/r");
  EXPECT_FALSE(done.calculating);
  EXPECT_EQ(done.usage.on_disk_bytes, 4096);
  // The fake clock has not moved since the walk began, so the measurement time equals the present
  // time.
  EXPECT_EQ(done.measured_at, Now());
  // The measurement is announced after it is kept.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return Events() >= 1; }));
  ASSERT_EQ(Events(), 1u);
  EXPECT_EQ(events_[0].root, "/r");
  EXPECT_EQ(events_[0].drive_id, id_);
  EXPECT_EQ(events_[0].on_disk_bytes, 4096);

  // Fresh for less than an hour.
  Advance(59min);
  EXPECT_EQ(m_->TrashUsage("/r", id_).measured_at, done.measured_at);
  EXPECT_EQ(walks_.started(), 1);
  // An hour old: the stale value, not calculating, and one new walk.
  Advance(1min);
  // Set before the call that starts the second walk, so the new value can be told from the cached
  // 4096.
  walks_.Set(8192, false);
  auto stale = m_->TrashUsage("/r", id_);
  EXPECT_FALSE(stale.calculating);
  EXPECT_EQ(stale.usage.on_disk_bytes, 4096);
  walks_.WaitStarted(2);
  walks_.Release();
  // Waits for the value itself, since the stale answer already reports calculating as false and
  // Settled would return at once.
  for (int i = 0; i < 600 && m_->TrashUsage("/r", id_).usage.on_disk_bytes != 8192; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(m_->TrashUsage("/r", id_).usage.on_disk_bytes, 8192);
}

TEST_F(UsageCacheTest, AFailedWalkPausesNewOnesForFiveMinutes) {
  walks_.Set(0, true);
  EXPECT_TRUE(m_->TrashUsage("/r", id_).calculating);
  walks_.WaitStarted(1);
  walks_.Release();
  // The failure lands (its time is read as the walk returns, so the clock must not move
  // before that); calls within 5 minutes start nothing and still calculate.
  walks_.WaitFinished(1);
  // About two seconds of polling with the fake clock standing still: each call falls within the
  // pause, so the started count must stay at one.
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(10ms);
    (void)m_->TrashUsage("/r", id_);
  }
  EXPECT_EQ(walks_.started(), 1);
  EXPECT_TRUE(m_->TrashUsage("/r", id_).calculating);
  Advance(4min + 59s);
  (void)m_->TrashUsage("/r", id_);
  EXPECT_EQ(walks_.started(), 1);
  // Now exactly five minutes after the failure. The pause covers only ages below kFailurePause, so
  // the next call may start a walk.
  Advance(1s);
  walks_.Set(100, false);
  (void)m_->TrashUsage("/r", id_);
  walks_.WaitStarted(2);
  EXPECT_EQ(walks_.started(), 2);
  walks_.Release();
  EXPECT_EQ(Settled("/r").usage.on_disk_bytes, 100);
  EXPECT_TRUE(pellix::testing::Eventually([&] { return Events() >= 1; }));
  EXPECT_EQ(Events(), 1u) << "only the success is announced";
}

TEST_F(UsageCacheTest, AtMostTwoWalksRunAtOnce) {
  for (auto root : {"/a", "/b", "/c"}) (void)m_->TrashUsage(root, id_);
  walks_.WaitStarted(2);
  // Gives a third walk time to start wrongly; an immediate check could pass by chance.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(walks_.started(), 2) << "the third waits for a slot";
  // One release ends one of the two walks and frees its slot for the third, so two are running
  // again and both need the releases that follow.
  walks_.Release();
  walks_.WaitStarted(3);
  walks_.Release(2);
  for (auto root : {"/a", "/b", "/c"}) EXPECT_FALSE(Settled(root).calculating);
  EXPECT_EQ(walks_.max_running(), 2);
}

TEST_F(UsageCacheTest, SamplesReuseYoungValuesAndForgottenRootsStoreNothing) {
  // Granted in advance because SampleTrashUsage walks in this very thread, which could not release
  // itself once blocked.
  walks_.Release(1);
  auto s = m_->SampleTrashUsage("/r", 2h, id_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->on_disk_bytes, 4096);
  Advance(1h);
  // An hour-old value is stale for TrashUsage but younger than the two hours allowed here, so no
  // second walk starts.
  auto again = m_->SampleTrashUsage("/r", 2h, id_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->measured_at, s->measured_at);
  EXPECT_EQ(walks_.started(), 1);

  // A walk running for a root that is forgotten meanwhile lands nowhere.
  Advance(3h);
  std::optional<Sample> late;
  std::thread t([&] { late = m_->SampleTrashUsage("/r", 2h, id_); });
  walks_.WaitStarted(2);
  // Returns at once instead of waiting for the other thread's walk.
  EXPECT_FALSE(m_->SampleTrashUsage("/r", 2h, id_)) << "one in flight";
  m_->ForgetTrashUsage("/r");
  walks_.Release();
  t.join();
  EXPECT_FALSE(late);
  // The single event belongs to the first sample; the forgotten walk published nothing.
  EXPECT_EQ(Events(), 1u);
}

TEST_F(UsageCacheTest, StopEndsTheRunningWalksAndDropsTheWaitingOnes) {
  for (auto root : {"/a", "/b", "/c"}) (void)m_->TrashUsage(root, id_);
  walks_.WaitStarted(2);
  // Stop blocks until the running walks end, so it needs its own thread while this one releases
  // them.
  std::thread stopper([&] { m_->Stop(); });
  std::this_thread::sleep_for(100ms);
  walks_.Release(2);
  stopper.join();
  // The count is taken after Stop has returned and compared again after a pause, which would
  // expose a queued walk that started late.
  const int started = walks_.started();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(walks_.started(), started) << "nothing starts once Stop returned";
  // With no measurement for the root the answer is still "calculating", even though no walk will
  // be started.
  EXPECT_TRUE(m_->TrashUsage("/d", id_).calculating);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(walks_.started(), started) << "a stopped manager starts no walk";
}

}  // namespace
}  // namespace tavix::trashcan
