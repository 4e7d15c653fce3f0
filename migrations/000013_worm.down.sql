DROP TABLE worm_pending;
DROP TABLE worm_ancestors;
DROP TABLE worm_files;
