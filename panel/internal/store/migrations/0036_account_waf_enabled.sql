-- Per-account web application firewall switch. Existing accounts keep the
-- firewall on.

ALTER TABLE accounts ADD COLUMN waf_enabled INTEGER NOT NULL DEFAULT 1;
