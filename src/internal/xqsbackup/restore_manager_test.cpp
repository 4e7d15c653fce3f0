// The restoration manager over snapshots in the in-memory object store, with the
// restorations table, the notifier, the event center and the walk stood in: request
// checks, the rows it records, one restoration per task, the run slots, cancelling,
// the outcome of a run, shutdown and recovery, and the error lists it opens.
#include "internal/xqsbackup/restore_manager.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/xqsbackup/browsefixture_test.h"
#include "internal/xqsbackup/restore_worker_walk.h"
#include "internal/xqsbackup/restorefakes_test.h"
#include "internal/xqsbackup/writer.h"
#include "pellix/testing/matchers.h"
#include "settings_tavixCloudStorage.pb.h"

namespace tavix::xqsbackup {
namespace {

namespace pb = ::tavix::drive::sysevent;
using pellix::testing::ErrorIs;
using testing::LineNotifier;
using testing::MemRestorations;
using testing::RecordingEvents;
using testing::ScriptedWalks;
using testing::U;

// Checks the status of a whole run from its counts, its lists and its reasons. Three restored
// items with a list, a warning or a failed item make it partial. A lost destination folder, an
// unreachable cloud or a missing drive makes it failed even though 3 items came back. With nothing
// restored and nothing failed it stays successful, whatever was listed.
TEST(RestoreOutcomeRules, RunStatus) {
  struct Case {
    std::int64_t restored, failed;
    bool lists;
    std::vector<std::string> reasons;
    std::string want;
  };
  const Case cases[] = {
      {3, 0, false, {}, "successful"},
      {0, 0, false, {}, "successful"},
      {0, 0, true, {"E_STORAGE_FULL"}, "successful"},  // warnings only, nothing restored
      {3, 0, true, {}, "partiallySuccessful"},
      {3, 0, false, {"E_STORAGE_FULL"}, "partiallySuccessful"},
      {3, 1, false, {}, "partiallySuccessful"},
      {0, 1, false, {}, "failed"},
      {3, 1, true, {"E_UNKNOWN", "E_DST_FOLDER_NOT_FOUND"}, "failed"},
      {3, 0, true, {"E_CLOUD_UNREACHABLE"}, "failed"},
      {3, 1, true, {"E_DRIVE_NOT_FOUND"}, "failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunStatus(c.restored, c.failed, c.lists, c.reasons), c.want)
        << c.restored << "/" << c.failed << "/" << c.lists;
  }
}

// Checks the same decision for one drive. The processed count takes in the failed items: {4, 1}
// leaves 3 restored and is partial, while {2, 2} leaves none and is failed. Failed items without a
// reason are reported as E_UNKNOWN, so a drive with failures does not end without a code.
TEST(RestoreOutcomeRules, PerDriveOutcome) {
  struct Case {
    DriveTally tally;
    std::string status;
    std::vector<std::string> reasons;
  };
  const Case cases[] = {
      {{4, 0, {}}, "successful", {}},
      {{0, 0, {}}, "successful", {}},
      {{0, 0, {"E_STORAGE_FULL"}}, "successful", {}},
      {{4, 0, {"E_STORAGE_FULL"}}, "partiallySuccessful", {"E_STORAGE_FULL"}},
      {{4, 1, {}}, "partiallySuccessful", {"E_UNKNOWN"}},
      {{4, 1, {"E_DST_FOLDER_NOT_FOUND"}}, "failed", {"E_DST_FOLDER_NOT_FOUND"}},
      {{2, 2, {"E_DRIVE_LOCKED"}}, "failed", {"E_DRIVE_LOCKED"}},
      {{1, 2, {}}, "failed", {"E_UNKNOWN"}},
  };
  for (const auto& c : cases) {
    auto o = PerDriveOutcome(c.tally);
    EXPECT_EQ(o.status, c.status) << c.tally.processed << "/" << c.tally.failed;
    EXPECT_EQ(o.reasons, c.reasons) << c.tally.processed << "/" << c.tally.failed;
  }
}

// The object store with a gate on downloads: while armed, a download announces itself
// and waits for the test to open the gate.
class GatedStore : public testing::MemStore {
 public:
  std::atomic<bool> armed = false;
  pellix::Status DownloadTo(const pellix::Context& ctx, std::string_view key,
                            const xqs::DownloadConsumer& consumer) override {
    // The exchange reads and clears the flag in one step, so a single download takes the gate and
    // later ones pass straight through. A second request that got as far as its download would
    // therefore go on, not hang the test.
    if (armed.exchange(false)) {
      std::unique_lock l(mu_);
      entered_ = true;
      // One condition variable serves both directions, the test waiting for entered_ and the
      // download waiting for open_. Each waiter has its own predicate, so waking them all does no
      // harm.
      cv_.notify_all();
      cv_.wait(l, [&] { return open_; });
    }
    return MemStore::DownloadTo(ctx, key, consumer);
  }
  void WaitEntered() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return entered_; });
  }
  // The gate stays open from here on; open_ is never set back.
  void Open() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

class FakeResolver final : public DriveResolver {
 public:
  std::map<Uuid, ResolveOutcome> drives;
  ResolveOutcome ResolveDrive(const pellix::Context&, const Uuid& id) override {
    // The map is read without a lock, possibly from a run's thread, so a test should change it
    // only while no run can be resolving. A drive that is not in the map gets kDriveNotFound;
    // SetUp enters drive A alone.
    if (auto it = drives.find(id); it != drives.end()) return it->second;
    return {{}, pellix::Error(kDriveNotFound, "xqsbackup: drive not found: " + tvorm::ToString(id) + ": no row")};
  }
};

class FakeAccess final : public DriveWriteChecker {
 public:
  bool allowed = true;
  std::optional<pellix::Error> err;
  pellix::Result<bool> CanWriteDrive(const pellix::Context&, const Uuid&, bool, const Uuid&) override {
    // A set error wins over allowed, so a test can tell a check that failed from a check that said
    // no.
    if (err) return pellix::Fail(*err);
    return allowed;
  }
};

class FakeWorm final : public WormLookup {
 public:
  std::map<std::string, bool> worm;
  std::optional<pellix::Error> err;
  std::vector<std::string> asked;
  pellix::Result<std::map<std::string, bool>> WormDrives(const std::vector<std::string>& ids) override {
    // Recorded before the error is looked at, and replaced on each call, so asked shows the ids of
    // the latest look-up even when that look-up fails.
    asked = ids;
    if (err) return pellix::Fail(*err);
    std::map<std::string, bool> out;
    for (const auto& id : ids) {
      // An id the test did not enter is left out of the answer instead of being reported as false.
      if (auto it = worm.find(id); it != worm.end()) out[id] = it->second;
    }
    return out;
  }
};

class FixedNames final : public UserDisplayNameLookup {
 public:
  std::optional<std::string> DisplayName(const Uuid&) override { return "Ann Lee"; }
};

// Builds the manager lazily, on the first Mgr() call. A test adjusts cfg_ before that call, or
// resets mgr_ to get a new manager with changed settings. The fakes are shared with the manager
// through pointers, so they can be changed between runs.
class RestoreManagerTest : public testing::BrowseFixture {
 protected:
  const Uuid kSnap = U("5a000000-0000-4000-8000-00000000000a");
  const Uuid kRunning = U("5b000000-0000-4000-8000-00000000000b");
  const Uuid kDriveC = U("0c000000-0000-4000-8000-000000000003");
  const Uuid kUser = U("77777777-0000-4000-8000-000000000007");

