#include "internal/subvol/hard_retention.h"

#include <gtest/gtest.h>

#include "internal/tvdc/snapshot/snapshot.h"
#include "pellix/clock/clock.h"
#include "pkg/tvorm/codec.h"

namespace tavix::subvol {
namespace {

// A drive's controller as hard retention sees it, with switches for its failures.
class FakeDrive final : public HardRetentionDrive {
 public:
  explicit FakeDrive(bool personal) : personal_(personal) {}
  bool Personal() const override { return personal_; }
  std::string DriveID() const override { return tvorm::ToString(id); }
  pellix::Result<bool> Paused(const pellix::Context&) override {
    if (fail_read) return pellix::Failf("db down");
    return paused;
  }
  pellix::Status SetPaused(const pellix::Context&, bool p) override {
    ++upserts;
    if (fail_pause && p) return pellix::Failf("upsert refused");
    if (resume_failures > 0 && !p) {
      --resume_failures;
      return pellix::Failf("concurrent save");
    }
    if (setting_gone && !p) return pellix::Fail(pellix::Error(pellix::Kind::kNotFound, "snapshot setting: not found"));
    paused = p;
    return pellix::Ok();
  }
  pellix::Result<std::optional<std::string>> OldestDeletable(const pellix::Context&) override {
    if (fail_victim) return pellix::Failf("list failed");
    return victim;
  }
  pellix::Result<bool> DeletePrioritized(const pellix::Context&, const std::string& snapshot_id,
                                         DeleteFailed failed) override {
    deleted.push_back(snapshot_id);
    report_failure = std::move(failed);
    if (fail_delete) return pellix::Failf("pool gate closed");
    return !folder_gone;
  }
  pellix::Status TakeAgain(const pellix::Context&) override {
    ++takes;
    if (fail_take) return pellix::Failf("take failed");
    return pellix::Ok();
  }
  void RetakeFailed(const pellix::Error& err) override { told.push_back(err.message()); }

  tvorm::Uuid id = tvorm::NewUuid();
  bool personal_;
  bool paused = false;
  std::optional<std::string> victim = "snap-oldest";
  bool fail_read = false, fail_pause = false, fail_victim = false, fail_delete = false, fail_take = false;
  bool folder_gone = false;   // the delete queues no deferred deletion
  bool setting_gone = false;  // the setting went while the drive waited
  int resume_failures = 0;    // resumes that fail before one is stored
  int upserts = 0, takes = 0;
  std::vector<std::string> deleted;
  std::vector<std::string> told;  // what the retake's failures told the caller
  DeleteFailed report_failure;    // what the last delete was given to report a later failure
};

TEST(NeedsHardRetention, Limits) {
  struct Case {
    std::int64_t system, drive, max;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{4095, 2, 3, false},
                                         {4096, 0, 3, true},
                                         {5000, 0, 3, true},
                                         {10, 3, 3, true},
                                         {10, 4, 3, true},
                                         {10, 2, 3, false}}) {
    EXPECT_EQ(NeedsHardRetention(c.system, c.drive, c.max), c.want) << c.system << " " << c.drive << " " << c.max;
  }
}

TEST(DoHardRetention, FailuresLeaveTheDriveAsItWas) {
  struct Case {
    std::string what;
    bool personal;
    std::function<void(FakeDrive&)> arrange;
    std::string want_error;      // the text the error starts with
    bool paused_after;
    int upserts;
    bool hook_after;
  };
  const std::vector<Case> cases{
      {"setting unreadable", true, [](FakeDrive& d) { d.fail_read = true; }, "get snapshot setting: db down", false, 0, false},
      {"paused already", true, [](FakeDrive& d) { d.paused = true; }, "paused already", true, 0, false},
      {"pausing fails", true, [](FakeDrive& d) { d.fail_pause = true; }, "pause snapshot: upsert refused", false, 1, false},
      {"every snapshot locked", true, [](FakeDrive& d) { d.victim.reset(); }, "snapshot retention can't be performed",
       false, 2, false},
      {"personal victim lookup fails", true, [](FakeDrive& d) { d.fail_victim = true; },
       "get oldest unlocked snapshot: list failed", false, 2, false},
      {"shared victim lookup fails", false, [](FakeDrive& d) { d.fail_victim = true; },
       "get oldest reapable snapshot: list failed", false, 2, false},
      // The failed delete also takes back its hook: a later take is not stuck at "paused already".
      {"personal delete fails", true, [](FakeDrive& d) { d.fail_delete = true; },
       "delete oldest unlocked snapshot: pool gate closed", false, 2, false},
      {"shared delete fails", false, [](FakeDrive& d) { d.fail_delete = true; },
       "delete oldest reapable snapshot: pool gate closed", false, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto drive = std::make_shared<FakeDrive>(c.personal);
    c.arrange(*drive);
    HardRetentionHooks hooks(pellix::logger::Discard());
    auto st = DoHardRetention(pellix::Context::Background(), pellix::logger::Discard(), drive, hooks);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.want_error)) << st.error().message();
    EXPECT_EQ(drive->paused, c.paused_after);
    EXPECT_EQ(drive->upserts, c.upserts);
    EXPECT_EQ(hooks.Has(drive->DriveID()), c.hook_after);
    EXPECT_EQ(drive->takes, 0);
  }
}

