-- The rest of the Microsoft 365 backup feature beside its tasks and cloud-copy states: the
-- tenant's registered application, the tenant's directory users, per-user service backup
-- states, backup versions, protection locks, restorations and restores from the cloud in
-- progress.
CREATE TABLE m365_applications (
  application_id text PRIMARY KEY,
  tenant_id text NOT NULL DEFAULT '',
  tenant_name text NOT NULL DEFAULT '',
  application_object_id text NOT NULL DEFAULT '',
  credentials text NOT NULL DEFAULT '',
  users_delta_link text NOT NULL DEFAULT '',
  service_auth_status jsonb NOT NULL DEFAULT '{}'::jsonb,
  created_at timestamptz NOT NULL DEFAULT now(),
  updated_at timestamptz NOT NULL DEFAULT now()
);
CREATE UNIQUE INDEX idx_m365_applications_tenant_id ON m365_applications (tenant_id);

-- Every insert and update of a user row takes a new change number, unless the writer
-- supplies a number of its own (drawn from the same sequence).
CREATE SEQUENCE m365_users_change_version_seq;
CREATE TABLE m365_users (
  tenant_id varchar(255) NOT NULL,
  user_id varchar(255) NOT NULL,
  user_principal_name varchar(255) NOT NULL,
  display_name varchar(255) NOT NULL DEFAULT '',
  user_type text NOT NULL DEFAULT '',
  deleted boolean NOT NULL DEFAULT false,
  synced_at timestamptz,
  created_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
  change_version bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (tenant_id, user_id)
);
CREATE INDEX idx_m365_users_change_version ON m365_users (tenant_id, change_version);

CREATE FUNCTION m365_users_next_change_version() RETURNS trigger AS $$
BEGIN
  IF NEW.change_version IS NULL OR NEW.change_version = 0
     OR (TG_OP = 'UPDATE' AND NEW.change_version = OLD.change_version) THEN
    NEW.change_version := nextval('m365_users_change_version_seq');
  END IF;
  RETURN NEW;
END;
$$ LANGUAGE plpgsql;
CREATE TRIGGER m365_users_change_version BEFORE INSERT OR UPDATE ON m365_users
  FOR EACH ROW EXECUTE FUNCTION m365_users_next_change_version();

CREATE TABLE m365_task_service_backup_states (
  id uuid NOT NULL DEFAULT gen_random_uuid(),
  task_id uuid NOT NULL,
  entity_type bigint NOT NULL,
  entity_id varchar(255) NOT NULL,
  service bigint NOT NULL,
  enabled boolean NOT NULL DEFAULT false,
  data_deleting boolean NOT NULL DEFAULT false,
  status bigint NOT NULL DEFAULT 1,
  last_backup_time timestamptz,
  last_error text NOT NULL DEFAULT '',
  trigger_priority integer NOT NULL DEFAULT 0,
  trigger_time timestamptz,
  item_count bigint NOT NULL DEFAULT 0,
  error_count bigint NOT NULL DEFAULT 0,
  latest_version bigint NOT NULL DEFAULT 0 CHECK (latest_version >= 0),
  total_size bigint NOT NULL DEFAULT 0,
  error_file_path text NOT NULL DEFAULT '',
  updated_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (task_id, entity_type, entity_id, service)
);
CREATE UNIQUE INDEX idx_m365_task_service_backup_states_id ON m365_task_service_backup_states (id);
CREATE INDEX idx_m365_task_service_backup_states_trigger
  ON m365_task_service_backup_states (task_id, trigger_priority DESC, trigger_time)
  WHERE trigger_priority > 0;

CREATE TABLE m365_snapshots (
  serial_id bigserial PRIMARY KEY,
  id uuid NOT NULL DEFAULT gen_random_uuid(),
  backup_state_id uuid NOT NULL,
  version bigint NOT NULL CHECK (version >= 0),
  created_at timestamptz NOT NULL
);
CREATE UNIQUE INDEX idx_m365_snapshots_id ON m365_snapshots (id);
CREATE INDEX idx_m365_snapshots_backup_state ON m365_snapshots (backup_state_id, version);

CREATE TABLE m365_task_protection_locks (
  id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
  task_id uuid NOT NULL,
  time timestamptz NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX idx_m365_task_protection_locks_task_id ON m365_task_protection_locks (task_id);

CREATE TABLE m365_restorations (
  id text PRIMARY KEY,
  task_id uuid NOT NULL,
  source_user_id text NOT NULL,
  target_user_id text NOT NULL,
  service integer NOT NULL,
  action integer NOT NULL,
  version bigint NOT NULL CHECK (version >= 0),
  items text,
  conflict_resolution text NOT NULL,
  restore_path text DEFAULT '',
  restore_permissions boolean DEFAULT false,
  error text,
  status integer,
  total_items integer,
  processed_items integer,
  failed_items integer,
  created_at timestamptz,
  started_at timestamptz,
  completed_at timestamptz
);
CREATE INDEX idx_m365_restorations_task_id ON m365_restorations (task_id);
CREATE INDEX idx_m365_restorations_source_user ON m365_restorations (source_user_id);
CREATE INDEX idx_m365_restorations_target_user ON m365_restorations (target_user_id);
CREATE INDEX idx_m365_restorations_service ON m365_restorations (service);

CREATE TABLE m365_cloud_pending_restores (
  task_id uuid NOT NULL,
  user_id varchar(255) NOT NULL,
  target_version bigint NOT NULL CHECK (target_version >= 0),
  created_at timestamptz NOT NULL,
  PRIMARY KEY (task_id, user_id, target_version)
);
