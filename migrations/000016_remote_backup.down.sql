DROP TABLE xqs_state;
DROP TABLE remote_backup_restorations;
DROP TABLE remote_backup_accounts;
DROP TABLE remote_backup_task_runs;
DROP TABLE remote_backup_tavix_devices;
