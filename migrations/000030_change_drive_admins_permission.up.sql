-- Changing who administers a shared drive is a permission of its own, held by the
-- console owner's, the administrator's and the owner's roles.
INSERT INTO permissions (id, name) VALUES ('72b1120b-0354-45b7-ae6e-2ff90c4a8ab1', 'change_drive_admins');
INSERT INTO roles_permissions (role_id, permission_id)
SELECT r.id, '72b1120b-0354-45b7-ae6e-2ff90c4a8ab1'::uuid
FROM (VALUES ('a66506d2-a4d0-4f8d-8df8-78f7f1109d9f'::uuid),
             ('f22a210c-01ed-490f-abc8-86d26c0295a7'::uuid),
             ('c4657e88-ff2d-44f5-8c44-2d838bae7e49'::uuid)) AS r (id);
