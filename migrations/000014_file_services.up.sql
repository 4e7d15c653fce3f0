-- File services, per-user service switches, the rsync account, failed recycle-bin
-- migrations and the file-type census. A missing services row means the service is
-- off, so users_services does not reference services.
CREATE TABLE services (
  id uuid PRIMARY KEY,
  name varchar(32) NOT NULL,
  enable boolean NOT NULL
);

CREATE TABLE users_services (
  user_id uuid NOT NULL,
  service_id uuid NOT NULL,
  enable boolean,
  created_at timestamptz,
  updated_at timestamptz,
  PRIMARY KEY (user_id, service_id)
);

CREATE TABLE rsync_service_settings (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  username varchar(64)
);

CREATE TABLE samba_recycle_migration_failures (
  drive_id uuid NOT NULL,
  drive_type text NOT NULL,
  created_at timestamptz,
  updated_at timestamptz,
  PRIMARY KEY (drive_id, drive_type)
);

CREATE TABLE file_type_stats (
  id uuid PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  record jsonb
);
