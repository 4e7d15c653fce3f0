#include "internal/xqsbackup/wipe.h"

#include <gtest/gtest.h>

#include <latch>

#include "internal/xqsbackup/memstore_test.h"
#include "pkg/tvorm/codec.h"

namespace tavix::xqsbackup {
namespace {

using testing::MemStore;

// The parse result is dereferenced unchecked, so the text must be a valid UUID; the constants
// below are built with it during static initialization.
Uuid U(const char* text) { return *tvorm::ParseUuid(text); }
const Uuid kTask = U("11111111-2222-4333-8444-555555555555");
// Differs from kTask in its first digit only, so the key prefixes of the two tasks stay distinct
// while the rest of the id text is equal.
const Uuid kOther = U("21111111-2222-4333-8444-555555555555");
const Uuid kOldRun = U("b1111111-2222-4333-8444-555555555555");

// The run table of one console, in memory.
class MemRuns : public WipeRunsStore {
 public:
  // One row of the table. A row with trigger "wipe" is the marker of a deletion, and its map key
  // is the deletion id that DeleteAllData returns; other triggers are ordinary backup runs.
  struct Run {
    Uuid task;
    std::string trigger, status;
    std::vector<std::string> codes;
  };
  // The service's worker and the test thread both reach the table, so the methods that touch it
  // take this lock. Tests read the maps directly only where no wipe is running.
  std::mutex mu;
  std::map<Uuid, Run> runs;
  std::set<Uuid> tasks{kTask, kOther};
  std::set<Uuid> soft_deleted;
  std::map<Uuid, std::int64_t> usage;
  int restorations_deleted = 0;
  // When set, the matching method returns this error and leaves the table unchanged, which puts a
  // database failure at one chosen step of the wipe.
  std::optional<pellix::Error> fail_insert, fail_other_runs;

