-- Shared-drive names are unique (a second drive of a taken name is refused by the
-- database), and member rows go away with their drive row. USB rows keep their device
-- labels, which may repeat.
CREATE UNIQUE INDEX idx_shared_drives_shared_name ON shared_drives (name) WHERE type = 'shared';
CREATE FUNCTION shared_drives_delete_members() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  DELETE FROM shared_drives_users_roles WHERE shared_drive_id = OLD.id;
  RETURN OLD;
END;
$$;
CREATE TRIGGER shared_drives_delete_members AFTER DELETE ON shared_drives
  FOR EACH ROW EXECUTE FUNCTION shared_drives_delete_members();
