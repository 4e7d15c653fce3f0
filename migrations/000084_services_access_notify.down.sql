DROP TRIGGER IF EXISTS services_drive_access_changed ON services;
