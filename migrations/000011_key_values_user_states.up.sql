-- Named JSON values of the application, and per-user interface state.
CREATE TABLE key_values (
  key text PRIMARY KEY,
  created_at timestamptz,
  updated_at timestamptz,
  value jsonb
);

CREATE TABLE user_states (
  user_id uuid NOT NULL,
  key text NOT NULL,
  value jsonb,
  created_at timestamptz,
  updated_at timestamptz,
  PRIMARY KEY (user_id, key)
);
