-- The file-activity log: one row per thing done to an item of a drive or to a drive's
-- snapshots. Rows are only added (and trimmed oldest first by retention); the source
-- back-fill is the one update. The previous-location columns are set only for moves
-- inside one drive.
CREATE TABLE file_activities (
  id bigserial PRIMARY KEY,
  created_at timestamptz NOT NULL,
  user_id uuid NOT NULL,
  action integer NOT NULL,
  sub_action integer NOT NULL DEFAULT 0,
  is_shared_drive boolean NOT NULL DEFAULT false,
  drive_id uuid NOT NULL,
  root_type integer NOT NULL DEFAULT 0,
  path text NOT NULL DEFAULT '',
  is_dir boolean NOT NULL DEFAULT false,
  ino bigint NOT NULL DEFAULT 0,
  dir_ino bigint NOT NULL DEFAULT 0,
  data bytea,
  source integer NOT NULL DEFAULT 0,
  previous_root_type integer,
  previous_path text,
  previous_dir_ino bigint
);
-- An item's history: its own rows, its children's and those moved out of it, newest first.
CREATE INDEX idx_file_activities_drive_ino ON file_activities (drive_id, ino, id DESC);
CREATE INDEX idx_file_activities_drive_dir_ino ON file_activities (drive_id, dir_ino, id DESC);
CREATE INDEX idx_file_activities_drive_previous_dir_ino ON file_activities (drive_id, previous_dir_ino, id DESC)
  WHERE previous_dir_ino IS NOT NULL;
-- Drive-level rows (snapshots) of a drive by action.
CREATE INDEX idx_file_activities_drive_action ON file_activities (drive_id, action, id DESC);
-- The system log's listing of shared-drive activities.
CREATE INDEX idx_file_activities_shared_created ON file_activities (created_at DESC, id DESC)
  WHERE is_shared_drive;
CREATE INDEX idx_file_activities_shared_drive_created ON file_activities (drive_id, created_at DESC, id DESC)
  WHERE is_shared_drive;
-- The back-fill of rows recorded before sources existed.
CREATE INDEX idx_file_activities_unstamped ON file_activities (id) WHERE source = 0;
