-- Job lanes, per-resource caps, delayed retries and attempt limits. Existing
-- jobs land in the default lane with a single attempt.

ALTER TABLE jobs ADD COLUMN lane TEXT NOT NULL DEFAULT 'default';
ALTER TABLE jobs ADD COLUMN resource_key TEXT NOT NULL DEFAULT '';
ALTER TABLE jobs ADD COLUMN not_before TEXT NOT NULL DEFAULT '';
ALTER TABLE jobs ADD COLUMN max_attempts INTEGER NOT NULL DEFAULT 1;
-- Serves the claim's selection of a lane's pending jobs.
CREATE INDEX idx_jobs_lane_state ON jobs(lane, state, not_before);
