DROP TABLE io_stats;
DROP TABLE storages;
DROP TABLE system_restore_results;
DROP TABLE cleanups;
DROP TABLE zfs_deduplication_ratio_estimations;
DROP TABLE data_scrubbing_configs;
