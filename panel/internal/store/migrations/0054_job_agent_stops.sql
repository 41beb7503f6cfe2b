-- How often the host agent went away while a job's call was under way: such a job runs again
-- once the agent is back, a bounded number of times, and its outcome says so.
-- The claim counts each account's running jobs in a lane; the partial index keeps that count
-- to the few running rows however many jobs an account has had.

ALTER TABLE jobs ADD COLUMN agent_stops INTEGER NOT NULL DEFAULT 0;
CREATE INDEX idx_jobs_account_running ON jobs(account_id, lane) WHERE state = 'running';
