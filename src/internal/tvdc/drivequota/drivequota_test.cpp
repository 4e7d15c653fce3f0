/*
 * Runs DriveQuotaService from several threads against in-process quota sources, so that a test
 * decides when a request to the source ends. A gate holds the first call open, and polling the
 * holding flag and Waiting() fixes the order in which requests arrive before the test goes on. The
 * fake hands its call number back as usage, which ties a result to the call that produced it. One
 * case takes its figures from a sandbox folder's file system instead, and another uses a source
 * that records how many calls overlap.
 */
#include "internal/tvdc/drivequota/drivequota.h"

#include <sys/statfs.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/tvpath/servicepath.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/gate.h"
#include "pellix/testing/temp_dir.h"

namespace tavix::tvdc::drivequota {
namespace {

using namespace std::chrono_literals;
using pellix::testing::Eventually;

// Answers with the number of the call as usage; can hold a call until released.
class FakeSource final : public quota::Source {
 public:
  std::atomic<int> calls{0};
  // Set just before the call blocks; a test that sees it true knows the call already has its
  // number.
  std::atomic<bool> holding{false};
  // Borrowed from the test; null lets calls straight through.
  pellix::testing::Gate* hold = nullptr;
  std::mutex mu;
  std::vector<std::string> paths;

  pellix::Result<quota::Quota> DriveQuotaGet(const pellix::Context&, const std::string& path, bool uncommitted) override {
    EXPECT_FALSE(uncommitted);
    {
      // Covers the list only and is released before the wait below, so a held call does not lock
      // out calls for other drives.
      std::lock_guard lock(mu);
      paths.push_back(path);
    }
    // The number is taken before the wait, so a held call keeps its place in the count: the first
    // call answers usage 1 however late it is released.
    int n = ++calls;
    if (hold != nullptr) {
      holding = true;
      hold->Wait();
    }
    return quota::Quota{.avail = 1, .limit = 2, .usage = n};
  }
  // Fails so that a service asking for a group figure would show up as an error instead of a
  // plausible quota.
  pellix::Result<quota::Quota> DriveQuotaGroupGet(const pellix::Context&, const std::string&, quota::Group, bool) override {
    return pellix::Failf("unused");
  }
};

class DriveQuotaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tvpath::SetHostRoot("/");
    tvpath::InitMultiPool(tvpath::NewDummyServicePathDB(), [] { return pellix::Result<std::string>("p1"); });
  }
  // Puts the host root back because the USB case points it into its sandbox, which would misplace
  // the paths of later tests.
  void TearDown() override { tvpath::SetHostRoot("/"); }
};

// A path deep inside a drive is cut to the drive folder before the source is asked, so
// ".../team/.data/a/b" arrives as ".../team". A path that belongs to no drive fails in parsing,
// with the path in the message.
TEST_F(DriveQuotaTest, AsksForTheDriveFolder) {
  auto src = std::make_shared<FakeSource>();
  DriveQuotaService svc(src, 10ms);
  auto q = svc.RealtimeQuota("/volume/p1/.srv/.tavix-drive/team/.data/a/b");
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->usage, 1);
  EXPECT_EQ(src->paths, std::vector<std::string>{"/volume/p1/.srv/.tavix-drive/team"});
  auto bad = svc.RealtimeQuota("/tmp/x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse drive path '/tmp/x' failed: "));
}

// While one request for a drive runs, of the ones that arrive only the latest is asked;
// the superseded one gets kErrRequestThrottled. Two first requests share one throttler.
TEST_F(DriveQuotaTest, SupersededRequestsAreThrottled) {
  auto src = std::make_shared<FakeSource>();
  pellix::testing::Gate release;
  src->hold = &release;
  DriveQuotaService svc(src, 10ms);
  const std::string drive = "/volume/p1/.srv/.tavix-drive/homes/alice/.data";
  auto first = std::async(std::launch::async, [&] { return svc.RealtimeQuota(drive); });
  // The first call has to be inside the source before the second request starts; otherwise either
  // could be the one that runs, and usage 1 would not be sure to belong to the first.
  ASSERT_TRUE(Eventually([&] { return src->holding.load(); }));
  // The three paths differ below ".data" but share the drive folder ".../homes/alice", which is
  // why one throttler is expected at the end.
  auto second = std::async(std::launch::async, [&] { return svc.RealtimeQuota(drive + "/x"); });
  // The second must already be waiting when the third arrives, or the roles of superseded and
  // latest could swap.
  ASSERT_TRUE(Eventually([&] { return svc.Waiting() == 1; }));
  auto third = std::async(std::launch::async, [&] { return svc.RealtimeQuota(drive + "/y"); });
  // Read while the gate is still shut: a superseded caller has to return without waiting for the
  // running request, or this line would hang.
  auto second_result = second.get();  // superseded by the third
  src->hold = nullptr;
  release.Open();
  auto first_result = first.get();
  auto third_result = third.get();
  ASSERT_TRUE(first_result);
  EXPECT_EQ(first_result->usage, 1);
  ASSERT_TRUE(third_result) << third_result.error().message();
  EXPECT_EQ(src->calls.load(), 2) << "the running request and the latest waiting one";
  ASSERT_FALSE(second_result);
  EXPECT_TRUE(pellix::Is(second_result.error(), kErrRequestThrottled));
  EXPECT_EQ(svc.Throttlers(), 1u);
}