  void SetUp() override {
    // The gated store goes in before the base SetUp, so what that SetUp does through store_
    // already meets the gate.
    store_ = gated_;
    BrowseFixture::SetUp();
    PutManifestFor(kTask, kSnap, 7);
    PutRunning(kRunning, 8, {Drive(kDriveA, "successful", "", 3, 30)});
    resolver_->drives[kDriveA] = {{.root_path = "/srv/a", .display_name = "drive-0a", .type = "shared"}, std::nullopt};
    log_mem_ = std::make_shared<pellix::logger::MemoryWriter>();
    cfg_.logger = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_mem_);
    cfg_.notifier = notifier_;
    cfg_.event_center = events_;
    cfg_.resolver = resolver_;
    cfg_.drive_access = access_;
    cfg_.user_names = std::make_shared<FixedNames>();
    cfg_.walk = walks_.Factory();
    // Records the task of each restoration that has ended. The call may come from a run's thread,
    // hence the lock; WaitEnded sleeps on the same condition variable.
    cfg_.on_finished = [this](const pellix::Context&, const Uuid& task) {
      std::lock_guard l(fin_mu_);
      finished_tasks_.push_back(task);
      fin_cv_.notify_all();
    };
  }
  void TearDown() override {
    // A test that stops early can leave a walk blocked, and the manager could then wait for a run
    // that does not end. Releasing the walks comes first for that reason. The manager is reset
    // here because fin_mu_ and the members after it are declared later than mgr_ and would
    // otherwise be destroyed before it, while a run could still call on_finished.
    walks_.Release();
    mgr_.reset();
  }

  void PutManifestFor(const Uuid& task, const Uuid& snap, std::uint64_t version) {
    Snapshot s;
    s.task_id = task;
    s.task_name = "nightly";
    s.version_id = version;
    s.task_status = "successful";
    // The item counts 3, 5 and 11 give a different sum for each choice of drives, so a total tells
    // which ones were counted: 8 is A and B, 19 is all three. Drive C is marked failed to show
    // when such a drive is left out.
    s.drives = std::vector<DriveEntry>{Drive(kDriveA, "successful", "", 3, 30), Drive(kDriveB, "successful", "", 5, 50),
                                       Drive(kDriveC, "failed", "", 11, 110)};
    s.created_at = kCreated;
    s.completed_at = kCompleted;
    const std::string body = MarshalCanonical(s);
    store_->Put(SnapshotManifestKey(task, snap), body, ManifestMetadata(s, body));
  }

  // Takes no lock around the creation, so two threads must not make the first call at the same
  // time.
  RestoreManager& Mgr() {
    if (!mgr_) {
      auto m = RestoreManager::New(store_, svc_, restorations_, cfg_);
      EXPECT_TRUE(m) << m.error().message();
      mgr_ = *m;
    }
    return *mgr_;
  }

  CreateRestorationRequest Req(std::string scope_type = "drives", std::vector<Uuid> drives = {}) {
    CreateRestorationRequest r;
    r.task_id = kTask;
    r.source_snapshot_id = kSnap;
    r.scope_type = scope_type;
    if (scope_type == "task") r.scope.task = true;
    // An empty list under the "drives" scope is replaced by drive A. Under the other scopes the
    // list stays as given, so Req("task") and Req("items") name no drives.
    r.scope.drives = drives.empty() && scope_type == "drives" ? std::vector<Uuid>{kDriveA} : drives;
    // Overwrite is the default, which makes the WORM guard apply wherever a test sets a look-up.
    r.conflict_resolution = "overwrite";
    r.triggered_by_user_id = kUser;
    return r;
  }

  Uuid Create(const CreateRestorationRequest& r) {
    auto id = Mgr().CreateRestoration(ctx_, r);
    // A refusal is recorded as a test failure and answered with a zero id, so the test goes on
    // instead of reading a result that is not there.
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : Uuid{};
  }

  // Waits until n restorations have fully ended (their post-restore step ran).
  void WaitEnded(std::size_t n) {
    std::unique_lock l(fin_mu_);
    // The count covers the whole test, not the last request: after a second Create the test waits
    // for 2. Restorations of one task have to be waited for in turn, since a new one is refused
    // while the last is active.
    fin_cv_.wait(l, [&] { return finished_tasks_.size() >= n; });
  }