  pellix::Status DeleteOtherRunsForTask(const pellix::Context&, const Uuid& t, const Uuid& keep) override {
    std::lock_guard l(mu);
    if (fail_other_runs) return pellix::Fail(*fail_other_runs);
    // The kept id is the running wipe's own marker. Were it erased here, a failure in a later step
    // would have no row left to record it or to retry from.
    std::erase_if(runs, [&](const auto& kv) { return kv.second.task == t && kv.first != keep; });
    return pellix::Ok();
  }
  pellix::Status DeleteRestorationsForTask(const pellix::Context&, const Uuid&) override {
    std::lock_guard l(mu);
    ++restorations_deleted;
    return pellix::Ok();
  }
  pellix::Status HardDeleteRun(const pellix::Context&, const Uuid& r) override {
    std::lock_guard l(mu);
    runs.erase(r);
    return pellix::Ok();
  }
  pellix::Result<bool> HardDeleteTaskIfSoftDeleted(const pellix::Context&, const Uuid& t) override {
    std::lock_guard l(mu);
    // A task that is not soft-deleted yields false, not an error, and keeps its row. That is the
    // ordinary case of wiping the data of a task that lives on.
    if (!soft_deleted.contains(t)) return false;
    tasks.erase(t);
    soft_deleted.erase(t);
    return true;
  }
  pellix::Result<bool> HasActiveOrStaleDeletion(const pellix::Context&, const Uuid& t) override {
    std::lock_guard l(mu);
    for (const auto& [id, r] : runs) {
      // "failed" counts as well as "deleting": a wipe that stopped on an error is still owed, so
      // its task stays in the delete flow until a retry succeeds.
      if (r.task == t && r.trigger == "wipe" && (r.status == "deleting" || r.status == "failed")) return true;
    }
    return false;
  }
  pellix::Status InsertMarker(const pellix::Context&, const Uuid& t, const Uuid& r, model::Time) override {
    std::lock_guard l(mu);
    if (fail_insert) return pellix::Fail(*fail_insert);
    runs[r] = Run{t, "wipe", "deleting", {}};
    return pellix::Ok();
  }
  pellix::Result<std::vector<InFlightDeletion>> ListResumableDeletions(const pellix::Context&) override {
    std::lock_guard l(mu);
    std::vector<InFlightDeletion> out;
    // The map is ordered by id, so with several markers for one task the lowest id comes out
    // first.
    for (const auto& [id, r] : runs) {
      if (r.trigger == "wipe" && (r.status == "deleting" || r.status == "failed")) out.push_back({r.task, id});
    }
    return out;
  }
  pellix::Status SetStorageUsage(const pellix::Context&, const Uuid& t, std::int64_t b) override {
    std::lock_guard l(mu);
    usage[t] = b;
    return pellix::Ok();
  }
  pellix::Result<std::string> TaskName(const pellix::Context&, const Uuid&) override { return std::string("Photos"); }
  pellix::Status UpdateMarker(const pellix::Context&, const Uuid& r, const std::string& status,
                              const std::vector<std::string>& codes, std::optional<model::Time>) override {
    std::lock_guard l(mu);
    // An unknown id is ignored and still reported as Ok, so a late update cannot bring back a
    // marker that was already deleted.
    if (auto it = runs.find(r); it != runs.end()) {
      it->second.status = status;
      it->second.codes = codes;
    }
    return pellix::Ok();
  }
  // Returns a copy taken under the lock, so a test can poll a marker while the worker updates or
  // erases it.
  std::optional<Run> Marker(const Uuid& id) {
    std::lock_guard l(mu);
    if (auto it = runs.find(id); it != runs.end()) return it->second;
    return std::nullopt;
  }
};

// Records notifications as plain text in the order they arrive, so a test can compare the whole
// sequence at once. The lock is needed because the worker may add while the test reads.
class Events : public DeleteNotifier {
 public:
  std::mutex mu;
  std::vector<std::string> seen;
  void Add(std::string s) {
    std::lock_guard l(mu);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> All() {
    std::lock_guard l(mu);
    return seen;
  }
  void OnFailed(const Uuid&, const Uuid&, const std::string& n, const std::optional<pellix::Error>& e) override {
    // Without an error the text ends in a space after the name, as in "failed Photos ".
    Add("failed " + n + " " + (e ? e->message() : std::string()));
  }
  void OnIdle(const Uuid&, const Uuid&, const std::string& n) override { Add("idle " + n); }
  void OnInProgress(const Uuid&, const Uuid&, const std::string& n) override { Add("inProgress " + n); }
  void OnSuccessful(const Uuid&, const Uuid&, const std::string& n) override { Add("successful " + n); }
};

// One object plays both probes; the flags are atomic because the service may ask from another
// thread than the one that sets them.
class Probe : public RestoreActivityProbe, public WriterActivityProbe {
 public:
  std::atomic<bool> restore{false}, cycle{false};
  bool HasActiveRestorationForTask(const Uuid&) override { return restore; }
  bool HasActiveForTask(const Uuid&) override { return cycle; }
};

// A store whose prefix deletion waits until the test lets it go.
class GatedStore : public MemStore {
 public:
  // `entered` tells the test that the worker has reached the cloud step, and `go` lets it
  // continue. A latch cannot be reset and must not be counted below zero, so one store serves a
  // single DeletePrefix call.
  std::latch entered{1};
  std::latch go{1};
  pellix::Status DeletePrefix(const pellix::Context& ctx, std::string_view prefix) override {
    entered.count_down();
    go.wait();
    // The base class is called only after the gate, so the call count stays 0 and the objects stay
    // in place while the worker is held.
    return MemStore::DeletePrefix(ctx, prefix);
  }
};

struct Fixture {
  std::shared_ptr<MemStore> store;
  std::shared_ptr<MemRuns> runs = std::make_shared<MemRuns>();
  std::shared_ptr<Events> events = std::make_shared<Events>();
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();
  std::vector<Uuid> reported;
  std::vector<Uuid> synced;
  // Declared last and so destroyed first: the fixture gives up its reference to the service before
  // the vectors go that the callbacks write to.
  std::shared_ptr<DeleteService> svc;

