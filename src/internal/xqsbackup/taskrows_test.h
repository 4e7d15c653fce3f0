// Rows of cloud backup tasks for the tests of this package that run on the real database:
// the statements that empty the tables and insert a task with the columns the stores read.
#pragma once

namespace tavix::xqsbackup::testing {

// Empties the cloud backup tables a test fills, children first.
inline constexpr const char* kClearTaskTablesSQL[] = {"DELETE FROM remote_backup_restorations",
                                                      "DELETE FROM remote_backup_task_runs",
                                                      "DELETE FROM remote_backup_tasks"};

// $1 id (also the owner), $2 name, $3 remote type, $4 deleted (boolean), $5 waiting for an
// inheritance decision (boolean); created a day ago.
inline constexpr const char* kInsertTaskSQL =
    "INSERT INTO remote_backup_tasks (id, created_at, updated_at, name, user_id, remote_type, remote_ip, remote_port, "
    "remote_username, schedule_interval, schedule_weekdays, schedule_monthdays, schedule_first_run_time, "
    "schedule_last_run_time, schedule_enable, keep_destination_data, source_dirs, destination_dir, "
    "destination_dir_conflicted, destination_dir_rename_required, destination_dir_rename_skipped, deleted_at, "
    "xqs_inheritance_pending) VALUES ($1::uuid, now() - interval '1 day', now() - interval '1 day', $2, $1::uuid, $3, '', "
    "0, '', 0, '', '', '', '', false, false, '', '', false, false, false, "
    "CASE WHEN $4::boolean THEN now() ELSE NULL END, $5::boolean)";

}  // namespace tavix::xqsbackup::testing
