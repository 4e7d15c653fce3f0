DROP INDEX IF EXISTS idx_groups_name;
ALTER TABLE policies_groups DROP CONSTRAINT IF EXISTS policies_groups_group_id_fkey;
ALTER TABLE groups_users DROP CONSTRAINT IF EXISTS groups_users_group_id_fkey;
