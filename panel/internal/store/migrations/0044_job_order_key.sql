-- Jobs that act on one thing (a DNS zone, a domain name's vhost) carry that thing's key and
-- run one at a time in the order they were queued. The index holds the waiting and running
-- jobs only, which is all the claim asks about.

ALTER TABLE jobs ADD COLUMN order_key TEXT NOT NULL DEFAULT '';
CREATE INDEX idx_jobs_order_key ON jobs(order_key, id) WHERE state IN ('pending', 'running');
