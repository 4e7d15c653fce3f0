DROP INDEX IF EXISTS idx_shared_drives_lower_name;
