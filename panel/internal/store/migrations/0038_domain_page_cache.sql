-- Edge page cache of a domain. A lifetime of 0 lets the origin's own
-- Cache-Control headers decide.

ALTER TABLE domains ADD COLUMN cache_enabled INTEGER NOT NULL DEFAULT 0;
ALTER TABLE domains ADD COLUMN cache_ttl_seconds INTEGER NOT NULL DEFAULT 0;
