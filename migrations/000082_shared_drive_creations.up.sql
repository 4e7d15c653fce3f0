-- Shared-drive creations in progress. A row is written before the first step that leaves
-- something behind (the dataset, the drive's rows, its SMB share) and removed once the
-- creation is whole or undone, so a creation cut short by a crash is undone at the next
-- start. A row holds its folder name on the pool (dir_key, lower case) until then.
-- created_dataset is set once the dataset exists, so an undo never removes a folder that
-- this creation did not make.
CREATE TABLE shared_drive_creations (
  drive_id uuid PRIMARY KEY,
  storage_pool_id text NOT NULL,
  dir_name text NOT NULL,
  dir_key text NOT NULL,
  created_dataset boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL DEFAULT now(),
  UNIQUE (storage_pool_id, dir_key)
);
