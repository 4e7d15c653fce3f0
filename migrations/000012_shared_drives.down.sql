DROP TABLE shared_drives_users_roles;
DROP TABLE shared_drives;