  bool LoggedLine(std::string_view text) {
    for (const auto& l : log_mem_->Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // The same object as store_, kept under its own type so that tests can reach the gate and the
  // failure map.
  std::shared_ptr<GatedStore> gated_ = std::make_shared<GatedStore>();
  std::shared_ptr<MemRestorations> restorations_ = std::make_shared<MemRestorations>();
  std::shared_ptr<LineNotifier> notifier_ = std::make_shared<LineNotifier>();
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  std::shared_ptr<FakeAccess> access_ = std::make_shared<FakeAccess>();
  std::shared_ptr<pellix::logger::MemoryWriter> log_mem_;
  ScriptedWalks walks_;
  RestoreManagerConfig cfg_;
  std::shared_ptr<RestoreManager> mgr_;
  std::mutex fin_mu_;
  std::condition_variable fin_cv_;
  std::vector<Uuid> finished_tasks_;
};

TEST_F(RestoreManagerTest, ConstructionNeedsItsCollaborators) {
  // Each check takes away one collaborator and leaves the others valid, so the message can only
  // come from the missing one and the order of the manager's checks does not matter.
  auto cfg = cfg_;
  cfg.on_finished = nullptr;
  auto m = RestoreManager::New(store_, svc_, restorations_, cfg);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "xqsbackup: restore: OnFinished must not be nil");
  cfg = cfg_;
  cfg.logger = nullptr;
  EXPECT_EQ(RestoreManager::New(store_, svc_, restorations_, cfg).error().message(),
            "xqsbackup: restore: logger must not be nil");
  EXPECT_EQ(RestoreManager::New(store_, svc_, nullptr, cfg_).error().message(),
            "xqsbackup: restore: store must not be nil");
  EXPECT_EQ(RestoreManager::New(store_, nullptr, restorations_, cfg_).error().message(),
            "xqsbackup: restore: browse service must not be nil");
  EXPECT_EQ(RestoreManager::New(nullptr, svc_, restorations_, cfg_).error().message(),
            "xqsbackup: restore: cloud storage must not be nil");
}

TEST_F(RestoreManagerTest, RefusedRequestsLeaveNothingBehind) {
  auto worm = std::make_shared<FakeWorm>();
  cfg_.worm_lookup = worm;
  const Uuid locked = U("0d000000-0000-4000-8000-000000000004");
  // A locked drive comes with its name and type as well as an error, but without a root path. The
  // test needs such an outcome to see which check speaks first, the lock or the permission.
  resolver_->drives[locked] = {{.display_name = "vault", .type = "shared"},
                               pellix::Error(kDriveLocked, "xqsbackup: drive is locked: vault status=locked")};
  struct Case {
    const char* name;
    std::function<void(CreateRestorationRequest&)> change;
    std::function<void(const pellix::Error&)> check;
  };
  const Case cases[] = {
      {"missing snapshot", [](auto& r) { r.source_snapshot_id = U("5c000000-0000-4000-8000-00000000000c"); },
       [](const pellix::Error& e) {
         EXPECT_TRUE(e.message().starts_with("xqsbackup: fetch snapshot: ")) << e.message();
         // The prefix says which step failed and Is looks through it to the cause, so the wrapping
         // must keep the original error.
         EXPECT_TRUE(pellix::Is(e, kErrSnapshotNotFound));
       }},
      {"snapshot being written", [this](auto& r) { r.source_snapshot_id = kRunning; },
       [this](const pellix::Error& e) {
         EXPECT_TRUE(pellix::Is(e, kErrSnapshotInFlight));
         EXPECT_EQ(e.message(), "xqsbackup: snapshot is still in flight: " + tvorm::ToString(kRunning));
       }},
      {"target missing", [](auto& r) { r.target_drive_id = U("0e000000-0000-4000-8000-000000000005"); },
       [](const pellix::Error& e) {
         // Both codes have to match: the manager adds its own target error and keeps the
         // resolver's kDriveNotFound beneath it.
         EXPECT_TRUE(pellix::Is(e, kErrRestoreTargetNotFound));
         EXPECT_TRUE(pellix::Is(e, kDriveNotFound));
       }},
      {"target locked", [&](auto& r) { r.target_drive_id = locked; },
       [](const pellix::Error& e) {
         EXPECT_TRUE(e.message().starts_with("xqsbackup: resolve target drive: ")) << e.message();
         EXPECT_TRUE(pellix::Is(e, kDriveLocked));
       }},
      {"target locked, no permission",
       [&](auto& r) {
         r.target_drive_id = locked;
         // With the drive both locked and forbidden the answer is about the permission. A user who
         // may not write to the drive does not get to hear that it is locked.
         access_->allowed = false;
       },
       [&](const pellix::Error& e) {
         EXPECT_THAT(e, ErrorIs(kErrNoWritePermission));
         EXPECT_EQ(e.message(), "xqsbackup: no write permission on restore target drive: " + tvorm::ToString(locked));
       }},
      {"permission check fails",
       [this](auto& r) {
         r.target_drive_id = kDriveA;
         access_->err = pellix::Error("acl service down");
       },
       [](const pellix::Error& e) { EXPECT_EQ(e.message(), "xqsbackup: check target drive permission: acl service down"); }},
      {"overwrite into a WORM drive", [&](auto&) { worm->worm[tvorm::ToString(kDriveA)] = true; },
       [](const pellix::Error& e) { EXPECT_THAT(e, ErrorIs(kErrOverwriteOnWorm)); }},
      {"WORM lookup fails", [&](auto&) { worm->err = pellix::Error("db gone"); },
       [](const pellix::Error& e) { EXPECT_EQ(e.message(), "worm restore guard: db gone"); }},
      {"row not stored", [this](auto&) { restorations_->fail_create = pellix::Error("xqsbackup: create restoration x: io"); },
       [](const pellix::Error& e) { EXPECT_EQ(e.message(), "xqsbackup: create restoration x: io"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fakes are shared by all the cases, so what the case before has set is undone here;
    // otherwise a failure left over could refuse the request for the wrong reason.
    access_->allowed = true;
    access_->err.reset();
    worm->worm.clear();
    worm->err.reset();
    restorations_->fail_create.reset();
    auto req = Req();
    c.change(req);
    auto id = Mgr().CreateRestoration(ctx_, req);
    ASSERT_FALSE(id);
    c.check(id.error());
    EXPECT_EQ(restorations_->Size(), 0U);
    // A refusal must give the task free again. If the entry stayed, the next case would be refused
    // as already in flight and not by its own check.
    EXPECT_FALSE(Mgr().HasActiveRestorationForTask(kTask));
  }
  EXPECT_EQ(walks_.Setups().size(), 0U);
  EXPECT_TRUE(notifier_->Lines().empty());

  // Without a resolver every request is refused.
  cfg_.resolver = nullptr;
  // Mgr() would hand back the manager built earlier with a resolver, so a separate one is made. A
  // missing resolver does not stop construction; it shows at the first request.
  auto bare = *RestoreManager::New(store_, svc_, restorations_, cfg_);
  EXPECT_THAT(bare->CreateRestoration(ctx_, Req()), ErrorIs(kErrNoDriveResolver));
}

// The guard asks about the drives that would be written to. Without a target these are the drives
// in the scope, with a target it is the target alone.
TEST_F(RestoreManagerTest, WormGuardLooksAtTheTargetOrTheScopeDrives) {
  auto worm = std::make_shared<FakeWorm>();
  worm->worm[tvorm::ToString(kDriveA)] = true;
  cfg_.worm_lookup = worm;
  auto skip = Req();
  skip.conflict_resolution = "skip";
  Create(skip);  // "skip" into a WORM drive is fine, and not even asked about
  EXPECT_TRUE(worm->asked.empty());
  // The first run must end before the next request for the same task, which would otherwise be
  // refused as in flight.
  WaitEnded(1);

  auto into_b = Req("drives", {kDriveA});
  into_b.target_drive_id = kDriveB;
  resolver_->drives[kDriveB] = {{.root_path = "/srv/b", .type = "shared"}, std::nullopt};
  Create(into_b);
  // Drive A is WORM and is the source here, yet the request passes, because the guard asked about
  // B only.
  EXPECT_EQ(worm->asked, std::vector<std::string>{tvorm::ToString(kDriveB)});
  WaitEnded(2);
}

TEST_F(RestoreManagerTest, RowsRecordTheRequestAndTheItemTotal) {
  struct Case {
    const char* name;
    CreateRestorationRequest req;
    std::int64_t total;
    std::string scope_json;
    std::vector<std::string> idle;
  };
  auto items = Req("items");
  // Two ids lie in drive B and the third cannot be decoded. The total counts the ids as given, so
  // it is 3, while the drives are taken from the ids that decode.
  items.scope.item_ids = {*EncodeItemID(kDriveB, "/x"), *EncodeItemID(kDriveB, "/y"), "not-an-id"};
  auto twice = Req("drives", {kDriveB, kDriveA, kDriveB, kDriveC});
  // A drive the snapshot does not hold. The request is accepted with a total of 0 and announced
  // once without a drive.
  auto none = Req("drives", {U("0f000000-0000-4000-8000-00000000000f")});
  const std::string a = tvorm::ToString(kDriveA), b = tvorm::ToString(kDriveB), c = tvorm::ToString(kDriveC);
  const Case cases[] = {
      // Only the drives whose backup succeeded count for a whole task.
      {"task", Req("task"), 8, "{}", {"idle 0a shared drive-0a", "idle 0b shared drive-0b"}},
      // A drive named twice counts once in the total but is listed twice; the failed
      // drive counts when named.
      {"drives", twice, 5 + 3 + 11, "{\"drives\":[\"" + b + "\",\"" + a + "\",\"" + b + "\",\"" + c + "\"]}",
       {"idle 0b shared drive-0b", "idle 0a shared drive-0a", "idle 0b shared drive-0b", "idle 0c shared drive-0c"}},
      {"items", items, 3, "", {}},
      {"no drives", none, 0, "", {"idle nil  "}},
  };
  int n = 0;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // The notifier keeps the lines of all earlier cases, so each case looks only at those added
    // after this point.
    const auto before = notifier_->Lines().size();
    const Uuid id = Create(cs.req);
    WaitEnded(++n);
    auto row = restorations_->Row(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->task_id, kTask);
    EXPECT_EQ(row->source_version_id, 7U);
    EXPECT_EQ(row->source_snapshot_id, kSnap);
    EXPECT_EQ(row->scope_type, cs.req.scope_type);
    EXPECT_EQ(row->progress_total, cs.total);
    EXPECT_EQ(row->triggered_by_user_id, kUser);
    EXPECT_EQ(row->conflict_resolution, "overwrite");
    // An empty expectation means the stored JSON is not checked for this case.
    if (!cs.scope_json.empty()) {
      EXPECT_EQ(row->scope_json, cs.scope_json);
    }
    auto lines = notifier_->Lines();
    std::vector<std::string> idle;
    for (auto i = before; i < lines.size(); ++i) {
      if (lines[i].starts_with("idle")) idle.push_back(lines[i]);
    }
    EXPECT_EQ(idle, cs.idle);
  }
  // The items scope's drives are those of its ids, each once.
  auto setups = walks_.Setups();
  ASSERT_EQ(setups.size(), 4U);
  // Setups are in the order of the requests, so index 2 is the items case. Two ids in drive B give
  // one drive, and the id that does not decode adds none.
  ASSERT_EQ(setups[2].scope_drives.size(), 1U);
  EXPECT_EQ(setups[2].scope_drives[0].id, kDriveB);
  // An items restoration is set up to send events for items and not for drives; the "drives" scope
  // does it the other way round for drive events.
  EXPECT_FALSE(setups[2].drive_events);
  EXPECT_TRUE(setups[2].item_events);
}

TEST_F(RestoreManagerTest, OneRestorationPerTaskWhileQueuedOrRunning) {
  walks_.script.block = true;
  const Uuid first = Create(Req());
  // Without this wait the checks below could meet a restoration that is still queued. A walk held
  // in the script keeps the run active for as long as the test needs it.
  walks_.WaitWalking(1);
  EXPECT_TRUE(Mgr().HasActiveRestorationForTask(kTask));
  EXPECT_EQ(Mgr().RestoringSnapshots(kTask), (std::map<Uuid, bool>{{kSnap, true}}));
  EXPECT_TRUE(Mgr().RestoringSnapshots(tvorm::NewUuid()).empty());
  auto second = Mgr().CreateRestoration(ctx_, Req());
  ASSERT_THAT(second, ErrorIs(kErrRestoreInFlight));
  EXPECT_EQ(second.error().message(), "xqsbackup: restore: already in flight for task: " + tvorm::ToString(kTask));
  walks_.Release();
  WaitEnded(1);
  // WaitEnded returns as soon as on_finished has been called, so the task must already be free
  // when the manager makes that call. If the entry were removed afterwards, this check and the
  // next Create would race with it.
  EXPECT_FALSE(Mgr().HasActiveRestorationForTask(kTask));
  EXPECT_EQ(restorations_->Row(first)->status, "successful");
  Create(Req());
  WaitEnded(2);
  // Both runs have ended and no other was started, so the list can be read here without the lock.
  EXPECT_EQ(finished_tasks_, (std::vector<Uuid>{kTask, kTask}));
}

TEST_F(RestoreManagerTest, TwoRequestsRacingForOneTaskCannotBothPass) {
  gated_->armed = true;  // the first request's snapshot read waits at the gate
  std::optional<pellix::Result<Uuid>> first;
  std::thread t([&] { first = Mgr().CreateRestoration(ctx_, Req()); });
  gated_->WaitEntered();
  // The task is taken before the snapshot is read. The first request cannot have written a row
  // yet, since the row records the version found by that read, so the second is refused on the
  // manager's own entry.
  EXPECT_TRUE(Mgr().HasActiveRestorationForTask(kTask));
  EXPECT_THAT(Mgr().CreateRestoration(ctx_, Req()), ErrorIs(kErrRestoreInFlight));
  gated_->Open();
  // The result is written by the other thread without a lock, and joining first makes it visible
  // here.
  t.join();
  ASSERT_TRUE(first && *first);
  WaitEnded(1);
  EXPECT_EQ(restorations_->Size(), 1U);
}

TEST_F(RestoreManagerTest, AtMostTwoRunAndAQueuedOneCanBeCancelled) {
  walks_.script.block = true;
  const Uuid t2 = U("22222222-2222-4333-8444-555555555555"), t3 = U("33333333-2222-4333-8444-555555555555");
  // The manifest key contains the task, so the three tasks can use the same snapshot id without
  // overwriting one another.
  PutManifestFor(t2, kSnap, 1);
  PutManifestFor(t3, kSnap, 1);
  Create(Req());
  auto r2 = Req();
  r2.task_id = t2;
  Create(r2);
  // Both slots must be held by walks before the third request is made; otherwise the third could
  // take a slot and would not be queued.
  walks_.WaitWalking(2);
  auto r3 = Req();
  r3.task_id = t3;
  const Uuid queued = Create(r3);
  // A queued restoration has its row already, with status "idle", and counts as active for its
  // task although no walk has been set up for it.
  EXPECT_EQ(restorations_->Row(queued)->status, "idle");
  EXPECT_TRUE(Mgr().HasActiveRestorationForTask(t3));
  ASSERT_TRUE(Mgr().CancelRestoration(ctx_, queued));
  // The cancel returned after the run ended: the entry is gone and the row is closed.
  EXPECT_FALSE(Mgr().HasActiveRestorationForTask(t3));
  auto row = restorations_->Row(queued);
  EXPECT_EQ(row->status, "cancelled");
  EXPECT_TRUE(row->finished_at);
  EXPECT_EQ(walks_.Setups().size(), 2U);  // it never ran
  auto lines = notifier_->Lines();
  // The run ended before any drive was set up, so the cancellation is announced once without a
  // drive, followed by the closing line.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "cancelled nil  "), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "finished cancelled"), 1);
  EXPECT_EQ(events_->Names().back(), "BackupTaskRestorationStartedV1");  // started, never finished
  // A cancel distinguishes a restoration that has already ended, which gives the terminal error,
  // from an id that was never known.
  EXPECT_THAT(Mgr().CancelRestoration(ctx_, queued), ErrorIs(kErrRestorationTerminal));
  EXPECT_THAT(Mgr().CancelRestoration(ctx_, tvorm::NewUuid()), ErrorIs(kErrRestorationNotFound));
  walks_.Release();
  // Three endings for two walks: on_finished is also called for the restoration that was cancelled
  // in the queue.
  WaitEnded(3);
}

TEST_F(RestoreManagerTest, CancellingARunningRestoration) {
  walks_.script.block = true;
  // Drive A's target is marked unfinished, so the manager itself has to settle the drive when the
  // walk is cut short.
  walks_.script.pending = {kDriveA};
  const Uuid id = Create(Req());
  walks_.WaitWalking(1);
  // No WaitEnded follows, since the cancel returns only once the run has ended and the row is
  // closed.
  ASSERT_TRUE(Mgr().CancelRestoration(ctx_, id));
  auto row = restorations_->Row(id);
  EXPECT_EQ(row->status, "cancelled");
  EXPECT_TRUE(row->finished_at);
  auto calls = walks_.Calls();
  // What was not walked is recorded as failed before the walk is closed. Closing comes last,
  // because nothing can be recorded afterwards.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "fail-unwalked E_UNKNOWN"), calls.end());
  EXPECT_EQ(calls.back(), "close");
  auto lines = notifier_->Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "cancelled 0a shared drive-0a"), lines.end());
  EXPECT_EQ(lines.back(), "finished cancelled");
  // A cancelled run sends no completed or failed event; the started one stays the only one.
  EXPECT_EQ(events_->Names(), std::vector<std::string>{"BackupTaskRestorationStartedV1"});
}

TEST_F(RestoreManagerTest, ACancelAfterEveryTargetFinishedKeepsTheComputedStatus) {
  walks_.script.block = true;
  // The walk sees the cancel only after its work is done and returns no error. The status then
  // comes from the tallies, 3 processed and none failed, and not from the request to cancel. The
  // cancel call itself still succeeds.
  walks_.script.cancel_is_walk_error = false;
  walks_.script.processed = 3;
  walks_.script.tallies[kDriveA] = {3, 0, {}};
  const Uuid id = Create(Req());
  walks_.WaitWalking(1);
  ASSERT_TRUE(Mgr().CancelRestoration(ctx_, id));
  EXPECT_EQ(restorations_->Row(id)->status, "successful");
  EXPECT_EQ(events_->Names().back(), "BackupTaskRestorationCompletedV1");
}

// One scripted run and what it must leave behind. The script fills in the counts, the reasons and
// the drives whose targets never finished; error_list tells whether the row should record where
// its error lists are.
struct OutcomeCase {
  const char* name;
  std::function<void(testing::WalkScript&, const Uuid& a, const Uuid& b)> script;
  std::string status;
  std::int64_t processed, failed;
  std::vector<std::string> drive_lines;  // terminal notifications of the drives
  std::string event;
  bool error_list = false;
};

TEST_F(RestoreManagerTest, TheRunDecidesAndRecordsTheOutcome) {
  cfg_.error_log_dir = "/var/log/restore";
  const OutcomeCase cases[] = {
      {"all restored",
       [](auto& s, const Uuid& a, const Uuid& b) {
         // The items of both drives, 3 + 5 = 8. No drive is pending, so the manager has no drive
         // left to close and sends no terminal line for one.
         s.processed = 8;
         s.tallies[a] = {3, 0, {}};
         s.tallies[b] = {5, 0, {}};
       },
       "successful", 8, 0, {}, "BackupTaskRestorationCompletedV1"},
      {"one failed item",
       [](auto& s, const Uuid& a, const Uuid& b) {
         // Drive A's tally of 3 includes its failed item, so 2 items of A and 5 of B were
         // restored, which makes 7 processed and 1 failed.
         s.processed = 7;
         s.failed = 1;
         s.any_list = true;
         s.tallies[a] = {3, 1, {"E_UNKNOWN"}};
         s.tallies[b] = {5, 0, {}};
         s.pending = {a};  // its target never finished
       },
       "partiallySuccessful", 7, 1, {"partial 0a shared drive-0a [E_UNKNOWN] <list:0a>"}, "BackupTaskRestorationFailedV1",
       true},
      {"a lost destination folder",
       [](auto& s, const Uuid& a, const Uuid& b) {
         // The counts are those of the case before. Only the reason differs, and it alone turns
         // the drive and the run from partial to failed and picks another event.
         s.processed = 7;
         s.failed = 1;
         s.any_list = true;
         s.tallies[a] = {3, 1, {"E_DST_FOLDER_NOT_FOUND"}};
         s.tallies[b] = {5, 0, {}};
         s.pending = {a};
       },
       "failed", 7, 1, {"failed 0a shared drive-0a [E_DST_FOLDER_NOT_FOUND] <list:0a>"},
       "BackupTaskRestorationFailedDestinationNotFoundV1", true},
      {"the walk failed",
       [](auto& s, const Uuid& a, const Uuid& b) {
         // A 503 from the store is reported as an unreachable cloud. Drive A has 2 items restored
         // and none failed, yet both drives end as failed because the walk's error applies to each
         // pending one. any_list stays unset, so the row records no path for error lists.
         s.walk_err = xqs::MakeCloudStorageError(503, "busy");
         s.processed = 2;
         s.tallies[a] = {2, 0, {}};
         s.pending = {a, b};
       },
       "failed", 2, 0,
       {"failed 0a shared drive-0a [E_CLOUD_UNREACHABLE] <list:0a>", "failed 0b shared drive-0b [E_CLOUD_UNREACHABLE] <list:0b>"},
       "BackupTaskRestorationFailedConnectionInterruptedV1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script starts afresh for each case. That is possible without a lock because the run
    // before has ended and the next has not been created.
    walks_.script = {};
    c.script(walks_.script, kDriveA, kDriveB);
    const auto before = notifier_->Lines().size();
    const Uuid id = Create(Req("drives", {kDriveA, kDriveB}));
    WaitEnded(++n);
    auto row = restorations_->Row(id);
    EXPECT_EQ(row->status, c.status);
    EXPECT_EQ(row->progress_processed, c.processed);
    EXPECT_EQ(row->progress_failed, c.failed);
    EXPECT_EQ(row->error_log_path, c.error_list ? "/var/log/restore/" + tvorm::ToString(id) : "");
    auto lines = notifier_->Lines();
    std::vector<std::string> terminal;
    for (auto i = before; i < lines.size(); ++i) {
      auto l = lines[i];
      if (l.starts_with("idle") || l.starts_with("finished")) continue;
      for (const auto& d : {kDriveA, kDriveB}) {
        const auto path = tvorm::ToString(id) + "/" + tvorm::ToString(d) + ".csv";
        // The list's path contains the restoration's id, new on each run, so it is replaced by a
        // fixed mark with the first two characters of the drive id, such as <list:0a>. The
        // expected text has nothing before the mark, so the notification gives the path relative
        // to the error list directory.
        if (auto p = l.find(path); p != std::string::npos) l.replace(p, path.size(), "<list:" + tvorm::ToString(d).substr(0, 2) + ">");
      }
      terminal.push_back(l);
    }
    EXPECT_EQ(terminal, c.drive_lines);
    EXPECT_EQ(lines.back(), "finished " + c.status);
    EXPECT_EQ(events_->Names().back(), c.event);
  }
  // The latest event of this type is from the "one failed item" case, since the two cases after it
  // send other types. A partial result uses the failed event too, and is_failed, a string, is what
  // sets it apart.
  auto failed = events_->Last<pb::BackupTaskRestorationFailedV1>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->data().outcome(), "was partially successful");
  EXPECT_EQ(failed->mail_data().is_failed(), "false");
  EXPECT_TRUE(LoggedLine("xqsbackup restore: walk failed for restoration "));
}

TEST_F(RestoreManagerTest, AScopeWithoutDrivesOrTargetsEndsSuccessful) {
  // With no target there is also nothing that could report itself done, and the manager must not
  // take that for an unfinished run. Nothing failed, so the run is successful with counts of 0.
  walks_.script.all_done = false;  // no target exists
  const Uuid id = Create(Req("drives", {U("0f000000-0000-4000-8000-00000000000f")}));
  WaitEnded(1);
  auto row = restorations_->Row(id);
  EXPECT_EQ(row->status, "successful");
  EXPECT_EQ(row->progress_processed, 0);
  EXPECT_EQ(row->progress_failed, 0);
  auto lines = notifier_->Lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"idle nil  ", "successful nil  ", "finished successful"}));
}

