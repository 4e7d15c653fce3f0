-- Bytes that one Microsoft 365 entity service stores in the cloud storage; NULL until first measured.
ALTER TABLE m365_task_service_cloud_backup_states ADD COLUMN IF NOT EXISTS storage_usage bigint;
