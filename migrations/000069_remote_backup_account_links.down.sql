ALTER TABLE remote_backup_tasks DROP CONSTRAINT IF EXISTS fk_remote_backup_tasks_account;
ALTER TABLE settings DROP COLUMN IF EXISTS remote_backup_account_initialized;
