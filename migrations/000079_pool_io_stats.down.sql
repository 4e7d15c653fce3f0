DROP INDEX IF EXISTS idx_io_stats_pool_timestamp;
ALTER TABLE io_stats DROP COLUMN IF EXISTS write_kbytes_per_second;
ALTER TABLE io_stats DROP COLUMN IF EXISTS read_kbytes_per_second;
ALTER TABLE io_stats DROP COLUMN IF EXISTS storage_pool_id;