TEST_F(RestoreManagerTest, AnUnreachableCloudFailsEveryDriveBeforeAnythingIsWalked) {
  // The store starts to fail when the idle notification is sent. By then the request has been
  // accepted and its snapshot read, so the error hits the run's own check of the cloud and not the
  // request.
  notifier_->on_idle = [this] { gated_->fail.insert_or_assign("StatObject", xqs::MakeCloudStorageError(503, "unavailable")); };
  const Uuid id = Create(Req("task"));
  WaitEnded(1);
  EXPECT_EQ(restorations_->Row(id)->status, "failed");
  EXPECT_EQ(walks_.Walked(), 0);
  auto lines = notifier_->Lines();
  // Nothing follows the reason because no list was opened. Drive B fails with the cloud's code
  // although the resolver does not know it, which shows that the cloud is checked before the
  // drives are resolved.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "failed 0a shared drive-0a [E_CLOUD_UNREACHABLE] "), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "failed 0b shared drive-0b [E_CLOUD_UNREACHABLE] "), lines.end());
  EXPECT_EQ(events_->Names().back(), "BackupTaskRestorationFailedConnectionInterruptedV1");
}

// The preflight asks one thing, whether the store answers. A missing manifest and a 403 are
// answers, so it passes, and a later step has to deal with them. Status 0 with a refused
// connection means that there was no answer, which counts as unreachable.
TEST_F(RestoreManagerTest, AMissingManifestDoesNotStopThePreflight) {
  EXPECT_THAT(CloudReachablePreflight(ctx_, *store_, kTask, tvorm::NewUuid()), pellix::testing::IsOk());
  store_->fail.insert_or_assign("StatObject", xqs::MakeCloudStorageError(0, "connection refused"));
  auto st = CloudReachablePreflight(ctx_, *store_, kTask, kSnap);
  ASSERT_THAT(st, ErrorIs(xqs::kErrCloudUnreachable));
  EXPECT_TRUE(st.error().message().starts_with("xqs cloud unreachable: preflight: ")) << st.error().message();
  store_->fail.insert_or_assign("StatObject", xqs::MakeCloudStorageError(403, "denied"));
  EXPECT_THAT(CloudReachablePreflight(ctx_, *store_, kTask, kSnap), pellix::testing::IsOk());
}

