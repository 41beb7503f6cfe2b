-- The worker holding a job's lease, so a renewal can tell its own job from
-- one that was swept and claimed again.

ALTER TABLE jobs ADD COLUMN worker_id TEXT NOT NULL DEFAULT '';
