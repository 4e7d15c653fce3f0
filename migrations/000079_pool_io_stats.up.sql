-- The throughput history per storage pool: one row per pool and bin.
ALTER TABLE io_stats ADD COLUMN storage_pool_id text;
ALTER TABLE io_stats ADD COLUMN read_kbytes_per_second double precision;
ALTER TABLE io_stats ADD COLUMN write_kbytes_per_second double precision;
CREATE UNIQUE INDEX idx_io_stats_pool_timestamp ON io_stats (storage_pool_id, timestamp);