TEST_F(RestoreManagerTest, EventsNameTheUserAndTheTask) {
  restorations_->task_name = "Photos";
  Create(Req());
  WaitEnded(1);
  auto started = events_->Last<pb::BackupTaskRestorationStartedV1>();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->data().user(), "Ann Lee");
  EXPECT_EQ(started->data().task(), "Photos");
  EXPECT_EQ(started->panel_data().backuptask().id(), tvorm::ToString(kTask));
  // A failed look-up falls back to the snapshot's name.
  restorations_->fail_task_name = pellix::Error("db gone");
  Create(Req());
  WaitEnded(2);
  EXPECT_EQ(events_->Last<pb::BackupTaskRestorationCompletedV1>()->data().task(), "nightly");
  EXPECT_TRUE(LoggedLine("xqsbackup restore: look up task name " + tvorm::ToString(kTask) + ": db gone"));
}

// If the last status cannot be written, the run must not announce an end that the table does not
// show. The row stays "inProgress", which recovery looks for, while on_finished is still called
// and the task becomes free.
TEST_F(RestoreManagerTest, AFinalStatusThatCannotBeWrittenIsLeftForRecovery) {
  restorations_->fail_final_status = pellix::Error("db gone");
  const Uuid id = Create(Req());
  WaitEnded(1);
  EXPECT_EQ(restorations_->Row(id)->status, "inProgress");
  EXPECT_EQ(events_->Names(), std::vector<std::string>{"BackupTaskRestorationStartedV1"});
  for (const auto& l : notifier_->Lines()) EXPECT_FALSE(l.starts_with("finished")) << l;
  EXPECT_TRUE(LoggedLine("xqsbackup restore: finalize status " + tvorm::ToString(id) + ": db gone"));
}

