-- One-click application installs. An install survives the removal of its
-- domain.

CREATE TABLE script_installs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  domain_id INTEGER REFERENCES domains(id) ON DELETE SET NULL,
  kind TEXT NOT NULL,
  version TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL,
  install_path TEXT NOT NULL,
  admin_user TEXT NOT NULL DEFAULT '',
  admin_email TEXT NOT NULL DEFAULT '',
  db_name TEXT NOT NULL DEFAULT '',
  db_user TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT 'provisioning'
    CHECK (state IN ('provisioning','active','failed')),
  error TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_script_installs_account ON script_installs(account_id);
CREATE INDEX idx_script_installs_domain ON script_installs(domain_id);
