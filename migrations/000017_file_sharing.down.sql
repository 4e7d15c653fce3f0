DROP TABLE file_sharing_settings;
DROP TABLE file_sharings_users;
DROP TABLE file_sharings;
