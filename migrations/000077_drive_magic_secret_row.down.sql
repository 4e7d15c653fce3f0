DELETE FROM drive_secrets WHERE id = 'b4b5fee1-5e53-446c-94e1-b96388eaf00e' AND message = ''::bytea;
