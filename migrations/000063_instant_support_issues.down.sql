DROP TABLE IF EXISTS instant_support_issues;
