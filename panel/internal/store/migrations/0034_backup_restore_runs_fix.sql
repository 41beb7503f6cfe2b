-- Repeats the restore-run table and its indexes for databases on which an
-- earlier text of the previous migration left none. Where they exist this
-- changes nothing.

CREATE TABLE IF NOT EXISTS backup_restore_runs (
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
CREATE INDEX IF NOT EXISTS idx_backup_restore_runs_account ON backup_restore_runs(account_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_backup_restore_runs_running ON backup_restore_runs(state)
  WHERE state='running';
