-- Backup accounts: the settings flag that says the secrets of older tasks were moved into
-- accounts, and the link from a task to its account, which keeps a referenced account
-- from being deleted.
ALTER TABLE settings ADD COLUMN remote_backup_account_initialized boolean NOT NULL DEFAULT false;
UPDATE remote_backup_tasks SET remote_account_id = NULL
WHERE remote_account_id IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM remote_backup_accounts a WHERE a.id = remote_backup_tasks.remote_account_id);
ALTER TABLE remote_backup_tasks ADD CONSTRAINT fk_remote_backup_tasks_account
  FOREIGN KEY (remote_account_id) REFERENCES remote_backup_accounts (id);
