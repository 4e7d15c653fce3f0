DROP TABLE user_rids;
DROP INDEX idx_group_gids_linux_name;
DROP SEQUENCE user_rid_seq;
DROP SEQUENCE group_rids_seq;
DROP SEQUENCE groups_gid_seq;
ALTER TABLE roles_permissions DROP CONSTRAINT roles_permissions_permission_id_fkey;
DROP TABLE permissions;
