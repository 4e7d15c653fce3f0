-- Users, groups, roles, permissions and storage profiles.
--
-- Choices made once for every migration from this one on:
-- * Every time column is timestamptz (times are instants; the application writes UTC).
-- * created_at / updated_at are nullable without default; the application sets them.
-- * A column whose nullability or default the data model leaves open is nullable
--   without default: the application always writes every column it maps.
-- * Join tables take their two ids as composite primary key.

CREATE TABLE users (
  id uuid PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  username varchar(32) NOT NULL,
  applied_policy_id uuid,
  must_change_password boolean DEFAULT false,
  quick_start boolean DEFAULT false,
  status text DEFAULT 'unknown',
  ad_logon_name text
);
CREATE INDEX idx_users_username ON users (username);

CREATE TABLE groups (
  id uuid PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  name text,
  type text
);

CREATE TABLE groups_users (
  group_id uuid NOT NULL,
  user_id uuid NOT NULL,
  created_at timestamptz,
  updated_at timestamptz,
  PRIMARY KEY (group_id, user_id)
);
CREATE INDEX idx_groups_users_user_id ON groups_users (user_id);

CREATE TABLE roles (
  id uuid PRIMARY KEY,
  name varchar(32) NOT NULL
);

-- Permissions are fixed identifiers known to the application; a role holds one row per permission.
CREATE TABLE roles_permissions (
  role_id uuid NOT NULL REFERENCES roles (id) ON DELETE CASCADE,
  permission_id uuid NOT NULL,
  PRIMARY KEY (role_id, permission_id)
);

CREATE TABLE groups_drives_roles (
  group_id uuid NOT NULL,
  drive_id uuid NOT NULL,
  drive_type text DEFAULT 'shared',
  role_id uuid NOT NULL REFERENCES roles (id),
  created_at timestamptz,
  updated_at timestamptz,
  PRIMARY KEY (group_id, drive_id)
);
CREATE INDEX idx_groups_drives_roles_drive_id ON groups_drives_roles (drive_id);

CREATE TABLE group_gids (
  group_id uuid PRIMARY KEY,
  gid bigint NOT NULL,
  linux_name text
);

CREATE TABLE group_rids (
  group_id uuid PRIMARY KEY,
  rid bigint NOT NULL
);

CREATE TABLE policies (
  id uuid PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  name varchar(128),
  quota integer,
  storage_pool_id text,
  enable boolean,
  type varchar(16),
  disabled_at timestamptz
);

CREATE TABLE policies_users (
  policy_id uuid NOT NULL,
  user_id uuid NOT NULL,
  created_at timestamptz,
  updated_at timestamptz,
  PRIMARY KEY (policy_id, user_id)
);
CREATE INDEX idx_policies_users_user_id ON policies_users (user_id);

CREATE TABLE policies_groups (
  policy_id uuid NOT NULL,
  group_id uuid NOT NULL,
  created_at timestamptz,
  updated_at timestamptz,
  PRIMARY KEY (policy_id, group_id)
);
CREATE INDEX idx_policies_groups_group_id ON policies_groups (group_id);

-- Built-in roles. The console owner's role has no name.
INSERT INTO roles (id, name) VALUES
  ('a66506d2-a4d0-4f8d-8df8-78f7f1109d9f', ''),
  ('f22a210c-01ed-490f-abc8-86d26c0295a7', 'admin'),
  ('c4657e88-ff2d-44f5-8c44-2d838bae7e49', 'owner'),
  ('9ffe20a8-70d1-4717-830a-5935c5737f3a', 'editor'),
  ('6b6a37e5-d7f6-4316-98d1-93dab88a9472', 'viewer');

-- Console owner, administrator and owner roles hold every permission; an editor may
-- view, edit, upload, download and delete files; a viewer may view and download.
INSERT INTO roles_permissions (role_id, permission_id)
SELECT r.id, p.id
FROM (VALUES ('a66506d2-a4d0-4f8d-8df8-78f7f1109d9f'::uuid),
             ('f22a210c-01ed-490f-abc8-86d26c0295a7'::uuid),
             ('c4657e88-ff2d-44f5-8c44-2d838bae7e49'::uuid)) AS r (id)
CROSS JOIN (VALUES ('41853ab5-2e71-440e-9cf7-97d6614ceae8'::uuid),  -- edit drive quota
                   ('f9b76e9b-8841-4979-b572-6e9c0df894e0'::uuid),  -- delete drive
                   ('fa6452a0-a32b-4518-a94d-d9414b127f11'::uuid),  -- edit drive settings
                   ('98139261-041b-4d77-a9f0-08b9aeb9ebee'::uuid),  -- edit drive members
                   ('6c2102e9-3528-401b-99be-252e2fc82933'::uuid),  -- edit drive security
                   ('eda2f3ad-90d4-458f-9004-26c311279fcf'::uuid),  -- view files
                   ('e6ddf4fa-4ef4-47a7-a951-e0138a5019e4'::uuid),  -- edit files
                   ('f51cd412-484e-4bef-a591-76ca865dd404'::uuid),  -- delete files
                   ('1d58ff64-bc7f-4e57-8310-49a6305dd15f'::uuid),  -- upload files
                   ('73c275a2-499f-498b-992c-c7c12d0b7b4b'::uuid),  -- download files
                   ('a1b2c3d4-e5f6-4789-a012-bcdef0123456'::uuid)   -- edit group permissions
           ) AS p (id);

INSERT INTO roles_permissions (role_id, permission_id)
SELECT '9ffe20a8-70d1-4717-830a-5935c5737f3a'::uuid, p.id
FROM (VALUES ('eda2f3ad-90d4-458f-9004-26c311279fcf'::uuid),
             ('e6ddf4fa-4ef4-47a7-a951-e0138a5019e4'::uuid),
             ('1d58ff64-bc7f-4e57-8310-49a6305dd15f'::uuid),
             ('73c275a2-499f-498b-992c-c7c12d0b7b4b'::uuid),
             ('f51cd412-484e-4bef-a591-76ca865dd404'::uuid)) AS p (id);

INSERT INTO roles_permissions (role_id, permission_id)
SELECT '6b6a37e5-d7f6-4316-98d1-93dab88a9472'::uuid, p.id
FROM (VALUES ('eda2f3ad-90d4-458f-9004-26c311279fcf'::uuid),
             ('73c275a2-499f-498b-992c-c7c12d0b7b4b'::uuid)) AS p (id);

-- The built-in managers group: its members administer every drive.
INSERT INTO groups (id, created_at, updated_at, name, type)
VALUES ('26e6e0b2-53fc-4b59-a5a3-01f644778383', now(), now(), 'managers', 'custom');
