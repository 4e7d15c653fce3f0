-- One row per instant-support issue, keyed by the detector that found it: the detector's
-- parameters, whether the administrators were mailed and whether one of them dealt with it.
CREATE TABLE instant_support_issues (
  issue_key text PRIMARY KEY,
  parameters jsonb NOT NULL DEFAULT '{}',
  notified boolean NOT NULL DEFAULT false,
  submitted boolean NOT NULL DEFAULT false,
  created_at timestamptz NOT NULL,
  updated_at timestamptz NOT NULL
);
