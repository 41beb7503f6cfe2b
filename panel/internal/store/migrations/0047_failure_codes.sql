-- The code of a failure, beside its text: what the pages put in words for whoever asked for
-- the work. A failed job keeps the code it failed of; a certificate the code of its last
-- failed issue.

ALTER TABLE jobs ADD COLUMN error_code TEXT NOT NULL DEFAULT '';
ALTER TABLE ssl_certificates ADD COLUMN last_issue_code TEXT NOT NULL DEFAULT '';
