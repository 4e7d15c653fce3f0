-- The event log: logged events, message templates by revision, the words of logged
-- messages (one row per distinct word), and alerts currently raised.
CREATE TABLE sys_logs (
  id uuid PRIMARY KEY,
  category text NOT NULL,
  event jsonb DEFAULT '{}',
  template_revision integer NOT NULL,
  message text NOT NULL,
  created_at timestamptz
);
CREATE INDEX idx_sys_logs_created_at ON sys_logs (created_at);
CREATE INDEX idx_sys_logs_category ON sys_logs (category);

CREATE TABLE sys_log_templates (
  event_type text NOT NULL,
  template text NOT NULL,
  revision integer NOT NULL,
  PRIMARY KEY (event_type, revision)
);

CREATE TABLE sys_log_keywords (
  word text NOT NULL
);
CREATE UNIQUE INDEX idx_sys_log_keywords_word ON sys_log_keywords (word);

CREATE TABLE ongoing_alerts (
  key text PRIMARY KEY,
  created_at timestamptz
);
