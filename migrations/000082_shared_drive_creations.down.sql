DROP TABLE IF EXISTS shared_drive_creations;
