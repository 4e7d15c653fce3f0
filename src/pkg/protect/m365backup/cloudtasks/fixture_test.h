// Test support of this package: the main database of the feature with real tasks laid
// out on a temporary pool (real task manager, repository and per-user databases), an
// in-memory cloud store, and builders of the cloud copy's objects (snapshot records, item
// records and contents, state and task metadata objects).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "internal/sysevent/registry.h"
#include "internal/xqsbackup/memstore_test.h"
#include "pellix/logger/logger.h"
#include "pellix/testing/eventually.h"
#include "pkg/protect/m365backup/cloudtasks/report_sink.h"
#include "pkg/protect/m365backup/models_cloud.h"
#include "pkg/protect/m365backup/store_testing.h"
#include "pkg/protect/m365backup/task/console_backup.h"
#include "pkg/protect/m365backup/task/task_manager.h"
#include "pkg/protect/m365backup/task/testing/quiet_options.h"
#include "pkg/protect/m365backup/volumedb.h"
#include "pkg/protect/m365backup/xqs_storage_keys.h"

namespace tavix::m365backup::cloudtasks::testing {

namespace fs = std::filesystem;

// Keeps reported events for inspection. The members are public, so a test that reads messages
// while other threads may report has to take mu itself.
class RecordingEvents : public EventReporter {
 public:
  void Report(std::unique_ptr<const sysevent::Message> m) override {
    std::lock_guard lock(mu);
    messages.push_back(std::move(m));
  }
  std::mutex mu;
  std::vector<std::unique_ptr<const sysevent::Message>> messages;
};

// The reporter's notices, in order.
class RecordingSink final : public CloudReportSink {
 public:
  void SyncEnded(std::string_view task_id) override {
    std::lock_guard lock(mu_);
    calls_.push_back("synced " + std::string(task_id));
  }
  void Forget(std::string_view task_id) override {
    std::lock_guard lock(mu_);
    calls_.push_back("forget " + std::string(task_id));
  }
  // Returns a copy made under the lock, since the worker's thread may add notices while a test
  // compares them.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// Base of the package's tests: a fresh directory, store and task manager for each test, plus
// helpers that write cloud objects in the layout the code under test reads.
class CloudTasksTest : public m365backup::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Empties the pending restores here, so rows left by an earlier test cannot show up in this
    // one.
    ExecScript("TRUNCATE m365_cloud_pending_restores");
    // Must be a writable array: mkdtemp replaces the six X characters in place with a unique
    // suffix.
    char tmpl[] = "/tmp/cloudtasks-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "pool-1");
    store_ = std::make_shared<TaskStore>(Db());
    volumes_ = std::make_shared<VolumeDBManager>(nullptr);
    backup_ = std::make_shared<ConsoleBackup>(store_, volumes_, nullptr);
    // Pool names resolve to directories below root_, so "pool-1" becomes root_/pool-1, created
    // above.
    manager_ = std::make_shared<TaskManager>(tasktest::Quiet(TaskManagerOptions{
        .store = store_,
        .resolve_pool_path = [this](std::string_view pool) -> pellix::Result<fs::path> { return root_ / pool; },
        .console_backup = backup_,
    }));
    ASSERT_TRUE(Store().CreateApplication(App("tenant-a", "app-1")));
  }
  // Order matters: the manager goes first, then the per-user databases are closed, and only then
  // are their files removed. The error_code form of remove_all does not throw, so the base
  // teardown is still reached.
  void TearDown() override {
    manager_.reset();
    volumes_->CloseAll();
    std::error_code ec;
    fs::remove_all(root_, ec);
    StoreTest::TearDown();
  }

  // A task in the main database, laid out on its pool.
  M365BackupTask NewTask(std::string_view name = "Weekly") {
    auto t = MakeTask("tenant-a", name);
    // Only InitTask lays the task out on its pool; MakeTask alone is enough for tests that need
    // just the database row.
    auto st = manager_->InitTask(t);
    EXPECT_TRUE(st) << st.error().message();
    return t;
  }

  // ---- Cloud objects -----------------------------------------------------------------

  static XQSKeyBuilder Drive(const Uuid& task, const std::string& user) {
    return XQSKeyBuilder(task, EntityType::kUser, user, M365Service::kDrive);
  }