TEST(DoHardRetention, AHookAlreadyWaitingKeepsTheDrivePaused) {
  auto drive = std::make_shared<FakeDrive>(false);
  HardRetentionHooks hooks(pellix::logger::Discard());
  int earlier = 0;
  ASSERT_TRUE(hooks.Register(drive->DriveID(), [&](const std::optional<pellix::Error>&) {
    ++earlier;
    return true;
  }));
  auto st = DoHardRetention(pellix::Context::Background(), pellix::logger::Discard(), drive, hooks);
  ASSERT_FALSE(st);
  EXPECT_TRUE(pellix::Is(st.error(), kErrPausedAlready));
  EXPECT_TRUE(drive->paused);
  EXPECT_TRUE(drive->deleted.empty());
  // The earlier hook is the one that runs.
  hooks.OnDeletionComplete(tvdc::snapshot::DeferredDeletionName(true, false, drive->id), true);
  EXPECT_EQ(earlier, 1);
  EXPECT_FALSE(hooks.Has(drive->DriveID()));
}

TEST(DoHardRetention, TheDeletionOfTheDriveResumesAndTakes) {
  for (bool personal : {true, false}) {
    SCOPED_TRACE(personal ? "personal" : "shared");
    auto drive = std::make_shared<FakeDrive>(personal);
    HardRetentionHooks hooks(pellix::logger::Discard());
    ASSERT_TRUE(DoHardRetention(pellix::Context::Background(), pellix::logger::Discard(), drive, hooks));
    EXPECT_TRUE(drive->paused);
    EXPECT_EQ(drive->deleted, std::vector<std::string>{"snap-oldest"});
    EXPECT_TRUE(hooks.Has(drive->DriveID()));
    EXPECT_EQ(drive->takes, 0) << "the take waits for the deletion";

    // Another drive's deletion, a name of no snapshot deletion, an older deletion of the
    // drive without the priority marker and a failed (retried) run of the awaited one
    // make no room: nothing changes.
    hooks.OnDeletionComplete(tvdc::snapshot::DeferredDeletionName(true, personal, tvorm::NewUuid()), true);
    hooks.OnDeletionComplete("trash-123", true);
    hooks.OnDeletionComplete(tvdc::snapshot::DeferredDeletionName(false, personal, drive->id), true);
    hooks.OnDeletionComplete(tvdc::snapshot::DeferredDeletionName(true, personal, drive->id), false);
    EXPECT_EQ(drive->takes, 0);
    EXPECT_TRUE(drive->paused);
    EXPECT_TRUE(hooks.Has(drive->DriveID()));

    hooks.OnDeletionComplete(tvdc::snapshot::DeferredDeletionName(true, personal, drive->id), true);
    EXPECT_FALSE(drive->paused);
    EXPECT_EQ(drive->takes, 1);
    EXPECT_FALSE(hooks.Has(drive->DriveID()));
    hooks.OnDeletionComplete(tvdc::snapshot::DeferredDeletionName(true, personal, drive->id), true);
    EXPECT_EQ(drive->takes, 1) << "the hook runs once";
  }
}

