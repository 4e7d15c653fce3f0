-- The migration schedule is one row, read at start-up and switched on when the owner
-- schedules the nightly migration; without it a schedule would not outlive a restart.
INSERT INTO encrypted_drive_migration_schedules (enable)
SELECT false WHERE NOT EXISTS (SELECT 1 FROM encrypted_drive_migration_schedules);
