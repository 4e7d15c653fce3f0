-- At most one active (pending or in-progress) scrub run per pool. Runs a race left active
-- beside a newer one are settled first: the newest stays, the others end as interrupted.
UPDATE data_scrubbing_task_runs r
SET status = 'failed', scrub_status = 'interrupted', finished_at = COALESCE(r.finished_at, now()), updated_at = now()
WHERE r.status IN ('pending', 'in-progress')
  AND EXISTS (
    SELECT 1 FROM data_scrubbing_task_runs n
    WHERE n.pool_id = r.pool_id AND n.status IN ('pending', 'in-progress')
      AND (n.created_at > r.created_at OR (n.created_at = r.created_at AND n.id > r.id)
           OR (r.created_at IS NULL AND n.created_at IS NOT NULL)));
CREATE UNIQUE INDEX idx_data_scrubbing_task_runs_one_active ON data_scrubbing_task_runs (pool_id)
  WHERE status IN ('pending', 'in-progress');
