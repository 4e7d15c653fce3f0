#include "internal/worm/daemon.h"

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/worm/bloom.h"
#include "internal/worm/errors.h"
#include "internal/worm/testutil_test.h"
#include "pellix/fileio/beneath.h"
#include "pellix/testing/eventually.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/tvorm/codec.h"

namespace tavix::worm {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace fs = std::filesystem;

// Cut to microseconds, the precision of a PostgreSQL timestamp, so that a time written to the
// database and compared there for equality still matches.
Time RealNow() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }
// The sweeps' time: later than any file a test writes (a fixed date would stop being so).
const Time kNow = RealNow() + 12h;

// One drive, target_, over a temporary data root. Steps such as SealDue and ColdSeed are handed
// target_ directly, whereas Sweep sees the drives the scanner lists, so a test that sweeps must
// call Publish first.
class DaemonTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Many checks read whole tables without naming the drive, so rows left by another test would
    // break them.
    ExecScript("DELETE FROM worm_files; DELETE FROM worm_ancestors; DELETE FROM worm_pending;");
    logs_ = std::make_shared<pellix::logger::MemoryWriter>();
    store_ = std::make_shared<Store>(Db());
    DaemonDeps d;
    d.scanner = scanner_;
    d.store = store_;
    d.sealer = sealer_;
    d.roller = roller_;
    d.notifier = notifier_;
    d.activity = std::make_shared<testing::QuietActivity>();
    d.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs_);
    daemon_ = std::make_unique<Daemon>(std::move(d));
    // The daemon reads the clock through the fixture, under a lock, so SetNow takes effect at its
    // next reading, whichever thread that is on.
    daemon_->SetClock([this] {
      std::lock_guard lock(clock_mu_);
      return now_;
    });
    root_ = (tmp_.path() / "data").string();
    fs::create_directories(root_);
    target_.id = tvorm::NewUuid();
    target_.data_root = root_;
    // The drive has retention settings but no automatic write lock until WithAutoLock adds one;
    // the expiry and cold seed tests depend on that default.
    target_.config.mode = "compliance";
  }
  void TearDown() override {
    // Destroyed here and not with the members: now_ and clock_mu_ are declared after daemon_, so
    // they would be gone before it, while its clock still refers to them.
    daemon_.reset();
    // A file with the immutable or append-only attribute cannot be deleted, so the attributes have
    // to go before the temporary folder is removed.
    Unlock(tmp_.path());
  }
  // Sets the lock delay to one minute and the retention to the one given, or to forever for
  // nullopt. It changes target_ alone, so it belongs before Publish.
  void WithAutoLock(std::string status = "immutable", std::optional<model::WormDuration> retention = model::WormDuration{1, "day"}) {
    model::AutoWriteLock awl;
    awl.lock_status = std::move(status);
    awl.lock_after.duration = model::WormDuration{1, "minute"};
    if (retention) {
      awl.retention.duration = retention;
    } else {
      awl.retention.forever = true;
    }
    target_.config.auto_write_lock = awl;
  }
  void Publish() {
    std::lock_guard lock(scanner_->mu);
    // The scanner gets a copy; a later change to target_ reaches a sweep only after another
    // Publish.
    scanner_->drives = {target_};
  }
  void SetNow(Time t) {
    std::lock_guard lock(clock_mu_);
    now_ = t;
  }
  std::int64_t Ino(const std::string& rel) {
    // lstat describes a link itself and not its target. When the file is missing the test is
    // marked failed and the zeroed struct yields inode 0.
    struct stat st{};
    EXPECT_EQ(::lstat((fs::path(root_) / rel).c_str(), &st), 0) << rel;
    return static_cast<std::int64_t>(st.st_ino);
  }
  // A due pending row for a file of the data root.
  void Due(const std::string& rel, std::optional<std::int64_t> ino = std::nullopt) {
    model::WormPending p;
    p.drive_id = target_.id;
    // An inode passed by the caller stands for a file that was replaced under its name after
    // enrolment. Without one the file must exist already, since its inode is read here.
    p.ino = ino ? *ino : Ino(rel);
    p.path = "/" + rel;
    // Both times are relative to the fixture's clock: with now_ at 12:00 the file counts from
    // 11:00 and has been due since 11:59. Call SetNow before Due, or the row may not be due at the
    // test's time.
    p.lock_ref = now_ - 1h;
    p.deadline = now_ - 1min;
    ASSERT_TRUE(store_->UpsertPending(ctx_, p));
  }
  std::vector<std::string> Col(const std::string& sql) { return Strings(sql); }
  bool Logged(std::string_view text) {
    for (const auto& l : logs_->Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  int CountLogged(std::string_view text) {
    int n = 0;
    for (const auto& l : logs_->Lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

  pellix::testing::TempDir tmp_;
  std::string root_;
  DriveTarget target_;
  std::shared_ptr<FixedScanner> scanner_ = std::make_shared<FixedScanner>();
  std::shared_ptr<RecordingSealer> sealer_ = std::make_shared<RecordingSealer>();
  std::shared_ptr<ScriptedRoller> roller_ = std::make_shared<ScriptedRoller>();
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  std::shared_ptr<pellix::logger::MemoryWriter> logs_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<Daemon> daemon_;
  std::mutex clock_mu_;
  Time now_ = kNow;
  pellix::Context ctx_ = pellix::Context::Background();
};

// ---- sealing ----

// The sweeps run on their own once started, every interval, until Stop; the scanner's
// refusal (logged by each sweep) marks each one.
TEST(DaemonLoop, SweepsEveryIntervalFromStartUntilStop) {
  auto logs = std::make_shared<pellix::logger::MemoryWriter>();
  auto scanner = std::make_shared<FixedScanner>();
  // The refusal ends each sweep early with one log line, which makes the number of lines the
  // number of sweeps.
  scanner->fail = true;
  // Every scan is refused, so the ledger, the sealer, the roller and the notices are never
  // reached: stand-ins that do nothing.
  Daemon daemon({.scanner = scanner,
                 .store = std::make_shared<Store>(nullptr),
                 .sealer = std::make_shared<RecordingSealer>(),
                 .roller = std::make_shared<ScriptedRoller>(),
                 .interval = 20ms,
                 .notifier = std::make_shared<testing::QuietNotifier>(),
                 .activity = std::make_shared<testing::QuietActivity>(),
                 .log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, logs)});
  auto sweeps = [&] {
    int n = 0;
    for (const auto& l : logs->Lines())
      if (l.find("worm autolock: scan drives: scan refused") != std::string::npos) ++n;
    return n;
  };
  daemon.Start(pellix::Context::Background());
  daemon.Start(pellix::Context::Background());  // started already: nothing more
  // Three sweeps take at least 60 ms at this interval; polling lets a slow machine take longer
  // without failing.
  ASSERT_TRUE(pellix::testing::Eventually([&] { return sweeps() >= 3; }));
  daemon.Stop();
  // Counted after Stop returned, because Stop waits for a sweep under way and that sweep may still
  // add its line.
  const int after_stop = sweeps();
  int stopped = 0;
  for (const auto& l : logs->Lines()) stopped += l.find("worm autolock daemon stopped") != std::string::npos ? 1 : 0;
  // One line although Start was called twice: the second call did not set up another loop.
  EXPECT_EQ(stopped, 1);
  daemon.Stop();  // stopped already: nothing more
  EXPECT_EQ(sweeps(), after_stop) << "no sweep runs once Stop returned";
}

// Takes seven due rows through one SealDue call, each meeting a different fate: sealed, recorded
// as already locked, deferred by the service, gone, failed, changed since enrolment, or replaced
// by another inode.
TEST_F(DaemonTest, SealOutcomes) {
  WithAutoLock();
  // Files written now are due ten minutes later (their delay is one minute).
  SetNow(RealNow() + 10min);
  const Time now = now_;
  WriteFile(fs::path(root_) / "a/ok.txt");
  WriteFile(fs::path(root_) / "a/held.txt");
  WriteFile(fs::path(root_) / "a/gone.txt");
  WriteFile(fs::path(root_) / "a/broken.txt");
  WriteFile(fs::path(root_) / "a/locked.txt");
  // Append-only is set by hand while the drive's policy says immutable, so the ledger row shows
  // whether the status came from the file or from the policy.
  ASSERT_TRUE(SetAttrs(fs::path(root_) / "a/locked.txt", false, true));
  for (auto f : {"a/ok.txt", "a/held.txt", "a/gone.txt", "a/broken.txt", "a/locked.txt"}) Due(f);
  // Changed since enrolment: modified at the sweep's now, so its deadline lies ahead.
  WriteFile(fs::path(root_) / "a/fresh.txt");
  Due("a/fresh.txt");
  {
    const auto sec = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Leaves the access time alone and sets the modification time to now in whole seconds. With
    // the one-minute delay the new deadline falls between 59 and 60 seconds after now, so the row
    // must be put off and not sealed.
    struct timespec ts[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), 0}};
    ::utimensat(AT_FDCWD, (fs::path(root_) / "a/fresh.txt").c_str(), ts, 0);
  }
  // Replaced under its name: another inode.
  WriteFile(fs::path(root_) / "a/replaced.txt");
  Due("a/replaced.txt", Ino("a/replaced.txt") + 1000000);

  // Outcomes are keyed by absolute path, while pending rows hold the path inside the drive. A path
  // without an entry, like ok.txt, is sealed; the null entry of broken.txt leads to the
  // five-minute back-off checked below.
  sealer_->outcome[root_ + "/a/held.txt"] = &kErrSealDeferred;
  sealer_->outcome[root_ + "/a/gone.txt"] = &kErrSealFileGone;
  sealer_->outcome[root_ + "/a/broken.txt"] = nullptr;

  auto [sealed, spent] = daemon_->SealDue(ctx_, target_, now);
  EXPECT_EQ(sealed, 2);  // ok.txt sealed, locked.txt recorded as it is
  EXPECT_FALSE(spent);
  // Notices are sent by a pool of their own, so the recorded paths are complete only after this
  // wait.
  daemon_->WaitAnnouncements();

  EXPECT_EQ(Col("SELECT path || ':' || lock_status FROM worm_files ORDER BY path"),
            (std::vector<std::string>{"/a/locked.txt:appendOnly", "/a/ok.txt:immutable"}));
  // locked.txt was not sealed again; the others were asked for.
  std::vector<std::string> asked = sealer_->sealed;
  std::sort(asked.begin(), asked.end());
  // Four requests for seven rows: locked.txt, fresh.txt and replaced.txt are settled by the check
  // of the file that precedes a seal.
  EXPECT_EQ(asked, (std::vector<std::string>{root_ + "/a/broken.txt", root_ + "/a/gone.txt", root_ + "/a/held.txt",
                                             root_ + "/a/ok.txt"}));
  // held stays due, broken is backed off 5 minutes, gone and replaced are dropped, fresh deferred.
  EXPECT_EQ(Col("SELECT path FROM worm_pending ORDER BY path"),
            (std::vector<std::string>{"/a/broken.txt", "/a/fresh.txt", "/a/held.txt"}));
  // The row keeps its past deadline, so the next pass tries the file again at once, unlike
  // broken.txt, which waits.
  EXPECT_EQ(Col("SELECT (deadline <= '" + tvorm::FormatTimestamp(now) + "')::text FROM worm_pending WHERE path = '/a/held.txt'"),
            std::vector<std::string>{"true"});
  EXPECT_EQ(Col("SELECT (deadline = '" + tvorm::FormatTimestamp(now + 5min) +
                "')::text FROM worm_pending WHERE path = '/a/broken.txt'"),
            std::vector<std::string>{"true"});
  EXPECT_EQ(Col("SELECT (deadline > '" + tvorm::FormatTimestamp(now) + "')::text FROM worm_pending WHERE path = '/a/fresh.txt'"),
            std::vector<std::string>{"true"});
  // Ancestors of the sealed file: its folder and the data root.
  EXPECT_EQ(Col("SELECT count(*)::text FROM worm_ancestors WHERE file_ino = " + std::to_string(Ino("a/ok.txt"))),
            std::vector<std::string>{"2"});
  // One notice for each file that gained a ledger row, including locked.txt, which was never sent
  // to the sealer.
  auto paths = notifier_->Paths();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{root_ + "/a/locked.txt", root_ + "/a/ok.txt"}));
}

