// Test support of the backup service facade: a facade over the suite database with its
// pools in a temporary directory, a pool-encryption stand-in whose lock state the test
// sets, and the facade's log lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pellix/logger/logger.h"
#include "pellix/testing/matchers.h"
#include "pellix/testing/temp_dir.h"
#include "pkg/protect/m365backup/credential.h"
#include "pkg/protect/m365backup/service/service.h"
#include "pkg/protect/m365backup/store_testing.h"

namespace tavix::m365backup::service::testing {

class FakePoolKeys final : public StorageEncryptionManager {
 public:
  pellix::Result<std::vector<std::uint8_t>> GetMasterKey(std::string_view pool) override {
    // The check takes mu_ itself, so mu_ must not be held here: std::mutex is not recursive.
    if (!IsStoragePoolUnlocked(pool)) return pellix::Failf("storage pool is locked");
    return std::vector<std::uint8_t>(32, 7);
  }
  bool IsStoragePoolUnlocked(std::string_view pool) override {
    std::lock_guard lock(mu_);
    // A pool is unlocked until Lock names it, so tests that don't care about encryption need no
    // setup.
    return !locked_.contains(std::string(pool));
  }
  void TryDeleteEncryptionKey(std::string_view pool) override {
    std::lock_guard lock(mu_);
    deleted_.push_back(std::string(pool));
  }
  void Lock(const std::string& pool) {
    std::lock_guard lock(mu_);
    locked_.insert(pool);
  }
  std::vector<std::string> Deleted() {
    std::lock_guard lock(mu_);
    return deleted_;
  }

 private:
  std::mutex mu_;
  std::set<std::string> locked_;
  std::vector<std::string> deleted_;
};

class FacadeTest : public m365backup::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // These rows live in the suite database and would otherwise carry over from an earlier test.
    ExecScript("TRUNCATE m365_cloud_pending_restores");
    ExecScript("DELETE FROM key_values WHERE key = 'xqs_backup_paused_tasks'");
    log_writer_ = std::make_shared<pellix::logger::MemoryWriter>();
    logger_ = pellix::logger::NewWithWriter(pellix::logger::Level::kDebug, log_writer_);
    keys_ = std::make_shared<FakePoolKeys>();
    auto sealing = SealingKey::FromSeed(std::string(kSealingSeedSize, 's'));
    ASSERT_TRUE(sealing) << sealing.error().message();
    SetCredentialSealingKey(*sealing);
    svc_ = NewTaskService(
        Db(), [this](std::string_view pool) -> pellix::Result<std::filesystem::path> { return PoolDir(pool); }, keys_,
        logger_, nullptr);
    svc_->RegisterCreatePathFunc([this](const std::filesystem::path& p) -> pellix::Status {
      // Read on each call, so a test can make one creation fail and let the next one succeed.
      if (fail_create_) return pellix::Failf("dataset create refused");
      std::error_code ec;
      std::filesystem::create_directories(p, ec);
      if (ec) return pellix::Failf("mkdir {}: {}", p.string(), ec.message());
      return pellix::Ok();
    });
  }
  void TearDown() override {
    // The service's callbacks capture this and use dir_ and fail_create_, so it is released while
    // the fixture and the database still exist.
    svc_->Stop();
    svc_.reset();
    StoreTest::TearDown();
  }

  std::filesystem::path PoolDir(std::string_view pool) const { return dir_ / std::string(pool); }

  std::vector<std::string> LogLines() const { return log_writer_->Lines(); }
  std::size_t LogCount(std::string_view text) const {
    auto lines = LogLines();
    // Counts matching lines: a line that contains the text twice adds one.
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

  // A task created through the facade: its row, its directory and its volume entry.
  M365BackupTask CreateTask(std::string tenant, std::string pool = "pool-1", std::string name = "Daily") {
    M365BackupTask t;
    t.name = std::move(name);
    t.tenant_id = std::move(tenant);
    t.storage_pool_id = std::move(pool);
    t.services.items = {1, 2};
    auto st = svc_->CreateTask(Ctx(), t);
    // A failed creation is recorded without ending the test, and the task is returned either way.
    EXPECT_TRUE(st) << st.error().message();
    return t;
  }

  pellix::testing::TempDir dir_{"m365svc"};
  std::shared_ptr<pellix::logger::MemoryWriter> log_writer_;
  pellix::logger::LoggerPtr logger_;
  std::shared_ptr<FakePoolKeys> keys_;
  std::shared_ptr<Service> svc_;
  std::atomic<bool> fail_create_{false};
};

}  // namespace tavix::m365backup::service::testing
