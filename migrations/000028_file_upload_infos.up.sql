-- Resumable uploads in progress: one row per upload, holding its state as JSON. The
-- bytes received live in the upload's staging file, not here. Guest uploads of a share
-- link carry the link, so that removing the link can purge them; there is no foreign key,
-- because a purge must remove the staging files as well as the rows.
CREATE TABLE file_upload_infos (
  id text PRIMARY KEY,
  info jsonb NOT NULL,
  created_at timestamptz NOT NULL DEFAULT now(),
  origin text NOT NULL DEFAULT '',
  share_link_id uuid
);
CREATE INDEX idx_file_upload_infos_created_at ON file_upload_infos (created_at);
CREATE INDEX idx_file_upload_infos_share_link_id ON file_upload_infos (share_link_id);
