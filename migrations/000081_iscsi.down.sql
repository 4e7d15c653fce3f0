DROP TABLE IF EXISTS iscsi_target_luns;
DROP TABLE IF EXISTS iscsi_target_portals;
DROP TABLE IF EXISTS iscsi_target_acls;
DROP TABLE IF EXISTS iscsi_luns;
DROP TABLE IF EXISTS iscsi_targets;
