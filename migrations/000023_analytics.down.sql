DROP TABLE connections;
DROP TABLE analytics_drive_records;
