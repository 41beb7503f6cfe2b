-- WHM source servers and the migration runs and items that move accounts
-- from them. Credentials arrive sealed by the caller.

CREATE TABLE whm_servers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  label TEXT NOT NULL,
  hostname TEXT NOT NULL,
  port INTEGER NOT NULL DEFAULT 2087,
  whm_user TEXT NOT NULL DEFAULT 'root',
  whm_token_enc BLOB,
  ssh_user TEXT NOT NULL DEFAULT '',
  ssh_port INTEGER NOT NULL DEFAULT 22,
  ssh_key_enc BLOB,
  ssh_pubkey_fp TEXT NOT NULL DEFAULT '',
  tls_fingerprint TEXT NOT NULL DEFAULT '',
  ssh_host_fp TEXT NOT NULL DEFAULT '',
  preferred_transport TEXT NOT NULL DEFAULT 'ssh'
    CHECK (preferred_transport IN ('ssh','whm_api')),
  last_probed_at TEXT NOT NULL DEFAULT '',
  last_status TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (hostname, port)
);

-- The initiating account cannot be deleted while it has runs. A deleted
-- default package leaves the run without one.
CREATE TABLE whm_migrations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  whm_server_id INTEGER NOT NULL REFERENCES whm_servers(id) ON DELETE CASCADE,
  state TEXT NOT NULL DEFAULT 'queued'
    CHECK (state IN ('queued','running','done','failed','paused','cancelled')),
  collision_policy TEXT NOT NULL DEFAULT 'skip'
    CHECK (collision_policy IN ('skip','rename','overwrite','fail')),
  default_package_id INTEGER REFERENCES packages(id) ON DELETE SET NULL,
  concurrency INTEGER NOT NULL DEFAULT 2,
  total_items INTEGER NOT NULL DEFAULT 0,
  done_items INTEGER NOT NULL DEFAULT 0,
  failed_items INTEGER NOT NULL DEFAULT 0,
  initiated_by INTEGER NOT NULL REFERENCES accounts(id),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_whm_migrations_state ON whm_migrations(state);
CREATE INDEX idx_whm_migrations_server ON whm_migrations(whm_server_id);

-- A package named by an item cannot be deleted.
CREATE TABLE whm_migration_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  migration_id INTEGER NOT NULL REFERENCES whm_migrations(id) ON DELETE CASCADE,
  source_user TEXT NOT NULL,
  source_domain TEXT NOT NULL DEFAULT '',
  source_package TEXT NOT NULL DEFAULT '',
  source_size_bytes INTEGER NOT NULL DEFAULT 0,
  target_username TEXT NOT NULL,
  target_email TEXT NOT NULL DEFAULT '',
  target_password_enc BLOB NOT NULL,
  target_package_id INTEGER NOT NULL REFERENCES packages(id),
  state TEXT NOT NULL DEFAULT 'queued'
    CHECK (state IN ('queued','fetching','converting','restoring','done','failed','skipped')),
  account_id INTEGER REFERENCES accounts(id) ON DELETE SET NULL,
  bytes_fetched INTEGER NOT NULL DEFAULT 0,
  log TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL DEFAULT '',
  finished_at TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (migration_id, source_user)
);
CREATE INDEX idx_whm_migration_items_migration ON whm_migration_items(migration_id);
CREATE INDEX idx_whm_migration_items_state ON whm_migration_items(state);
