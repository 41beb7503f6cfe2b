-- Reseller hierarchy: packages owned by a reseller, reseller resource pools
-- and the record of operators acting as another account.

-- NULL owner marks a system package. A reseller's packages go with it.
ALTER TABLE packages ADD COLUMN owner_account_id INTEGER
  REFERENCES accounts(id) ON DELETE CASCADE;
CREATE INDEX idx_packages_owner ON packages(owner_account_id);

-- No row means an unlimited pool, and so does 0 in a column.
CREATE TABLE reseller_limits (
  account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
  max_users INTEGER NOT NULL DEFAULT 0,
  max_disk_quota_bytes INTEGER NOT NULL DEFAULT 0,
  max_memory_max_bytes INTEGER NOT NULL DEFAULT 0,
  max_cpu_quota_percent INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL
);

-- A row is active while ended_at is NULL.
CREATE TABLE impersonations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  operator_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  target_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  reason TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL,
  ended_at TEXT
);
CREATE INDEX idx_impersonations_session ON impersonations(session_id);
CREATE INDEX idx_impersonations_active ON impersonations(session_id, ended_at);
