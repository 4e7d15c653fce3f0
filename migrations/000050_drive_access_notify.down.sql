-- The triggers go with the function they call.
DROP FUNCTION IF EXISTS notify_drive_access_changed() CASCADE;
