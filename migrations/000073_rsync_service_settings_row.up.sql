-- The rsync account is one row, which the rsync service only updates: without it the
-- first account could not be stored.
INSERT INTO rsync_service_settings (username)
SELECT '' WHERE NOT EXISTS (SELECT 1 FROM rsync_service_settings);
