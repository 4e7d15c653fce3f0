-- Write-once retention: locked files, the folders above them, files awaiting their
-- automatic lock. Sweeps look pending files up by deadline (index chosen here).
CREATE TABLE worm_files (
  drive_id uuid NOT NULL,
  ino bigint NOT NULL,
  path text NOT NULL,
  lock_status text NOT NULL,
  locked_at timestamptz NOT NULL,
  expires_at timestamptz,
  created_at timestamptz,
  updated_at timestamptz,
  PRIMARY KEY (drive_id, ino)
);

CREATE TABLE worm_ancestors (
  drive_id uuid NOT NULL,
  ancestor_ino bigint NOT NULL,
  file_ino bigint NOT NULL,
  expires_at timestamptz,
  PRIMARY KEY (drive_id, ancestor_ino, file_ino)
);

CREATE TABLE worm_pending (
  drive_id uuid NOT NULL,
  ino bigint NOT NULL,
  path text NOT NULL,
  lock_ref timestamptz NOT NULL,
  deadline timestamptz NOT NULL,
  created_at timestamptz,
  updated_at timestamptz,
  PRIMARY KEY (drive_id, ino)
);
CREATE INDEX idx_worm_pending_deadline ON worm_pending (deadline);
