-- Web domains, their certificate records and the legacy address stubs.

-- A name is unique across all accounts and states: a row in 'deleting'
-- still holds its name until the row is gone.
CREATE TABLE domains (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  name TEXT NOT NULL UNIQUE,
  type TEXT NOT NULL CHECK (type IN ('primary','addon','subdomain','parked')),
  parent_id INTEGER REFERENCES domains(id) ON DELETE CASCADE,
  doc_root TEXT NOT NULL DEFAULT '',
  php_version TEXT NOT NULL DEFAULT '8.3',
  state TEXT NOT NULL DEFAULT 'provisioning'
    CHECK (state IN ('provisioning','active','failed','deleting')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_domains_account ON domains(account_id);
CREATE INDEX idx_domains_name ON domains(name);
CREATE INDEX idx_domains_state ON domains(state);

-- One certificate row per domain.
CREATE TABLE ssl_certificates (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  domain_id INTEGER NOT NULL UNIQUE REFERENCES domains(id) ON DELETE CASCADE,
  status TEXT NOT NULL DEFAULT 'none'
    CHECK (status IN ('none','pending','issued','failed','expired')),
  issuer TEXT NOT NULL DEFAULT '',
  not_before TEXT NOT NULL DEFAULT '',
  not_after TEXT NOT NULL DEFAULT '',
  auto_renew INTEGER NOT NULL DEFAULT 1,
  last_issue_err TEXT NOT NULL DEFAULT '',
  cert_path TEXT NOT NULL DEFAULT '',
  key_path TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_ssl_domain ON ssl_certificates(domain_id);
CREATE INDEX idx_ssl_status ON ssl_certificates(status);
CREATE INDEX idx_ssl_expiry ON ssl_certificates(not_after);

-- Nothing writes these rows any more: DNS data lives in the zone tables.
CREATE TABLE dns_stubs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  domain_id INTEGER NOT NULL REFERENCES domains(id) ON DELETE CASCADE,
  record_type TEXT NOT NULL CHECK (record_type IN ('A','AAAA')),
  value TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX idx_dns_stubs_domain ON dns_stubs(domain_id);
