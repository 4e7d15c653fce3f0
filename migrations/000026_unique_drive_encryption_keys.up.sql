-- The encryption engine upserts state rows on their drive key, so each drive has at
-- most one row: the drive keys become unique.
DROP INDEX idx_personal_drive_encryptions_policy_id;
CREATE UNIQUE INDEX idx_personal_drive_encryptions_policy_id ON personal_drive_encryptions (policy_id);
DROP INDEX idx_shared_drive_encryptions_shared_drive_id;
CREATE UNIQUE INDEX idx_shared_drive_encryptions_shared_drive_id ON shared_drive_encryptions (shared_drive_id);
