-- Spam policy and sender white and black lists of a mail domain. A domain
-- without a policy row uses the defaults.

CREATE TABLE mail_domain_spam_config (
  domain_id INTEGER PRIMARY KEY REFERENCES mail_domains(id) ON DELETE CASCADE,
  mode TEXT NOT NULL DEFAULT 'tag' CHECK (mode IN ('off','tag','reject')),
  threshold_spam REAL NOT NULL DEFAULT 6.0,
  threshold_reject REAL NOT NULL DEFAULT 15.0,
  updated_at TEXT NOT NULL
);

CREATE TABLE mail_spam_lists (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  domain_id INTEGER NOT NULL REFERENCES mail_domains(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('whitelist','blacklist')),
  pattern TEXT NOT NULL,
  created_at TEXT NOT NULL,
  UNIQUE (domain_id, kind, pattern)
);
CREATE INDEX idx_mail_spam_lists_domain ON mail_spam_lists(domain_id, kind);
