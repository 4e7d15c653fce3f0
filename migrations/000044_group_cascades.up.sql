-- Deleting a group takes its memberships and storage-profile links with it, and a group
-- name belongs to one group (creating or renaming a group onto a taken name is refused
-- by this index).
DELETE FROM groups_users gu WHERE NOT EXISTS (SELECT 1 FROM groups g WHERE g.id = gu.group_id);
DELETE FROM policies_groups pg WHERE NOT EXISTS (SELECT 1 FROM groups g WHERE g.id = pg.group_id);
ALTER TABLE groups_users
  ADD CONSTRAINT groups_users_group_id_fkey FOREIGN KEY (group_id) REFERENCES groups (id) ON DELETE CASCADE;
ALTER TABLE policies_groups
  ADD CONSTRAINT policies_groups_group_id_fkey FOREIGN KEY (group_id) REFERENCES groups (id) ON DELETE CASCADE;

-- Names held twice before keep the oldest row's name; the others get their id appended.
UPDATE groups g SET name = g.name || ' (' || g.id::text || ')'
WHERE EXISTS (SELECT 1 FROM groups o WHERE o.name = g.name AND o.id <> g.id
              AND (COALESCE(o.created_at, '-infinity'), o.id::text) < (COALESCE(g.created_at, '-infinity'), g.id::text));
CREATE UNIQUE INDEX idx_groups_name ON groups (name);