TEST_F(DaemonTest, ForeverRetentionSealsWithoutExpiryAndAppendOnlyFlag) {
  // Forever has to arrive at the sealer as an absent expiry and in the ledger as a null
  // expires_at.
  WithAutoLock("appendOnly", std::nullopt);
  WriteFile(fs::path(root_) / "log.txt");
  Due("log.txt");
  auto [sealed, spent] = daemon_->SealDue(ctx_, target_, kNow);
  EXPECT_EQ(sealed, 1);
  EXPECT_TRUE(sealer_->last_append_only);
  EXPECT_FALSE(sealer_->last_expiry);
  EXPECT_EQ(Col("SELECT coalesce(expires_at::text, 'forever') FROM worm_files"), std::vector<std::string>{"forever"});
}

TEST_F(DaemonTest, DueFileSwappedForALinkIsNeverSealed) {
  WithAutoLock();
  const fs::path outside = tmp_.path() / "outside.txt";
  WriteFile(outside, "secret");
  WriteFile(fs::path(root_) / "doc.txt");
  // Read before the swap; afterwards the name would give the inode of the link.
  const auto ino = Ino("doc.txt");
  Due("doc.txt");
  fs::remove(fs::path(root_) / "doc.txt");
  fs::create_symlink(outside, fs::path(root_) / "doc.txt");

  // A folder on the way swapped for a link is refused as well.
  WriteFile(tmp_.path() / "elsewhere/inner.txt");
  fs::create_directories(fs::path(root_) / "sub");
  WriteFile(fs::path(root_) / "sub/inner.txt");
  Due("sub/inner.txt");
  // The pending row still names sub/inner.txt, and through the link that path leads to a regular
  // file outside the root. The walk to the file must therefore refuse links in every folder on the
  // way, not just in the last name.
  fs::remove_all(fs::path(root_) / "sub");
  fs::create_directory_symlink(tmp_.path() / "elsewhere", fs::path(root_) / "sub");

  auto [sealed, spent] = daemon_->SealDue(ctx_, target_, kNow);
  EXPECT_EQ(sealed, 0);
  EXPECT_TRUE(sealer_->sealed.empty());
  EXPECT_EQ(Col("SELECT count(*)::text FROM worm_pending WHERE ino = " + std::to_string(ino)), std::vector<std::string>{"0"});
  EXPECT_EQ(Col("SELECT count(*)::text FROM worm_files"), std::vector<std::string>{"0"});
  // The file the link points to must have gained no lock attribute; an empty ledger alone would
  // not prove that.
  auto f = StatNoFollow(tmp_.path().string(), outside.string());
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->Locked());
}

