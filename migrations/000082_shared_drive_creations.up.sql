-- Shared-drive creations in progress: a row is written before the first step that leaves
-- something behind (the dataset, the drive's rows, its SMB share) and removed once the
-- creation is whole or undone, so a creation cut short by a crash is undone at the next
-- start.
CREATE TABLE shared_drive_creations (
  drive_id uuid PRIMARY KEY,
  storage_pool_id text NOT NULL,
  dir_name text NOT NULL,
  created_dataset boolean NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);
