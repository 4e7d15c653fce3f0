/*
 * Tests how the daemon takes a drive out of sweeping for a teardown and lets it back in. Hooks in
 * the scripted roller block on promises, which holds a sweep or a reset at a known point while
 * another thread calls the daemon. Time is the fixture's own value, moved by hand, so the
 * five-minute limit needs no waiting. A held operation has to be released before its future is
 * read, or the test hangs.
 */
#include <future>

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/worm/daemon.h"
#include "internal/worm/testutil_test.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::worm {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const Time kNow = Time(std::chrono::sys_days(std::chrono::year(2026) / 12 / 28).time_since_epoch()) + 10h;

// Wires a daemon to a scripted roller, a scanner with a fixed list of drives and a log kept in
// memory, which the tests search for the daemon's decisions.
class QuiesceTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    logs_ = std::make_shared<pellix::logger::MemoryWriter>();
    DaemonDeps d;
    d.scanner = scanner_;
    d.store = std::make_shared<Store>(Db());
    d.sealer = std::make_shared<RecordingSealer>();
    d.roller = roller_;
    d.notifier = std::make_shared<testing::QuietNotifier>();
    d.activity = std::make_shared<testing::QuietActivity>();
    d.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs_);
    daemon_ = std::make_unique<Daemon>(std::move(d));
    // Sweeps and teardowns run on other threads, so the clock reads the time under the same mutex
    // that Advance holds to change it.
    daemon_->SetClock([this] {
      std::lock_guard lock(mu_);
      return now_;
    });
    target_.id = tvorm::NewUuid();
    target_.data_root = tmp_.path().string();
    target_.config.mode = "enterprise";
    target_.config.auto_write_lock = model::AutoWriteLock{"immutable", {false, model::WormDuration{1, "hour"}}, {true, {}}};
    id_ = tvorm::ToString(target_.id);
    // The sweep finds the drive through this list; one test empties it to make the drive
    // disappear.
    scanner_->drives = {target_};
  }
  void Advance(std::chrono::microseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  bool Logged(std::string_view text) {
    for (const auto& l : logs_->Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Starts a quiesce of the drive that stays inside its reset until `release` is set.
  struct Held {
    std::future<pellix::Status> done;
    std::shared_ptr<std::promise<void>> release;
  };
  // Returns only once the reset has been entered, so the caller knows that the teardown is under
  // way and not merely started.
  Held QuiesceHeldInReset() {
    auto entered = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    // The hook takes a shared future by value: a plain future cannot be copied, and a
    // std::function needs a target that can be.
    roller_->on_reset = [entered, go = release->get_future().share()] {
      entered->set_value();
      go.wait();
    };
    auto done = std::async(std::launch::async, [this] { return daemon_->QuiesceAndReset(ctx_, id_, target_.data_root); });
    entered->get_future().wait();
    // Another reset through this hook would set the `entered` promise a second time, which throws.
    roller_->on_reset = nullptr;
    return {std::move(done), release};
  }
  // Starts a sweep that stays inside the drive's roll until `release` is set.
  std::future<void> HeldSweep(std::promise<void>& entered, std::shared_future<void> release) {
    // `entered` is held by reference, so the caller's promise must outlive the sweep. The hook
    // stays in place, so it serves a single roll.
    roller_->on_roll = [&entered, release] {
      entered.set_value();
      release.wait();
    };
    return std::async(std::launch::async, [this] { daemon_->Sweep(ctx_); });
  }

  pellix::testing::TempDir tmp_;
  std::shared_ptr<FixedScanner> scanner_ = std::make_shared<FixedScanner>();
  std::shared_ptr<ScriptedRoller> roller_ = std::make_shared<ScriptedRoller>();
  std::shared_ptr<pellix::logger::MemoryWriter> logs_;
  std::unique_ptr<Daemon> daemon_;
  DriveTarget target_;
  std::string id_;
  std::mutex mu_;
  Time now_ = kNow;
  pellix::Context ctx_ = pellix::Context::Background();
};

TEST_F(QuiesceTest, IdleDriveReturnsOnceTheResetReturnsAndStaysExcluded) {
  ASSERT_TRUE(daemon_->QuiesceAndReset(ctx_, id_, target_.data_root));
  EXPECT_EQ(roller_->resets, 1);
  EXPECT_TRUE(daemon_->Excluded(id_));
  daemon_->Sweep(ctx_);
  // The reset has long returned, yet the drive is still skipped; here it is Resume that lets it
  // back in.
  EXPECT_EQ(roller_->rolls, 0);
  EXPECT_TRUE(Logged("excluded from sweeping (quiesced), skip"));
  daemon_->Resume(id_);
  daemon_->Sweep(ctx_);
  EXPECT_EQ(roller_->rolls, 1);
}

TEST_F(QuiesceTest, FailedResetIsReportedAndTheDriveStaysExcluded) {
  roller_->reset_fails = true;
  auto st = daemon_->QuiesceAndReset(ctx_, id_, target_.data_root);
  ASSERT_FALSE(st);
  // The prefix tells a reset that failed from a wait for the sweep that was given up, which
  // reports "quiesce: " instead.
  EXPECT_TRUE(st.error().message().starts_with("reset: ")) << st.error().message();
  EXPECT_TRUE(daemon_->Excluded(id_));
}

TEST_F(QuiesceTest, WaitsForTheRunningSweepOrGivesUpWithTheContext) {
  std::promise<void> entered, release;
  auto sweep = HeldSweep(entered, release.get_future().share());
  entered.get_future().wait();

  // The sweep is held for longer than these 50 ms, so the call can only end through its context.
  auto [short_ctx, cancel] = pellix::WithTimeout(ctx_, 50ms);
  auto st = daemon_->QuiesceAndReset(short_ctx, id_, target_.data_root);
  cancel();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("quiesce: ")) << st.error().message();

  auto waiting = std::async(std::launch::async, [this] { return daemon_->QuiesceAndReset(ctx_, id_, target_.data_root); });
  // Still waiting after 50 ms shows that the running sweep holds the teardown back. This call has
  // no deadline, so only the release below lets it finish.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  sweep.get();  // the sweep finishes undisturbed
  EXPECT_TRUE(waiting.get());
}

TEST_F(QuiesceTest, ResumeDuringATeardownIsDeferredOrDropped) {
  // Resume while the reset of a quiesce runs: applied when it ends.
  auto q = QuiesceHeldInReset();
  daemon_->Resume(id_);
  EXPECT_TRUE(Logged("resume deferred, a teardown is still running"));
  EXPECT_TRUE(daemon_->Excluded(id_));
  q.release->set_value();
  ASSERT_TRUE(q.done.get());
  // The deferred resume took effect when the teardown ended, without a second call.
  EXPECT_FALSE(daemon_->Excluded(id_));

  // Overlapping teardowns of one drive: the count is removed only after the second ends.
  std::promise<void> a_in, a_go, b_in, b_go;
  auto ag = a_go.get_future().share(), bg = b_go.get_future().share();
  // Two resets run this hook on different threads, hence the atomic. The first call is surely a's,
  // because b starts only after a has entered.
  std::atomic<int> calls{0};
  roller_->on_reset = [&] {
    if (++calls == 1) {
      a_in.set_value();
      ag.wait();
    } else {
      b_in.set_value();
      bg.wait();
    }
  };
  auto a = std::async(std::launch::async, [this] { return daemon_->QuiesceAndReset(ctx_, id_, target_.data_root); });
  a_in.get_future().wait();
  daemon_->Resume(id_);  // deferred, remembers a's instant
  // Gives b's exclusion a later instant than a's, which is what tells the two apart when the
  // deferred resume comes up.
  Advance(1s);
  auto b = std::async(std::launch::async, [this] { return daemon_->QuiesceAndReset(ctx_, id_, target_.data_root); });
  b_in.get_future().wait();
  a_go.set_value();
  ASSERT_TRUE(a.get());
  EXPECT_TRUE(daemon_->Excluded(id_));  // b still runs
  b_go.set_value();
  ASSERT_TRUE(b.get());
  // b replaced a's exclusion: the resume deferred against a is dropped.
  EXPECT_TRUE(daemon_->Excluded(id_));
  EXPECT_TRUE(Logged("deferred resume dropped, its exclusion was replaced by a newer teardown"));
}

TEST_F(QuiesceTest, ResumeOfANeverQuiescedDriveChangesNothing) {
  // There is no exclusion to lift, and nothing may be kept for later either: the next sweep rolls
  // the drive as usual.
  daemon_->Resume(id_);
  EXPECT_FALSE(daemon_->Excluded(id_));
  daemon_->Sweep(ctx_);
  EXPECT_EQ(roller_->rolls, 1);
}

TEST_F(QuiesceTest, StaleExclusionsAreCollected) {
  ASSERT_TRUE(daemon_->QuiesceAndReset(ctx_, id_, target_.data_root));
  // One second short of the limit. The next step makes exactly 300 s, so the limit itself already
  // counts as stale.
  Advance(299s);
  daemon_->Sweep(ctx_);
  EXPECT_TRUE(daemon_->Excluded(id_));
  Advance(1s);  // five minutes: re-admitted at this sweep
  daemon_->Sweep(ctx_);
  EXPECT_FALSE(daemon_->Excluded(id_));
  EXPECT_TRUE(Logged("stayed quiesced for 5m0s without being resumed, re-admitting it to sweeping"));

  // A drive that is no longer a WORM drive loses its exclusion at once, even mid-teardown.
  auto q = QuiesceHeldInReset();
  {
    // The list is shared with the scanner, so it is changed under the scanner's own mutex.
    std::lock_guard lock(scanner_->mu);
    scanner_->drives.clear();
  }
  daemon_->Sweep(ctx_);
  EXPECT_FALSE(daemon_->Excluded(id_));
  q.release->set_value();
  // The teardown still ends well although its exclusion was removed while it ran.
  ASSERT_TRUE(q.done.get());
}

}  // namespace
}  // namespace tavix::worm
