// Task locks across threads, the terminal-refusal test, and the classification of
// object-store refusals by the subscription preflight.
#include "internal/xqsbackup/locks.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/xqsbackup/memstore_test.h"
#include "internal/xqsbackup/verified.h"

namespace tavix::xqsbackup {
namespace {

using namespace std::chrono_literals;
using pellix::logger::Level;

// Two different keys, so the tests can show that holding one task leaves the other free.
const Uuid kTask = *tvorm::ParseUuid("11111111-2222-4333-8444-555555555555");
const Uuid kOther = *tvorm::ParseUuid("22222222-2222-4333-8444-555555555555");

// Collects log lines; runs `on_line` for each, on the logging thread.
class Lines : public pellix::logger::Hook {
 public:
  // Debug has to be listed, since the line for each busy attempt is logged at that level.
  std::vector<Level> Levels() const override {
    return {Level::kError, Level::kWarn, Level::kInfo, Level::kDebug};
  }
  pellix::Status Fire(const pellix::logger::Entry& e) override {
    {
      // The block ends before on_line runs, so the callback may call Get or log again without
      // deadlocking on mu.
      std::lock_guard lock(mu);
      lines.emplace_back(e.level, std::string(e.message));
    }
    if (on_line) on_line();
    return pellix::Ok();
  }
  std::vector<std::pair<Level, std::string>> Get() {
    std::lock_guard lock(mu);
    return lines;
  }
  // Read without the mutex, so set it before the logger is handed to the code under test.
  std::function<void()> on_line;
  std::mutex mu;
  std::vector<std::pair<Level, std::string>> lines;
};

pellix::logger::LoggerPtr LoggerWith(std::shared_ptr<Lines> lines) {
  auto log = pellix::logger::Discard();
  // Debug lets the attempt lines through to the hook; at a higher level only the final warning
  // would arrive.
  log->SetLevel(Level::kDebug);
  log->AddHook(lines);
  return log;
}

TEST(TaskLocks, BackoffMakesEveryAttemptAndLogsThem) {
  TaskLocks locks;
  auto lines = std::make_shared<Lines>();
  locks.SetLogger(LoggerWith(lines));
  // Held for the whole backoff below, so each of its attempts finds the task busy.
  auto held = locks.TryLock(kTask);
  ASSERT_TRUE(held);
  const auto start = std::chrono::steady_clock::now();
  // A delay of 0 is replaced by one second, and three attempts have two waits between them, so
  // this call takes at least two seconds.
  auto got = locks.LockWithBackoff(pellix::Context::Background(), kTask, {.delay = 0ms, .max_attempts = 3});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);  // two waits of the default second
  ASSERT_FALSE(got);
  EXPECT_TRUE(pellix::Is(got.error(), kErrTaskLockHeld));
  EXPECT_EQ(got.error().message(), "xqsbackup: task lock held by another worker");
  const std::string id = tvorm::ToString(kTask);
  // Three attempts give two debug lines, because the last one leaves the loop before that log call
  // and is reported by the warning instead.
  EXPECT_EQ(lines->Get(),
            (std::vector<std::pair<Level, std::string>>{
                {Level::kDebug, "xqsbackup task lock busy: task=" + id + " attempt=1/3"},
                {Level::kDebug, "xqsbackup task lock busy: task=" + id + " attempt=2/3"},
                {Level::kWarn, "xqsbackup task lock busy after 3 attempts: task=" + id +
                                   " \u2014 caller will retry on next tick"}}));
  (*held)();
}

// Needs no second thread: the busy line is logged after the failed first try and before the delay,
// on the calling thread, so the release falls exactly between two attempts.
TEST(TaskLocks, ReleaseDuringTheFirstWaitLetsTheSecondAttemptIn) {
  TaskLocks locks;
  auto lines = std::make_shared<Lines>();
  auto held = locks.TryLock(kTask);
  ASSERT_TRUE(held);
  lines->on_line = [&] { (*held)(); };  // the holder lets go as the first wait begins
  locks.SetLogger(LoggerWith(lines));
  auto got = locks.LockWithBackoff(pellix::Context::Background(), kTask, {.delay = 10ms, .max_attempts = 5});
  ASSERT_TRUE(got) << got.error().message();
  // The one line is for attempt 1 of 5; the second attempt succeeds and logs nothing.
  EXPECT_EQ(lines->Get().size(), 1u);
  // The lock has passed to got, so a further try must fail although the first holder released.
  EXPECT_FALSE(locks.TryLock(kTask));
  (*got)();
  // The returned release is dropped uncalled, which leaves the task locked; nothing after this
  // line needs it.
  EXPECT_TRUE(locks.TryLock(kTask));
}

TEST(TaskLocks, BackoffWithoutLoggerAndWithAnEndingContext) {
  TaskLocks locks;
  auto held = locks.TryLock(kTask);
  ASSERT_TRUE(held);
  auto once = locks.LockWithBackoff(pellix::Context::Background(), kTask, {});  // one attempt, no wait
  ASSERT_FALSE(once);
  EXPECT_TRUE(pellix::Is(once.error(), kErrTaskLockHeld));
  auto [ctx, cancel] = pellix::WithCancel(pellix::Context::Background());
  cancel();
  // The first try finds the task busy, then the sleep sees the ended context and returns at once.
  // Without that check the test would sit here for an hour.
  auto cancelled = locks.LockWithBackoff(ctx, kTask, {.delay = 1h, .max_attempts = 2});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(pellix::Is(cancelled.error(), pellix::kCanceled));
}

// The first holder's release is called three times in all: once for real, once again while the
// task is free, and once when it belongs to someone else.
TEST(TaskLocks, ReleasingTwiceDoesNotFreeALaterHolder) {
  TaskLocks locks;
  auto first = locks.TryLock(kTask);
  ASSERT_TRUE(first);
  (*first)();
  (*first)();
  auto second = locks.TryLock(kTask);
  ASSERT_TRUE(second);
  (*first)();  // a stale release after another took the lock
  // If the stale call had cleared held, this try would get the lock while second still has it.
  EXPECT_FALSE(locks.TryLock(kTask));
  (*second)();
  // The real holder's release still works after the stale one, since each acquisition has its own
  // flag.
  EXPECT_TRUE(locks.TryLock(kTask));
}

TEST(TaskLocks, LockWaitsForTheHolderOrTheContext) {
  TaskLocks locks;
  auto held = locks.TryLock(kTask);
  ASSERT_TRUE(held);
  auto [cancelled, cancel] = pellix::WithCancel(pellix::Context::Background());
  cancel();
  // The task stays held throughout, so the cancelled context is the one thing that can end this
  // wait.
  auto refused = locks.Lock(cancelled, kTask);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(pellix::Is(refused.error(), pellix::kCanceled));
  // Another task is not held up.
  auto other = locks.Lock(pellix::Context::Background(), kOther);
  ASSERT_TRUE(other);
  // A waiter gets the lock once the holder releases it on another thread.
  std::atomic<bool> got{false};
  // The waiter may reach Lock before or after the release; in both orders it must come out with
  // the lock.
  std::thread waiter([&] {
    auto r = locks.Lock(pellix::Context::Background(), kTask);
    // A failed ASSERT leaves just this lambda, not the test; got then stays false and the check
    // after the joins fails as well.
    ASSERT_TRUE(r);
    got = true;
    (*r)();
  });
  // The lock was taken on the test's thread and is released on this one, which shows that it is
  // not tied to a thread.
  std::thread releaser([&] { (*held)(); });
  releaser.join();
  waiter.join();
  EXPECT_TRUE(got);
  (*other)();
}

// Eight threads of 200 rounds make 1600 acquisitions of one task, enough contention to exercise
// waiting and waking.
TEST(TaskLocks, ManyThreadsNeverHoldOneTaskTogether) {
  TaskLocks locks;
  std::atomic<int> inside{0}, overlap{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        auto r = locks.Lock(pellix::Context::Background(), kTask);
        ASSERT_TRUE(r);
        // fetch_add returns the count before the increment, so anything but 0 means another thread
        // is between lock and release.
        if (inside.fetch_add(1) != 0) ++overlap;
        // Must come before the release; afterwards the next holder could still find the count at 1
        // and report a false overlap.
        inside.fetch_sub(1);
        (*r)();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlap.load(), 0);
}

TEST(TaskLocks, NoLocksLockNothing) {
  auto a = LockTask(nullptr, pellix::Context::Background(), kTask);
  ASSERT_TRUE(a);
  (*a)();
  // This result is dropped without a release. With a real TaskLocks the task would stay held and
  // the single attempt on the next line would fail.
  EXPECT_TRUE(TryLockTask(nullptr, kTask));
  EXPECT_TRUE(LockTaskWithBackoff(nullptr, pellix::Context::Background(), kTask, {}));
}

TEST(TerminalCloudErr, Table) {
  // The wrapped host conflict shows that the chain is searched. The bare 403 is not terminal,
  // because it names no reason until a preflight supplies one.
  struct Case {
    std::optional<pellix::Error> err;
    bool terminal;
  } cases[] = {
      {pellix::Error(xqs::kErrNoSubscription), true},
      {xqs::ErrOwnerChanged(), true},
      {pellix::Wrap(pellix::Error(xqs::kErrHostConflict), "register"), true},
      {pellix::Error(xqs::kErrQuotaExceeded), true},
      {xqs::MakeSubscriptionExpiredError({.expired_at = "2026-01-01T00:00:00Z"}), true},
      {pellix::Error(xqs::kErrDeviceSuspended), true},
      {pellix::Error(xqs::kErrServerError), false},
      {pellix::Error(xqs::kErrCloudUnreachable), false},
      {xqs::MakeCloudStorageError(403, "AccessDenied"), false},
      {pellix::Error(kErrBlobIntegrity), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsTerminalCloudErr(*c.err), c.terminal) << c.err->message();
}

// A preflight with a scripted verdict, counting its calls.
class FakePreflight : public SubscriptionPreflight {
 public:
  // Either answers at once with the scripted verdict or, when told to block, holds on until its
  // context ends and returns that context's error.
  pellix::Status Preflight(const pellix::Context& ctx, CapabilityIntent intent) override {
    ++calls;
    // A plain vector without a lock, so use this fake where refusals come from one thread at a
    // time.
    intents.push_back(intent);
    if (block_until_done) {
      while (!ctx.Done()) ctx.SleepFor(1h);
      // The error is a deadline after the time limit and a cancellation after Shutdown; Classify
      // drops both and keeps the refusal.
      return pellix::Fail(ctx.Err());
    }
    if (verdict) return pellix::Fail(*verdict);
    return pellix::Ok();
  }
  std::atomic<int> calls{0};
  std::vector<CapabilityIntent> intents;
  // Empty means that the preflight passes.
  std::optional<pellix::Error> verdict;
  bool block_until_done = false;
};

// The fixture keeps its own pointers to the inner store and the preflight, so a test can change
// failures and verdicts while the wrapper is in use.
class ClassifyingTest : public ::testing::Test {
 protected:
  pellix::Context ctx = pellix::Context::Background();
  std::shared_ptr<testing::MemStore> inner = std::make_shared<testing::MemStore>();
  std::shared_ptr<FakePreflight> preflight = std::make_shared<FakePreflight>();
  // Declared after inner and preflight because members are initialised in order of declaration and
  // this one is built from both.
  std::shared_ptr<xqs::CloudStorage> store = NewClassifyingStorage(inner, preflight);
  pellix::Status Upload() {
    BytesReader r("x");
    return store->Upload(ctx, "k", r, {});
  }
};

TEST_F(ClassifyingTest, ARefusalExplainedByTheSubscriptionMatchesBoth) {
  // Failures are scripted by operation name; this one hits Upload and leaves the other operations
  // alone.
  inner->fail.emplace("Upload", xqs::MakeCloudStorageError(403, "AccessDenied"));
  preflight->verdict = xqs::MakeSubscriptionExpiredError({.expired_at = "2026-01-01T00:00:00Z"});
  auto st = Upload();
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), xqs::kErrSubscriptionExpired));
  // An ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(xqs::AsCloudStorageError(st.error()), nullptr);
  EXPECT_EQ(xqs::AsCloudStorageError(st.error())->status_code, 403);
  // The expiry time reaches the caller only because Combine copies that detail over from the
  // verdict.
  ASSERT_NE(xqs::AsSubscriptionExpiredErr(st.error()), nullptr);
  EXPECT_EQ(xqs::AsSubscriptionExpiredErr(st.error())->expired_at, "2026-01-01T00:00:00Z");
  // The same 403 alone is not terminal; the merged expiry makes it so.
  EXPECT_TRUE(IsTerminalCloudErr(st.error()));
  EXPECT_EQ(st.error().message(), preflight->verdict->message() + ": cloud storage: " +
                                      xqs::MakeCloudStorageError(403, "AccessDenied").message());
  EXPECT_EQ(preflight->intents, std::vector<CapabilityIntent>{CapabilityIntent::kWrite});

  // An owner change keeps both of its identities.
  inner->fail.clear();
  // A 401 on a reading operation covers the other status and the other intent.
  inner->fail.emplace("StatObject", xqs::MakeCloudStorageError(401, "bad auth"));
  preflight->verdict = xqs::ErrOwnerChanged();
  auto stat = store->StatObject(ctx, "k");
  ASSERT_FALSE(stat);
  EXPECT_TRUE(pellix::Is(stat.error(), xqs::kErrOwnerChanged));
  // An owner change also matches kErrNoSubscription, so the merge has to carry over both sentinels
  // and not just the first.
  EXPECT_TRUE(pellix::Is(stat.error(), xqs::kErrNoSubscription));
  EXPECT_EQ(preflight->intents.back(), CapabilityIntent::kRead);
}

