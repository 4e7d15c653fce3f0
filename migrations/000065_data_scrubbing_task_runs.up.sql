-- One row per scrub attempt of a storage pool: how it was started, where it stands and,
-- once finished, its outcome and figures. Rows outlive their pool.
CREATE TABLE data_scrubbing_task_runs (
  id uuid PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  trigger text,
  status text NOT NULL,
  error_codes text,
  started_at timestamptz DEFAULT NULL,
  finished_at timestamptz DEFAULT NULL,
  pool_id text NOT NULL,
  scrub_status text,
  report jsonb
);
CREATE INDEX idx_data_scrubbing_task_runs_pool_id ON data_scrubbing_task_runs (pool_id);
