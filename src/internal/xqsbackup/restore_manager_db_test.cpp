// The restoration manager over the real restorations table: the rows a restoration
// writes from creation to its end, and the closing of rows a restart interrupted.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "internal/model/modeltest/modeltest.h"
#include "internal/xqsbackup/taskrows_test.h"
#include "internal/xqsbackup/memstore_test.h"
#include "internal/xqsbackup/verified.h"
#include "internal/xqsbackup/restore_manager.h"
#include "internal/xqsbackup/restorefakes_test.h"
#include "pkg/tvorm/orm.h"

namespace tavix::xqsbackup {
namespace {

// Every drive resolves and every user may write.
class DrivesResolverStandIn final : public DriveResolver {
 public:
  ResolveOutcome ResolveDrive(const pellix::Context&, const Uuid&) override { return {{.root_path = "/srv"}, std::nullopt}; }
};
class AllowAll final : public DriveWriteChecker {
 public:
  pellix::Result<bool> CanWriteDrive(const pellix::Context&, const Uuid&, bool, const Uuid&) override { return true; }
};

class RestoreManagerDbTest : public model::modeltest::MigratedTest {
 protected:
  // The base SetUp runs first because the statements after it need the migrated tables. The
  // clearing statements then remove rows an earlier test may have left, and one task row is
  // inserted. Its id is bound once as $1 and used twice, as the task's id and as its user id.
  void SetUp() override {
    MigratedTest::SetUp();
    for (const char* sql : testing::kClearTaskTablesSQL) Exec(sql);
    task_ = tvorm::NewUuid();
    Exec("INSERT INTO remote_backup_tasks (id, created_at, updated_at, name, user_id, remote_type, remote_ip, "
         "remote_port, remote_username, schedule_interval, schedule_weekdays, schedule_monthdays, "
         "schedule_first_run_time, schedule_last_run_time, schedule_enable, keep_destination_data, source_dirs, "
         "destination_dir, destination_dir_conflicted, destination_dir_rename_required, destination_dir_rename_skipped, "
         "xqs_inheritance_pending) VALUES ($1::uuid, now(), now(), 'Photos', $1::uuid, 'xqs', '', 0, '', 0, '', '', "
         "'', '', false, false, '', '', false, false, false, false)",
         tvorm::ToString(task_));
  }
  // Writes a row straight through the store, so no manager run stands behind it, as after a
  // restart. finished_at is never set here, whatever the status. The insert is checked with EXPECT
  // because a gtest ASSERT cannot be used in a function that returns a value.
  RestorationRow Row(std::string status) {
    RestorationRow r;
    r.id = tvorm::NewUuid();
    r.task_id = task_;
    r.source_snapshot_id = tvorm::NewUuid();
    r.scope_type = "task";
    r.scope_json = "{}";
    r.conflict_resolution = "skip";
    r.status = std::move(status);
    r.created_at = tvorm::Now();
    EXPECT_TRUE(db_store_->CreateRestoration(ctx_, r));
    return r;
  }

