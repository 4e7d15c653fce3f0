DROP TABLE disk_smart_test_histories;
DROP TABLE raid_groups;
DROP TABLE storage_pools;
