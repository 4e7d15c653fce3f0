-- The event log: one row per stored catalogue event, its parts in the schema's wire
-- encoding. Read newest first, filtered by event name and by type.
CREATE TABLE system_events (
  id bigserial PRIMARY KEY,
  created_at timestamptz NOT NULL,
  event_type integer NOT NULL,
  event_name text NOT NULL,
  severity integer NOT NULL,
  data bytea,
  panel_data bytea
);
CREATE INDEX idx_system_events_created_at ON system_events (created_at DESC, id DESC);
CREATE INDEX idx_system_events_name_created_at ON system_events (event_name, created_at DESC, id DESC);
CREATE INDEX idx_system_events_type_created_at ON system_events (event_type, created_at DESC, id DESC);
