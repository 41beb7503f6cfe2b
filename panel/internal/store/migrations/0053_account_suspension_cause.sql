-- Why an account is suspended: '' when staff suspended it, 'malware' when a scan's critical
-- finding did. The owner's refused sessions say which.

ALTER TABLE accounts ADD COLUMN suspension_cause TEXT NOT NULL DEFAULT '';
