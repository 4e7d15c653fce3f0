// The frame of the cloud copy service's tests: the real main database (a suite database
// of the feature's schema), the in-memory object store, stand-ins of the open task and of
// the uploader, and waits for the copies the service has ended.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/m365backup/events.h"
#include "internal/xqsbackup/memstore_test.h"
#include "pkg/protect/m365backup/cloudcopy/cloudmeta/fake_uploader_test.h"
#include "pkg/protect/m365backup/cloudcopy/service.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/protect/m365backup/store_testing.h"
#include "pkg/protect/m365backup/task/console_backup.h"
#include "pkg/protect/m365backup/task/task_manager.h"
#include "pkg/protect/m365backup/task/testing/quiet_options.h"
#include "pkg/protect/m365backup/xqs_storage_keys.h"

namespace tavix::m365backup::cloudcopy::testing {

using cloudmeta::testing::FakeUploader;

// The open task: its pool database's snapshots by (entity id, service, version).
class FakeCopyTask final : public CopyTask {
 public:
  // The path is distinct per user and service but leads to no real file; the uploader opener set
  // in `Options` ignores it.
  std::filesystem::path BackupDatabasePath(EntityType, std::string_view entity_id, M365Service service) const override {
    return std::filesystem::path("/nowhere") / fmt::format("{}-{}.db", entity_id, String(service));
  }
  pellix::Result<repository::v2::Bucket> Bucket(const pellix::Context&, std::string_view name) override {
    // The bucket carries the requested name and a null pointer in place of a repository, which is
    // enough while the fake uploader takes the place of the real one.
    return repository::v2::Bucket(std::string(name), 1, nullptr);
  }
  pellix::Result<std::optional<VolumeSnapshot>> GetSnapshot(EntityType entity_type, std::string_view entity_id,
                                                            M365Service service, std::uint64_t version) override {
    // The service's worker reads the map while a test may be adding versions through `SetLocal`.
    std::lock_guard lock(mu);
    // The lookup uses user and version and leaves the service out: two services of one user at
    // version 3 find the same entry. A version never set gives an empty optional, not an error.
    if (!snapshots.contains({std::string(entity_id), version})) return std::optional<VolumeSnapshot>();
    return std::optional<VolumeSnapshot>(VolumeSnapshot{entity_type, std::string(entity_id), service, version,
                                                        snapshots.at({std::string(entity_id), version})});
  }
  std::mutex mu;
  std::map<std::pair<std::string, std::uint64_t>, Time> snapshots;
};

// Gives out the same `task` for any id and records failed copies instead of failing the test, so a
// test can provoke an error and then read it through `Errors`.
class FakeTasks final : public CopyTaskOpener {
 public:
  pellix::Result<std::shared_ptr<CopyTask>> OpenTask(std::string_view) override { return std::shared_ptr<CopyTask>(task); }
  void ReportXQSBackupError(const std::string& task_id, const std::string&, const pellix::Error& err) override {
    std::lock_guard lock(mu);
    errors.push_back(task_id + ": " + err.message());
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu);
    // Returns a copy made under the lock, so the caller can walk it while the worker appends.
    return errors;
  }
  std::shared_ptr<FakeCopyTask> task = std::make_shared<FakeCopyTask>();
  std::mutex mu;
  std::vector<std::string> errors;
};

// Drops the message and keeps the number; the counter is atomic because the service may report
// from its own threads.
class CountingEvents final : public EventReporter {
 public:
  void Report(std::unique_ptr<const sysevent::Message>) override { ++count; }
  std::atomic<int> count{0};
};

// Forwards to the test's one FakeUploader, so each sync's own uploader is the same script.
class SharedUploader final : public cloudmeta::CloudSyncUploader {
 public:
  explicit SharedUploader(std::shared_ptr<FakeUploader> u) : u_(std::move(u)) {}
  // Closing reaches the shared script, which later copies of the same test use as well.
  pellix::Status Close() override { return u_->Close(); }
  pellix::Result<std::int64_t> MergeVersions(const pellix::Context& ctx, const std::string& b,
                                             const std::string& v) override {
    return u_->MergeVersions(ctx, b, v);
  }
  void ObserveStream(std::shared_ptr<protect::m365backup::onedrive::StreamObserver> o) override {
    // Kept here rather than set on the shared fake, so that copies running at once don't replace
    // each other's observer. It is handed over in `Sync`, so it has to be set before that call;
    // otherwise `Sync` passes null.
    observer_ = std::move(o);
  }
  pellix::Status RebuildTreesFromCloud(const pellix::Context& ctx, const std::string& p) override {
    return u_->RebuildTreesFromCloud(ctx, p);
  }
  pellix::Status RewriteTrees(const pellix::Context& ctx, std::uint64_t f, std::uint64_t t,
                              const std::string& p) override {
    return u_->RewriteTrees(ctx, f, t, p);
  }
  pellix::Result<std::int64_t> Sync(const pellix::Context& ctx, std::uint64_t f, std::uint64_t t, const std::string& p,
                                    const protect::m365backup::onedrive::OnProgress& cb) override {
    return u_->SyncWith(ctx, f, t, p, cb, observer_);
  }
  pellix::Result<protect::m365backup::onedrive::VersionRangeCount> SyncItemCount(const pellix::Context& ctx,
                                                                               std::uint64_t f,
                                                                               std::uint64_t t) override {
    return u_->SyncItemCount(ctx, f, t);
  }

