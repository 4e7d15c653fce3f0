-- A file service switched on or off (the advanced ACL service among them) changes what the
-- drive gate asks of a write: its change is announced on "drive_access_changed" too, so the
-- gate may keep the switch it read until it hears of one.
CREATE TRIGGER services_drive_access_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON services
  FOR EACH STATEMENT EXECUTE FUNCTION notify_drive_access_changed();
