DROP TRIGGER IF EXISTS users_drive_access_changed ON users;
DROP TRIGGER IF EXISTS policies_drive_access_changed ON policies;
DROP TRIGGER IF EXISTS shared_drives_drive_access_changed ON shared_drives;
DROP TRIGGER IF EXISTS shared_drives_users_roles_drive_access_changed ON shared_drives_users_roles;
DROP TRIGGER IF EXISTS groups_drives_roles_drive_access_changed ON groups_drives_roles;
DROP TRIGGER IF EXISTS groups_users_drive_access_changed ON groups_users;
DROP TRIGGER IF EXISTS roles_drive_access_changed ON roles;
DROP TRIGGER IF EXISTS roles_permissions_drive_access_changed ON roles_permissions;
DROP FUNCTION IF EXISTS notify_drive_access_changed();
