-- Snapshot restores asked for by users, so they can be shown running, done
-- or failed. Rows outlive their account: no foreign key.

CREATE TABLE backup_restore_runs (
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL,
  snapshot_id TEXT NOT NULL,
  component TEXT NOT NULL,
  mode TEXT NOT NULL,
  state TEXT NOT NULL,
  started_at TEXT NOT NULL,
  finished_at TEXT,
  error TEXT NOT NULL DEFAULT '',
  initiated_by TEXT NOT NULL DEFAULT '',
  initiator_ip TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX idx_backup_restore_runs_account ON backup_restore_runs(account_id, created_at DESC);
CREATE INDEX idx_backup_restore_runs_running ON backup_restore_runs(state)
  WHERE state='running';