  explicit Fixture(std::shared_ptr<MemStore> s = std::make_shared<MemStore>()) : store(std::move(s)) {
    svc = *DeleteService::New(store, runs, pellix::logger::Discard(), events, probe, probe, nullptr,
                              [this](const pellix::Context&, const Uuid& id) {
                                reported.push_back(id);
                                return pellix::Ok();
                              });
    svc->remove_task_config = [this](const pellix::Context& ctx, const Uuid& id) {
      return store->DeleteObject(ctx, TaskConfigKey(id));
    };
    svc->sync_config = [this](const Uuid& id) { synced.push_back(id); };
  }
  void Fill() {
    // Two tasks are filled so that a test can see both what a wipe removes and what it must leave:
    // kTask gets its configuration, a manifest, a blob and one old run, kOther a blob with the
    // same name and its own configuration.
    store->Put(TaskConfigKey(kTask), "{}");
    store->Put(TaskPrefix(kTask) + "snapshots/a/manifest.json", "m");
    store->Put(TaskPrefix(kTask) + "blobs/ab/abcd", "b");
    store->Put(TaskPrefix(kOther) + "blobs/ab/abcd", "other");
    store->Put(TaskConfigKey(kOther), "{}");
    // A sibling whose id begins with the task's id text must not be caught by the prefix.
    store->Put("drivebackup/tasks/" + tvorm::ToString(kTask) + "x/task.json", "near");
    runs->runs[kOldRun] = MemRuns::Run{kTask, "schedule", "succeeded", {}};
  }
};

TEST(Wipe, RemovesEveryObjectOfTheTaskAndOnlyThose) {
  Fixture f;
  f.Fill();
  // A lookup of a missing key would yield 0 by itself; starting at 999 makes the later check prove
  // that the wipe really wrote the zero.
  f.runs->usage[kTask] = 999;
  auto id = f.svc->DeleteAllData(pellix::Context::Background(), kTask);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_FALSE(id->is_nil());
  // The returned id only says that the wipe was accepted. The checks below need its end.
  f.svc->Wait(kTask);
  EXPECT_FALSE(f.svc->IsDeletingForTask(kTask));
  EXPECT_FALSE(f.store->Get(TaskConfigKey(kTask)));
  EXPECT_FALSE(f.store->Get(TaskPrefix(kTask) + "snapshots/a/manifest.json"));
  EXPECT_FALSE(f.store->Get(TaskPrefix(kTask) + "blobs/ab/abcd"));
  EXPECT_TRUE(f.store->Get(TaskPrefix(kOther) + "blobs/ab/abcd"));
  EXPECT_TRUE(f.store->Get(TaskConfigKey(kOther)));
  EXPECT_TRUE(f.store->Get("drivebackup/tasks/" + tvorm::ToString(kTask) + "x/task.json"));
  // The task stays, without runs, with zero usage.
  EXPECT_TRUE(f.runs->runs.empty());
  EXPECT_TRUE(f.runs->tasks.contains(kTask));
  EXPECT_EQ(f.runs->usage[kTask], 0);
  EXPECT_EQ(f.runs->restorations_deleted, 1);
  // "idle" comes from the request that was accepted; the resume test further down sees no such
  // event, since its wipe starts from a stored marker.
  EXPECT_EQ(f.events->All(), (std::vector<std::string>{"idle Photos", "inProgress Photos", "successful Photos"}));
  EXPECT_EQ(f.reported, std::vector<Uuid>{kTask});
  EXPECT_EQ(f.synced, std::vector<Uuid>{kTask});
  EXPECT_FALSE(f.svc->IsTaskInDeleteFlow(pellix::Context::Background(), kTask));
}

TEST(Wipe, TaskDeletedByItsOwnerLosesItsRow) {
  Fixture f;
  f.Fill();
  // The owner has already deleted the task, so the wipe's last step also removes the row itself.
  // The other task's row shows that this is limited to the wiped one.
  f.runs->soft_deleted.insert(kTask);
  ASSERT_TRUE(f.svc->DeleteAllData(pellix::Context::Background(), kTask));
  f.svc->Wait(kTask);
  EXPECT_FALSE(f.runs->tasks.contains(kTask));
  EXPECT_TRUE(f.runs->tasks.contains(kOther));
}

TEST(Wipe, RefusedWhileRestoreOrCycleRunsOrAnotherWipe) {
  // The gate keeps the third wipe in flight for as long as the test needs, so the refusal of a
  // second request does not depend on timing.
  auto gated = std::make_shared<GatedStore>();
  Fixture f(gated);
  f.Fill();
  const auto ctx = pellix::Context::Background();
  f.probe->restore = true;
  auto r = f.svc->DeleteAllData(ctx, kTask);
  ASSERT_FALSE(r);
  EXPECT_TRUE(pellix::Is(r.error(), kErrDeleteRestoreInFlight));
  EXPECT_NE(r.error().message().find(tvorm::ToString(kTask)), std::string::npos);
  f.probe->restore = false;
  f.probe->cycle = true;
  r = f.svc->DeleteAllData(ctx, kTask);
  ASSERT_FALSE(r);
  EXPECT_TRUE(pellix::Is(r.error(), kErrDeleteCycleInFlight));
  EXPECT_TRUE(IsConflictError(r.error()));
  f.probe->cycle = false;
  // Refusals change nothing.
  EXPECT_TRUE(f.runs->ListResumableDeletions(ctx)->empty());
  EXPECT_TRUE(f.events->All().empty());

  ASSERT_TRUE(f.svc->DeleteAllData(ctx, kTask));
  // From here the worker is known to be inside the cloud deletion, past the insertion of its
  // marker.
  gated->entered.wait();
  EXPECT_TRUE(f.svc->IsDeletingForTask(kTask));
  EXPECT_TRUE(f.svc->IsTaskInDeleteFlow(ctx, kTask));
  r = f.svc->DeleteAllData(ctx, kTask);
  ASSERT_FALSE(r);
  EXPECT_TRUE(pellix::Is(r.error(), kErrDeleteAlreadyInFlight));
  // Must come before Wait, which would otherwise block for good on a worker that is held at the
  // gate.
  gated->go.count_down();
  f.svc->Wait(kTask);
  EXPECT_FALSE(f.store->Get(TaskConfigKey(kTask)));
}

TEST(Wipe, CloudFailureLeavesAFailedMarkerThatIsRetried) {
  struct Case {
    const char* name;
    pellix::Error err;
    std::string code;
  };
  // An unreachable cloud has a code of its own, while an error the service does not recognise
  // falls back to DELETE_FAILED.
  const std::vector<Case> cases = {
      {"unreachable", pellix::Error(xqs::kErrCloudUnreachable), "CLOUD_UNREACHABLE"},
      {"other", pellix::Error("bucket exploded"), "DELETE_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Fill();
    // Failures are keyed by method name, so only the prefix deletion fails and the other store
    // calls keep working.
    f.store->fail.emplace("DeletePrefix", c.err);
    auto id = f.svc->DeleteAllData(pellix::Context::Background(), kTask);
    ASSERT_TRUE(id);
    f.svc->Wait(kTask);
    auto marker = f.runs->Marker(*id);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->status, "failed");
    EXPECT_EQ(marker->codes, std::vector<std::string>{c.code});
    // The configuration and the old run are still there: nothing after the failed cloud step has
    // been carried out.
    EXPECT_TRUE(f.store->Get(TaskConfigKey(kTask)));
    EXPECT_TRUE(f.runs->runs.contains(kOldRun));
    ASSERT_EQ(f.events->All().size(), 3u);
    EXPECT_TRUE(f.events->All()[2].starts_with("failed Photos"));
    EXPECT_TRUE(f.svc->IsTaskInDeleteFlow(pellix::Context::Background(), kTask));
    EXPECT_TRUE(f.reported.empty());

    // The retry sweeper takes the wipe up again with the same deletion id.
    f.store->fail.clear();
    f.svc->StartRetrySweeper(std::chrono::milliseconds(10));
    // The wait polls for the marker to vanish. The limit of 60 seconds only keeps a broken sweeper
    // from hanging the test; normally the loop ends after a few rounds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (f.runs->Marker(*id) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The marker can be gone a moment before the worker has ended, so the remaining checks wait
    // for the worker too.
    f.svc->Wait(kTask);
    EXPECT_FALSE(f.runs->Marker(*id));
    EXPECT_FALSE(f.store->Get(TaskConfigKey(kTask)));
    EXPECT_TRUE(f.runs->runs.empty());
    f.svc->Shutdown();
  }
}

TEST(Wipe, WipeCutShortByARestartResumesWithItsMarker) {
  const auto ctx = pellix::Context::Background();
  auto runs = std::make_shared<MemRuns>();
  const Uuid marker = U("c1111111-2222-4333-8444-555555555555");
  const Uuid marker2 = U("c2111111-2222-4333-8444-555555555555");
  // Both resumable states are present for the same task, as a wipe cut off in the middle and an
  // earlier one that failed would leave them.
  runs->runs[marker] = MemRuns::Run{kTask, "wipe", "deleting", {}};
  runs->runs[marker2] = MemRuns::Run{kTask, "wipe", "failed", {"DELETE_FAILED"}};
  auto gated = std::make_shared<GatedStore>();
  gated->Put(TaskConfigKey(kTask), "{}");
  gated->Put(TaskConfigKey(kOther), "{}");
  auto events = std::make_shared<Events>();
  // The probes are null and the report callback is empty, so resuming has to work without them.
  auto svc = *DeleteService::New(gated, runs, pellix::logger::Discard(), events, nullptr, nullptr, nullptr, {});
  ASSERT_TRUE(svc->ResumeInFlightDeletions(ctx));
  gated->entered.wait();
  // Two markers of one task start one wipe.
  EXPECT_EQ(gated->CallCount("DeletePrefix"), 0);  // still held at the gate
  EXPECT_TRUE(svc->IsDeletingForTask(kTask));
  gated->go.count_down();
  svc->Wait(kTask);
  EXPECT_FALSE(gated->Get(TaskConfigKey(kTask)));
  EXPECT_TRUE(gated->Get(TaskConfigKey(kOther)));
  // A second wipe for the second marker would have raised this to 2.
  EXPECT_EQ(gated->CallCount("DeletePrefix"), 1);
  // The marker it resumed is gone; the other one went with the task's other runs.
  EXPECT_TRUE(runs->runs.empty());
  EXPECT_EQ(events->All(), (std::vector<std::string>{"inProgress Photos", "successful Photos"}));
}

TEST(Wipe, NoSubscriptionCleansRecordsAndLeavesCloudData) {
  Fixture f;
  f.Fill();
  // A missing subscription is not treated like the failures above: the wipe skips the cloud,
  // cleans the records and ends as successful, leaving the objects.
  f.store->fail.emplace("DeletePrefix", pellix::Error(xqs::kErrNoSubscription));
  ASSERT_TRUE(f.svc->DeleteAllData(pellix::Context::Background(), kTask));
  f.svc->Wait(kTask);
  EXPECT_TRUE(f.store->Get(TaskPrefix(kTask) + "blobs/ab/abcd"));
  EXPECT_TRUE(f.runs->runs.empty());
  EXPECT_EQ(f.events->All().back(), "successful Photos");
}

TEST(Wipe, DatabaseFailureAfterTheCloudKeepsTheMarkerFailed) {
  Fixture f;
  f.Fill();
  // The cloud step succeeds and the first clean-up of the table fails. The marker must survive as
  // "failed", since it is what a later retry starts from.
  f.runs->fail_other_runs = pellix::Error("db down");
  auto id = f.svc->DeleteAllData(pellix::Context::Background(), kTask);
  ASSERT_TRUE(id);
  f.svc->Wait(kTask);
  auto m = f.runs->Marker(*id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, "failed");
  EXPECT_EQ(m->codes, std::vector<std::string>{"cloud wipe succeeded but DB cleanup failed: db down"});
  EXPECT_EQ(f.events->All().back(), "failed Photos cloud wipe succeeded but DB cleanup failed: db down");
}

TEST(Wipe, MarkerInsertFailureReleasesTheTask) {
  Fixture f;
  // The error strikes before the worker starts, so DeleteAllData itself returns it, and the claim
  // on the task must be given back or later requests would be refused as already in flight.
  f.runs->fail_insert = pellix::Error("db down");
  auto r = f.svc->DeleteAllData(pellix::Context::Background(), kTask);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "insert deleting marker: db down");
  EXPECT_FALSE(f.svc->IsDeletingForTask(kTask));
  f.svc->Wait(kTask);  // returns at once
  EXPECT_EQ(f.store->CallCount("DeletePrefix"), 0);
}

TEST(Wipe, ConstructionNeedsItsParts) {
  auto runs = std::make_shared<MemRuns>();
  auto store = std::make_shared<MemStore>();
  auto log = pellix::logger::Discard();
  // One required part is null in each call while the notifier and the probes are null throughout,
  // so the message shows which part is required.
  EXPECT_EQ(DeleteService::New(nullptr, runs, log, nullptr, nullptr, nullptr, nullptr, {}).error().message(),
            "xqsbackup: delete: cloud storage must not be nil");
  EXPECT_EQ(DeleteService::New(store, nullptr, log, nullptr, nullptr, nullptr, nullptr, {}).error().message(),
            "xqsbackup: delete: task-runs store must not be nil");
  EXPECT_EQ(DeleteService::New(store, runs, nullptr, nullptr, nullptr, nullptr, nullptr, {}).error().message(),
            "xqsbackup: delete: logger must not be nil");
}

}  // namespace
}  // namespace tavix::xqsbackup
