DROP TABLE IF EXISTS guest_upload_volume_alerts;
DROP TABLE IF EXISTS guest_upload_volume_samples;
