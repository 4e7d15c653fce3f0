DROP TABLE ongoing_alerts;
DROP TABLE sys_log_keywords;
DROP TABLE sys_log_templates;
DROP TABLE sys_logs;
