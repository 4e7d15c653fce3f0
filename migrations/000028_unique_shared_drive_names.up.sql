-- Shared-drive names are unique (a second drive of a taken name is refused by the
-- database), and member rows go away with their drive row. USB rows keep their device
-- labels, which may repeat.
CREATE UNIQUE INDEX idx_shared_drives_shared_name ON shared_drives (name) WHERE type = 'shared';
DELETE FROM shared_drives_users_roles sur WHERE NOT EXISTS (SELECT 1 FROM shared_drives sd WHERE sd.id = sur.shared_drive_id);
ALTER TABLE shared_drives_users_roles
  ADD CONSTRAINT shared_drives_users_roles_shared_drive_id_fkey
  FOREIGN KEY (shared_drive_id) REFERENCES shared_drives (id) ON DELETE CASCADE;
