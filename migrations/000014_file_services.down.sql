DROP TABLE file_type_stats;
DROP TABLE samba_recycle_migration_failures;
DROP TABLE rsync_service_settings;
DROP TABLE users_services;
DROP TABLE services;