  // Writes one snapshot record of the user's drive. By default it is completed, merged into
  // nothing and dated by its version.
  void PutSnapshot(const Uuid& task, const std::string& user, std::uint64_t version, std::string_view type,
                   std::string_view status = kCloudSnapshotCompleted, std::string created_at = "",
                   std::uint64_t merged = 0) {
    CloudSnapshotMeta m;
    m.version_id = version;
    m.merged_version_id = merged;
    m.type = std::string(type);
    m.status = std::string(status);
    // The day stays between 1 and 9, so the fixed leading zero always gives a valid date: version
    // 1 is 02, version 8 is 09. Version 9 wraps round to 01, so pass created_at where later
    // versions need later dates.
    m.created_at = created_at.empty() ? fmt::format("2026-03-0{}T02:00:00Z", version % 9 + 1) : created_at;
    cloud_.Put(*Drive(task, user).SnapshotVersionMetaKey(version), EncodeCloudSnapshotMeta(m));
  }

  // An item record (and the content of a file) in the version's data.
  void PutItem(const Uuid& task, const std::string& user, std::uint64_t snapshot, const std::string& item,
               std::uint64_t item_version, std::string_view type, std::string content = "",
               std::string parent = "root") {
    boost::json::object drive{{"id", item}, {"name", item + ".txt"}, {"size", content.size()},
                              {"parentReference", boost::json::object{{"id", parent}}}};
    // The mere presence of this key marks a folder; its value does not matter to
    // DriveItemFields::folder.
    if (type == "folder") drive["folder"] = boost::json::object{{"childCount", 0}};
    boost::json::object doc{{"version", item_version}, {"item_type", type}, {"deleted", false}, {"drive_item", drive}};
    auto keys = Drive(task, user);
    // Version, type and size also go into the object's metadata, next to the record's body. The
    // size must be read here, before the content is moved away below.
    cloud_.Put(*keys.ItemMetadataKey(snapshot, item), boost::json::serialize(doc),
               xqs::ItemObjectMetadata(item_version, type, static_cast<std::int64_t>(content.size())));
    if (type == "file") cloud_.Put(*keys.ItemContentKey(snapshot, item), std::move(content));
  }

  // Records an item as deleted: the drive item holds just its id and parent, and no content object
  // is written.
  void PutTombstone(const Uuid& task, const std::string& user, std::uint64_t snapshot, const std::string& item,
                    std::uint64_t item_version, std::string parent = "root") {
    boost::json::object doc{{"version", item_version},
                            {"item_type", "file"},
                            {"deleted", true},
                            {"drive_item", boost::json::object{{"id", item},
                                                               {"parentReference", boost::json::object{{"id", parent}}}}}};
    cloud_.Put(*Drive(task, user).ItemMetadataKey(snapshot, item), boost::json::serialize(doc),
               xqs::DeletedItemObjectMetadata(item_version, "file", std::chrono::system_clock::now()));
  }

  // Waits (up to 20 s) until n lines of the log hold the text.
  bool Logged(std::string_view text, std::size_t n = 1) {
    // Counts lines, not occurrences, and more than n also passes. Polling is needed because a
    // worker may log after the call that woke it has returned.
    return pellix::testing::Eventually([&] {
      std::size_t found = 0;
      for (const auto& l : log_->Lines()) found += l.find(text) != std::string::npos ? 1 : 0;
      return found >= n;
    });
  }

  fs::path root_;
  // Declared before logger_, whose initialiser uses it.
  std::shared_ptr<pellix::logger::MemoryWriter> log_ = std::make_shared<pellix::logger::MemoryWriter>();
  pellix::logger::LoggerPtr logger_ = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_);
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<TaskStore> store_;
  std::shared_ptr<VolumeDBManager> volumes_;
  std::shared_ptr<ConsoleBackup> backup_;
  std::shared_ptr<TaskManager> manager_;
  std::shared_ptr<xqsbackup::testing::MemStore> cloud_ptr_ = std::make_shared<xqsbackup::testing::MemStore>();
  // Refers to the object cloud_ptr_ holds, so that must be declared first and not be pointed at
  // another store later, or tests and deleter would see different clouds.
  xqsbackup::testing::MemStore& cloud_ = *cloud_ptr_;
};

}  // namespace tavix::m365backup::cloudtasks::testing