TEST_F(ClassifyingTest, IntentsOfEveryOperation) {
  preflight->verdict = pellix::Error(xqs::kErrQuotaExceeded);
  const auto refusal = xqs::MakeCloudStorageError(403, "no");
  for (const char* op : {"CopyObject", "DeleteObject", "DeletePrefix", "DownloadTo", "DownloadRangeTo",
                         "ListPrefixWithMetadata", "ListCommonPrefixes", "StatObject", "Upload"}) {
    // Each operation gets the same refusal, so the intent recorded by the preflight is what tells
    // them apart.
    inner->fail.emplace(op, refusal);
  }
  inner->Put("k", "v");
  auto consume = [](xqs::Reader&) { return pellix::Ok(); };
  // The order of the calls matters: the intents are compared below as a sequence, four writes
  // followed by five reads.
  std::vector<std::pair<std::string, pellix::Status>> results;
  results.emplace_back("CopyObject", store->CopyObject(ctx, "k", "j", 1));
  results.emplace_back("DeleteObject", store->DeleteObject(ctx, "k"));
  results.emplace_back("DeletePrefix", store->DeletePrefix(ctx, "k"));
  results.emplace_back("Upload", Upload());
  results.emplace_back("DownloadTo", store->DownloadTo(ctx, "k", consume));
  results.emplace_back("DownloadRangeTo", store->DownloadRangeTo(ctx, "k", 0, 1, consume));
  results.emplace_back("ListPrefixWithMetadata",
                       store->ListPrefixWithMetadata(ctx, "", [](const xqs::ObjectInfo&) { return pellix::Ok(); }));
  auto common = store->ListCommonPrefixes(ctx, "", "/");
  // The operations that return a value are reduced to a status so that one loop can check them
  // all.
  results.emplace_back("ListCommonPrefixes", common ? pellix::Ok() : pellix::Status(pellix::Fail(common.error())));
  auto stat = store->StatObject(ctx, "k");
  results.emplace_back("StatObject", stat ? pellix::Ok() : pellix::Status(pellix::Fail(stat.error())));
  for (const auto& [op, st] : results) {
    ASSERT_FALSE(st) << op;
    EXPECT_TRUE(pellix::Is(st.error(), xqs::kErrQuotaExceeded)) << op;
  }
  using I = CapabilityIntent;
  // Nine entries for nine refusals also show that each refusal ran one preflight of its own, as no
  // two overlapped.
  EXPECT_EQ(preflight->intents,
            (std::vector<I>{I::kWrite, I::kWrite, I::kWrite, I::kWrite, I::kRead, I::kRead, I::kRead, I::kRead,
                            I::kRead}));
}

