-- PHP extensions enabled per account. A row's presence means enabled.

CREATE TABLE account_php_extensions (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  extension TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (account_id, extension)
);
CREATE INDEX idx_account_php_extensions_account ON account_php_extensions(account_id);
