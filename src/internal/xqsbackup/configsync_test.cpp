/*
 * Drives the syncer's queue and its background passes with in-memory task rows, a switchable
 * preflight and a push that records what it is given. A test fills the rows, queues ids with Sync
 * or Enqueue, calls Start and waits on the pass count before it looks at the outcome. The passes
 * run beside the test thread, so the state both sides touch while they run is atomic or behind a
 * mutex. With the fixture's first retry an hour away, a further pass needs a wake-up, which keeps
 * the pass counts predictable; one test uses millisecond delays instead. The last test pushes
 * through a real BackupWriter into a memory store.
 */
#include "internal/xqsbackup/configsync.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/xqsbackup/memstore_test.h"
#include "pkg/drivecloud/drivecloud.h"
#include "pkg/tvorm/codec.h"

namespace tavix::xqsbackup {
namespace {

using testing::MemStore;

// Dereferences the parse result unchecked, so the text must be a valid UUID.
Uuid U(const char* text) { return *tvorm::ParseUuid(text); }
const Uuid kA = U("11111111-2222-4333-8444-555555555555");
const Uuid kB = U("21111111-2222-4333-8444-555555555555");
const Uuid kC = U("31111111-2222-4333-8444-555555555555");
const Uuid kUser = U("41111111-2222-4333-8444-555555555555");

// The tests fill these maps before Start and without the lock; `mu` covers the reads made by the
// passes.
class MemTasks : public SyncTaskSource {
 public:
  std::mutex mu;
  std::map<Uuid, SyncTaskRow> rows;
  std::map<Uuid, SyncRunRow> newest;
  // Kept apart from `rows`: this is what queueing all tasks sees. While it is empty, Start adds
  // nothing to the ids a test queued itself.
  std::vector<Uuid> listed;
  pellix::Result<std::vector<Uuid>> ListXQSTasks(const pellix::Context&) override {
    std::lock_guard l(mu);
    return listed;
  }
  pellix::Result<std::optional<SyncTaskRow>> Task(const pellix::Context&, const Uuid& id) override {
    std::lock_guard l(mu);
    if (auto it = rows.find(id); it != rows.end()) return std::optional<SyncTaskRow>(it->second);
    return std::optional<SyncTaskRow>();
  }
  pellix::Result<std::optional<SyncRunRow>> NewestRun(const pellix::Context&, const Uuid& id) override {
    std::lock_guard l(mu);
    if (auto it = newest.find(id); it != newest.end()) return std::optional<SyncRunRow>(it->second);
    return std::optional<SyncRunRow>();
  }
};

// Both members are atomic because a test flips `ok` and reads `calls` while the syncer may be in a
// pass.
class Writability : public SubscriptionPreflight {
 public:
  std::atomic<bool> ok{true};
  std::atomic<int> calls{0};
  pellix::Status Preflight(const pellix::Context&, CapabilityIntent intent) override {
    EXPECT_EQ(intent, CapabilityIntent::kWrite);
    ++calls;
    if (ok) return pellix::Ok();
    return pellix::Failf("xqs: read-only");
  }
};

class Owners : public OwnerProfileLookup {
 public:
  pellix::Result<TaskConfigUser> OwnerProfile(const Uuid&) override {
    TaskConfigUser u;
    u.username = "alice";
    return u;
  }
};

// A row the sync does push: type xqs, not deleted, no inheritance pending. Tests that expect a
// skip change one of these.
SyncTaskRow Row(std::string name) {
  SyncTaskRow r;
  r.name = std::move(name);
  r.user_id = kUser;
  r.remote_type = "xqs";
  r.schedule.interval = 3;
  r.schedule.weekdays = "1,3";
  r.schedule.enable = true;
  r.source_dirs = std::vector<std::string>{"/Photos"};
  return r;
}

struct Pushed {
  Uuid task;
  TaskConfig config;
  std::optional<LastRun> last;
};

// The syncer with a recording push; `fail_push` makes the next pushes fail.
struct Fixture {
  std::shared_ptr<MemTasks> tasks = std::make_shared<MemTasks>();
  std::shared_ptr<Writability> preflight = std::make_shared<Writability>();
  std::mutex config_mu;
  std::mutex mu;
  std::vector<Pushed> pushed;
  // Stays set until a test resets it, so every push in between fails with a copy of it. Guarded by
  // `mu`, like `pushed`.
  std::optional<pellix::Error> fail_push;
  // Declared last and so destroyed first: the passes have ended before the mutexes and the vector
  // that the push uses go away.
  std::unique_ptr<TaskConfigSyncer> syncer;

