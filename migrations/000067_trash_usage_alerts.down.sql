DROP TABLE IF EXISTS trash_alert_cooldowns;
DROP TABLE IF EXISTS trash_alert_pending;
DROP TABLE IF EXISTS trash_usage_samples;
