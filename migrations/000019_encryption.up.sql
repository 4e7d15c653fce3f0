-- Drive encryption state, failed migrations to the newer scheme, sealed secrets, the
-- users' shadow-account secrets and the migration schedule switch.
CREATE TABLE personal_drive_encryptions (
  id uuid PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  status text NOT NULL,
  error_code text NOT NULL,
  error_metadata jsonb NOT NULL,
  policy_id text NOT NULL
);
CREATE INDEX idx_personal_drive_encryptions_policy_id ON personal_drive_encryptions (policy_id);

CREATE TABLE shared_drive_encryptions (
  id uuid PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  status text NOT NULL,
  error_code text NOT NULL,
  error_metadata jsonb NOT NULL,
  shared_drive_id text NOT NULL
);
CREATE INDEX idx_shared_drive_encryptions_shared_drive_id ON shared_drive_encryptions (shared_drive_id);

CREATE TABLE encrypted_personal_drive_failed_migrations (
  id uuid PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  policy_id uuid,
  error_code text
);

CREATE TABLE encrypted_shared_drive_failed_migrations (
  id uuid PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  shared_drive_id uuid,
  error_code text
);

CREATE TABLE drive_secrets (
  id uuid PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  message bytea
);

CREATE TABLE shadow_user_secrets (
  user_id uuid PRIMARY KEY,
  secret_id uuid NOT NULL,
  created_at timestamptz,
  updated_at timestamptz
);

CREATE TABLE encrypted_drive_migration_schedules (
  enable boolean
);
