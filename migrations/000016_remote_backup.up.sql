-- Remote backup: peer consoles, task runs, cloud accounts, restorations from cloud
-- storage and the cloud-storage adoption state (the task table comes earlier).
-- The account index is unique: account upserts rely on it as their conflict target.
CREATE TABLE remote_backup_tavix_devices (
  id text PRIMARY KEY,
  name text NOT NULL,
  model text NOT NULL
);

CREATE TABLE remote_backup_task_runs (
  id uuid PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  trigger text,
  status text NOT NULL,
  error_codes text,
  started_at timestamptz DEFAULT NULL,
  finished_at timestamptz DEFAULT NULL,
  task_id uuid NOT NULL,
  report jsonb
);
CREATE INDEX idx_remote_backup_task_runs_task_created ON remote_backup_task_runs (task_id, created_at);

CREATE TABLE remote_backup_accounts (
  id uuid PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  account text NOT NULL,
  user_id uuid NOT NULL,
  remote_type text NOT NULL,
  remote_account text NOT NULL,
  credential text NOT NULL,
  status text NOT NULL DEFAULT 'active',
  metadata jsonb NOT NULL DEFAULT '{}'
);
CREATE UNIQUE INDEX idx_user_remote_type_account ON remote_backup_accounts (user_id, remote_type, remote_account);

CREATE TABLE remote_backup_restorations (
  id uuid PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  task_id uuid NOT NULL,
  source_version_id bigint NOT NULL,
  source_snapshot_id uuid NOT NULL,
  scope_type text NOT NULL,
  scope_json jsonb NOT NULL,
  conflict_resolution text NOT NULL,
  restore_path text,
  status text NOT NULL,
  progress_total bigint NOT NULL DEFAULT 0,
  progress_processed bigint NOT NULL DEFAULT 0,
  progress_failed bigint NOT NULL DEFAULT 0,
  error_csv_path text,
  error_log_path text,
  triggered_by_user_id uuid,
  started_at timestamptz,
  finished_at timestamptz
);
CREATE INDEX idx_remote_backup_restorations_task_id ON remote_backup_restorations (task_id);

CREATE TABLE xqs_state (
  is_xqs_adopted boolean NOT NULL
);
