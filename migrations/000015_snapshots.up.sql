-- Snapshots of personal and shared drives, their per-drive settings, schedule runs and
-- the queue of snapshots waiting for removal. A drive has at most one settings row
-- (unique index chosen here); runs are read per drive, newest first.
CREATE TABLE personal_drive_snapshots (
  id uuid PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  name text NOT NULL,
  description text NOT NULL,
  locked boolean NOT NULL,
  user_id uuid
);
CREATE INDEX idx_personal_drive_snapshots_user_id ON personal_drive_snapshots (user_id);

CREATE TABLE shared_drive_snapshots (
  id uuid PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  name text NOT NULL,
  description text NOT NULL,
  locked boolean NOT NULL,
  shared_drive_id uuid,
  worm jsonb
);
CREATE INDEX idx_shared_drive_snapshots_shared_drive_id ON shared_drive_snapshots (shared_drive_id);

CREATE TABLE personal_drive_snapshot_settings (
  id uuid PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  schedule_interval integer NOT NULL,
  schedule_weekdays text NOT NULL,
  schedule_monthdays text NOT NULL,
  schedule_first_run_time text NOT NULL,
  schedule_last_run_time text NOT NULL,
  schedule_enable boolean NOT NULL,
  paused boolean NOT NULL,
  max_snapshots integer NOT NULL,
  user_id uuid
);
CREATE UNIQUE INDEX idx_personal_drive_snapshot_settings_user_id ON personal_drive_snapshot_settings (user_id);

CREATE TABLE shared_drive_snapshot_settings (
  id uuid PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  schedule_interval integer NOT NULL,
  schedule_weekdays text NOT NULL,
  schedule_monthdays text NOT NULL,
  schedule_first_run_time text NOT NULL,
  schedule_last_run_time text NOT NULL,
  schedule_enable boolean NOT NULL,
  paused boolean NOT NULL,
  max_snapshots integer NOT NULL,
  shared_drive_id uuid
);
CREATE UNIQUE INDEX idx_shared_drive_snapshot_settings_shared_drive_id
  ON shared_drive_snapshot_settings (shared_drive_id);

CREATE TABLE personal_drive_snapshot_runs (
  id uuid PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  trigger text,
  status text NOT NULL,
  error_codes text,
  started_at timestamptz DEFAULT NULL,
  finished_at timestamptz DEFAULT NULL,
  user_id uuid NOT NULL,
  snapshot_id uuid DEFAULT NULL
);
CREATE INDEX idx_personal_drive_snapshot_runs_user_created ON personal_drive_snapshot_runs (user_id, created_at);

CREATE TABLE shared_drive_snapshot_runs (
  id uuid PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  trigger text,
  status text NOT NULL,
  error_codes text,
  started_at timestamptz DEFAULT NULL,
  finished_at timestamptz DEFAULT NULL,
  shared_drive_id uuid NOT NULL,
  snapshot_id uuid DEFAULT NULL
);
CREATE INDEX idx_shared_drive_snapshot_runs_drive_created ON shared_drive_snapshot_runs (shared_drive_id, created_at);

CREATE TABLE personal_drive_snapshot_removals (
  id uuid PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  user_id uuid
);
CREATE INDEX idx_personal_drive_snapshot_removals_user_id ON personal_drive_snapshot_removals (user_id);

CREATE TABLE shared_drive_snapshot_removals (
  id uuid PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  shared_drive_id uuid
);
CREATE INDEX idx_shared_drive_snapshot_removals_shared_drive_id ON shared_drive_snapshot_removals (shared_drive_id);