  pellix::Context ctx_ = pellix::Context::Background();
  Uuid task_{};
  // This initializer calls Db() while the fixture is being constructed, before SetUp has run.
  std::shared_ptr<RestorationStore> db_store_ = RestorationStoreOf(std::make_shared<RestoreStore>(Db()));
};

TEST_F(RestoreManagerDbTest, RecoveryClosesQueuedAndRunningRowsAtOneStartTime) {
  const auto idle = Row("idle");
  const auto running = Row("inProgress");
  const auto done = Row("successful");
  auto mem = std::make_shared<pellix::logger::MemoryWriter>();
  // The callback collects the rows that recovery closed. Two of the three rows are in flight, so
  // two ids are expected; their order is not checked.
  std::vector<Uuid> crashed;
  ASSERT_TRUE(RecoverInFlightRestorations(ctx_, db_store_.get(),
                                          pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, mem),
                                          [&](const pellix::Context&, const Uuid& id) { crashed.push_back(id); }));
  EXPECT_EQ(crashed.size(), 2U);
  auto a = *db_store_->GetRestoration(ctx_, idle.id);
  auto b = *db_store_->GetRestoration(ctx_, running.id);
  EXPECT_EQ(a.status, "failed");
  EXPECT_EQ(b.status, "failed");
  ASSERT_TRUE(a.finished_at && b.finished_at);
  // Both rows must carry the same finishing time, which holds only if recovery takes the time once
  // and uses it for the whole pass instead of reading the clock per row.
  EXPECT_EQ(*a.finished_at, *b.finished_at);
  auto c = *db_store_->GetRestoration(ctx_, done.id);
  EXPECT_EQ(c.status, "successful");
  // The successful row was stored without a finishing time, so finding it still empty shows that
  // recovery did not touch a row that had already ended.
  EXPECT_FALSE(c.finished_at);
  EXPECT_TRUE(db_store_->ListInFlightRestorations(ctx_)->empty());
}

TEST_F(RestoreManagerDbTest, ARestorationWritesItsRowFromCreationToItsEnd) {
  auto store = std::make_shared<testing::MemStore>();
  Snapshot s;
  s.task_id = task_;
  s.task_name = "nightly";
  s.version_id = 12;
  s.task_status = "successful";
  DriveEntry d;
  d.drive_id = tvorm::NewUuid();
  d.drive_name = "Team";
  d.drive_type = "shared";
  d.status = "successful";
  d.item_count = 4;
  s.drives = std::vector<DriveEntry>{d};
  s.created_at = tvorm::Now();
  s.completed_at = s.created_at;
  const Uuid snap = tvorm::NewUuid();
  const std::string body = MarshalCanonical(s);
  // The metadata is computed from the same body that is stored, so the two agree when the manager
  // reads the manifest back.
  store->Put(SnapshotManifestKey(task_, snap), body, ManifestMetadata(s, body));
  auto browse = *BrowseService::New(store, {}, pellix::logger::Discard(), nullptr, nullptr, nullptr);

  testing::ScriptedWalks walks;
  walks.script.processed = 4;
  // The tally says 4 items processed and none failed, in step with the drive's item_count of 4 and
  // the script's processed count, so the run works out as successful.
  walks.script.tallies[d.drive_id] = {4, 0, {}};
  // The callback below captures these by reference. They are declared before the manager and so
  // are destroyed after it.
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  RestoreManagerConfig cfg;
  cfg.logger = pellix::logger::Discard();
  cfg.resolver = std::make_shared<DrivesResolverStandIn>();
  cfg.drive_access = std::make_shared<AllowAll>();
  cfg.walk = walks.Factory();
  cfg.on_finished = [&](const pellix::Context&, const Uuid&) {
    std::lock_guard l(mu);
    ended = true;
    cv.notify_all();
  };
  auto mgr = *RestoreManager::New(store, browse, db_store_, cfg);
  CreateRestorationRequest req;
  req.task_id = task_;
  req.source_snapshot_id = snap;
  req.scope_type = "task";
  req.scope.task = true;
  req.conflict_resolution = "skip";
  req.restore_path = "Back";
  auto id = mgr->CreateRestoration(ctx_, req);
  ASSERT_TRUE(id) << id.error().message();
  {
    std::unique_lock l(mu);
    // The predicate covers a run that ends before the test gets here: ended is then already true
    // and the wait returns at once, where a bare wait would miss the notification.
    cv.wait(l, [&] { return ended; });
  }
  auto row = db_store_->GetRestoration(ctx_, *id);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->status, "successful");
  EXPECT_EQ(row->source_version_id, 12U);
  EXPECT_EQ(row->scope_json, "{}");
  EXPECT_EQ(row->restore_path, std::optional<std::string>("Back"));
  // The total is taken from the manifest's item_count and the processed count from the walk, so
  // the two fours reach the row by different ways.
  EXPECT_EQ(row->progress_total, 4);
  EXPECT_EQ(row->progress_processed, 4);
  EXPECT_TRUE(row->finished_at);
  EXPECT_EQ(*db_store_->ActiveRestoreStatusForTask(ctx_, task_), "");
}

}  // namespace
}  // namespace tavix::xqsbackup
