// The user list of one tenant for the backup feature: every directory user except guests
// with the backup state of each task and service that protects the user, the next
// scheduled backup of those tasks and the locally deleted tasks whose cloud copy still
// holds the user's data. Built as one statement over the main database with a separate
// count of all matching users: filters by keyword, task, pool, status, assignment and
// deletion, several sort keys, paging, and delta reads by change version.
//
//   TenantUserQueryer q(db, tenant_id);
//   q.WithKeyword("ann").WithStatuses({"failed"}).WithOrderByName().WithOffset(100).WithLimit(50);
//   PX_ASSIGN_OR_RETURN(auto page, q.Execute(ctx));   // page.users, page.total
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/context.h"
#include "pellix/database/database.h"
#include "pellix/error.h"
#include "pellix/logger/logger.h"
#include "pkg/protect/m365backup/model.h"

namespace tavix::m365backup {

struct TenantUserTask {
  std::string task_id;
  std::string task_name;
  std::optional<Time> next_backup_time;  // an enabled state of a scheduled task only
  BackupState backup_state;               // empty for a locally deleted task
  bool local_deleted = false;
  bool operator==(const TenantUserTask&) const = default;
};

struct TenantUser {
  User user;
  std::vector<TenantUserTask> backup_states;
  bool operator==(const TenantUser&) const = default;
};

struct TenantUserPage {
  std::vector<TenantUser> users;
  std::int64_t total = 0;  // all matching users, before offset and limit
};

// The priority of a status name of the list's filter; 0 (matching nobody) for other names.
[[nodiscard]] int StatusPriority(std::string_view name);

class TenantUserQueryer {
 public:
  TenantUserQueryer(std::shared_ptr<pellix::database::Service> db, std::string tenant_id,
                    pellix::logger::LoggerPtr logger = nullptr);

  TenantUserQueryer& WithKeyword(std::string_view keyword);
  TenantUserQueryer& WithTaskIDs(std::vector<std::string> ids);
  TenantUserQueryer& WithStoragePoolIDs(std::vector<std::string> ids);
  TenantUserQueryer& WithStatuses(const std::vector<std::string>& names);
  TenantUserQueryer& WithTaskAssignedOnly();
  TenantUserQueryer& WithTaskUnassignedOnly();
  TenantUserQueryer& WithActiveUsersOnly();
  TenantUserQueryer& WithDeletedUsersOnly();
  TenantUserQueryer& WithOrderByEmail();
  TenantUserQueryer& WithOrderByName();
  TenantUserQueryer& WithOrderByTask();
  TenantUserQueryer& WithOrderByStatus();
  TenantUserQueryer& WithOrderByNextBackupTime();
  TenantUserQueryer& WithDesc();
  TenantUserQueryer& WithOffset(int n);
  TenantUserQueryer& WithLimit(int n);  // 0 or less: no limit
  TenantUserQueryer& WithDelta(std::int64_t version);

  [[nodiscard]] pellix::Result<TenantUserPage> Execute(const pellix::Context& ctx) const;

  // A fragment of SQL with "?" placeholders and the values they stand for, in order.
  struct Fragment {
    std::string sql;
    std::vector<pellix::database::Param> params;
  };
  struct OrderBy {
    std::string field;
    bool desc = false;
    [[nodiscard]] std::string String() const { return desc ? field + " DESC" : field; }
  };

 private:
  void AddStatusJoin(std::string_view alias);

  std::shared_ptr<pellix::database::Service> db_;
  std::string tenant_id_;
  pellix::logger::LoggerPtr logger_;
  std::vector<Fragment> joins_;
  std::vector<Fragment> conditions_;
  std::vector<Fragment> having_;
  std::vector<std::string> selects_{"u.*"};
  std::vector<OrderBy> order_bys_{{"user_principal_name", false}};
  bool desc_ = false;
  std::vector<std::string> task_ids_;
  std::vector<std::string> storage_pool_ids_;
  int task_assignment_ = 0;  // 0 all, 1 with a state in scope, 2 without
  int offset_ = 0;
  int limit_ = 100;
  std::optional<std::int64_t> delta_version_;
};

// The highest change version of all tenant users (every tenant); 0 without users.
[[nodiscard]] pellix::Result<std::int64_t> GetMaxUserChangeVersion(const pellix::Context& ctx,
                                                                  pellix::database::Service& db);

}  // namespace tavix::m365backup
