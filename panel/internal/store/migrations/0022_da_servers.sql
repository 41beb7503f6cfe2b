-- DirectAdmin source servers and the migration runs and items that move
-- accounts from them. Credentials arrive sealed by the caller.

CREATE TABLE da_servers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  label TEXT NOT NULL,
  hostname TEXT NOT NULL,
  port INTEGER NOT NULL DEFAULT 2222,
  da_user TEXT NOT NULL DEFAULT 'admin',
  da_login_key_enc BLOB,
  da_creator TEXT NOT NULL DEFAULT '',
  ssh_user TEXT NOT NULL DEFAULT '',
  ssh_port INTEGER NOT NULL DEFAULT 22,
  ssh_key_enc BLOB,
  ssh_pubkey_fp TEXT NOT NULL DEFAULT '',
  tls_fingerprint TEXT NOT NULL DEFAULT '',
  ssh_host_fp TEXT NOT NULL DEFAULT '',
  preferred_transport TEXT NOT NULL DEFAULT 'ssh'
    CHECK (preferred_transport IN ('ssh','da_api')),
  last_probed_at TEXT NOT NULL DEFAULT '',
  last_status TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (hostname, port)
);

CREATE TABLE da_migrations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  da_server_id INTEGER NOT NULL REFERENCES da_servers(id) ON DELETE CASCADE,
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
CREATE INDEX idx_da_migrations_state ON da_migrations(state);
CREATE INDEX idx_da_migrations_server ON da_migrations(da_server_id);

CREATE TABLE da_migration_items (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  migration_id INTEGER NOT NULL REFERENCES da_migrations(id) ON DELETE CASCADE,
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
CREATE INDEX idx_da_migration_items_migration ON da_migration_items(migration_id);
CREATE INDEX idx_da_migration_items_state ON da_migration_items(state);