// A shutdown stops the walk as a cancel does but must not close the row as cancelled, since the
// user did not ask for that. The row keeps its running status, and the next start marks it failed.
TEST_F(RestoreManagerTest, AShutdownLeavesTheRowForRecoveryAtTheNextStart) {
  walks_.script.block = true;
  const Uuid id = Create(Req());
  walks_.WaitWalking(1);
  Mgr().Shutdown();
  Mgr().Shutdown();  // once is enough
  // Even an interrupted run calls on_finished, so the wait ends.
  WaitEnded(1);
  EXPECT_EQ(restorations_->Row(id)->status, "inProgress");
  EXPECT_EQ(events_->Names(), std::vector<std::string>{"BackupTaskRestorationStartedV1"});
  for (const auto& l : notifier_->Lines()) EXPECT_FALSE(l.starts_with("finished")) << l;
  EXPECT_TRUE(LoggedLine("interrupted by shutdown, left for boot recovery"));

  // The next start closes it and reports the restart.
  std::vector<Uuid> crashed;
  ASSERT_TRUE(RecoverInFlightRestorations(ctx_, restorations_.get(), cfg_.logger,
                                          [&](const pellix::Context& c, const Uuid& r) {
                                            crashed.push_back(r);
                                            // The event is sent from recovery's callback, after
                                            // the row has been closed. The manager that was shut
                                            // down is used for it, so reporting does not depend on
                                            // its still accepting runs.
                                            Mgr().ReportRestoreCrashed(c, r);
                                          }));
  EXPECT_EQ(crashed, std::vector<Uuid>{id});
  EXPECT_EQ(restorations_->Row(id)->status, "failed");
  auto restart = events_->Last<pb::BackupTaskRestorationFailedNASRestartedV1>();
  ASSERT_TRUE(restart);
  EXPECT_EQ(restart->data().task(), "nightly");
  // "true" here, against "false" for a partially successful run, as the restart leaves the whole
  // restoration failed.
  EXPECT_EQ(restart->mail_data().is_failed(), "true");
  EXPECT_TRUE(LoggedLine("xqsbackup restore recovery: flipped stale restoration " + tvorm::ToString(id) + " to failed"));
}

TEST_F(RestoreManagerTest, RecoveryGoesOnPastARowItCannotClose) {
  RestorationRow r;
  r.id = tvorm::NewUuid();
  r.task_id = kTask;
  r.status = "idle";
  // The row is put in the table directly, as if left by an earlier process; the manager knows
  // nothing of it.
  restorations_->Put(r);
  restorations_->fail_mark = pellix::Error("db gone");
  int called = 0;
  EXPECT_TRUE(RecoverInFlightRestorations(ctx_, restorations_.get(), cfg_.logger,
                                          [&](const pellix::Context&, const Uuid&) { ++called; }));
  // The callback is for rows that were really closed. A row that could not be marked is logged and
  // passed over, and recovery as a whole still succeeds.
  EXPECT_EQ(called, 0);
  EXPECT_TRUE(LoggedLine("xqsbackup restore recovery: mark crashed " + tvorm::ToString(r.id) + ": db gone"));
  restorations_->fail_list = pellix::Error("db gone");
  // Without the list there is nothing to work through, so this error is returned, unlike that of a
  // single row. A null store counts as nothing to recover and succeeds.
  EXPECT_FALSE(RecoverInFlightRestorations(ctx_, restorations_.get(), cfg_.logger, {}));
  EXPECT_TRUE(RecoverInFlightRestorations(ctx_, nullptr, cfg_.logger, {}));
  // A restart event for a row that cannot be read costs only the event.
  Mgr().ReportRestoreCrashed(ctx_, tvorm::NewUuid());
  EXPECT_TRUE(events_->Names().empty());
  EXPECT_TRUE(LoggedLine("failed to load crashed restoration "));
}