 private:
  std::shared_ptr<FakeUploader> u_;
  std::shared_ptr<protect::m365backup::onedrive::StreamObserver> observer_;  // this copy's own
};

class CloudCopyTest : public m365backup::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store_ptr = std::make_shared<TaskStore>(Db());
    // What the restores and the import open tasks with; the copies go through `tasks`.
    task_manager = std::make_shared<TaskManager>(tasktest::Quiet(TaskManagerOptions{
        .store = store_ptr,
        .resolve_pool_path = [this](std::string_view pool) -> pellix::Result<std::filesystem::path> {
          // Each pool id becomes a folder below the temporary one, so "pool-1" resolves to
          // `pools.path() / "pool-1"`.
          return pools.path() / pool;
        },
        .console_backup = std::make_shared<ConsoleBackup>(store_ptr, volumes, nullptr),
    }));
    // Registers tenant t1, to which the tasks of `CloudTask` and the users of `LocalUser` belong.
    ASSERT_TRUE(Store().CreateApplication(App("t1", "app-1")));
  }
  void TearDown() override {
    // Stopping comes first because it waits for the workers, whose callbacks use this fixture and
    // whose copies use the database. After that the task manager can go, then the volume
    // databases, then the main database. The pointer is null in a test that started no service.
    if (service) service->Stop();
    service.reset();
    task_manager.reset();
    volumes->CloseAll();
    StoreTest::TearDown();
  }

  // Fills the required members and leaves the clock, the intervals and the concurrency at their
  // defaults; a test changes the returned value before passing it to `StartService`.
  CloudBackupOptions Options() {
    CloudBackupOptions o;
    o.storage = storage;
    o.resync_storage = [](const pellix::Context&) { return pellix::Ok(); };
    o.store = store_ptr;
    o.task_manager = task_manager;
    o.tasks = tasks;
    o.events = events;
    o.logger = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_lines);
    o.open_uploader = [up = uploader](const std::filesystem::path&, repository::v2::Bucket,
                                      std::shared_ptr<xqs::CloudStorage>, pellix::logger::LoggerPtr)
        -> pellix::Result<std::unique_ptr<cloudmeta::CloudSyncUploader>> {
      // Every open makes a new wrapper over the one fake, so each copy owns its uploader while the
      // script and its records stay shared.
      return std::unique_ptr<cloudmeta::CloudSyncUploader>(std::make_unique<SharedUploader>(up));
    };
    o.load_paused = [this](const pellix::Context&) -> pellix::Result<std::vector<std::string>> {
      // The list is read afresh under the lock on each call, so a test can pause or resume a task
      // while the service runs, provided it holds `mu` too. `pause_error`, when set, wins over the
      // list.
      std::lock_guard lock(mu);
      if (pause_error) return pellix::Fail(*pause_error);
      return paused;
    };
    o.on_copy_ended = [this](const CloudBackupState& s) {
      std::lock_guard lock(mu);
      // Entries have the form user, slash, service, in the order in which the copies ended,
      // whatever their outcome.
      ended.push_back(s.entity_id + "/" + String(s.service));
      cv.notify_all();
    };
    o.on_task_metadata_ended = [this](const Uuid&) {
      std::lock_guard lock(mu);
      ++metadata_ended;
      cv.notify_all();
    };
    return o;
  }
  void StartService(CloudBackupOptions o) {
    service = NewCloudBackupService(std::move(o));
    // Starting also resumes interrupted copies, so states that a test wants resumed must be in the
    // database before this call.
    service->Start();
  }
  void StartService() { StartService(Options()); }

  // Waits until `n` copies have ended in all.
  bool WaitEnded(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu);
    // The count runs from the start of the test, not from the last wait: after `WaitEnded(1)`, the
    // next copy needs `WaitEnded(2)`. Copies that ended before the call count at once, and false
    // means the limit passed.
    return cv.wait_for(lock, limit, [&] { return ended.size() >= n; });
  }
  bool WaitMetadataEnded(int n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu);
    // Counts task-level metadata copies, separately from the user copies that `WaitEnded` counts.
    return cv.wait_for(lock, limit, [&] { return metadata_ended >= n; });
  }

  // Pass false for a task whose cloud copy is off. EXPECT is used because ASSERT cannot return
  // from a function with a result.
  M365BackupTask CloudTask(bool cloud = true) {
    M365BackupTask t;
    t.name = "Nightly";
    t.tenant_id = "t1";
    t.storage_pool_id = "pool-1";
    t.services.items = {1, 2};
    t.cloud_backup_enabled = cloud;
    EXPECT_TRUE(Store().CreateTask(t));
    return t;
  }
  // A user of tenant t1 with a local backup state at `version` and its pool snapshot.
  void LocalUser(const M365BackupTask& task, const std::string& user, std::uint64_t version,
                 M365Service service = M365Service::kDrive, bool enabled = true) {
    // Inserts the user row as well as the state, so it is meant for a user's first version;
    // `SetLatest` moves an existing user on.
    InsertUser(MakeUser("t1", user, user + "@contoso.test"));
    BackupState s;
    s.task_id = task.id;
    s.entity_id = user;
    s.service = service;
    s.enabled = enabled;
    s.status = Status::kSucceeded;
    s.latest_version = version;
    auto conn = Db()->Acquire(Ctx());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(tvorm::Insert(*conn, BackupStateTable(), s));
    SetLocal(user, version);
  }
  void SetLocal(const std::string& user, std::uint64_t version) {
    std::lock_guard lock(tasks->task->mu);
    // Setting the same user and version again changes nothing, as the time is derived from the
    // version.
    tasks->task->snapshots[{user, version}] = SnapshotTime(version);
  }
  void SetLatest(const M365BackupTask& task, const std::string& user, std::uint64_t version) {
    // The condition names the task and the user but no service, so all of the user's services in
    // the task move together. Going from version 1 to 4 adds a pool snapshot for 4 alone; 2 and 3
    // need `SetLocal`.
    ExecScript(fmt::format("UPDATE m365_task_service_backup_states SET latest_version = {} WHERE task_id = '{}' AND "
                           "entity_id = '{}'",
                           version, tvorm::ToString(task.id), user));
    SetLocal(user, version);
  }
  static Time SnapshotTime(std::uint64_t version) {
    using namespace std::chrono;
    // One minute per version after 02:00 on 1 March 2026: version 3 gives 02:03, version 60 gives
    // 03:00. Times are thus repeatable and rise with the version.
    return time_point_cast<microseconds>(sys_days{year{2026} / 3 / 1} + hours(2) + minutes(static_cast<int>(version)));
  }
  std::optional<CloudBackupState> Cloud(const M365BackupTask& task, const std::string& user,
                                        M365Service service = M365Service::kDrive) {
    for (auto& s : CloudStates(task.id)) {
      if (s.entity_id == user && s.service == service) return s;
    }
    // No row for this user and service gives an empty optional, which lets a test check that no
    // copy was requested.
    return std::nullopt;
  }
  std::string Prefix(const M365BackupTask& task, const std::string& user) {
    // The service part is fixed to the drive, so `Meta` and `PutMeta`, which build on this prefix,
    // see drive snapshots alone.
    return fmt::format("m365backup/tasks/{}/users/{}/services/drive/", tvorm::ToString(task.id), user);
  }
  std::optional<CloudSnapshotMeta> Meta(const M365BackupTask& task, const std::string& user, std::uint64_t v) {
    auto obj = storage->Get(fmt::format("{}snapshot_versions/{}.json", Prefix(task, user), v));
    if (!obj) return std::nullopt;
    auto m = DecodeCloudSnapshotMeta(obj->body);
    // A record that cannot be decoded looks the same to the caller as a missing one.
    return m ? std::optional(*m) : std::nullopt;
  }
  void PutMeta(const M365BackupTask& task, const std::string& user, CloudSnapshotMeta m) {
    // Writes the snapshot record without any item contents, under the version id held in the
    // record, to stand for a version already in the cloud.
    storage->Put(fmt::format("{}snapshot_versions/{}.json", Prefix(task, user), m.version_id),
                 EncodeCloudSnapshotMeta(m));
  }
  std::string StateObject(const M365BackupTask& task, const std::string& user, M365Service service = M365Service::kDrive) {
    auto obj = storage->Get(*MetadataTaskBackupStateKey(task.id, EntityType::kUser, user, service));
    // An empty string means that the object was not written.
    return obj ? obj->body : std::string();
  }
  bool Logged(std::string_view text) {
    for (const auto& line : log_lines->Lines()) {
      // The text has to lie within a single log line; a match is case-sensitive.
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<TaskStore> store_ptr;
  pellix::testing::TempDir pools{"m365-cloudcopy"};
  std::shared_ptr<VolumeDBManager> volumes = std::make_shared<VolumeDBManager>(nullptr);
  std::shared_ptr<TaskManager> task_manager;
  // Must stay above `uploader`, whose initializer passes this store on, so that the fake's uploads
  // and the service's own objects land in the same place.
  std::shared_ptr<xqsbackup::testing::MemStore> storage = std::make_shared<xqsbackup::testing::MemStore>();
  std::shared_ptr<FakeUploader> uploader = std::make_shared<FakeUploader>(storage);
  std::shared_ptr<FakeTasks> tasks = std::make_shared<FakeTasks>();
  std::shared_ptr<CountingEvents> events = std::make_shared<CountingEvents>();
  std::shared_ptr<pellix::logger::MemoryWriter> log_lines = std::make_shared<pellix::logger::MemoryWriter>();
  std::shared_ptr<CloudBackupService> service;

  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::vector<std::string> ended;
  int metadata_ended = 0;
  std::vector<std::string> paused;
  std::optional<pellix::Error> pause_error;
};

}  // namespace tavix::m365backup::cloudcopy::testing
