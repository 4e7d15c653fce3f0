-- The iSCSI target service: host groups (kernel targets) with their portals, initiator
-- access lists and LUN mappings, and the LUNs themselves. Dependent rows go with the host
-- group or LUN they belong to. One default host group is seeded; its IQN stays empty until
-- the first reconciliation with the kernel target gives it one.
CREATE TABLE iscsi_targets (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  name text NOT NULL,
  iqn varchar(255) NOT NULL,
  enabled boolean NOT NULL,
  created_at timestamptz,
  updated_at timestamptz
);
CREATE UNIQUE INDEX idx_iscsi_targets_name ON iscsi_targets (name);
CREATE UNIQUE INDEX idx_iscsi_targets_iqn ON iscsi_targets (iqn);

CREATE TABLE iscsi_target_acls (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  target_id uuid NOT NULL REFERENCES iscsi_targets (id) ON DELETE CASCADE,
  iqn varchar(255) NOT NULL,
  os_type text NOT NULL,
  created_at timestamptz,
  updated_at timestamptz
);
CREATE INDEX idx_iscsi_target_acls_target_id ON iscsi_target_acls (target_id);

CREATE TABLE iscsi_target_portals (
  target_id uuid NOT NULL REFERENCES iscsi_targets (id) ON DELETE CASCADE,
  ip_address text NOT NULL,
  port integer NOT NULL,
  created_at timestamptz,
  updated_at timestamptz,
  PRIMARY KEY (target_id, ip_address)
);

CREATE TABLE iscsi_luns (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  name text NOT NULL,
  drive_name text NOT NULL,
  storage_pool_id text NOT NULL,
  quota_gb bigint NOT NULL,
  provision_type varchar(10) NOT NULL,
  data_sync text NOT NULL,
  record_size text NOT NULL,
  compression_level text NOT NULL,
  created_at timestamptz,
  updated_at timestamptz
);
CREATE UNIQUE INDEX idx_iscsi_luns_name ON iscsi_luns (name);
CREATE UNIQUE INDEX idx_iscsi_luns_drive_name ON iscsi_luns (drive_name);

CREATE TABLE iscsi_target_luns (
  target_id uuid NOT NULL REFERENCES iscsi_targets (id) ON DELETE CASCADE,
  lun_id uuid NOT NULL REFERENCES iscsi_luns (id) ON DELETE CASCADE,
  logical_index integer NOT NULL,
  created_at timestamptz,
  updated_at timestamptz,
  PRIMARY KEY (target_id, logical_index)
);
CREATE INDEX idx_iscsi_target_luns_lun_id ON iscsi_target_luns (lun_id);

INSERT INTO iscsi_targets (id, name, iqn, enabled, created_at, updated_at)
VALUES ('d16597db-488a-4e2e-ac65-bbf843718a53', 'default', '', true, now(), now());
