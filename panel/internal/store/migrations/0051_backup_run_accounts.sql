-- Each account's outcome in a backup run, so that the pages name the accounts that failed and
-- why (the code in words, the text for the administrator).

CREATE TABLE backup_run_accounts (
  run_id INTEGER NOT NULL REFERENCES backup_job_runs(id) ON DELETE CASCADE,
  account_id INTEGER NOT NULL,
  username TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL CHECK (state IN ('succeeded','failed')),
  error_code TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  finished_at TEXT NOT NULL,
  PRIMARY KEY (run_id, account_id)
);

-- The last panel-metadata snapshot of a destination that failed, until one succeeds again.
ALTER TABLE backup_destinations ADD COLUMN meta_error_code TEXT NOT NULL DEFAULT '';
ALTER TABLE backup_destinations ADD COLUMN meta_error TEXT NOT NULL DEFAULT '';
ALTER TABLE backup_destinations ADD COLUMN meta_error_at TEXT NOT NULL DEFAULT '';
