-- The sealed password row of the shared backup account between consoles: the daemon
-- fills it at start-up and only ever updates it, so a new system starts with it empty.
INSERT INTO drive_secrets (id, created_at, updated_at, message)
VALUES ('b4b5fee1-5e53-446c-94e1-b96388eaf00e', now(), now(), ''::bytea)
ON CONFLICT (id) DO NOTHING;
