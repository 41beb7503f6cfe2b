-- Malware and security schema of security.db, run at every open. Account ids
-- name panel.db rows, and scan and finding ids rows of this file, by value:
-- there are no foreign keys.

CREATE TABLE IF NOT EXISTS malware_scans (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  trigger TEXT NOT NULL,
  state TEXT NOT NULL,
  files_scanned INTEGER NOT NULL DEFAULT 0,
  findings_count INTEGER NOT NULL DEFAULT 0,
  error TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL DEFAULT '',
  finished_at TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_malware_scans_account ON malware_scans(account_id, created_at);
CREATE TABLE IF NOT EXISTS malware_findings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  scan_id INTEGER NOT NULL,
  account_id INTEGER NOT NULL,
  path TEXT NOT NULL,
  signature TEXT NOT NULL,
  engine TEXT NOT NULL,
  severity TEXT NOT NULL,
  sha256 TEXT NOT NULL DEFAULT '',
  size_bytes INTEGER NOT NULL DEFAULT 0,
  quarantine_id TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_malware_findings_scan ON malware_findings(scan_id);
CREATE TABLE IF NOT EXISTS malware_quarantine (
  quarantine_id TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL,
  uid INTEGER NOT NULL,
  original_path TEXT NOT NULL,
  quarantine_path TEXT NOT NULL,
  finding_id INTEGER,
  state TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS security_settings (
  k TEXT PRIMARY KEY,
  v TEXT NOT NULL
);
