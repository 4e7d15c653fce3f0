-- What each guest (by name and address) uploaded to each drive over the last day, and
-- when an abnormal volume was last alerted for them; both pruned daily.
CREATE TABLE guest_upload_volume_samples (
  id bigserial PRIMARY KEY,
  drive_id text NOT NULL,
  guest_name text NOT NULL,
  guest_ip text NOT NULL,
  bytes bigint NOT NULL,
  uploaded_at timestamptz NOT NULL
);
CREATE INDEX idx_guest_upload_volume_samples_guest
  ON guest_upload_volume_samples (drive_id, guest_name, guest_ip, uploaded_at);
CREATE INDEX idx_guest_upload_volume_samples_uploaded_at ON guest_upload_volume_samples (uploaded_at);
CREATE TABLE guest_upload_volume_alerts (
  drive_id text NOT NULL,
  guest_name text NOT NULL,
  guest_ip text NOT NULL,
  alerted_at timestamptz NOT NULL,
  PRIMARY KEY (drive_id, guest_name, guest_ip)
);
