DELETE FROM rsync_service_settings WHERE username IS NULL OR username = '';
