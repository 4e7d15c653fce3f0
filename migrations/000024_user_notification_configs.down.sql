DROP TABLE user_notification_configs;