TEST_F(RestoreManagerTest, TheWalkGetsPlacementAndEventSettings) {
  resolver_->drives[kDriveB] = {{.root_path = "/srv/b", .type = "shared"}, std::nullopt};
  // One drive restored into itself under a given folder. The named target does not by itself bring
  // per-drive folders; a whole task into the same target does, as the second request shows.
  auto same = Req("drives", {kDriveA});
  same.target_drive_id = kDriveA;
  same.restore_path = "Restored";
  Create(same);
  WaitEnded(1);
  auto whole = Req("task");
  whole.target_drive_id = kDriveA;
  Create(whole);
  WaitEnded(2);
  auto in_place = Req("drives", {kDriveB});
  Create(in_place);
  WaitEnded(3);
  auto s = walks_.Setups();
  ASSERT_EQ(s.size(), 3U);
  EXPECT_FALSE(s[0].per_drive_folders);  // one drive into itself
  EXPECT_EQ(s[0].explicit_base, "Restored");
  // The suffix is made from the time of the run, so only its shape is checked: 19 characters, with
  // '-' at index 2 and '_' at index 10.
  ASSERT_EQ(s[0].folder_suffix.size(), std::string("01-02-2027_03-04-05").size());
  EXPECT_EQ(s[0].folder_suffix[2], '-');
  EXPECT_EQ(s[0].folder_suffix[10], '_');
  EXPECT_TRUE(s[1].per_drive_folders);  // a whole task always gets per-drive folders
  EXPECT_TRUE(s[1].explicit_base.empty());
  EXPECT_TRUE(s[1].folder_suffix.empty());
  EXPECT_FALSE(s[2].per_drive_folders);
  // A request without a target reaches the walk with the nil id, which stands for restoring each
  // drive in place.
  EXPECT_EQ(s[2].target_drive_id, tvorm::kNilUuid);
  EXPECT_TRUE(s[2].drive_events);
  // cfg_ sets no pool size, so 4 is what the manager uses by itself.
  EXPECT_EQ(s[2].file_pool_workers, 4);
  EXPECT_TRUE(LoggedLine("restores into drive " + tvorm::ToString(kDriveA)));
}

// A missing list, an empty one and a switched-off directory all give ENOENT together with the row.
// An unknown restoration gives its own error and no row, so the caller can tell the two apart.
TEST_F(RestoreManagerTest, DriveErrorListsOpenOnlyWhenTheyHoldRows) {
  const auto dir = std::filesystem::temp_directory_path() / ("restore-lists-" + tvorm::ToString(tvorm::NewUuid()));
  cfg_.error_log_dir = dir.string();
  const Uuid id = Create(Req());
  WaitEnded(1);
  auto missing = Mgr().OpenDriveErrorLog(ctx_, id, kDriveA);
  ASSERT_TRUE(missing.err);
  EXPECT_TRUE(HasErrno(*missing.err, ENOENT)) << missing.err->message();
  EXPECT_TRUE(missing.row);
  // The lists lie under the directory by restoration id, with one file per drive named after the
  // drive's id.
  std::filesystem::create_directories(dir / tvorm::ToString(id));
  const auto file = dir / tvorm::ToString(id) / (tvorm::ToString(kDriveA) + ".csv");
  { std::ofstream(file.string()); }
  auto empty = Mgr().OpenDriveErrorLog(ctx_, id, kDriveA);
  ASSERT_TRUE(empty.err);
  EXPECT_TRUE(HasErrno(*empty.err, ENOENT));
  // An empty list must not hand out an open file along with the error.
  EXPECT_LT(empty.file.get(), 0);
  { std::ofstream(file.string()) << "path,reason\n"; }
  auto full = Mgr().OpenDriveErrorLog(ctx_, id, kDriveA);
  ASSERT_FALSE(full.err) << full.err->message();
  char buf[4] = {};
  EXPECT_EQ(::read(full.file.get(), buf, 4), 4);
  // Reading gives the very first bytes, so the check for an empty file must not have moved the
  // read position.
  EXPECT_EQ(std::string(buf, 4), "path");
  EXPECT_EQ(full.row->id, id);
  auto unknown = Mgr().OpenDriveErrorLog(ctx_, tvorm::NewUuid(), kDriveA);
  ASSERT_TRUE(unknown.err);
  EXPECT_TRUE(pellix::Is(*unknown.err, kErrRestorationNotFound));
  EXPECT_FALSE(unknown.row);
  std::filesystem::remove_all(dir);

  cfg_.error_log_dir.clear();
  // The manager has to be built again to see the cleared directory. The row is still found because
  // the table is a member of the fixture and outlives the manager.
  mgr_.reset();
  auto off = Mgr().OpenDriveErrorLog(ctx_, id, kDriveA);
  ASSERT_TRUE(off.err);
  EXPECT_TRUE(HasErrno(*off.err, ENOENT));
  EXPECT_TRUE(off.row);
}

TEST_F(RestoreManagerTest, DriveRootNeedsAUsableDrive) {
  // The resolver gives no error for this drive, so the empty root has to be caught separately. If
  // it were passed on, paths joined to it would no longer lie under a drive.
  resolver_->drives[kDriveB] = {{.root_path = "", .type = "shared"}, std::nullopt};
  EXPECT_EQ(*Mgr().DriveRoot(ctx_, kDriveA), "/srv/a");
  EXPECT_EQ(Mgr().DriveRoot(ctx_, kDriveB).error().message(),
            "xqsbackup: drive " + tvorm::ToString(kDriveB) + " has empty root path");
  EXPECT_THAT(Mgr().DriveRoot(ctx_, kDriveC), ErrorIs(kDriveNotFound));
}

// A missing walk does not stop construction or the request. The run itself ends as failed and
// reports its drive with E_UNKNOWN, and on_finished is called as for other runs.
TEST_F(RestoreManagerTest, WithoutAWalkARunFailsBeforeTouchingAnything) {
  cfg_.walk = nullptr;
  const Uuid id = Create(Req());
  WaitEnded(1);
  EXPECT_EQ(restorations_->Row(id)->status, "failed");
  auto lines = notifier_->Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "failed 0a shared drive-0a [E_UNKNOWN] "), lines.end());
}

}  // namespace
}  // namespace tavix::xqsbackup

namespace tavix::xqsbackup {
namespace {

// The manager with the real restore worker behind its runs.
class RestoreManagerWorkerTest : public RestoreManagerTest {
 protected:
  void SetUp() override {
    // The base SetUp fills the resolver and the configuration first; what follows replaces parts
    // of it. Drive A now points to a real folder but has no display name, so the "drive-0a" in its
    // notifications has to come from the snapshot.
    RestoreManagerTest::SetUp();
    root_ = std::filesystem::temp_directory_path() / ("restore-e2e-" + tvorm::ToString(tvorm::NewUuid()));
    std::filesystem::create_directories(root_ / "A");
    resolver_->drives[kDriveA] = {{.root_path = (root_ / "A").string(), .type = "shared"}, std::nullopt};
    cfg_.error_log_dir = (root_ / "errors").string();
    cfg_.walk = WorkerWalkFactory({});
  }
  void TearDown() override {
    // The manager goes first, so that no run is still writing below the folder when it is removed.
    RestoreManagerTest::TearDown();
    std::filesystem::remove_all(root_);
  }
  TreeNode Blob(const std::string& name, const std::string& body) {
    const std::string sha = Sha256OfBytes(body);
    // The content is stored under a key made from its hash and the task, and the node refers to
    // the same hash and length, so the worker can find the object through the tree.
    store_->Put(*BlobKey(sha, kTask), body);
    TreeNode n = testing::FileNode(name, static_cast<std::int64_t>(body.size()), ShaRef(sha));
    n.uid = 1234;
    n.gid = 55;
    return n;
  }
  // Stores the tree before the manifest that names its root. The drive is entered with 2 items and
  // 5 bytes whatever nodes are passed, so a total in these tests is that fixed count and not the
  // number of nodes.
  void Publish(const Uuid& snap, std::vector<TreeNode> nodes) {
    TreeMeta self;
    self.mode = kModeDir | 0755;
    const std::string root = PutTree(std::move(nodes), self);
    PutManifest(snap, 9, {Drive(kDriveA, "successful", root, 2, 5)});
  }
  std::filesystem::path root_;
};

TEST_F(RestoreManagerWorkerTest, ADriveComesBackInPlace) {
  const Uuid snap = U("5d000000-0000-4000-8000-00000000000d");
  Publish(snap, {Blob("top.txt", "top"), Blob("b.txt", "bb")});
  auto req = Req("drives", {kDriveA});
  req.source_snapshot_id = snap;
  const Uuid id = Create(req);
  WaitEnded(1);
  auto row = restorations_->Row(id);
  EXPECT_EQ(row->status, "successful");
  // The total of 2 comes from the manifest and the processed count from the worker. They agree
  // here because two files were published: "top" and "bb", 5 bytes together.
  EXPECT_EQ(row->progress_total, 2);
  EXPECT_EQ(row->progress_processed, 2);
  EXPECT_EQ(row->progress_failed, 0);
  std::ifstream in((root_ / "A" / "top.txt").string());
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(body, "top");
  auto lines = notifier_->Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "successful 0a shared drive-0a"), lines.end());
  EXPECT_EQ(lines.back(), "finished successful");
  EXPECT_EQ(events_->Names().back(), "BackupTaskRestorationCompletedV1");
}

