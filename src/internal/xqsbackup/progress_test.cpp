/*
 * Checks the progress arithmetic, the sampling loop and the storage bookkeeping without a real
 * cloud. The sampler tests pass in made-up times, so their speeds and fractions are exact. The
 * loop and live-tracking tests run real threads with millisecond ticks and wait on condition
 * variables for the expected state. An in-memory usage store counts its saves, which lets the
 * tests tell a skipped save from a repeated one.
 */
#include "internal/xqsbackup/progress.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/xqsbackup/layout.h"
#include "internal/xqsbackup/memstore_test.h"
#include "pkg/tvorm/codec.h"

namespace tavix::xqsbackup {
namespace {

using namespace std::chrono_literals;
using testing::MemStore;

const Uuid kTask = *tvorm::ParseUuid("11111111-2222-4333-8444-555555555555");
constexpr std::int64_t kGiB = std::int64_t{1} << 30;

TEST(RunProgress, FractionAveragesItemsAndBytesAndNeverReachesOne) {
  struct Case {
    std::int64_t items, total_items, bytes, total_bytes;
    double want;
  };
  // In order: the plain average, the cap just below one, no item total, no byte total, and counts
  // beyond their totals, which are clamped to 1 each and then capped.
  for (const auto& c : std::vector<Case>{{50, 100, 30, 100, 0.4},
                                         {100, 100, 100, 100, 0.99},
                                         {10, 0, 10, 100, 0},
                                         {5, 10, 0, 0, 0.5},
                                         {200, 100, 300, 100, 0.99}}) {
    EXPECT_DOUBLE_EQ(FractionDone(c.items, c.total_items, c.bytes, c.total_bytes), c.want)
        << c.items << "/" << c.total_items << " " << c.bytes << "/" << c.total_bytes;
  }
}

TEST(RunProgress, SamplerNeverGoesBelowTheFloorOrBackwards) {
  ProgressTracker t;
  const auto start = std::chrono::steady_clock::now();
  ProgressSampler s(t, 0.25, start);
  auto first = s.Next(start + 2s);
  EXPECT_DOUBLE_EQ(first.progress, 0.25);  // no totals yet
  EXPECT_EQ(first.eta, 0ns);
  t.total_items = 10;
  t.total_bytes = 1000;
  t.items = 8;
  t.bytes = 800;
  auto second = s.Next(start + 4s);
  // Items give 8/10 and bytes 800/1000, so the average is 0.8 and passes the floor of 0.25.
  EXPECT_DOUBLE_EQ(second.progress, 0.8);
  EXPECT_DOUBLE_EQ(second.speed, 400);  // 800 bytes over 2 s
  t.items = 2;  // a counter that goes down cannot move the published value back
  // The fraction is now (0.2 + 0.8) / 2 = 0.5, below the 0.8 already published.
  EXPECT_DOUBLE_EQ(s.Next(start + 6s).progress, 0.8);
}

TEST(RunProgress, CurrentItemIsTheOldestEntryInProgress) {
  ProgressTracker t;
  auto end_a = t.BeginItem("/data/a.txt");
  auto end_b = t.BeginItem("/data/b.txt");
  ProgressSampler s(t, 0, std::chrono::steady_clock::now());
  EXPECT_EQ(s.Next(std::chrono::steady_clock::now()).current_item, "a.txt");
  // Ending the older entry first moves the younger one up; once both have ended the name is empty.
  end_a();
  EXPECT_EQ(s.Next(std::chrono::steady_clock::now()).current_item, "b.txt");
  end_b();
  EXPECT_EQ(s.Next(std::chrono::steady_clock::now()).current_item, "");
  // With no tracker the returned function must still be callable.
  EXPECT_NO_THROW(BeginItem(nullptr, "/x")());
}

TEST(RunProgress, ThrowingCallbackDoesNotStopSampling) {
  ProgressTracker t;
  auto [run, cancel] = pellix::WithCancel(pellix::Context::Background());
  auto [stop, stop_cancel] = pellix::WithCancel(pellix::Context::Background());
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  // The contexts are copied under new names because structured bindings cannot be captured by a
  // lambda in every compiler.
  std::thread th([&, r = run, st = stop] {
    EmitProgress(r, st, t,
                 [&](const ProgressSnapshot&) {
                   std::lock_guard lock(mu);
                   ++calls;
                   cv.notify_all();
                   throw std::runtime_error("boom");
                 },
                 1ms, 0, pellix::logger::Discard());
  });
  {
    std::unique_lock lock(mu);
    // Three calls show that the loop survived at least two throws. The 60 s only bound a failing
    // test.
    EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return calls >= 3; }));
  }
  stop_cancel();
  // The thread uses the tracker, mutex and counter of this scope by reference, so it is joined
  // before they go away.
  th.join();
  cancel();
}

