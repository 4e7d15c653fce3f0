#include "internal/snapshot/scheduled_run.h"

#include <gtest/gtest.h>

#include "internal/model/modeltest/modeltest.h"
#include "internal/snapshot/errors/errors.h"
#include "pkg/tvorm/codec.h"

namespace tavix::snapshot {
namespace {

// Keeps what each call delivered, in order, and accepts every activity.
class RecordingReporter final : public ScheduledRunReporter {
 public:
  struct Notice {
    bool personal;
    std::string code;
  };
  std::vector<Notice> notices;
  std::vector<std::pair<model::Uuid, model::Uuid>> activities;  // acting user, drive id
  std::vector<ScheduledTakeEvent> events;
  void NotifyClients(bool personal, const ScheduledDrive&, const model::Snapshot&, const std::string& code) override {
    notices.push_back({personal, code});
  }
  pellix::Status ReportTakeSnapshot(const model::Uuid& user, const model::Uuid& drive, const model::Snapshot&,
                                    bool) override {
    activities.emplace_back(user, drive);
    return pellix::Ok();
  }
  void ReportEvent(bool, const ScheduledDrive&, const ScheduledTakeEvent& e) override { events.push_back(e); }
};

// Ends every take at once with a chosen result.
class ImmediateStarter final : public TakeStarter {
 public:
  // While this holds a failure, TakeSnapshot returns it without recording anything or calling
  // done, so no completion takes place.
  pellix::Status refuse = pellix::Ok();  // a failure before the take starts
  pellix::Status result = pellix::Ok();
  std::vector<std::string> triggers;
  std::vector<model::Snapshot> snapshots;
  pellix::Status TakeSnapshot(bool, const ScheduledDrive&, std::string_view trigger, const model::Snapshot& s,
                              task::Callback done) override {
    if (!refuse) return refuse;
    triggers.emplace_back(trigger);
    snapshots.push_back(s);
    // Passes the same snapshot back as the stored one, so the id comparison in Completed finds a
    // match. The call returns success even when result is a failure, because the take did start.
    done(result, {s});
    return pellix::Ok();
  }
};

// Records the ids whose jobs were removed, which lets a test tell a dropped job from one that was
// kept.
class RecordingSchedules final : public core::ScheduleManager {
 public:
  std::vector<model::Uuid> unset;
  pellix::Status ApplySchedule(const model::Uuid&, const model::SnapshotSchedule&, std::function<void()>) override {
    return pellix::Ok();
  }
  pellix::Status UnsetSchedule(const model::Uuid& id) override {
    unset.push_back(id);
    return pellix::Ok();
  }
};

class ScheduledRunTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    // The base setup comes first, since the inserts below need the database it prepares.
    MigratedTest::SetUp();
    Exec("INSERT INTO users (id, created_at, updated_at, username, applied_policy_id) VALUES ($1::uuid, now(), now(), 'alice', $2::uuid)",
         tvorm::ToString(user_), tvorm::ToString(policy_));
    Exec("INSERT INTO shared_drives (id, created_at, updated_at, quota, name) VALUES ($1::uuid, now(), now(), 0, 'Team')",
         tvorm::ToString(sd_));
  }
  void TearDown() override {
    // The rows use fixed names, so each test removes its own by id and leaves nothing for the next
    // one to meet.
    Exec("DELETE FROM users WHERE id = $1::uuid", tvorm::ToString(user_));
    Exec("DELETE FROM shared_drives WHERE id = $1::uuid", tvorm::ToString(sd_));
  }
  // With identity_ok false just the name lookup fails, while the personal drive id is still found,
  // so the two failures can be told apart. The lambda reads pd_ through the fixture, which must
  // outlive the returned object.
  std::unique_ptr<ScheduledJobs> Jobs(bool personal, bool identity_ok = true) {
    PersonalFacts facts{
        .display_name = [identity_ok](const model::Uuid&) -> pellix::Result<std::string> {
          if (!identity_ok) return pellix::Fail(pellix::Error(pellix::Kind::kUnavailable, "identity away"));
          return std::string("Alice Liddell");
        },
        .personal_drive_id = [this](const model::Uuid&) -> pellix::Result<model::Uuid> { return pd_; },
    };
    return std::make_unique<ScheduledJobs>(personal, Db(), starter_, reporter_, schedules_, facts,
                                           pellix::logger::Discard());
  }

  model::Uuid user_ = tvorm::NewUuid(), policy_ = tvorm::NewUuid(), sd_ = tvorm::NewUuid(), pd_ = tvorm::NewUuid();
  std::shared_ptr<ImmediateStarter> starter_ = std::make_shared<ImmediateStarter>();
  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
  std::shared_ptr<RecordingSchedules> schedules_ = std::make_shared<RecordingSchedules>();
};

struct OutcomeCase {
  const char* name;
  std::optional<pellix::Error> error;  // none: success
  // Left empty where the code is not compared.
  std::string code;
  std::string legacy_personal, legacy_shared, message;
};