TEST_F(DaemonTest, ChangeListEnrolsRegularFilesInsideTheRootOnly) {
  WithAutoLock();
  WriteFile(fs::path(root_) / "new.txt");
  WriteFile(tmp_.path() / "outside.txt");
  fs::create_symlink(tmp_.path() / "outside.txt", fs::path(root_) / "link.txt");
  // A removed file's pending row goes by its path.
  model::WormPending old;
  old.drive_id = target_.id;
  old.ino = 424242;
  old.path = "/removed.txt";
  old.lock_ref = old.deadline = kNow;
  ASSERT_TRUE(store_->UpsertPending(ctx_, old));

  RollResult r;
  // Of the eight entries one is enrolled. Three name nothing inside the root: the path with "..",
  // the one beside the root and the relative one; they make up the 2 and the 1 of the two
  // messages. The link, the vanished file and the folder add no row, and the removed file takes
  // its row away.
  r.changes = {{"M", "F", root_ + "/new.txt", ""},
               {"M", "F", root_ + "/link.txt", ""},
               {"M", "F", root_ + "/../outside.txt", ""},
               {"M", "F", tmp_.path().string() + "/outside.txt", ""},
               {"M", "F", "relative/path", ""},
               {"M", "F", root_ + "/vanished.txt", ""},
               {"-", "F", root_ + "/removed.txt", ""},
               {"M", "/", root_ + "/dir", ""}};
  ASSERT_TRUE(daemon_->ApplyChanges(ctx_, target_, r, kNow));
  EXPECT_EQ(Col("SELECT path FROM worm_pending ORDER BY path"), std::vector<std::string>{"/new.txt"});
  EXPECT_TRUE(Logged("skipped 2 change(s) outside data root"));
  EXPECT_TRUE(Logged("1 change(s) with undecidable path"));
  EXPECT_FALSE(Logged("vanished.txt"));  // a vanished file is skipped silently
}

