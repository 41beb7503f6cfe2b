-- Several MariaDB users per account, and grants between users and databases.
-- SQLite cannot drop a UNIQUE constraint, so mariadb_users is rebuilt without
-- the one on account_id. Copied users keep their ids and become the primary
-- user of their account (empty suffix). No table refers to mariadb_users yet,
-- so dropping the old table cascades nowhere.

CREATE TABLE mariadb_users_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  username TEXT NOT NULL UNIQUE,
  suffix TEXT NOT NULL DEFAULT '',
  max_user_connections INTEGER NOT NULL DEFAULT 10,
  max_queries_per_hour INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'provisioning'
    CHECK (state IN ('provisioning','active','failed','deleting')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

INSERT INTO mariadb_users_new (
  id, account_id, username, suffix, max_user_connections,
  max_queries_per_hour, state, created_at, updated_at
)
SELECT
  id, account_id, username, '', max_user_connections,
  max_queries_per_hour, state, created_at, updated_at
FROM mariadb_users;

DROP TABLE mariadb_users;
ALTER TABLE mariadb_users_new RENAME TO mariadb_users;
CREATE INDEX idx_mariadb_users_account ON mariadb_users(account_id);

CREATE TABLE mariadb_db_grants (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  database_id INTEGER NOT NULL REFERENCES mariadb_databases(id) ON DELETE CASCADE,
  db_user_id INTEGER NOT NULL REFERENCES mariadb_users(id) ON DELETE CASCADE,
  privileges TEXT NOT NULL DEFAULT 'ALL',
  created_at TEXT NOT NULL,
  UNIQUE (database_id, db_user_id)
);
CREATE INDEX idx_mariadb_grants_db ON mariadb_db_grants(database_id);
CREATE INDEX idx_mariadb_grants_user ON mariadb_db_grants(db_user_id);
