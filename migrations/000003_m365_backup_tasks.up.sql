-- Microsoft 365 backup tasks.
CREATE TABLE m365_backup_tasks (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  name text,
  tenant_id text,
  storage_pool_id text,
  services integer[] NOT NULL,
  schedule jsonb,
  last_trigger_time timestamptz,
  retention_policy jsonb,
  immutability_enabled boolean,
  auto_enable_new_users boolean,
  cloud_backup_enabled boolean,
  cloud_sync_at timestamptz,
  cloud_backup_status integer NOT NULL DEFAULT 1,
  cloud_backup_trigger_priority integer NOT NULL DEFAULT 0,
  cloud_backup_trigger_time timestamptz,
  encryption_enabled boolean,
  created_at timestamptz,
  updated_at timestamptz,
  created_by_user_id uuid,
  local_deleted_at timestamptz,
  xqs_data_deleting_at timestamptz
);

-- The cloud copy of one user's backup of one service inside one task.
CREATE TABLE m365_task_service_cloud_backup_states (
  task_id uuid NOT NULL,
  entity_type integer NOT NULL,
  entity_id varchar(255) NOT NULL,
  service integer NOT NULL,
  status integer NOT NULL DEFAULT 1,
  last_error text,
  trigger_priority integer NOT NULL DEFAULT 0,
  trigger_time timestamptz,
  item_count integer,
  total_item_count integer,
  updated_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
  storage_usage bigint,
  data_deleting_at timestamptz,
  PRIMARY KEY (task_id, entity_type, entity_id, service)
);