TEST_F(DaemonTest, SealSaturationPausesDiscoveryUntilTheBacklogDrains) {
  WithAutoLock();
  Publish();
  // With no budget at all a sweep still handles one full page before it counts the budget as
  // spent. That fixes the pace at 512 rows a sweep, so 1100 rows take three: 512, 512 and 76.
  daemon_->SetSealBudget(0ns);
  // 1100 due rows whose files do not exist: each page is read whole and dropped.
  std::vector<model::WormPending> rows;
  for (int i = 1; i <= 1100; ++i) {
    model::WormPending p;
    p.drive_id = target_.id;
    p.ino = i;
    p.path = "/missing" + std::to_string(i);
    p.lock_ref = kNow - 1h;
    p.deadline = kNow - 1min;
    rows.push_back(p);
  }
  ASSERT_TRUE(store_->UpsertPendingBatch(ctx_, rows));
  daemon_->Sweep(ctx_);  // 512 dropped, budget spent (1)
  daemon_->Sweep(ctx_);  // 512 dropped, spent (2): saturated
  EXPECT_TRUE(Logged("seal saturated on drive"));
  // The second sweep had already rolled when its sealing reached saturation, so the pause shows
  // from the third sweep on.
  EXPECT_EQ(roller_->rolls, 2);
  daemon_->Sweep(ctx_);  // discovery paused: no roll; the last 76 drain the backlog
  EXPECT_EQ(roller_->rolls, 2);
  EXPECT_TRUE(Logged("seal backlog drained on drive"));
  // The third sweep drained the backlog after skipping its roll; discovery resumes with this one.
  daemon_->Sweep(ctx_);
  EXPECT_EQ(roller_->rolls, 3);
}

