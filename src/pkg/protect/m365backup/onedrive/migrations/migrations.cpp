#include "pkg/protect/m365backup/onedrive/migrations/migrations.h"

#include <string>

namespace tavix::protect::m365backup::onedrive::migrations {

namespace {

constexpr const char* kCreateTables = R"sql(
CREATE TABLE IF NOT EXISTS `backup_state` (
  `id` integer,
  `version` integer DEFAULT 0,
  `delta_link` text,
  `delta_drained` numeric DEFAULT true,
  `cleanup_before_version` integer,
  `updated_at` datetime,
  PRIMARY KEY (`id`),
  CONSTRAINT `chk_backup_state_id` CHECK (id = 1)
);
CREATE TABLE IF NOT EXISTS `item_states` (
  `item_id` text(255),
  `etag` text(255),
  `ctag` text(255),
  `version` integer,
  PRIMARY KEY (`item_id`)
);
CREATE TABLE IF NOT EXISTS `item_versions` (
  `item_id` text,
  `version` integer,
  `change_type` integer,
  `parent_id` text(255),
  PRIMARY KEY (`item_id`, `version`)
);
CREATE INDEX IF NOT EXISTS `idx_item_version_parent` ON `item_versions`(`parent_id`);
CREATE TABLE IF NOT EXISTS `failed_retry_items` (
  `item_id` text,
  `version` integer,
  `error` text,
  `retry_count` integer DEFAULT 0,
  `last_attempt` datetime,
  `created_at` datetime,
  PRIMARY KEY (`item_id`)
);
CREATE INDEX IF NOT EXISTS `idx_failed_retry_items_retry_count` ON `failed_retry_items`(`retry_count`);
CREATE INDEX IF NOT EXISTS `idx_failed_retry_items_version` ON `failed_retry_items`(`version`);
CREATE TABLE IF NOT EXISTS `failed_permanent_items` (
  `item_id` text,
  `version` integer,
  `error` text,
  `created_at` datetime,
  PRIMARY KEY (`item_id`)
);
)sql";

pellix::Status AddItemVersionSizeAndType(safesqlite::DB& db) {
  for (const char* column : {"size", "item_type"}) {
    PX_ASSIGN_OR_RETURN(bool present, safesqlite::ColumnExists(db, "item_versions", column));
    if (!present) PX_TRY(db.Exec(std::string("ALTER TABLE `item_versions` ADD COLUMN `") + column + "` integer"));
  }
  return pellix::Ok();
}

}  // namespace

std::vector<safesqlite::Step> Steps() {
  return {
      {1, safesqlite::ExecSQL(kCreateTables)},
      {2, AddItemVersionSizeAndType},
      {3, safesqlite::ExecSQL("CREATE INDEX IF NOT EXISTS `idx_item_version_version` ON `item_versions`(`version`)")},
  };
}

}  // namespace tavix::protect::m365backup::onedrive::migrations