// Each outcome runs once as a personal and once as a shared drive. A storage-low pause reports the
// code E_UNKNOWN but the storage-full event, since the code and the event are derived separately.
// The last case joins both errors with the storage one first, and the retention event still wins,
// so the order inside the joined error does not matter.
TEST_F(ScheduledRunTest, OutcomeTable) {
  const std::vector<OutcomeCase> cases = {
      {"success", std::nullopt, "", "scheduledPersonalDriveSnapshotTaken", "scheduledSharedDriveSnapshotTaken",
       "SnapshotCreatedScheduledV1"},
      {"retention", pellix::Wrap(errors::kErrRetention, "take"), "E_FAILED_RETENTION_COND",
       "scheduledPersonalDriveSnapshotFailedAllLocked", "scheduledSharedDriveSnapshotFailedAllLocked",
       "SnapshotCreationFailedSnapshotsLockedV1"},
      {"storage full", pellix::Error(errors::kErrStoragePoolFull), "E_STORAGE_POOL_FULL",
       "scheduledPersonalDriveSnapshotFailedStorageFull", "scheduledSharedDriveSnapshotFailedStorageFull",
       "SnapshotCreationFailedInsufficientStorageV1"},
      {"storage low pause", errors::NewPausedError("ErrSnapshotStorageLow"), "E_UNKNOWN",
       "scheduledPersonalDriveSnapshotFailedStorageFull", "scheduledSharedDriveSnapshotFailedStorageFull",
       "SnapshotCreationFailedInsufficientStorageV1"},
      {"another failure", pellix::Error(errors::kErrTimeout), "E_SNAPSHOT_TIMEOUT", "", "", ""},
      {"retention before storage", pellix::Join({pellix::Error(errors::kErrStoragePoolFull), pellix::Error(errors::kErrRetention)}),
       "", "scheduledPersonalDriveSnapshotFailedAllLocked", "scheduledSharedDriveSnapshotFailedAllLocked",
       "SnapshotCreationFailedSnapshotsLockedV1"},
  };
  for (const auto& c : cases) {
    for (bool personal : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (personal ? " personal" : " shared"));
      *reporter_ = RecordingReporter();
      // The failure is set as the result of the take and not as a refusal, so it reaches Completed
      // and not the return value of Run.
      starter_->result = c.error ? pellix::Status(pellix::Fail(*c.error)) : pellix::Status(pellix::Ok());
      auto jobs = Jobs(personal);
      // Succeeds for the failing outcomes as well, because Run reports whether the take started.
      ASSERT_TRUE(jobs->Run(personal ? user_ : sd_));
      EXPECT_EQ(starter_->triggers.back(), "schedule");
      EXPECT_EQ(starter_->snapshots.back().description, "Scheduled Snapshot");
      EXPECT_FALSE(starter_->snapshots.back().locked);
      // Clients and file activity hear of every attempt, as the nil user.
      ASSERT_EQ(reporter_->notices.size(), 1u);
      if (!c.code.empty()) {
        EXPECT_EQ(reporter_->notices[0].code, c.code);
      }
      ASSERT_EQ(reporter_->activities.size(), 1u);
      EXPECT_EQ(reporter_->activities[0].first, model::Uuid{});
      // Personal activity is filed under the id from the drive lookup, not under the user id; a
      // shared drive uses its own id.
      EXPECT_EQ(reporter_->activities[0].second, personal ? pd_ : sd_);
      const auto& legacy = personal ? c.legacy_personal : c.legacy_shared;
      // An outcome without a legacy name must leave the event list empty, although the notice and
      // the activity above were still recorded.
      if (legacy.empty()) {
        EXPECT_TRUE(reporter_->events.empty());
        continue;
      }
      ASSERT_EQ(reporter_->events.size(), 1u);
      const auto& e = reporter_->events[0];
      EXPECT_EQ(e.legacy_name, legacy);
      EXPECT_EQ(e.message, c.message);
      EXPECT_EQ(e.drive_label, personal ? "Alice Liddell's personal drive" : "Team");
      // The panel id of a personal drive is the applied_policy_id of the user's row, here policy_.
      EXPECT_EQ(e.panel_id, tvorm::ToString(personal ? policy_ : sd_));
      EXPECT_EQ(e.snapshots.size(), c.error ? 0u : 1u);
    }
  }
}

// The notice and the activity come before the name lookup in Completed, so they survive its
// failure. Run itself still succeeds.
TEST_F(ScheduledRunTest, IdentityFailureSkipsOnlyTheEvent) {
  auto jobs = Jobs(true, /*identity_ok=*/false);
  ASSERT_TRUE(jobs->Run(user_));
  EXPECT_EQ(reporter_->notices.size(), 1u);
  EXPECT_EQ(reporter_->activities.size(), 1u);
  EXPECT_TRUE(reporter_->events.empty());
}

TEST_F(ScheduledRunTest, VanishedDriveRemovesItsJob) {
  for (bool personal : {true, false}) {
    schedules_->unset.clear();
    // A fresh id with no row in either table stands for a drive deleted after its job was
    // registered.
    const auto gone = tvorm::NewUuid();
    auto jobs = Jobs(personal);
    auto st = jobs->Run(gone);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), personal ? "user: not found" : "shared drive: not found");
    // Run alone leaves the schedules untouched, so the single recorded id comes from this call.
    // The missing row stops the run before the take, which is why no notice appears.
    jobs->RunAndHandle(gone);
    EXPECT_EQ(schedules_->unset, std::vector<model::Uuid>{gone});
    EXPECT_TRUE(reporter_->notices.empty());
  }
}

// The two refusals take different branches of RunAndHandle: the pause is logged as a warning, and
// the concurrency error falls through to the general error log. Neither removes the job, and with
// done not called, clients hear nothing.
TEST_F(ScheduledRunTest, PauseOrRefusalKeepsTheJob) {
  starter_->refuse = pellix::Fail(errors::NewPausedError("ErrSnapshotDeletionQueueFull"));
  Jobs(false)->RunAndHandle(sd_);
  starter_->refuse = pellix::Fail(errors::kErrConcurrent);
  Jobs(true)->RunAndHandle(user_);
  EXPECT_TRUE(schedules_->unset.empty());
  EXPECT_TRUE(reporter_->notices.empty());
}

}  // namespace
}  // namespace tavix::snapshot
