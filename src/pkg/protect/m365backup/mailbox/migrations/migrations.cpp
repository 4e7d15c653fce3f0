/*
 * Builds the schema of a mailbox backup database as numbered steps that the caller gets as a list.
 * The first step runs one SQL script; the second calls a function that alters a table created by
 * that script, so it depends on the first. Running either again leaves the tables and columns that
 * exist as they are.
 */
#include "pkg/protect/m365backup/mailbox/migrations/migrations.h"

namespace tavix::protect::m365backup::mailbox::migrations {

namespace {

// Editing this text does not change a table that already exists, because `IF NOT EXISTS` skips the
// whole statement; a new column needs a step of its own, as step 2 has. The state tables key on
// the id alone and so hold one row per folder or message, while the version tables key on id and
// version and can hold several. `CHECK (id = 1)` keeps `backup_states` to a single row.
constexpr const char* kInitialSchema = R"sql(
CREATE TABLE IF NOT EXISTS `backup_states` (
  `id` integer,
  `version` integer DEFAULT 0,
  `folder_delta_link` text,
  `folder_delta_drained` numeric DEFAULT true,
  `folder_cleanup_before_version` integer,
  `updated_at` datetime,
  PRIMARY KEY (`id`),
  CONSTRAINT `chk_backup_states_id` CHECK (id = 1)
);
CREATE TABLE IF NOT EXISTS `folder_states` (
  `folder_id` text,
  `display_name` text,
  `parent_folder_id` text,
  `is_hidden` numeric DEFAULT false,
  `message_delta_link` text,
  `message_delta_drained` numeric DEFAULT true,
  `cleanup_before_version` integer,
  `version` integer,
  PRIMARY KEY (`folder_id`)
);
CREATE INDEX IF NOT EXISTS `idx_folder_states_parent_folder_id` ON `folder_states`(`parent_folder_id`);
CREATE INDEX IF NOT EXISTS `idx_folder_states_version` ON `folder_states`(`version`);
CREATE TABLE IF NOT EXISTS `folder_versions` (
  `folder_id` text,
  `version` integer,
  `change_type` integer,
  `parent_folder_id` text,
  `display_name` text,
  `is_hidden` numeric,
  PRIMARY KEY (`folder_id`, `version`)
);
CREATE INDEX IF NOT EXISTS `idx_folder_versions_version` ON `folder_versions`(`version`);
CREATE INDEX IF NOT EXISTS `idx_fv_parent_ver` ON `folder_versions`(`parent_folder_id`, `version`);
CREATE TABLE IF NOT EXISTS `message_states` (
  `message_id` text,
  `folder_id` text,
  `e_tag` text,
  `version` integer,
  PRIMARY KEY (`message_id`)
);
CREATE INDEX IF NOT EXISTS `idx_message_states_folder_id` ON `message_states`(`folder_id`);
CREATE INDEX IF NOT EXISTS `idx_message_states_version` ON `message_states`(`version`);
CREATE TABLE IF NOT EXISTS `message_versions` (
  `message_id` text,
  `version` integer,
  `change_type` integer,
  `folder_id` text,
  `received_date_time` datetime,
  PRIMARY KEY (`message_id`, `version`)
);
CREATE INDEX IF NOT EXISTS `idx_message_versions_version` ON `message_versions`(`version`);
CREATE INDEX IF NOT EXISTS `idx_mv_folder_ver` ON `message_versions`(`folder_id`, `version`);
CREATE INDEX IF NOT EXISTS `idx_folder_received` ON `message_versions`(`folder_id`, `received_date_time`);
CREATE TABLE IF NOT EXISTS `failed_retry_messages` (
  `message_id` text,
  `version` integer,
  `error` text,
  `retry_count` integer DEFAULT 0,
  `last_attempt` datetime,
  `created_at` datetime,
  PRIMARY KEY (`message_id`)
);
CREATE INDEX IF NOT EXISTS `idx_failed_retry_messages_version` ON `failed_retry_messages`(`version`);
CREATE INDEX IF NOT EXISTS `idx_failed_retry_messages_retry_count` ON `failed_retry_messages`(`retry_count`);
CREATE TABLE IF NOT EXISTS `failed_permanent_messages` (
  `message_id` text,
  `version` integer,
  `error` text,
  `created_at` datetime,
  PRIMARY KEY (`message_id`)
);
)sql";

// The well-known name of a folder version; a file that has it already is left alone.
pellix::Status addWellKnownName(safesqlite::DB& db) {
  // SQLite has no `IF NOT EXISTS` for `ADD COLUMN`, and adding a column twice is an error, so the
  // check comes first. If the check itself fails, its error is returned and the table is not
  // altered.
  PX_ASSIGN_OR_RETURN(bool exists, safesqlite::ColumnExists(db, "folder_versions", "well_known_name"));
  if (exists) return pellix::Ok();
  // The column has no default, so rows already in the table read NULL in it.
  return db.Exec("ALTER TABLE `folder_versions` ADD COLUMN `well_known_name` text");
}

}  // namespace

std::vector<safesqlite::Step> Steps() {
  return {
      {1, safesqlite::ExecSQL(kInitialSchema)},
      {2, addWellKnownName},
  };
}

}  // namespace tavix::protect::m365backup::mailbox::migrations
