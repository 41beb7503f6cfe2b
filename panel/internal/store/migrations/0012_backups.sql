-- On-demand account archives, restic destinations, scheduled backup jobs
-- with their runs and snapshot pointers, and per-account opt-outs.

CREATE TABLE archive_builds (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  requested_by INTEGER REFERENCES accounts(id) ON DELETE SET NULL,
  state TEXT NOT NULL DEFAULT 'pending'
    CHECK (state IN ('pending','running','ready','failed')),
  components TEXT NOT NULL,
  path TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_archive_builds_account ON archive_builds(account_id, created_at DESC);
CREATE INDEX idx_archive_builds_state ON archive_builds(state);

-- Credentials arrive sealed with the panel's backup key and are kept as the
-- caller's bytes.
CREATE TABLE backup_destinations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL CHECK (kind IN ('s3','sftp','local')),
  repo_url TEXT NOT NULL,
  enc_credentials BLOB NOT NULL,
  disabled INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

-- next_run_at NULL means the job is due at once.
CREATE TABLE backup_jobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  destination_id INTEGER NOT NULL REFERENCES backup_destinations(id) ON DELETE CASCADE,
  component TEXT NOT NULL CHECK (component IN ('files','databases','mail')),
  schedule_kind TEXT NOT NULL DEFAULT 'daily'
    CHECK (schedule_kind IN ('hourly','daily','weekly','manual')),
  schedule_hhmm TEXT NOT NULL DEFAULT '03:00',
  schedule_dow INTEGER NOT NULL DEFAULT 0,
  keep_last INTEGER NOT NULL DEFAULT 0,
  keep_daily INTEGER NOT NULL DEFAULT 7,
  keep_weekly INTEGER NOT NULL DEFAULT 4,
  keep_monthly INTEGER NOT NULL DEFAULT 6,
  keep_yearly INTEGER NOT NULL DEFAULT 0,
  account_filter TEXT NOT NULL DEFAULT '{}',
  enabled INTEGER NOT NULL DEFAULT 1,
  last_run_at TEXT,
  next_run_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_backup_jobs_enabled_next ON backup_jobs(enabled, next_run_at);

CREATE TABLE backup_job_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id INTEGER NOT NULL REFERENCES backup_jobs(id) ON DELETE CASCADE,
  state TEXT NOT NULL DEFAULT 'pending'
    CHECK (state IN ('pending','running','success','failed','partial')),
  started_at TEXT,
  finished_at TEXT,
  accounts_total INTEGER NOT NULL DEFAULT 0,
  accounts_succeeded INTEGER NOT NULL DEFAULT 0,
  accounts_failed INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX idx_backup_job_runs_job ON backup_job_runs(job_id, started_at DESC);

-- Pointers to the snapshots a run wrote, so an account's backups can be
-- listed without asking the repository.
CREATE TABLE backup_snapshots (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  job_run_id INTEGER NOT NULL REFERENCES backup_job_runs(id) ON DELETE CASCADE,
  destination_id INTEGER NOT NULL REFERENCES backup_destinations(id) ON DELETE CASCADE,
  component TEXT NOT NULL CHECK (component IN ('files','databases','mail')),
  restic_snapshot_id TEXT NOT NULL,
  size_bytes INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE INDEX idx_backup_snapshots_account ON backup_snapshots(account_id, created_at DESC);

-- No row means the account follows its jobs.
CREATE TABLE backup_account_overrides (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  component TEXT NOT NULL CHECK (component IN ('files','databases','mail')),
  enabled INTEGER NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (account_id, component)
);
