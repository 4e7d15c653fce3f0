-- The console-wide display preference: one row, created here.
CREATE TABLE preferences (
  show_hidden_files boolean NOT NULL
);
INSERT INTO preferences (show_hidden_files) VALUES (false);
