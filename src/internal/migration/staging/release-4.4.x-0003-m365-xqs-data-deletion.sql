-- When the wipe of an entity's cloud-storage data was requested; NULL while none is pending.
ALTER TABLE m365_task_service_cloud_backup_states ADD COLUMN IF NOT EXISTS data_deleting_at timestamptz;
-- When a task's local data was deleted; the task row stays while its cloud data remains.
ALTER TABLE m365_backup_tasks ADD COLUMN IF NOT EXISTS local_deleted_at timestamptz;
-- When the wipe of a task's cloud-storage data was requested; NULL while none is pending.
ALTER TABLE m365_backup_tasks ADD COLUMN IF NOT EXISTS xqs_data_deleting_at timestamptz;
