// Test support of the task store and the task-scoped view: a suite database emptied of
// the feature's rows before each test, and small builders of tasks, users and states.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/model/modeltest/modeltest.h"
#include "pkg/protect/m365backup/model.h"
#include "pkg/protect/m365backup/store.h"
#include "pkg/tvorm/orm.h"

namespace tavix::m365backup::testing {

class StoreTest : public model::modeltest::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    ExecScript(
        "TRUNCATE m365_applications, m365_users, m365_backup_tasks, m365_task_service_backup_states, "
        "m365_task_service_cloud_backup_states, m365_snapshots, m365_task_protection_locks, m365_restorations");
    store_ = std::make_unique<TaskStore>(Db());
  }

  TaskStore& Store() { return *store_; }
  static pellix::Context Ctx() { return pellix::Context::Background(); }

  static M365Application App(std::string tenant, std::string app_id) {
    M365Application a;
    a.application_id = std::move(app_id);
    a.tenant_id = std::move(tenant);
    a.tenant_name = "Contoso";
    return a;
  }

  M365BackupTask MakeTask(std::string_view tenant, std::string_view name = "Weekly", std::vector<std::int32_t> services = {1, 2},
                          bool auto_enable = false) {
    M365BackupTask t;
    t.name = std::string(name);
    t.tenant_id = std::string(tenant);
    t.storage_pool_id = "pool-1";
    t.services.items = std::move(services);
    t.auto_enable_new_users = auto_enable;
    auto st = Store().CreateTask(t);
    EXPECT_TRUE(st) << st.error().message();
    return t;
  }

  static User MakeUser(std::string tenant, std::string id, std::string upn, std::string type = "Member",
                       bool deleted = false) {
    User u;
    u.tenant_id = std::move(tenant);
    u.user_id = std::move(id);
    u.user_principal_name = std::move(upn);
    u.display_name = u.user_principal_name;
    u.user_type = std::move(type);
    u.deleted = deleted;
    u.synced_at = tvorm::Now();
    return u;
  }

  static void InsertUser(User u) {
    auto conn = Db()->Acquire(Ctx());
    ASSERT_TRUE(conn);
    auto st = tvorm::Insert(*conn, UserTable(), u);
    ASSERT_TRUE(st) << st.error().message();
  }

  static BackupState InsertState(const Uuid& task, std::string user, M365Service service, bool enabled = true,
                                 Status status = Status::kIdle, std::int32_t priority = 0) {
    BackupState s;
    s.task_id = task;
    s.entity_id = std::move(user);
    s.service = service;
    s.enabled = enabled;
    s.status = status;
    s.trigger_priority = priority;
    if (priority > 0) s.trigger_time = tvorm::Now();
    auto conn = Db()->Acquire(Ctx());
    EXPECT_TRUE(conn);
    if (conn) {
      auto st = tvorm::Insert(*conn, BackupStateTable(), s);
      EXPECT_TRUE(st) << st.error().message();
    }
    return s;
  }

  static std::vector<BackupState> States(const Uuid& task) {
    auto conn = Db()->Acquire(Ctx());
    EXPECT_TRUE(conn);
    if (!conn) return {};
    auto got = tvorm::Find(*conn, BackupStateTable(), "WHERE task_id = $1 ORDER BY entity_id, service", task);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<BackupState>{};
  }

  static std::vector<CloudBackupState> CloudStates(const Uuid& task) {
    auto conn = Db()->Acquire(Ctx());
    EXPECT_TRUE(conn);
    if (!conn) return {};
    auto got = tvorm::Find(*conn, CloudBackupStateTable(), "WHERE task_id = $1 ORDER BY entity_id, service", task);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<CloudBackupState>{};
  }

  // Four workers claim side by side until each has tried 20 times; gives what they
  // claimed, sorted.
  static std::vector<std::string> ClaimConcurrently(const std::function<std::optional<std::string>()>& claim) {
    std::mutex mu;
    std::vector<std::string> claimed;
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&] {
        for (int tries = 0; tries < 20; ++tries) {
          auto got = claim();
          if (!got) continue;
          std::lock_guard lock(mu);
          claimed.push_back(std::move(*got));
        }
      });
    }
    for (auto& w : workers) w.join();
    std::sort(claimed.begin(), claimed.end());
    return claimed;
  }

  static std::int64_t Count(const std::string& sql) {
    auto s = Strings(sql);
    return s.empty() ? -1 : std::stoll(s.front());
  }

 private:
  std::unique_ptr<TaskStore> store_;
};

}  // namespace tavix::m365backup::testing
