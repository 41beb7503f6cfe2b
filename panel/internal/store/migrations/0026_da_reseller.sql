-- DirectAdmin sources and runs owned by a reseller. NULL owner marks rows that
-- only administrators see, which is what existing rows become.

ALTER TABLE da_servers ADD COLUMN owner_account_id INTEGER
  REFERENCES accounts(id) ON DELETE CASCADE;
ALTER TABLE da_servers ADD COLUMN da_scope TEXT NOT NULL DEFAULT 'admin'
  CHECK (da_scope IN ('admin','reseller'));
ALTER TABLE da_migrations ADD COLUMN owner_account_id INTEGER
  REFERENCES accounts(id) ON DELETE CASCADE;
CREATE INDEX idx_da_servers_owner ON da_servers(owner_account_id);
CREATE INDEX idx_da_migrations_owner ON da_migrations(owner_account_id);
