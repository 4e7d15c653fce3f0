DROP TABLE IF EXISTS data_scrubbing_task_runs;
