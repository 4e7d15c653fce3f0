-- Trash growth alerts: one sample per measurement of a drive's trash folder (kept 48
-- hours), the drives flagged while a scope's mail pause runs, and each scope's pause.
CREATE TABLE trash_usage_samples (
  root text NOT NULL,
  measured_at timestamptz NOT NULL,
  on_disk_bytes bigint NOT NULL,
  PRIMARY KEY (root, measured_at)
);
CREATE INDEX idx_trash_usage_samples_measured_at ON trash_usage_samples (measured_at);

CREATE TABLE trash_alert_pending (
  scope text NOT NULL,
  root text NOT NULL,
  flagged_at timestamptz NOT NULL,
  PRIMARY KEY (scope, root)
);

CREATE TABLE trash_alert_cooldowns (
  scope text PRIMARY KEY,
  until timestamptz NOT NULL
);
