-- One link per shared item: on a shared drive one per item whoever made it, on a
-- personal drive one per item of that drive (its storage profile). Links beyond the oldest of each item move
-- to two holding tables; the daemon revokes their tokens at its next start and empties
-- them. The two unique indexes then tell concurrent creations on one item apart.
CREATE TABLE file_sharings_migrate_single_link_per_file (LIKE file_sharings);
CREATE TABLE file_sharings_users_migrate_single_link_per_file (LIKE file_sharings_users);

CREATE TEMPORARY TABLE file_sharings_extra ON COMMIT DROP AS
SELECT id FROM (
  SELECT id, row_number() OVER (
           PARTITION BY CASE WHEN shared_drive_id IS NULL THEN 'p' || policy_id::text ELSE 'd' || shared_drive_id::text END,
                        resource_path
           ORDER BY created_at NULLS LAST, id) AS n
  FROM file_sharings
  WHERE shared_drive_id IS NOT NULL OR policy_id IS NOT NULL) ranked
WHERE n > 1;

INSERT INTO file_sharings_users_migrate_single_link_per_file
SELECT u.* FROM file_sharings_users u JOIN file_sharings_extra e ON e.id = u.file_sharing_id;
INSERT INTO file_sharings_migrate_single_link_per_file
SELECT f.* FROM file_sharings f JOIN file_sharings_extra e ON e.id = f.id;
DELETE FROM file_sharings f USING file_sharings_extra e WHERE f.id = e.id;

CREATE UNIQUE INDEX idx_file_sharings_shared_drive_item ON file_sharings (shared_drive_id, resource_path)
  WHERE shared_drive_id IS NOT NULL;
-- By the drive, not the creator: a link handed to the console owner with a removed
-- manager's drive never meets the owner's own links.
CREATE UNIQUE INDEX idx_file_sharings_personal_item ON file_sharings (policy_id, resource_path)
  WHERE shared_drive_id IS NULL;

-- When a storage pool that holds links was found failed, suspended or missing.
CREATE TABLE file_sharing_broken_storage_pool_times (
  storage_pool_id text PRIMARY KEY,
  since timestamptz NOT NULL
);