TEST_F(ClassifyingTest, WhatIsNeverClassified) {
  // The preflight would give a reason if it were asked, so an error that lacks this reason was
  // never classified.
  preflight->verdict = pellix::Error(xqs::kErrQuotaExceeded);
  for (int status : {404, 500, 429, 0}) {
    // The key is present from the second round on, where emplace would keep the old status and
    // test 404 again.
    inner->fail.insert_or_assign("Upload", xqs::MakeCloudStorageError(status, "x"));
    auto st = Upload();
    ASSERT_FALSE(st);
    EXPECT_FALSE(pellix::Is(st.error(), xqs::kErrQuotaExceeded)) << status;
  }
  // Not a cloud storage error at all, so there is no status code to look at and Classify returns
  // it as it came.
  inner->fail.insert_or_assign("Upload", pellix::Error("plain failure"));
  EXPECT_EQ(Upload().error().message(), "plain failure");
  // A 403 would be classified for any other operation; here it must come back as the store gave
  // it.
  inner->fail.emplace("RemoveIncompleteUploads", xqs::MakeCloudStorageError(403, "x"));
  auto removed = store->RemoveIncompleteUploads(ctx, "p");
  ASSERT_TRUE(removed.error);
  EXPECT_FALSE(pellix::Is(*removed.error, xqs::kErrQuotaExceeded));
  // Zero calls show that the preflight was not even run, rather than run and ignored.
  EXPECT_EQ(preflight->calls.load(), 0);
  // Success passes through, with its results.
  inner->fail.clear();
  ASSERT_TRUE(Upload());
  // Finds the object that the upload above has just stored under the same key.
  auto stat = store->StatObject(ctx, "k");
  ASSERT_TRUE(stat);
  EXPECT_TRUE(stat->found);
}

