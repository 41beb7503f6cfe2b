-- Digest of a site's cache-purge token. The token itself is never kept, and
-- '' means no cache plugin is installed.

ALTER TABLE domains ADD COLUMN cache_purge_token_hash TEXT NOT NULL DEFAULT '';
CREATE INDEX idx_domains_purge_token ON domains(cache_purge_token_hash);
