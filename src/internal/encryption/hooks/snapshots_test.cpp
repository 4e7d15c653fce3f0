// The hooks over the real snapshot manager and its controllers, on PostgreSQL: the
// schedule of a drive is switched off for its task and on again after it, in the stored
// setting itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/encryption/hooks/hooks.h"
#include "internal/model/modeltest/modeltest.h"
#include "internal/snapshot/facts_test.h"
#include "internal/snapshot/manager.h"
#include "internal/snapshot/testing/quiet_deps.h"
#include "pkg/tvorm/codec.h"

namespace tavix::encryption::hooks {
namespace {

// The collaborators these tests do not look at, each doing nothing.
struct NoShares final : PersonalDriveShares, SharedDriveShares {
  pellix::Status EnableSambaConnection(const std::string&) override { return pellix::Ok(); }
  pellix::Status DisableSambaConnection(const std::string&) override { return pellix::Ok(); }
  pellix::Status EnableSambaConnection(const pellix::Context&, const std::string&) override { return pellix::Ok(); }
  pellix::Status DisableSambaConnection(const pellix::Context&, const std::string&) override { return pellix::Ok(); }
  pellix::Status DisableNFSConnection(const pellix::Context&, const std::string&) override { return pellix::Ok(); }
};
struct NoGate final : drivegate::Blocker {
  void CancelAndLockProcessingByDrive(const tvpath::DrivePath&, std::string_view) override {}
  void UnlockProcessingByDrive(const tvpath::DrivePath&) override {}
};
struct NoLocks final : EncryptionLocks {
  pellix::Status AddEncryptionLock(const pellix::Context&, const std::string&) override { return pellix::Ok(); }
  pellix::Status AddDecryptionLock(const pellix::Context&, const std::string&) override { return pellix::Ok(); }
};

// Runs the encrypt and decrypt hooks against a real snapshot::Manager, with the outcome read back
// from PostgreSQL. SetUp adds a shared drive and builds the manager, each test stores a setting if
// it needs one, and TearDown removes both rows again.
class HooksOnSnapshotManagerTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // Two letters plus the first eight characters of the drive's id give a ten-character name that
    // differs between runs, so a row left by another run is unlikely to clash. The tests build
    // their path helper from this same name.
    name_ = "hk" + tvorm::ToString(drive_).substr(0, 8);
    Exec("INSERT INTO shared_drives (id, created_at, updated_at, quota, name) VALUES ($1::uuid, now(), now(), 0, $2)",
         tvorm::ToString(drive_), name_);
    snapshot::ManagerDeps d{.db = Db(),
                            .logger = pellix::logger::Discard(),
                            .cron = cron::New(pellix::logger::Discard()),
                            .system = std::make_shared<snapshot::testing::SetUpSystem>(),
                            .pools = std::make_shared<snapshot::testing::OneProvisionedPool>(),
                            .cleaner = snapshot::cleaner::NewResourceCleaner(Db(), nullptr, pellix::logger::Discard()),
                            .storage_kind = "btrfs"};
    // Every drive resolves to pool p1, whatever arguments the manager passes, so no pool lookup
    // can fail here.
    d.pool_of = [](bool, const std::string&) -> pellix::Result<std::string> { return std::string("p1"); };
    // Has to come before the move below, since d is handed over to the manager there and is not to
    // be used afterwards.
    snapshot::snapshottest::QuietCollaborators(d);
    manager_ = std::make_shared<snapshot::Manager>(std::move(d));
  }
  void TearDown() override {
    // The fixture gives up its manager before the rows go. The setting is deleted ahead of the
    // drive because it refers to the drive by id.
    manager_.reset();
    Exec("DELETE FROM shared_drive_snapshot_settings WHERE shared_drive_id = $1::uuid", tvorm::ToString(drive_));
    Exec("DELETE FROM shared_drives WHERE id = $1::uuid", tvorm::ToString(drive_));
  }
  // Only the switch varies. The limit is fixed at 5, so that Stored() can show whether an update
  // touched more than the switch.
  void StoreSetting(bool enable) {
    Exec(
        "INSERT INTO shared_drive_snapshot_settings (id, created_at, updated_at, schedule_interval, schedule_weekdays, "
        "schedule_monthdays, schedule_first_run_time, schedule_last_run_time, schedule_enable, paused, max_snapshots, "
        "shared_drive_id) VALUES (gen_random_uuid(), now(), now(), 60, '1,3,5', '', '01:00', '23:00', $1, false, 5, "
        "$2::uuid)",
        enable, tvorm::ToString(drive_));
  }
  // The stored switch and limit of the drive's setting ("none" without one).
  std::string Stored() {
    // Both columns are cast to text and joined, so an enabled setting with limit 5 reads as
    // "true/5".
    auto rows = Strings(
        "SELECT schedule_enable::text || '/' || max_snapshots::text FROM shared_drive_snapshot_settings "
        "WHERE shared_drive_id = '" +
        tvorm::ToString(drive_) + "'");
    return rows.empty() ? "none" : rows.front();
  }
  // Only the snapshot controllers are real. One NoShares object fills both share fields, and every
  // hook built in a test logs to the same writer_, which Errors() reads.
  Deps MakeDeps() {
    auto shares = std::make_shared<NoShares>();
    return {.log = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, writer_),
            .personal_drives = shares,
            .shared_drives = shares,
            .snapshots = SnapshotManagerControllers(manager_),
            .thumbnails = std::make_shared<NoGate>(),
            .streaming = std::make_shared<NoGate>(),
            .encryptor = std::make_shared<NoLocks>(),
            .settle = [] {}};
  }
  // Picks lines by their level tag. The writer is never cleared, so this covers everything logged
  // since the fixture was created.
  std::vector<std::string> Errors() const {
    std::vector<std::string> out;
    for (const auto& l : writer_->Lines()) {
      if (l.find("[error]") != std::string::npos || l.find("[warning]") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // GoogleTest creates a new fixture object for each test, so each test works on a drive id of its
  // own.
  model::Uuid drive_ = tvorm::NewUuid();
  std::string name_;
  std::shared_ptr<snapshot::Manager> manager_;
  std::shared_ptr<pellix::logger::MemoryWriter> writer_ = std::make_shared<pellix::logger::MemoryWriter>();
};

TEST_F(HooksOnSnapshotManagerTest, EnabledScheduleIsOffDuringTheTaskAndOnAfterIt) {
  StoreSetting(true);
  auto hook = NewEncryptHook(MakeDeps());
  auto ph = drivepath::NewPathHelperFromSharedDrive(name_, "/");
  ASSERT_TRUE(ph) << ph.error().message();
  hook->PreQueue(drive_, *ph);
  hook->PreRun(drive_, *ph);
  // Read after both PreQueue and PreRun, so this pins their combined effect and not which of the
  // two did it. The 5 shows that the limit survives the switch.
  EXPECT_EQ(Stored(), "false/5");
  hook->PostRun(drive_, *ph);
  EXPECT_EQ(Stored(), "true/5");
  EXPECT_THAT(Errors(), ::testing::IsEmpty());
  const auto id = tvorm::ToString(drive_);
  // A superset match lets the hook log other lines too, in any order. Only these two messages are
  // required.
  EXPECT_THAT(
      writer_->Lines(),
      ::testing::IsSupersetOf({::testing::HasSubstr("delete snapshots of shared drive " + id + " in pre hook successfully"),
                               ::testing::HasSubstr("delete snapshots of shared drive " + id + " in post hook successfully")}));
}

TEST_F(HooksOnSnapshotManagerTest, DisabledOrMissingSettingIsLeftAloneQuietly) {
  // The first pass stores a disabled setting, so want is "false/5". The second stores none, so
  // want is "none".
  for (auto setting : {std::optional<bool>(false), std::optional<bool>()}) {
    // Clears the row of the previous pass; without this the missing-setting case would still find
    // the disabled one.
    Exec("DELETE FROM shared_drive_snapshot_settings WHERE shared_drive_id = $1::uuid", tvorm::ToString(drive_));
    if (setting) StoreSetting(*setting);
    const auto want = Stored();
    auto hook = NewDecryptHook(MakeDeps());
    auto ph = drivepath::NewPathHelperFromSharedDrive(name_, "/");
    ASSERT_TRUE(ph) << ph.error().message();
    hook->PreRun(drive_, *ph);
    hook->PostRun(drive_, *ph);
    // PostRun must not switch on a schedule that was off before the task, nor create a setting
    // where there was none.
    EXPECT_EQ(Stored(), want);
    EXPECT_THAT(Errors(), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace tavix::encryption::hooks
