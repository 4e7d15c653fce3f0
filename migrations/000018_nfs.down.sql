DROP TABLE nfs_shared_drive_rules;
DROP TABLE nfs_clients;
DROP TABLE nfs_settings;
