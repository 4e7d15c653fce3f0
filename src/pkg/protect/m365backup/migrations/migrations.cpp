#include "pkg/protect/m365backup/migrations/migrations.h"

#include <array>
#include <string>
#include <string_view>

namespace tavix::m365backup::migrations {
namespace {

constexpr std::string_view kCreateTasks =
    "CREATE TABLE IF NOT EXISTS `tasks` (`id` text NOT NULL,`name` text NOT NULL,`tenant_id` text NOT NULL,"
    "`storage_pool_id` text NOT NULL,`services` text NOT NULL,`schedule` text,`last_trigger_time` datetime,"
    "`retention_policy` text,`immutability_enabled` numeric NOT NULL DEFAULT false,"
    "`auto_enable_new_users` numeric NOT NULL DEFAULT false,`created_at` datetime NOT NULL,"
    "`updated_at` datetime NOT NULL,`created_by_user_id` text,PRIMARY KEY (`id`));";

constexpr std::string_view kCreateTaskTables =
    "CREATE TABLE IF NOT EXISTS `backup_states` (`entity_type` integer NOT NULL,`entity_id` text NOT NULL,"
    "`service` integer NOT NULL,`enabled` numeric NOT NULL DEFAULT false,"
    "`data_deleting` numeric NOT NULL DEFAULT false,`status` integer NOT NULL DEFAULT 1,"
    "`last_backup_time` datetime,`last_error` text,`item_count` integer,`error_count` integer,"
    "`latest_version` integer NOT NULL DEFAULT 0,`total_size` integer,`updated_at` datetime NOT NULL,"
    "PRIMARY KEY (`entity_type`,`entity_id`,`service`));"
    "CREATE TABLE IF NOT EXISTS `snapshots` (`entity_type` integer NOT NULL,`entity_id` text NOT NULL,"
    "`service` integer NOT NULL,`version` integer NOT NULL,`created_at` datetime NOT NULL,"
    "PRIMARY KEY (`entity_type`,`entity_id`,`service`,`version`));";

struct AddedColumn {
  std::string_view name;
  std::string_view statement;
};
constexpr std::array<AddedColumn, 4> kTaskCloudAndEncryptionColumns{{
    {"cloud_backup_enabled", "ALTER TABLE `tasks` ADD COLUMN `cloud_backup_enabled` numeric NOT NULL DEFAULT false"},
    {"cloud_sync_at", "ALTER TABLE `tasks` ADD COLUMN `cloud_sync_at` datetime"},
    {"cloud_backup_status", "ALTER TABLE `tasks` ADD COLUMN `cloud_backup_status` integer NOT NULL DEFAULT 1"},
    {"encryption_enabled", "ALTER TABLE `tasks` ADD COLUMN `encryption_enabled` numeric NOT NULL DEFAULT false"},
}};

// Adds only the columns a file lacks: some files got a few of them before steps existed.
pellix::Status AddTaskCloudAndEncryptionColumns(safesqlite::DB& db) {
  for (const auto& column : kTaskCloudAndEncryptionColumns) {
    PX_ASSIGN_OR_RETURN(bool exists, safesqlite::ColumnExists(db, "tasks", column.name));
    if (!exists) PX_TRY(db.Exec(column.statement));
  }
  return pellix::Ok();
}

}  // namespace

std::vector<safesqlite::Step> VolumeSchema() {
  return {
      {1, safesqlite::ExecSQL(std::string(kCreateTasks))},
      {2, AddTaskCloudAndEncryptionColumns},
  };
}

std::vector<safesqlite::Step> TaskSchema() {
  return {
      {1, safesqlite::ExecSQL(std::string(kCreateTaskTables))},
  };
}

}  // namespace tavix::m365backup::migrations