// ---- rolls ----

TEST_F(DaemonTest, RollFailuresFallBackToAColdSeed) {
  WithAutoLock();
  Publish();
  // An error of no known kind, the sort that is counted. The fifth in a row makes the daemon give
  // up on the change listing and reset.
  const auto plain = [] { return pellix::Result<RollResult>(pellix::Fail(pellix::Error("zfs exploded"))); };
  for (int i = 0; i < 4; ++i) roller_->script.push_back(plain());
  for (int i = 0; i < 4; ++i) daemon_->Sweep(ctx_);
  // Four failures are one short of the limit, so nothing has been reset yet.
  EXPECT_EQ(roller_->resets, 0);
  roller_->script.push_back(plain());
  daemon_->Sweep(ctx_);
  EXPECT_EQ(roller_->resets, 1);
  EXPECT_TRUE(Logged("5 consecutive diff failures on drive"));

  // A time-out and an over-cap list reset at once, without counting.
  roller_->script.push_back(pellix::Fail(pellix::Wrap(pellix::Error("late"), kErrRollTimedOut, "worm: roll+diff timed out")));
  daemon_->Sweep(ctx_);
  EXPECT_EQ(roller_->resets, 2);
  EXPECT_TRUE(Logged("diff timed out on drive"));
  roller_->script.push_back(pellix::Fail(kErrRollOverCap));
  daemon_->Sweep(ctx_);
  EXPECT_EQ(roller_->resets, 3);
  EXPECT_TRUE(Logged("diff change set over cap on drive"));

  // A cancellation is only skipped; the next roll does not advance the previous one.
  roller_->script.push_back(pellix::Fail(kErrRollCanceled));
  daemon_->Sweep(ctx_);
  EXPECT_EQ(roller_->resets, 3);
  // The cancelled roll's changes were never applied. Advancing past it would lose them, so this
  // roll must ask for the same starting point again.
  daemon_->Sweep(ctx_);
  EXPECT_FALSE(roller_->advances.back());
  daemon_->Sweep(ctx_);  // the previous roll was applied
  EXPECT_TRUE(roller_->advances.back());
}

// ---- expiries ----

