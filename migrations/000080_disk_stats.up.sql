-- The disk statistics history: one row per disk (slot and serial) and time.
CREATE TABLE disk_stats (
  temperature double precision,
  read_kbytes_per_second double precision,
  write_kbytes_per_second double precision,
  bad_sector_count bigint,
  life_span bigint,
  storage_pool_ids text[],
  slot_id text NOT NULL,
  serial text NOT NULL,
  type text,
  is_cache_slots boolean,
  timestamp timestamptz NOT NULL,
  PRIMARY KEY (slot_id, serial, timestamp)
);
CREATE INDEX idx_disk_stats_timestamp ON disk_stats (timestamp);
