-- One-time sign-on tokens. Only the SHA-256 digest of a token is kept.

CREATE TABLE sso_tokens (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  used_at TEXT NOT NULL DEFAULT ''
);
CREATE INDEX idx_sso_tokens_expires ON sso_tokens(expires_at);