TEST_F(DaemonTest, ExpiriesAreReportedExactlyOnce) {
  // No automatic lock is configured: expiries are reported on any drive with retention settings.
  Publish();
  model::WormFile f;
  f.drive_id = target_.id;
  f.ino = 1;
  f.path = "/a.txt";
  f.lock_status = "immutable";
  f.locked_at = kNow - 1h;
  f.expires_at = kNow + 10s;
  ASSERT_TRUE(store_->Lock(ctx_, f, {}));
  auto before = f;
  before.ino = 2;
  // Each sweep reports what expired since the previous one, and the first has no previous sweep to
  // count from. An expiry ten seconds before it falls in no window.
  before.expires_at = kNow - 10s;  // passed before the first sweep: never reported
  ASSERT_TRUE(store_->Lock(ctx_, before, {}));

  daemon_->Sweep(ctx_);
  EXPECT_TRUE(notifier_->Paths().empty());
  // The window now runs from kNow to kNow + 30s and holds the expiry at kNow + 10s. The next one,
  // up to kNow + 60s, holds none, so the count stays at one.
  SetNow(kNow + 30s);
  daemon_->Sweep(ctx_);
  EXPECT_EQ(notifier_->Paths(), std::vector<std::string>{root_ + "/a.txt"});
  SetNow(kNow + 60s);
  daemon_->Sweep(ctx_);
  EXPECT_EQ(notifier_->Paths().size(), 1u);
}

TEST_F(DaemonTest, AliveMessageCountsSweepsWithoutDrives) {
  // Twenty sweeps are ten minutes at the default interval of 30 seconds.
  for (int i = 0; i < 20; ++i) daemon_->Sweep(ctx_);
  EXPECT_TRUE(Logged("worm autolock: alive, watching 0 drive(s)"));
  scanner_->fail = true;
  daemon_->Sweep(ctx_);
  EXPECT_EQ(daemon_->sweeps(), 20);  // a failed listing does not count
}

// ---- ledger rebuilds ----

TEST_F(DaemonTest, RebuildKeepsTheLedgerUnreadyUntilItSucceeds) {
  Publish();
  const std::string id = tvorm::ToString(target_.id);
  // Ready means that no rebuild is pending, so a drive the daemon has not met counts as ready.
  EXPECT_TRUE(daemon_->LedgerReady(id));  // never seen
  WriteFile(fs::path(root_) / "k/kept.txt");
  ASSERT_TRUE(SetAttrs(fs::path(root_) / "k/kept.txt", true, false));

  // Moving the root away imitates a drive that is not mounted. The rename works although kept.txt
  // is immutable, because the attribute protects the file and not the folders above it.
  fs::rename(root_, root_ + ".away");
  ReconcileAll(ctx_, *scanner_, *daemon_, *pellix::logger::Discard(), "startup");
  EXPECT_FALSE(daemon_->LedgerReady(id));
  EXPECT_TRUE(daemon_->AnyRebuildPending());
  // A missing root must not be taken for an empty drive: the rebuild stays pending, and with it
  // the refusal of deletes.
  daemon_->Sweep(ctx_);  // root missing: deferred
  EXPECT_FALSE(daemon_->LedgerReady(id));
  EXPECT_TRUE(Logged("not mounted, deferring rebuild"));
  fs::rename(root_ + ".away", root_);
  daemon_->Sweep(ctx_);
  EXPECT_TRUE(daemon_->LedgerReady(id));
  EXPECT_EQ(Col("SELECT path FROM worm_files"), std::vector<std::string>{"/k/kept.txt"});
}

TEST_F(DaemonTest, AutoLockDriveRebuildsOnlyWhenTheRollColdSeeds) {
  WithAutoLock();
  // At the fixture's usual time, twelve hours ahead, open.txt would be long due and the sweep
  // could seal it, leaving no pending row to check.
  SetNow(RealNow());  // the file written below is not due yet
  Publish();
  const std::string id = tvorm::ToString(target_.id);
  daemon_->RequestReconcile({id});
  daemon_->Sweep(ctx_);  // reset, roll without cold seed: retried
  // On a drive with an automatic lock the rebuild starts with a reset, and it counts as done once
  // the following roll asks for a cold seed.
  EXPECT_EQ(roller_->resets, 1);
  EXPECT_TRUE(Logged("roll did not cold-seed after reset, retrying"));
  EXPECT_FALSE(daemon_->LedgerReady(id));
  RollResult seed;
  seed.cold_seed_required = true;
  roller_->script.push_back(seed);
  WriteFile(fs::path(root_) / "open.txt");
  daemon_->Sweep(ctx_);
  // The retry starts over with another reset instead of building on the first.
  EXPECT_EQ(roller_->resets, 2);
  EXPECT_TRUE(daemon_->LedgerReady(id));
  EXPECT_EQ(Col("SELECT path FROM worm_pending"), std::vector<std::string>{"/open.txt"});
}

