-- The application's one settings row: its installation id and first-run flags.
CREATE TABLE settings (
  application_id uuid,
  invoked boolean NOT NULL DEFAULT false,
  created_users boolean NOT NULL DEFAULT false,
  created_policies boolean NOT NULL DEFAULT false,
  created_shared_drives boolean NOT NULL DEFAULT false,
  file_sharing_enabled boolean NOT NULL DEFAULT false,
  alarm_manager_initialized boolean NOT NULL DEFAULT false,
  acl_enabled_by_default boolean NOT NULL DEFAULT false
);

-- The row exists from the start; the daemon gives it an id on its first start.
INSERT INTO settings (application_id) VALUES ('00000000-0000-0000-0000-000000000000');