// What the restore walk hands to file activity.
class RecordedActivities final : public ActivityReporter {
 public:
  struct Record {
    std::string user, path, task, task_name;
    std::int64_t snapshot_seconds = 0;
  };
  void ReportXQSBackupRestore(const pellix::Context&, const std::string& user_id, const std::string& path,
                              const std::string& task_id, const std::string& task_name,
                              std::chrono::system_clock::time_point snapshot_time) override {
    std::lock_guard l(mu);
    records.push_back({user_id, path, task_id, task_name,
                       std::chrono::duration_cast<std::chrono::seconds>(snapshot_time.time_since_epoch()).count()});
  }
  std::vector<std::string> Paths() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.path);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::mutex mu;
  std::vector<Record> records;
};

// Every restored folder and every written file becomes a file activity of the user who
// asked for the restoration, with the task and the snapshot's time; links do not, and
// neither do files a "skip" restoration leaves in place.
TEST_F(RestoreManagerWorkerTest, RestoredItemsAreFileActivitiesOfTheAskingUser) {
  auto activities = std::make_shared<RecordedActivities>();
  cfg_.file_activities = activities;
  restorations_->task_name = "Photos nightly";
  const Uuid snap = U("5d100000-0000-4000-8000-00000000001d");
  TreeMeta sub_self;
  sub_self.mode = kModeDir | 0755;
  // The inner tree is stored first because the parent's node needs the reference it returns.
  const std::string sub = PutTree({Blob("in.txt", "inner")}, sub_self);
  TreeNode sub_node = testing::DirNode("sub", sub);
  Publish(snap, {Blob("top.txt", "top"), sub_node, testing::LinkNode("ln", "top.txt")});

  auto req = Req("drives", {kDriveA});
  req.source_snapshot_id = snap;
  const Uuid first = Create(req);
  WaitEnded(1);
  ASSERT_EQ(restorations_->Row(first)->status, "successful");
  const std::string a = (root_ / "A").string();
  const auto paths = activities->Paths();
  // Asks only that these paths are among the reports, so a further one, such as the drive's root,
  // does not break the test.
  for (const std::string& want : {a + "/sub", a + "/sub/in.txt", a + "/top.txt"}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), want), paths.end()) << want << " not reported";
  }
  EXPECT_EQ(std::find(paths.begin(), paths.end(), a + "/ln"), paths.end()) << "a link was reported";
  {
    // The lock ends with this block, before the next Create. The second run reports through the
    // same mutex, and with the lock held WaitEnded would never return.
    std::lock_guard l(activities->mu);
    ASSERT_FALSE(activities->records.empty());
    for (const auto& r : activities->records) {
      EXPECT_EQ(r.user, tvorm::ToString(kUser)) << r.path;
      EXPECT_EQ(r.task, tvorm::ToString(kTask)) << r.path;
      EXPECT_EQ(r.task_name, "Photos nightly") << r.path;
      EXPECT_EQ(r.snapshot_seconds, 1772323200) << r.path;  // 2026-03-01T00:00:00Z, the snapshot's creation
    }
    // Emptied so that the check below sees nothing but the second run's reports.
    activities->records.clear();
  }

  // Everything is in place now: a "skip" restoration writes no file, so reports none.
  req.conflict_resolution = "skip";
  Create(req);
  WaitEnded(2);
  for (const auto& p : activities->Paths()) {
    // Only the names of files are checked, so folders may be reported again by the second run.
    EXPECT_FALSE(p.ends_with(".txt")) << p << " was left in place, yet reported";
  }
}

TEST_F(RestoreManagerWorkerTest, AMissingContentObjectIsAFailedItemInTheErrorList) {
  const Uuid snap = U("5e000000-0000-4000-8000-00000000000e");
  // The node refers to a well-formed hash of 64 characters for which no object was stored, so the
  // tree can be read and the failure comes when the content is fetched.
  TreeNode lost = testing::FileNode("lost.txt", 4, ShaRef(std::string(64, 'e')));
  Publish(snap, {Blob("top.txt", "top"), lost});
  auto req = Req("drives", {kDriveA});
  req.source_snapshot_id = snap;
  const Uuid id = Create(req);
  WaitEnded(1);
  auto row = restorations_->Row(id);
  // One file came back and one failed, which makes the run partial and not failed, and the missing
  // object does not stop the other file.
  EXPECT_EQ(row->status, "partiallySuccessful");
  EXPECT_EQ(row->progress_failed, 1);
  EXPECT_EQ(row->error_log_path, cfg_.error_log_dir + "/" + tvorm::ToString(id));
  auto log = Mgr().OpenDriveErrorLog(ctx_, id, kDriveA);
  ASSERT_FALSE(log.err) << log.err->message();
  std::string text(4096, '\0');
  const auto n = ::read(log.file.get(), text.data(), text.size());
  ASSERT_GT(n, 0);
  text.resize(static_cast<std::size_t>(n));
  EXPECT_NE(text.find("lost.txt"), std::string::npos) << text;
  EXPECT_EQ(events_->Names().back(), "BackupTaskRestorationFailedV1");
}

TEST_F(RestoreManagerWorkerTest, ALockedDriveIsNotifiedFailedWithItsOwnCode) {
  const Uuid snap = U("5f000000-0000-4000-8000-00000000000f");
  Publish(snap, {Blob("top.txt", "top")});
  // The request names no target, so the lock does not refuse it as a locked target would be. It
  // shows when the run resolves the drive, and the result is a failed row, not an error from
  // CreateRestoration.
  resolver_->drives[kDriveA] = {{.display_name = "drive-0a", .type = "shared"},
                                pellix::Error(kDriveLocked, "xqsbackup: drive is locked: drive-0a status=locked")};
  auto req = Req("drives", {kDriveA});
  req.source_snapshot_id = snap;
  const Uuid id = Create(req);
  WaitEnded(1);
  EXPECT_EQ(restorations_->Row(id)->status, "failed");
  bool locked = false;
  for (const auto& l : notifier_->Lines()) {
    // Matched by its beginning, as the path of an error list may follow the reason.
    locked = locked || (l.starts_with("failed 0a shared drive-0a [E_DRIVE_LOCKED]"));
  }
  EXPECT_TRUE(locked) << ::testing::PrintToString(notifier_->Lines());
  // A locked drive must stay untouched, so the published file may not appear in its folder.
  EXPECT_FALSE(std::filesystem::exists(root_ / "A" / "top.txt"));
}

}  // namespace
}  // namespace tavix::xqsbackup
