-- Bytes that a cloud-storage backup task stores in the cloud storage; NULL until first measured.
ALTER TABLE remote_backup_tasks ADD COLUMN IF NOT EXISTS storage_usage bigint;
