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

DO $$
DECLARE
  t text;
BEGIN
  FOREACH t IN ARRAY ARRAY['users', 'policies', 'shared_drives', 'shared_drives_users_roles', 'groups_drives_roles',
                           'groups_users', 'roles', 'roles_permissions'] LOOP
    EXECUTE format('CREATE TRIGGER %I AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON %I '
                   'FOR EACH STATEMENT EXECUTE FUNCTION notify_drive_access_changed()', t || '_drive_access_changed', t);
  END LOOP;
END;
$$;
