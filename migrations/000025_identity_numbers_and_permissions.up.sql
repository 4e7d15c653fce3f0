-- The permission rows that role grants name, the number sources of group and user
-- identities, and the pinned relative ids of users.
--
-- Choices made here:
-- * permissions: one row per fixed permission id with a descriptive name; role grants
--   refer to them.
-- * groups_gid_seq hands out Linux gids from 1000000 (clear of system and local groups);
--   group_rids_seq hands out group RIDs from 100000000 to 199999999, the range the ACL
--   service reads as groups; user_rid_seq hands out user RIDs from 1000000000 to
--   1999999999, clear of the group range and of the RIDs the SMB server derives from
--   Linux ids. All fit in 32 bits unsigned and never wrap.
-- * A Linux group name belongs to one group (unique; NULL until the group is made).
CREATE TABLE permissions (
  id uuid PRIMARY KEY,
  name varchar(64) NOT NULL UNIQUE
);

INSERT INTO permissions (id, name) VALUES
  ('41853ab5-2e71-440e-9cf7-97d6614ceae8', 'edit_drive_quota'),
  ('f9b76e9b-8841-4979-b572-6e9c0df894e0', 'delete_drive'),
  ('fa6452a0-a32b-4518-a94d-d9414b127f11', 'edit_drive_settings'),
  ('98139261-041b-4d77-a9f0-08b9aeb9ebee', 'edit_drive_members'),
  ('6c2102e9-3528-401b-99be-252e2fc82933', 'edit_drive_security'),
  ('eda2f3ad-90d4-458f-9004-26c311279fcf', 'view_files'),
  ('e6ddf4fa-4ef4-47a7-a951-e0138a5019e4', 'edit_files'),
  ('f51cd412-484e-4bef-a591-76ca865dd404', 'delete_files'),
  ('1d58ff64-bc7f-4e57-8310-49a6305dd15f', 'upload_files'),
  ('73c275a2-499f-498b-992c-c7c12d0b7b4b', 'download_files'),
  ('a1b2c3d4-e5f6-4789-a012-bcdef0123456', 'edit_group_permissions');

ALTER TABLE roles_permissions
  ADD CONSTRAINT roles_permissions_permission_id_fkey FOREIGN KEY (permission_id) REFERENCES permissions (id)
  ON DELETE CASCADE;

CREATE SEQUENCE groups_gid_seq AS bigint START WITH 1000000 MINVALUE 1000000 MAXVALUE 99999999 NO CYCLE;
CREATE SEQUENCE group_rids_seq AS bigint START WITH 100000000 MINVALUE 100000000 MAXVALUE 199999999 NO CYCLE;
CREATE SEQUENCE user_rid_seq AS bigint START WITH 1000000000 MINVALUE 1000000000 MAXVALUE 1999999999 NO CYCLE;

CREATE UNIQUE INDEX idx_group_gids_linux_name ON group_gids (linux_name);

CREATE TABLE user_rids (
  user_id uuid PRIMARY KEY,
  rid bigint
);
