DROP TABLE remote_backup_tasks;