// ---- cold seed ----

TEST_F(DaemonTest, ColdSeedTable) {
  WriteFile(fs::path(root_) / "forever.txt");
  // The access time carries the expiry. It must be set before the attribute, since the kernel
  // refuses to change the times of a file that is already locked.
  SetAtimeSec(fs::path(root_) / "forever.txt", kForeverAtimeSec);
  ASSERT_TRUE(SetAttrs(fs::path(root_) / "forever.txt", true, false));
  WriteFile(fs::path(root_) / "d1/both.txt");
  // Both attributes at once; the ledger is expected to show immutable.
  ASSERT_TRUE(SetAttrs(fs::path(root_) / "d1/both.txt", true, true));
  WriteFile(fs::path(root_) / "d1/past.txt");
  // An expiry long past does not keep a file out of the ledger: while it carries the attribute it
  // is recorded with that time.
  SetAtimeSec(fs::path(root_) / "d1/past.txt", 1'000'000'000);
  ASSERT_TRUE(SetAttrs(fs::path(root_) / "d1/past.txt", false, true));
  WriteFile(fs::path(root_) / "d1/plain.txt");
  WriteFile(fs::path(root_) / "blocked/hidden.txt");
  fs::create_symlink("/etc/passwd", fs::path(root_) / "d1/link");
  // A row whose inode belongs to no file of the root. Whether it survives tells a complete scan
  // from an incomplete one.
  ASSERT_TRUE(store_->Lock(ctx_, model::WormFile{{}, target_.id, 987654321, "/stale", "immutable", kNow, std::nullopt}, {}));

  // An unreadable folder makes the scan incomplete: rows found are recorded, stale rows stay.
  daemon_->SetDirOpener([](int root, const std::string& rel) -> pellix::Result<int> {
    if (rel == "blocked") return pellix::Fail(pellix::Error("permission denied"));
    PX_ASSIGN_OR_RETURN(auto fd, pellix::fileio::OpenDirBeneath(root, rel, pellix::fileio::Links::kNone));
    // The descriptor held by fd is closed when the lambda returns, so the walk is given a
    // duplicate of its own.
    return ::dup(fd.get());
  });
  auto [counts, st] = daemon_->ColdSeed(ctx_, kNow, target_);
  ASSERT_TRUE(st) << st.error().message();
  // The scan counts forever, both, past and plain. The link is not a regular file, and hidden.txt
  // lies in the folder that could not be opened.
  EXPECT_EQ(counts.scanned, 4);
  EXPECT_EQ(counts.locked, 3);
  EXPECT_EQ(counts.enrolled, 0);  // no automatic lock
  EXPECT_EQ(Col("SELECT path || ':' || lock_status FROM worm_files ORDER BY path"),
            (std::vector<std::string>{"/d1/both.txt:immutable", "/d1/past.txt:appendOnly", "/forever.txt:immutable",
                                      "/stale:immutable"}));
  EXPECT_EQ(Col("SELECT coalesce(extract(epoch from expires_at)::bigint::text, 'forever') FROM worm_files "
                "WHERE path IN ('/d1/past.txt', '/forever.txt') ORDER BY path"),
            (std::vector<std::string>{"1000000000", "forever"}));
  // both.txt sits below d1 and the root.
  EXPECT_EQ(Col("SELECT count(*)::text FROM worm_ancestors WHERE file_ino = " + std::to_string(Ino("d1/both.txt"))),
            std::vector<std::string>{"2"});

  // A complete scan removes the stale row.
  daemon_->SetDirOpener([](int root, const std::string& rel) -> pellix::Result<int> {
    PX_ASSIGN_OR_RETURN(auto fd, pellix::fileio::OpenDirBeneath(root, rel, pellix::fileio::Links::kNone));
    return ::dup(fd.get());
  });
  // The scan now reaches hidden.txt too, but it is unlocked and the drive has no automatic lock,
  // so it adds no row. Without the stale one the ledger holds three.
  ASSERT_TRUE(daemon_->ColdSeed(ctx_, kNow, target_).second);
  EXPECT_EQ(Col("SELECT count(*)::text FROM worm_files WHERE path = '/stale'"), std::vector<std::string>{"0"});

  // A missing root touches nothing.
  auto gone = target_;
  gone.data_root = root_ + "/nope";
  auto [c2, st2] = daemon_->ColdSeed(ctx_, kNow, gone);
  ASSERT_FALSE(st2);
  // The distinct error tells an unavailable root from an empty one; treating it as empty would
  // wipe the ledger.
  EXPECT_TRUE(pellix::Is(st2.error(), kErrDataRootUnavailable));
  EXPECT_EQ(Col("SELECT count(*)::text FROM worm_files"), std::vector<std::string>{"3"});
}

TEST_F(DaemonTest, ColdSeedEnrolsUnlockedFilesOnAutoLockDrives) {
  WithAutoLock();
  WriteFile(fs::path(root_) / "x/a.txt");
  WriteFile(fs::path(root_) / "x/y/b.txt");
  // Called directly, the cold seed enrols without sealing, so both rows are still pending although
  // the clock is past their deadlines.
  auto [counts, st] = daemon_->ColdSeed(ctx_, kNow, target_);
  ASSERT_TRUE(st);
  EXPECT_EQ(counts.enrolled, 2);
  EXPECT_EQ(Col("SELECT path FROM worm_pending ORDER BY path"), (std::vector<std::string>{"/x/a.txt", "/x/y/b.txt"}));
}

// ---- Bloom filter ----

TEST(InoBloom, KnownAnswers) {
  InoBloom empty(0);
  // Even a filter for no entries has 10240 bits, which is 160 words of 64.
  EXPECT_EQ(empty.bits(), 10240u);
  EXPECT_EQ(empty.words(), 160u);
  InoBloom big(5000);  // 10 * (5000 + 1250)
  EXPECT_EQ(big.bits(), 62500u);
  // 62500 / 64 is 976.6, rounded up so that the last bits have a word.
  EXPECT_EQ(big.words(), 977u);
  // The 64-bit finaliser of MurmurHash3.
  EXPECT_EQ(InoBloom::Mix(0), 0u);
  // These answers are fixed: another mixing step would move every probe, and the positions below
  // would no longer match.
  EXPECT_EQ(InoBloom::Mix(1), 0xb456bcfc34c2cb2cULL);
  EXPECT_EQ(InoBloom::Mix(42), 0x810879608e4259ccULL);
  auto p1 = empty.Probes(1);
  // Seven positions, each 5409 past the one before, modulo 10240: 9004 + 5409 - 10240 = 4173. The
  // step from 9582 to 655 differs because the 64-bit sum wraps there, and 2^64 leaves 4096 modulo
  // 10240: 9582 + 5409 - 10240 - 4096 = 655.
  EXPECT_EQ(std::vector<std::uint64_t>(p1.begin(), p1.end()),
            (std::vector<std::uint64_t>{9004, 4173, 9582, 655, 6064, 1233, 6642}));
  auto p2 = big.Probes(12345678901);
  // The step here is 39653 modulo 62500, with no 64-bit wrap on the way: 47261 + 39653 - 62500 =
  // 24414.
  EXPECT_EQ(std::vector<std::uint64_t>(p2.begin(), p2.end()),
            (std::vector<std::uint64_t>{47261, 24414, 1567, 41220, 18373, 58026, 35179}));
  empty.Add(42);
  EXPECT_TRUE(empty.MayContain(42));
  // A Bloom filter may report a key that was never added, but not in this case: the hash is fixed,
  // so the answer for 1 is the same on every run.
  EXPECT_FALSE(empty.MayContain(1));
}

}  // namespace
}  // namespace tavix::worm
