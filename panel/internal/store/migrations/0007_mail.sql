-- Mail domains, mailboxes, aliases and the mail-stack install state.
-- Postfix and Dovecot read the first three tables directly, so their column
-- names and the values 'active' and 0 they test are fixed.

CREATE TABLE mail_domains (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  domain TEXT NOT NULL UNIQUE,
  state TEXT NOT NULL DEFAULT 'active'
    CHECK (state IN ('provisioning','active','failed','deleting')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_mail_domains_account ON mail_domains(account_id);

CREATE TABLE mailboxes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  domain_id INTEGER NOT NULL REFERENCES mail_domains(id) ON DELETE CASCADE,
  local_part TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  quota_bytes INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'provisioning'
    CHECK (state IN ('provisioning','active','failed','deleting')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (domain_id, local_part)
);
CREATE INDEX idx_mailboxes_account ON mailboxes(account_id);
CREATE INDEX idx_mailboxes_domain ON mailboxes(domain_id);

CREATE TABLE mail_aliases (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  domain_id INTEGER NOT NULL REFERENCES mail_domains(id) ON DELETE CASCADE,
  local_part TEXT NOT NULL,
  target TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (domain_id, local_part)
);

-- A single row, id 1, recording whether the mail stack is installed.
CREATE TABLE mail_install_state (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  installed INTEGER NOT NULL DEFAULT 0,
  hostname TEXT NOT NULL DEFAULT '',
  last_installed TEXT NOT NULL DEFAULT ''
);
INSERT INTO mail_install_state (id, installed) VALUES (1, 0);
