-- MariaDB users and databases, the slow-query watcher's settings and kill
-- log, and MongoDB databases.

-- One MariaDB user per account at this stage.
CREATE TABLE mariadb_users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL UNIQUE REFERENCES accounts(id) ON DELETE CASCADE,
  username TEXT NOT NULL UNIQUE,
  max_user_connections INTEGER NOT NULL DEFAULT 10,
  max_queries_per_hour INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'provisioning'
    CHECK (state IN ('provisioning','active','failed','deleting')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_mariadb_users_account ON mariadb_users(account_id);

CREATE TABLE mariadb_databases (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  name TEXT NOT NULL UNIQUE,
  short_name TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'provisioning'
    CHECK (state IN ('provisioning','active','failed','deleting')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_mariadb_dbs_account ON mariadb_databases(account_id);

CREATE TABLE db_watcher_config (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL UNIQUE REFERENCES accounts(id) ON DELETE CASCADE,
  max_query_seconds INTEGER NOT NULL DEFAULT 300,
  enabled INTEGER NOT NULL DEFAULT 1,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_dbwatcher_account ON db_watcher_config(account_id);

-- Kill records stay when the account goes.
CREATE TABLE db_watcher_kills (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER REFERENCES accounts(id) ON DELETE SET NULL,
  mysql_user TEXT NOT NULL,
  query_id INTEGER NOT NULL,
  query_time INTEGER NOT NULL,
  query_text TEXT NOT NULL DEFAULT '',
  killed_at TEXT NOT NULL
);
CREATE INDEX idx_dbwatcher_kills_time ON db_watcher_kills(killed_at);

-- At most one MongoDB database per account.
CREATE TABLE mongodb_databases (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL UNIQUE REFERENCES accounts(id) ON DELETE CASCADE,
  username TEXT NOT NULL UNIQUE,
  db_name TEXT NOT NULL UNIQUE,
  state TEXT NOT NULL DEFAULT 'provisioning'
    CHECK (state IN ('provisioning','active','failed','deleting')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_mongodb_dbs_account ON mongodb_databases(account_id);