  explicit Fixture(std::shared_ptr<DeleteActivityProbe> probe = nullptr) {
    ConfigSyncDeps d;
    d.logger = pellix::logger::Discard();
    d.tasks = tasks;
    d.config_mu = &config_mu;
    d.preflight = preflight;
    d.delete_probe = std::move(probe);
    d.owner_lookup = std::make_shared<Owners>();
    // Captures `this`, so the fixture must stay where it was made; its mutex members already rule
    // out copies and moves.
    d.push = [this](const pellix::Context&, const TaskConfig& cfg, std::optional<LastRun> last, const Uuid& id) {
      std::lock_guard l(mu);
      if (fail_push) return pellix::Status(pellix::Fail(*fail_push));
      pushed.push_back({id, cfg, std::move(last)});
      return pellix::Ok();
    };
    d.first_retry = std::chrono::hours(1);  // a retry happens only on a wake-up
    syncer = std::make_unique<TaskConfigSyncer>(std::move(d));
  }
  std::vector<Uuid> PushedIds() {
    std::lock_guard l(mu);
    std::vector<Uuid> out;
    for (const auto& p : pushed) out.push_back(p.task);
    return out;
  }
};

// The context is static so that the returned reference stays valid for the whole run.
const pellix::Context& Bg() {
  static const auto ctx = pellix::Context::Background();
  return ctx;
}

// A syncer without its task rows, its push, the writer's lock or a logger is a wiring
// fault: it is refused when made, naming each of them.
TEST(ConfigSync, IsRefusedWithoutItsRequiredDeps) {
  std::string said;
  try {
    // The constructor itself throws. If it did not, `said` would stay empty and each name looked
    // for below would fail.
    TaskConfigSyncer syncer{ConfigSyncDeps{}};
  } catch (const pellix::MissingDependency& e) {
    said = e.what();
  }
  for (const char* m : {"ConfigSyncDeps.logger", "ConfigSyncDeps.tasks", "ConfigSyncDeps.push", "ConfigSyncDeps.config_mu"}) {
    EXPECT_NE(said.find(std::string("xqsbackup::") + m), std::string::npos) << said;
  }
}

TEST(ConfigSync, PushesTheTaskConfigurationAndLastFinishedRun) {
  Fixture f;
  f.tasks->rows[kA] = Row("Photos");
  f.tasks->newest[kA] = SyncRunRow{"failed", tvorm::Now(), {"DELETE_FAILED"}};
  f.syncer->Sync(kA);
  f.syncer->Start(Bg());
  ASSERT_TRUE(f.syncer->WaitPasses(Bg(), 1));
  ASSERT_EQ(f.pushed.size(), 1u);
  const auto& p = f.pushed[0];
  EXPECT_EQ(p.config.schema_version, 1);
  EXPECT_EQ(p.config.name, "Photos");
  EXPECT_EQ(p.config.user_id, kUser);
  EXPECT_EQ(p.config.schedule.weekdays, "1,3");
  EXPECT_EQ(p.config.source_dirs, std::vector<std::string>{"/Photos"});
  ASSERT_TRUE(p.config.created_by);
  EXPECT_EQ(p.config.created_by->username, "alice");
  ASSERT_TRUE(p.last);
  EXPECT_EQ(p.last->status, "failed");
  EXPECT_EQ(p.last->error_codes, std::vector<std::string>{"DELETE_FAILED"});
  // The run row has no field for storage usage, so the report leaves it unset.
  EXPECT_FALSE(p.last->storage_usage);
}

// A run with a zero finish time has not finished and is not reported. Owners answers for whatever
// id it is asked, so created_by is empty only because the sync treats the nil user id as no owner.
TEST(ConfigSync, RunningRunAndOwnerlessTaskCarryNeither) {
  Fixture f;
  auto row = Row("Docs");
  row.user_id = Uuid{};
  f.tasks->rows[kA] = row;
  f.tasks->newest[kA] = SyncRunRow{"in-progress", model::kZeroTime, {}};
  f.syncer->Sync(kA);
  f.syncer->Start(Bg());
  ASSERT_TRUE(f.syncer->WaitPasses(Bg(), 1));
  ASSERT_EQ(f.pushed.size(), 1u);
  EXPECT_FALSE(f.pushed[0].last);
  EXPECT_FALSE(f.pushed[0].config.created_by);
}

TEST(ConfigSync, BurstOfRequestsIsPushedOnce) {
  Fixture f;
  f.tasks->rows[kA] = Row("A");
  f.tasks->rows[kB] = Row("B");
  // Lists kB before kA, the reverse of the order expected below. A queue rebuilt from this list
  // would push kB first, and one without the duplicate check would push kA twice.
  f.tasks->listed = {kB, kA};
  for (int i = 0; i < 3; ++i) f.syncer->Sync(kA);
  EXPECT_EQ(f.syncer->Queued(), std::vector<Uuid>{kA});
  // Start queues all tasks; the one already waiting keeps its place.
  f.syncer->Start(Bg());
  ASSERT_TRUE(f.syncer->WaitPasses(Bg(), 1));
  EXPECT_EQ(f.PushedIds(), (std::vector<Uuid>{kA, kB}));
}

TEST(ConfigSync, SkipsTasksThatNeedNoPush) {
  class Wiping : public DeleteActivityProbe {
   public:
    // The row of kB is otherwise fit to push, so the probe alone accounts for its skip.
    bool IsDeletingForTask(const Uuid& id) override { return id == kB; }
  };
  Fixture f(std::make_shared<Wiping>());
  auto deleted = Row("gone");
  deleted.deleted = true;
  auto other = Row("rsync");
  other.remote_type = "smb";
  auto inheriting = Row("inherit");
  inheriting.inheritance_pending = true;
  const Uuid kD = U("51111111-2222-4333-8444-555555555555");
  const Uuid kE = U("61111111-2222-4333-8444-555555555555");
  const Uuid kMissing = U("71111111-2222-4333-8444-555555555555");
  f.tasks->rows[kA] = deleted;
  f.tasks->rows[kB] = Row("being wiped");
  f.tasks->rows[kC] = other;
  f.tasks->rows[kD] = inheriting;
  // kMissing never gets a row, which covers a task that vanished between queueing and the pass.
  for (const auto& id : {kA, kB, kC, kD, kMissing}) f.syncer->Sync(id);
  f.tasks->rows[kE] = Row("kept");
  // Queued behind the five skipped ids, so its push shows that a skip does not end the pass.
  f.syncer->Sync(kE);
  f.syncer->Start(Bg());
  ASSERT_TRUE(f.syncer->WaitPasses(Bg(), 1));
  EXPECT_EQ(f.PushedIds(), std::vector<Uuid>{kE});
  // Skipped ids leave the queue; they are not kept for a retry as failed pushes are.
  EXPECT_TRUE(f.syncer->Queued().empty());
}

TEST(ConfigSync, FailedPushIsRetriedAndRejectionDropped) {
  Fixture f;
  f.tasks->rows[kA] = Row("A");
  f.fail_push = pellix::Error("upload task config: 503");
  f.syncer->Enqueue(kA);  // no wake-up pending: the loop waits after its first pass
  f.syncer->Start(Bg());
  ASSERT_TRUE(f.syncer->WaitPasses(Bg(), 1));
  EXPECT_TRUE(f.PushedIds().empty());
  EXPECT_EQ(f.syncer->Queued(), std::vector<Uuid>{kA});
  {
    // The push reads `fail_push` during a pass, so it is changed only under the lock.
    std::lock_guard l(f.mu);
    f.fail_push.reset();
  }
  // Needed because the next retry is an hour away; without the wake-up the wait below would not
  // return in time.
  f.syncer->Kick();
  ASSERT_TRUE(f.syncer->WaitPasses(Bg(), 2));
  EXPECT_EQ(f.PushedIds(), std::vector<Uuid>{kA});
  EXPECT_TRUE(f.syncer->Queued().empty());

  {
    std::lock_guard l(f.mu);
    // A rejection is final: unlike the 503 above, a repeat of the same upload is not attempted and
    // the id is dropped.
    f.fail_push = pellix::Error(drivecloud::kErrRejected);
  }
  // Sync queues the id and wakes the loop in one call, where Enqueue above needed a Kick.
  f.syncer->Sync(kA);
  ASSERT_TRUE(f.syncer->WaitPasses(Bg(), 3));
  EXPECT_TRUE(f.syncer->Queued().empty());
}

TEST(ConfigSync, PausesWhileTheCloudIsNotWritable) {
  Fixture f;
  f.tasks->rows[kA] = Row("A");
  f.tasks->rows[kB] = Row("B");
  f.preflight->ok = false;
  f.syncer->Enqueue(kA);
  f.syncer->Enqueue(kB);
  f.syncer->Start(Bg());
  ASSERT_TRUE(f.syncer->WaitPasses(Bg(), 1));
  EXPECT_TRUE(f.PushedIds().empty());
  // Both ids stay in their old order, so the pause costs no task its place.
  EXPECT_EQ(f.syncer->Queued(), (std::vector<Uuid>{kA, kB}));
  EXPECT_EQ(f.preflight->calls, 1);  // once per pass
  f.preflight->ok = true;
  f.syncer->Kick();
  ASSERT_TRUE(f.syncer->WaitPasses(Bg(), 2));
  EXPECT_EQ(f.PushedIds(), (std::vector<Uuid>{kA, kB}));
  // The second pass asks again: the refusal of the first is not carried over.
  EXPECT_EQ(f.preflight->calls, 2);
}

TEST(ConfigSync, PassesRepeatOnTheirOwnWhileRetrying) {
  // A short first delay so passes repeat without a wake-up: 1, 2, 4, 4... milliseconds.
  auto tasks = std::make_shared<MemTasks>();
  tasks->rows[kA] = Row("A");
  auto preflight = std::make_shared<Writability>();
  preflight->ok = false;
  std::mutex cm;
  ConfigSyncDeps d;
  d.logger = pellix::logger::Discard();
  d.tasks = tasks;
  d.config_mu = &cm;
  d.preflight = preflight;
  std::atomic<int> pushes{0};
  d.push = [&](const pellix::Context&, const TaskConfig&, std::optional<LastRun>, const Uuid&) {
    ++pushes;
    return pellix::Ok();
  };
  d.first_retry = std::chrono::milliseconds(1);
  d.max_retry = std::chrono::milliseconds(4);
  // Declared after the lock, the counter and the preflight, so it is destroyed, and its passes
  // stopped, before what they use.
  TaskConfigSyncer s(std::move(d));
  s.Sync(kA);
  s.Start(Bg());
  // Five passes have four waits between them, 1 + 2 + 4 + 4 milliseconds, so the last one shows
  // the cap at work too.
  ASSERT_TRUE(s.WaitPasses(Bg(), 5));  // passes repeat without a wake-up
  EXPECT_EQ(pushes, 0);
  preflight->ok = true;
  auto [ctx, cancel] = pellix::WithTimeout(Bg(), std::chrono::seconds(60));
  // Waits for one more pass at a time, since a pass already under way may have seen the old
  // answer. After 60 seconds the wait returns false, and the check on `pushes` then fails instead
  // of hanging.
  while (pushes == 0 && s.WaitPasses(ctx, s.Passes() + 1)) {
  }
  EXPECT_EQ(pushes, 1);
  EXPECT_TRUE(s.Queued().empty());
  cancel();
}

TEST(ConfigSync, ThroughTheWriterUploadsTheObjectOnce) {
  // Finds no drive for anyone; the writer takes a resolver, but pushing a configuration succeeds
  // without a drive.
  class NoResolver : public DriveResolver {
   public:
    ResolveOutcome ResolveDrive(const pellix::Context&, const Uuid&) override {
      return {{}, pellix::Error(kDriveNotFound)};
    }
  };
  auto store = std::make_shared<MemStore>();
  WriterConfig cfg;
  cfg.logger = pellix::logger::Discard();
  auto writer = *BackupWriter::New(store, std::make_shared<NoResolver>(), cfg);
  // Takes the push and the configuration lock from the writer; only the logger and the task rows
  // are replaced below.
  auto d = ConfigSyncThrough(writer);
  auto tasks = std::make_shared<MemTasks>();
  tasks->rows[kA] = Row("Photos");
  d.logger = pellix::logger::Discard();
  d.tasks = tasks;
  TaskConfigSyncer s(std::move(d));
  s.Sync(kA);
  s.Start(Bg());
  ASSERT_TRUE(s.WaitPasses(Bg(), 1));
  ASSERT_TRUE(store->Get(TaskConfigKey(kA)));
  EXPECT_NE(store->Get(TaskConfigKey(kA))->body.find("\"Photos\""), std::string::npos);
  EXPECT_EQ(store->CallCount("Upload"), 1);
  s.Sync(kA);  // unchanged: not uploaded again
  ASSERT_TRUE(s.WaitPasses(Bg(), 2));
  EXPECT_EQ(store->CallCount("Upload"), 1);
}

}  // namespace
}  // namespace tavix::xqsbackup
