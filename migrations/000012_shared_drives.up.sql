-- Shared drives (USB drives managed as drives are rows with type 'usb') and the role
-- grants of users on them.
CREATE TABLE shared_drives (
  id uuid PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  quota integer NOT NULL,
  storage_pool_id text,
  type text DEFAULT 'shared',
  name varchar(128) NOT NULL,
  on_disk_name text NOT NULL DEFAULT '',
  status text NOT NULL DEFAULT 'active',
  deactivated_at timestamptz,
  usb jsonb DEFAULT NULL,
  deduplication_ever_enabled boolean NOT NULL DEFAULT false,
  nfs_isolated boolean NOT NULL DEFAULT false,
  samba_recycle_enabled boolean NOT NULL DEFAULT false,
  rbac_projected_at timestamptz,
  acl_type text NOT NULL DEFAULT 'rbac',
  worm jsonb DEFAULT NULL
);
CREATE INDEX idx_shared_drives_name ON shared_drives (name);

CREATE TABLE shared_drives_users_roles (
  shared_drive_id uuid NOT NULL,
  user_id uuid NOT NULL,
  role_id uuid NOT NULL REFERENCES roles (id),
  created_at timestamptz,
  updated_at timestamptz,
  PRIMARY KEY (shared_drive_id, user_id)
);
CREATE INDEX idx_shared_drives_users_roles_user_id ON shared_drives_users_roles (user_id);
