-- ACL jobs: propagating ACL edits, ACL replacements and the migration of shared drives
-- from drive roles to ACLs, with their progress and outcome. A job's list of failed items
-- lives on the drive's pool (error_list_path, relative to its job-log folder).
CREATE TABLE acl_jobs (
  id uuid PRIMARY KEY,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now(),
  type text NOT NULL,
  drive_id uuid NOT NULL,
  file_path text NOT NULL DEFAULT '',
  target_type text NOT NULL DEFAULT '',
  created_by uuid,
  source text NOT NULL DEFAULT '',
  status text NOT NULL,
  processed bigint NOT NULL DEFAULT 0,
  total bigint NOT NULL DEFAULT 0,
  error_code text NOT NULL DEFAULT '',
  error_list_path text NOT NULL DEFAULT '',
  started_at timestamptz,
  finished_at timestamptz
);
CREATE INDEX idx_acl_jobs_drive_id ON acl_jobs (drive_id);