TEST(DoHardRetention, AFailingHookIsRemovedAllTheSame) {
  auto drive = std::make_shared<FakeDrive>(true);
  drive->fail_take = true;
  HardRetentionHooks hooks(pellix::logger::Discard());
  ASSERT_TRUE(DoHardRetention(pellix::Context::Background(), pellix::logger::Discard(), drive, hooks));
  hooks.OnDeletionComplete(tvdc::snapshot::DeferredDeletionName(true, true, drive->id), true);
  EXPECT_EQ(drive->takes, 1);
  EXPECT_FALSE(drive->paused) << "resumed before the take";
  EXPECT_FALSE(hooks.Has(drive->DriveID()));
  EXPECT_EQ(drive->told, std::vector<std::string>{"take new snapshot after hard retention: take failed"});
}

// Nothing to wait for: the snapshot's folder was gone, so no deferred deletion will come.
TEST(DoHardRetention, AGoneFolderResumesAndTakesAtOnce) {
  for (bool personal : {true, false}) {
    SCOPED_TRACE(personal ? "personal" : "shared");
    auto drive = std::make_shared<FakeDrive>(personal);
    drive->folder_gone = true;
    HardRetentionHooks hooks(pellix::logger::Discard());
    ASSERT_TRUE(DoHardRetention(pellix::Context::Background(), pellix::logger::Discard(), drive, hooks));
    EXPECT_EQ(drive->deleted, std::vector<std::string>{"snap-oldest"});
    EXPECT_FALSE(drive->paused);
    EXPECT_EQ(drive->takes, 1);
    EXPECT_FALSE(hooks.Has(drive->DriveID()));
    EXPECT_TRUE(drive->told.empty());
  }
}

// The deletion never completes (the configuration service refused it, or its background
// run was not started): the deadline resumes the schedule and tells the caller, once.
TEST(DoHardRetention, TheDeadlineResumesAndTellsTheCaller) {
  pellix::clock::FakeClock clock;
  auto drive = std::make_shared<FakeDrive>(false);
  HardRetentionHooks hooks(pellix::logger::Discard(), &clock, std::chrono::minutes(10));
  ASSERT_TRUE(DoHardRetention(pellix::Context::Background(), pellix::logger::Discard(), drive, hooks));
  clock.Advance(std::chrono::minutes(9));
  hooks.Expire();
  EXPECT_TRUE(drive->paused) << "not due yet";
  EXPECT_TRUE(hooks.Has(drive->DriveID()));
  clock.Advance(std::chrono::minutes(1));
  hooks.Expire();
  EXPECT_FALSE(drive->paused);
  EXPECT_FALSE(hooks.Has(drive->DriveID()));
  EXPECT_EQ(drive->takes, 0) << "no room was made";
  EXPECT_EQ(drive->told, std::vector<std::string>{"hard retention timed out"});
  // A later completion finds no hook, and the next take may make room again.
  hooks.OnDeletionComplete(tvdc::snapshot::DeferredDeletionName(true, false, drive->id), true);
  EXPECT_EQ(drive->takes, 0);
  EXPECT_TRUE(DoHardRetention(pellix::Context::Background(), pellix::logger::Discard(), drive, hooks));
}