TEST_F(ClassifyingTest, APassingOrEndedPreflightLeavesTheRefusal) {
  const auto refusal = xqs::MakeCloudStorageError(403, "AccessDenied");
  inner->fail.emplace("Upload", refusal);
  auto st = Upload();  // no verdict: the preflight passes
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), refusal.message());
  EXPECT_EQ(preflight->calls.load(), 1);
  // The first preflight has ended by now, so there is nothing to join and the second refusal
  // starts its own.
  ASSERT_FALSE(Upload());
  EXPECT_EQ(preflight->calls.load(), 2);  // nothing cached

  // A preflight that does not answer is given up after its time limit.
  preflight->block_until_done = true;
  // Lasts about two seconds, the time limit of a preflight, since the fake returns only when its
  // context ends.
  st = Upload();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), refusal.message());

  // After Shutdown every preflight ends at once.
  std::dynamic_pointer_cast<ClassifyingStorage>(store)->Shutdown();
  const auto start = std::chrono::steady_clock::now();
  // The preflight is still called, but its context has ended before it starts, so the fake leaves
  // its loop at once.
  st = Upload();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), refusal.message());
  // The limit is 30 times 2 seconds, one minute, which leaves ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, ClassifyingStorage::kPreflightTimeout * 30);
}

TEST(ClassifyingStorageShared, ConcurrentRefusalsShareOnePreflight) {
  auto inner = std::make_shared<testing::MemStore>();
  inner->fail.emplace("Upload", xqs::MakeCloudStorageError(403, "AccessDenied"));
  // The preflight holds until the test lets it answer.
  class Gate : public SubscriptionPreflight {
   public:
    // Ignores its context, so the two-second limit does not end this wait; Open does.
    pellix::Status Preflight(const pellix::Context&, CapabilityIntent) override {
      // Counted before blocking, so the test can see that a preflight is under way while the gate
      // is closed.
      ++calls;
      std::unique_lock lock(mu);
      // The condition also covers an Open that comes before this wait, which a bare wait would
      // miss.
      cv.wait(lock, [&] { return open; });
      return pellix::Fail(pellix::Error(xqs::kErrDeviceSuspended));
    }
    void Open() {
      {
        std::lock_guard lock(mu);
        open = true;
      }
      cv.notify_all();
    }
    std::atomic<int> calls{0};
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  // Made directly and not through NewClassifyingStorage, whose return type does not offer
  // PreflightJoiners.
  auto store = std::make_shared<ClassifyingStorage>(inner, gate);
  std::atomic<int> suspended{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Upload takes its reader by mutable reference, so each thread needs its own.
      BytesReader r("x");
      auto st = store->Upload(pellix::Context::Background(), "k", r, {});
      if (!st && pellix::Is(st.error(), xqs::kErrDeviceSuspended)) ++suspended;
    });
  }
  // Wait (generously) until one preflight runs and the three other refusals joined it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Of four refusals one runs the preflight and three join it. Opening the gate earlier could let
  // a late refusal start a second preflight and break the count of 1 below.
  while ((gate->calls.load() < 1 || store->PreflightJoiners(CapabilityIntent::kWrite) < 3) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  // An EXPECT and not an ASSERT: returning here would leave the gate shut and destroy threads that
  // were not joined, which terminates the program.
  EXPECT_EQ(store->PreflightJoiners(CapabilityIntent::kWrite), 3u);
  gate->Open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(gate->calls.load(), 1);
  // The three that joined get the same verdict as the one that ran it, each merged into its own
  // refusal.
  EXPECT_EQ(suspended.load(), 4);
}

TEST(ClassifyingStorageNew, MissingPartsGiveTheInnerStore) {
  auto inner = std::make_shared<testing::MemStore>();
  // Compares pointers: without a preflight the very same store comes back, not a wrapper around
  // it.
  EXPECT_EQ(NewClassifyingStorage(inner, nullptr), inner);
  // A missing inner store gives null even when there is a preflight, so the caller must check the
  // result.
  EXPECT_EQ(NewClassifyingStorage(nullptr, std::make_shared<FakePreflight>()), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<ClassifyingStorage>(
                NewClassifyingStorage(inner, std::make_shared<FakePreflight>())),
            nullptr);
}

}  // namespace
}  // namespace tavix::xqsbackup
