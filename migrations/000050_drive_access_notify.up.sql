-- Every change of what decides who reaches which drive (drives, personal storage
-- profiles, users, roles and their grants, group memberships) is announced on the
-- channel "drive_access_changed", once per statement, when its transaction commits:
-- the daemon keeps answers read from these tables only until it hears of a change.
CREATE OR REPLACE FUNCTION notify_drive_access_changed() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM pg_notify('drive_access_changed', TG_TABLE_NAME);
  RETURN NULL;
END;
$$;

CREATE TRIGGER users_drive_access_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON users
  FOR EACH STATEMENT EXECUTE FUNCTION notify_drive_access_changed();
CREATE TRIGGER policies_drive_access_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON policies
  FOR EACH STATEMENT EXECUTE FUNCTION notify_drive_access_changed();
CREATE TRIGGER shared_drives_drive_access_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON shared_drives
  FOR EACH STATEMENT EXECUTE FUNCTION notify_drive_access_changed();
CREATE TRIGGER shared_drives_users_roles_drive_access_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON shared_drives_users_roles
  FOR EACH STATEMENT EXECUTE FUNCTION notify_drive_access_changed();
CREATE TRIGGER groups_drives_roles_drive_access_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON groups_drives_roles
  FOR EACH STATEMENT EXECUTE FUNCTION notify_drive_access_changed();
CREATE TRIGGER groups_users_drive_access_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON groups_users
  FOR EACH STATEMENT EXECUTE FUNCTION notify_drive_access_changed();
CREATE TRIGGER roles_drive_access_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON roles
  FOR EACH STATEMENT EXECUTE FUNCTION notify_drive_access_changed();
CREATE TRIGGER roles_permissions_drive_access_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON roles_permissions
  FOR EACH STATEMENT EXECUTE FUNCTION notify_drive_access_changed();