// The delete was accepted but its deferred deletion never came to be (the configuration
// service refused to move the snapshot, or its background run did not start): the wait
// ends at once, the schedule is resumed and the caller told why, without waiting for the
// deadline.
TEST(DoHardRetention, AFailedHandOverEndsTheWaitAtOnce) {
  struct Case {
    std::string what;
    int resume_failures;
    std::vector<std::string> told;
  };
  const std::vector<Case> cases{
      {"resumed at once", 0, {"delete snapshot resources: refused"}},
      // The caller learns the failure at once; the resume is retried on the next sweep.
      {"the first resume fails", 1, {"delete snapshot resources: refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pellix::clock::FakeClock clock;
    auto drive = std::make_shared<FakeDrive>(false);
    drive->resume_failures = c.resume_failures;
    HardRetentionHooks hooks(pellix::logger::Discard(), &clock, std::chrono::minutes(10));
    ASSERT_TRUE(DoHardRetention(pellix::Context::Background(), pellix::logger::Discard(), drive, hooks));
    ASSERT_TRUE(drive->report_failure);
    drive->report_failure(pellix::Error(pellix::Kind::kInternal, "delete snapshot resources: refused"));
    EXPECT_EQ(drive->told, c.told);
    EXPECT_EQ(drive->takes, 0) << "no room was made";
    if (c.resume_failures > 0) {
      EXPECT_TRUE(drive->paused);
      EXPECT_TRUE(hooks.Has(drive->DriveID()));
      hooks.Expire();  // the next sweep, long before the deadline
    }
    EXPECT_FALSE(drive->paused);
    EXPECT_FALSE(hooks.Has(drive->DriveID()));
    EXPECT_EQ(drive->told, c.told) << "told once";
    // The next take may make room again.
    EXPECT_TRUE(DoHardRetention(pellix::Context::Background(), pellix::logger::Discard(), drive, hooks));
  }
}

// The report of an earlier wait's delete, coming late, leaves the drive's next wait alone.
TEST(DoHardRetention, AnEarlierWaitsFailureLeavesTheNextWaitAlone) {
  pellix::clock::FakeClock clock;
  auto drive = std::make_shared<FakeDrive>(false);
  HardRetentionHooks hooks(pellix::logger::Discard(), &clock, std::chrono::minutes(10));
  ASSERT_TRUE(DoHardRetention(pellix::Context::Background(), pellix::logger::Discard(), drive, hooks));
  DeleteFailed first = drive->report_failure;
  clock.Advance(std::chrono::minutes(10));
  hooks.Expire();  // the first wait ends at its deadline
  ASSERT_EQ(drive->told, std::vector<std::string>{"hard retention timed out"});
  ASSERT_TRUE(DoHardRetention(pellix::Context::Background(), pellix::logger::Discard(), drive, hooks));
  first(pellix::Error(pellix::Kind::kInternal, "the first hand-over failed"));
  EXPECT_TRUE(drive->paused) << "the second wait goes on";
  EXPECT_TRUE(hooks.Has(drive->DriveID()));
  EXPECT_EQ(drive->told.size(), 1u);
  hooks.OnDeletionComplete(tvdc::snapshot::DeferredDeletionName(true, false, drive->id), true);
  EXPECT_EQ(drive->takes, 1) << "the second wait's deletion takes the snapshot";
}

// A failure reported after the hook ran, or after the hooks are gone, changes nothing.
TEST(DoHardRetention, ALateFailureReportChangesNothing) {
  auto drive = std::make_shared<FakeDrive>(true);
  DeleteFailed report;
  {
    HardRetentionHooks hooks(pellix::logger::Discard());
    ASSERT_TRUE(DoHardRetention(pellix::Context::Background(), pellix::logger::Discard(), drive, hooks));
    report = drive->report_failure;
    hooks.OnDeletionComplete(tvdc::snapshot::DeferredDeletionName(true, true, drive->id), true);
    ASSERT_EQ(drive->takes, 1);
    report(pellix::Error(pellix::Kind::kInternal, "late"));
    EXPECT_TRUE(drive->told.empty());
    ASSERT_TRUE(DoHardRetention(pellix::Context::Background(), pellix::logger::Discard(), drive, hooks));
    EXPECT_TRUE(drive->paused);
  }
  drive->report_failure(pellix::Error(pellix::Kind::kInternal, "after the hooks"));
  EXPECT_TRUE(drive->told.empty());
  EXPECT_EQ(drive->takes, 1);
}

// A resume that is not stored keeps the hook; the sweeps after the deadline try again
// until it is, and only then does the retake (or the timeout) follow.
TEST(DoHardRetention, AFailedResumeIsRetriedAfterTheDeadline) {
  struct Case {
    std::string what;
    bool deletion_completes;  // the awaited deletion ended before the deadline
    int resume_failures;
    int takes;
    std::vector<std::string> told;
  };
  const std::vector<Case> cases{
      {"deletion done, one resume fails", true, 1, 1, {}},
      // Past the deadline the caller is told the resume's failure, once; the schedule is
      // still resumed on a later sweep.
      {"deletion done, resumes fail past the deadline", true, 2, 0, {"restart snapshot: concurrent save"}},
      {"no deletion, the first resume at the deadline fails", false, 1, 0, {"hard retention timed out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pellix::clock::FakeClock clock;
    auto drive = std::make_shared<FakeDrive>(true);
    HardRetentionHooks hooks(pellix::logger::Discard(), &clock, std::chrono::minutes(10));
    ASSERT_TRUE(DoHardRetention(pellix::Context::Background(), pellix::logger::Discard(), drive, hooks));
    drive->resume_failures = c.resume_failures;
    if (c.deletion_completes) {
      hooks.OnDeletionComplete(tvdc::snapshot::DeferredDeletionName(true, true, drive->id), true);
      EXPECT_TRUE(drive->paused);
      EXPECT_TRUE(hooks.Has(drive->DriveID())) << "kept until the resume is stored";
      EXPECT_EQ(drive->takes, 0);
    }
    clock.Advance(std::chrono::minutes(10));
    for (int i = 0; i < 3 && hooks.Has(drive->DriveID()); ++i) hooks.Expire();
    EXPECT_FALSE(drive->paused);
    EXPECT_FALSE(hooks.Has(drive->DriveID()));
    EXPECT_EQ(drive->takes, c.takes);
    EXPECT_EQ(drive->told, c.told);
  }
}

// The setting went while the drive waited: nothing is left paused, the caller learns why.
TEST(DoHardRetention, ASettingGoneMeanwhileEndsTheWaitAndTellsTheCaller) {
  auto drive = std::make_shared<FakeDrive>(false);
  HardRetentionHooks hooks(pellix::logger::Discard());
  ASSERT_TRUE(DoHardRetention(pellix::Context::Background(), pellix::logger::Discard(), drive, hooks));
  drive->setting_gone = true;
  hooks.OnDeletionComplete(tvdc::snapshot::DeferredDeletionName(true, false, drive->id), true);
  EXPECT_EQ(drive->takes, 0);
  EXPECT_FALSE(hooks.Has(drive->DriveID()));
  EXPECT_EQ(drive->told, std::vector<std::string>{"restart snapshot: snapshot setting: not found"});
  // A retake that went ahead tells nothing here: its own callback reports.
  auto ok = std::make_shared<FakeDrive>(true);
  ASSERT_TRUE(DoHardRetention(pellix::Context::Background(), pellix::logger::Discard(), ok, hooks));
  hooks.OnDeletionComplete(tvdc::snapshot::DeferredDeletionName(true, true, ok->id), true);
  EXPECT_EQ(ok->takes, 1);
  EXPECT_TRUE(ok->told.empty());
}

}  // namespace
}  // namespace tavix::subvol
