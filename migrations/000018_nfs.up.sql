-- NFS: advanced settings (one row), known clients, and one export rule per shared
-- drive and client. Removing a client removes its rules.
CREATE TABLE nfs_settings (
  singleton boolean PRIMARY KEY CHECK (singleton),
  max_protocol_version text,
  domain_name text
);

CREATE TABLE nfs_clients (
  name text PRIMARY KEY,
  error_codes text
);

CREATE TABLE nfs_shared_drive_rules (
  shared_drive_id uuid NOT NULL,
  client text NOT NULL REFERENCES nfs_clients (name) ON UPDATE CASCADE ON DELETE CASCADE,
  options jsonb,
  error_codes text,
  created_at timestamptz,
  updated_at timestamptz,
  PRIMARY KEY (shared_drive_id, client)
);
CREATE INDEX idx_nfs_shared_drive_rules_client ON nfs_shared_drive_rules (client);
