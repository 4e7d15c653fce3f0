DROP TRIGGER shared_drives_delete_members ON shared_drives;
DROP FUNCTION shared_drives_delete_members();
DROP INDEX idx_shared_drives_shared_name;
