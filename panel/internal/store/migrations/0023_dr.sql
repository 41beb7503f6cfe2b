-- Disaster recovery: panel-meta snapshot switches on backup destinations,
-- and the bookkeeping of recovery runs and their per-account progress.
-- Existing destinations get meta snapshots on.

ALTER TABLE backup_destinations ADD COLUMN meta_enabled INTEGER NOT NULL DEFAULT 1;
ALTER TABLE backup_destinations ADD COLUMN requires_recredential INTEGER NOT NULL DEFAULT 0;
ALTER TABLE backup_destinations ADD COLUMN last_meta_at TEXT NOT NULL DEFAULT '';

-- destination_id names a row of the restored database, so it carries no
-- foreign key. No credentials are kept here.
CREATE TABLE dr_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  state TEXT NOT NULL DEFAULT 'staging'
    CHECK (state IN ('staging','swapping','restoring','succeeded','failed')),
  dry_run INTEGER NOT NULL DEFAULT 0,
  snapshot_id TEXT NOT NULL DEFAULT '',
  destination_kind TEXT NOT NULL DEFAULT '',
  destination_url TEXT NOT NULL DEFAULT '',
  destination_id INTEGER,
  started_at TEXT NOT NULL,
  finished_at TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT ''
);
CREATE INDEX idx_dr_runs_state ON dr_runs(state);

-- account_id names an account of the restored database, without a foreign
-- key.
CREATE TABLE dr_run_accounts (
  run_id INTEGER NOT NULL REFERENCES dr_runs(id) ON DELETE CASCADE,
  account_id INTEGER NOT NULL,
  username TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT 'pending'
    CHECK (state IN ('pending','creating','restoring','finalizing','succeeded','failed')),
  error TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL DEFAULT '',
  finished_at TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (run_id, account_id)
);
CREATE INDEX idx_dr_run_accounts_state ON dr_run_accounts(state);
