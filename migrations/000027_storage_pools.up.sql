-- The storage pool service's records: the pools this console created or took over, their
-- RAID groups, and the history of SMART self-tests. A RAID group follows its pool's id
-- when the pool is renamed (a temporary id replaced by the file-system UUID) and goes
-- with the pool's row.
CREATE TABLE storage_pools (
  id text PRIMARY KEY,
  number integer NOT NULL,
  prefer_raid_level text NOT NULL,
  storage_type varchar(20) NOT NULL DEFAULT 'lvm',
  id_for_migration text,
  created_at timestamptz,
  updated_at timestamptz
);

CREATE TABLE raid_groups (
  id text PRIMARY KEY,
  number integer NOT NULL,
  storage_pool_id text NOT NULL REFERENCES storage_pools (id) ON UPDATE CASCADE ON DELETE CASCADE,
  remnant_reason text,
  group_type varchar(20) DEFAULT 'data',
  created_at timestamptz,
  updated_at timestamptz
);
CREATE INDEX idx_raid_groups_storage_pool_id ON raid_groups (storage_pool_id);

CREATE TABLE disk_smart_test_histories (
  id bigserial PRIMARY KEY,
  slot_id text NOT NULL,
  serial text NOT NULL,
  is_cache_slots boolean NOT NULL DEFAULT false,
  type text NOT NULL,
  status text NOT NULL,
  result text,
  error_code text,
  aborted_by text,
  created_at timestamptz NOT NULL,
  finished_at timestamptz
);
CREATE INDEX idx_disk_smart_test_histories_slot ON disk_smart_test_histories (slot_id, is_cache_slots, created_at DESC);