// Stopping turns away requests that have not been asked yet, but not the one already inside the
// source. The waiting caller returns while the gate is shut, the held call still delivers its
// figures once released, and a request made after Stop() is throttled as well.
TEST_F(DriveQuotaTest, StoppedServiceThrottles) {
  auto src = std::make_shared<FakeSource>();
  pellix::testing::Gate release;
  src->hold = &release;
  DriveQuotaService svc(src, 10ms);
  const std::string drive = "/volume/p1/.srv/.tavix-drive/team/.data";
  auto first = std::async(std::launch::async, [&] { return svc.RealtimeQuota(drive); });
  ASSERT_TRUE(Eventually([&] { return src->holding.load(); }));
  auto waiting = std::async(std::launch::async, [&] { return svc.RealtimeQuota(drive); });
  ASSERT_TRUE(Eventually([&] { return svc.Waiting() == 1; }));
  svc.Stop();
  auto w = waiting.get();
  ASSERT_FALSE(w);
  EXPECT_TRUE(pellix::Is(w.error(), kErrRequestThrottled));
  release.Open();
  EXPECT_TRUE(first.get());
  auto after = svc.RealtimeQuota(drive);
  ASSERT_FALSE(after);
  EXPECT_TRUE(pellix::Is(after.error(), kErrRequestThrottled));
}

TEST_F(DriveQuotaTest, USBDrivesAnswerFromTheFileSystem) {
  pellix::testing::TempDir sandbox("drivequota");
  std::filesystem::create_directories(sandbox / "usbvolume" / "U1");
  tvpath::SetHostRoot(sandbox.path().string());
  auto src = std::make_shared<FakeSource>();
  DriveQuotaService svc(src, 10ms);
  // The folder "a" is never created; the figures are those of the volume folder "U1", compared
  // below with a direct statfs.
  auto q = svc.RealtimeQuota(sandbox.path().string() + "/usbvolume/U1/a");
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(src->calls.load(), 0);
  struct statfs st {};
  ASSERT_EQ(::statfs((sandbox.path() / "usbvolume/U1").c_str(), &st), 0);
  const auto bsize = static_cast<std::int64_t>(st.f_bsize);
  // The product is formed in 128 bits so that it cannot overflow before the division, which drops
  // the remainder: 4096-byte blocks times 1000000 blocks is 4096000000 bytes and gives 4. Usage is
  // only checked for being above zero, as used space can change between the two readings.
  EXPECT_EQ(q->limit, static_cast<std::int64_t>(static_cast<unsigned __int128>(bsize) * st.f_blocks / 1000000000));
  EXPECT_GT(q->usage, 0);
  EXPECT_FALSE(StatfsQuota((sandbox.path() / "missing").string()));
}

// More drives than workers, each asked by several callers at once (the figures read after
// every upload of many drives uploading at once): every request is answered, none waits
// on another drive's throttler, and no more requests are asked at once than workers.
TEST_F(DriveQuotaTest, ManyDrivesOnASmallPoolAreAllAnswered) {
  struct Counting final : quota::Source {
    std::atomic<int> active{0}, most{0};
    pellix::Result<quota::Quota> DriveQuotaGet(const pellix::Context&, const std::string&, bool) override {
      int now = ++active;
      // Raises the recorded maximum without a lock. A failed exchange reloads prev, so the loop
      // ends once another thread has stored a value at least as large: with now 2 and prev 1, a
      // rival's 2 makes prev 2 and the condition false.
      for (int prev = most.load(); now > prev && !most.compare_exchange_weak(prev, now);) {
      }
      // Keeps the call open long enough for others to overlap with it; without the pause the
      // maximum could stay at 1 and prove little.
      std::this_thread::sleep_for(1ms);
      --active;
      return quota::Quota{.avail = 1, .limit = 2, .usage = 3};
    }
    pellix::Result<quota::Quota> DriveQuotaGroupGet(const pellix::Context&, const std::string&, quota::Group,
                                                    bool) override {
      return pellix::Failf("unused");
    }
  };
  auto src = std::make_shared<Counting>();
  DriveQuotaService svc(src, 2ms, /*workers=*/2);
  constexpr int kDrives = 16, kCallersPerDrive = 3, kCalls = 10;
  std::atomic<int> returned{0}, answered{0}, other{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kDrives * kCallersPerDrive; ++c) {
    // d is copied at creation because c moves on while the thread runs. Callers 0, 16 and 32 all
    // get drive 0, giving 48 threads and 480 requests.
    callers.emplace_back([&, d = c % kDrives] {
      const std::string drive = "/volume/p1/.srv/.tavix-drive/team" + std::to_string(d) + "/.data/f";
      for (int k = 0; k < kCalls; ++k) {
        auto q = svc.RealtimeQuota(drive);
        if (q) {
          // Being throttled is a legitimate outcome here, since callers of the same drive
          // supersede one another; other errors are counted apart and must stay at zero.
          ++answered;
        } else if (!pellix::Is(q.error(), kErrRequestThrottled)) {
          ++other;
        }
        ++returned;
      }
    });
  }
  // Polls a counter with a deadline before joining, because a request that never returned would
  // block join for good.
  const bool all = Eventually([&] { return returned.load() == kDrives * kCallersPerDrive * kCalls; }, 120s);
  if (!all) svc.Stop();  // release what hangs so the test ends
  for (auto& th : callers) th.join();
  ASSERT_TRUE(all) << returned.load() << " requests of " << kDrives * kCallersPerDrive * kCalls << " answered";
  EXPECT_GE(answered.load(), kDrives) << "each drive's figures were read";
  EXPECT_EQ(other.load(), 0);
  EXPECT_LE(src->most.load(), 2);
  EXPECT_EQ(svc.Throttlers(), static_cast<std::size_t>(kDrives));
}

}  // namespace
}  // namespace tavix::tvdc::drivequota
