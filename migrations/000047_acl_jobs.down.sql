DROP TABLE acl_jobs;
