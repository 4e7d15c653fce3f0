-- Storage maintenance records: data-scrubbing schedules, deduplication-ratio
-- estimations, clean-up runs, configuration-restore outcomes, storage ids and
-- throughput samples. An estimation names its drive as text (the estimator's key).
CREATE TABLE data_scrubbing_configs (
  id uuid PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  pool_id text NOT NULL,
  schedule_enable boolean NOT NULL,
  schedule_frequency_months integer NOT NULL,
  schedule_monthdays text NOT NULL,
  schedule_start_date text NOT NULL,
  schedule_first_run_time text NOT NULL
);
CREATE UNIQUE INDEX idx_data_scrubbing_configs_pool_id ON data_scrubbing_configs (pool_id);

CREATE TABLE zfs_deduplication_ratio_estimations (
  id text PRIMARY KEY,
  drive_id text NOT NULL,
  status text NOT NULL,
  created_at timestamptz NOT NULL,
  updated_at timestamptz NOT NULL,
  finished_at timestamptz,
  estimated_savings bigint DEFAULT 0,
  deduplication_ratio double precision DEFAULT 0
);
CREATE INDEX idx_drive_status ON zfs_deduplication_ratio_estimations (drive_id, status);
CREATE INDEX idx_created_at ON zfs_deduplication_ratio_estimations (created_at);

CREATE TABLE cleanups (
  id uuid PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  finished_at timestamptz
);

CREATE TABLE system_restore_results (
  id uuid PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  is_success boolean NOT NULL,
  error_message text
);

CREATE TABLE storages (
  id text PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz
);

CREATE TABLE io_stats (
  read_kbps double precision,
  write_kbps double precision,
  timestamp timestamptz,
  read_iops double precision,
  write_iops double precision
);
CREATE INDEX idx_io_stats_timestamp ON io_stats (timestamp);
