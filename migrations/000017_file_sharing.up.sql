-- Share links, the users a users-only link is shared with, and the console-wide
-- share-link settings (one row, kept to one by its key and check).
CREATE TABLE file_sharings (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  token text,
  type text,
  expires_at timestamptz,
  access_limit integer,
  password text,
  created_by uuid,
  shared_drive_id uuid,
  policy_id uuid,
  resource_path text,
  accessed_times integer,
  created_at timestamptz,
  updated_at timestamptz,
  revoked_at timestamptz,
  upload_enabled boolean,
  max_upload_file_size bigint,
  size_limit_mode text
);
CREATE UNIQUE INDEX idx_file_sharings_token ON file_sharings (token);
CREATE INDEX idx_file_sharings_created_by ON file_sharings (created_by);
CREATE INDEX idx_file_sharings_shared_drive_id ON file_sharings (shared_drive_id);
CREATE INDEX idx_file_sharings_policy_id ON file_sharings (policy_id);

CREATE TABLE file_sharings_users (
  file_sharing_id uuid NOT NULL REFERENCES file_sharings (id) ON DELETE CASCADE,
  user_id uuid NOT NULL,
  PRIMARY KEY (file_sharing_id, user_id)
);
CREATE INDEX idx_file_sharings_users_user_id ON file_sharings_users (user_id);

CREATE TABLE file_sharing_settings (
  singleton boolean PRIMARY KEY CHECK (singleton),
  non_admin_personal_drive_guest_uploads boolean
);