// Holds one value whatever the task id, so each test uses a single task. The mutex is needed
// because the saving thread of UsageBook writes while the test waits.
class MemUsageStore : public StorageUsageStore {
 public:
  std::mutex mu;
  std::optional<std::int64_t> value;
  int saves = 0;
  std::condition_variable cv;
  pellix::Result<std::optional<std::int64_t>> StorageUsage(const pellix::Context&, const Uuid&) override {
    std::lock_guard lock(mu);
    return value;
  }
  pellix::Status SetStorageUsage(const pellix::Context&, const Uuid&, std::int64_t bytes) override {
    std::lock_guard lock(mu);
    value = bytes;
    ++saves;
    cv.notify_all();
    return pellix::Ok();
  }
  // Waits for an exact value, so a save of any other figure does not end the wait.
  bool WaitFor(std::int64_t want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return value == want; });
  }
};

TEST(StorageUsage, MeasuresBlobsAndTreesOnlyWhenUnknown) {
  auto store = std::make_shared<MemStore>();
  store->Put(BlobsPrefix(kTask) + std::string(64, 'a'), std::string(100, 'x'));
  store->Put(TreesPrefix(kTask) + std::string(64, 'b'), std::string(20, 'x'));
  store->Put(TaskConfigKey(kTask), std::string(7, 'x'));  // not counted
  const auto bg = pellix::Context::Background();
  // 100 bytes of blobs plus 20 of trees; the 7 bytes of the task's config lie under neither
  // prefix.
  EXPECT_EQ(*MeasureUsage(bg, *store, -1, kTask), 120);
  const int lists = store->CallCount("ListPrefixWithMetadata");
  EXPECT_EQ(*MeasureUsage(bg, *store, 0, kTask), 0);
  // The unchanged call count proves that a known 0 did not lead to a listing.
  EXPECT_EQ(store->CallCount("ListPrefixWithMetadata"), lists);
  store->fail.emplace("ListPrefixWithMetadata", pellix::Error("down"));
  EXPECT_EQ(MeasureUsage(bg, *store, -1, kTask).error().message(), "list blobs: down");

  auto usage = std::make_shared<MemUsageStore>();
  UsageBook book(store, usage, pellix::logger::Discard());
  book.Save(bg, 0, kTask);
  EXPECT_EQ(usage->value, 0);
  // The listing failure set above is still in force here.
  book.Save(bg, -1, kTask);  // listing fails: the stored value stays
  EXPECT_EQ(usage->value, 0);
}

TEST(StorageUsage, LiveFigureGrowsWithUploadsAndIsSavedOnStopOnce) {
  auto store = std::make_shared<MemStore>();
  auto usage = std::make_shared<MemUsageStore>();
  // Set directly, so the start is known and the save counter stays at 0.
  usage->value = 5 * kGiB;
  UsageBook book(store, usage, pellix::logger::Discard());
  book.tick = 5ms;
  // An hour rules out a save by elapsed time, which leaves the 1 GiB threshold as the only trigger
  // in the loop.
  book.interval = std::chrono::hours(1);
  auto tracker = std::make_shared<ProgressTracker>();
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  auto stop = book.TrackLive(ctx, tracker, kTask);
  tracker->uploaded = 3 * kGiB;
  EXPECT_EQ(book.Live(kTask), 8 * kGiB);
  // A gigabyte or more of growth is saved at the next tick, long before the interval.
  EXPECT_TRUE(usage->WaitFor(8 * kGiB));
  // Ten more bytes are far below the threshold, so only the stop can save them.
  tracker->uploaded = 3 * kGiB + 10;
  cancel();  // a stopped run still makes its final save
  stop();
  stop();
  EXPECT_EQ(usage->value, 8 * kGiB + 10);
  // One save at 8 GiB from the loop and one from the first stop; the second stop adds none.
  EXPECT_EQ(usage->saves, 2);
  EXPECT_FALSE(book.Live(kTask));
}

TEST(StorageUsage, UnknownStartIsMeasuredAndSaved) {
  auto store = std::make_shared<MemStore>();
  store->Put(BlobsPrefix(kTask) + std::string(64, 'a'), std::string(50, 'x'));
  auto usage = std::make_shared<MemUsageStore>();
  UsageBook book(store, usage, pellix::logger::Discard());
  auto tracker = std::make_shared<ProgressTracker>();
  auto stop = book.TrackLive(pellix::Context::Background(), tracker, kTask);
  // The measurement is saved before TrackLive returns, so no wait is needed.
  EXPECT_EQ(usage->value, 50);
  // This is the live figure: start 50 plus 0 uploaded.
  EXPECT_EQ(book.Current(pellix::Context::Background(), kTask), 50);
  stop();
  EXPECT_EQ(usage->saves, 1);  // nothing uploaded: no second save

  // With no store, tracking registers nothing, so both lookups come back empty.
  UsageBook no_store(store, nullptr, pellix::logger::Discard());
  auto noop = no_store.TrackLive(pellix::Context::Background(), tracker, kTask);
  noop();
  EXPECT_FALSE(no_store.Live(kTask));
  EXPECT_FALSE(no_store.Current(pellix::Context::Background(), kTask));
}

}  // namespace
}  // namespace tavix::xqsbackup
