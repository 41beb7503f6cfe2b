-- Database limits of a package. Existing packages get the same defaults as
-- new ones.

ALTER TABLE packages ADD COLUMN max_databases INTEGER NOT NULL DEFAULT 5;
ALTER TABLE packages ADD COLUMN max_db_connections INTEGER NOT NULL DEFAULT 10;
ALTER TABLE packages ADD COLUMN max_db_queries_per_hour INTEGER NOT NULL DEFAULT 0;
ALTER TABLE packages ADD COLUMN max_query_seconds INTEGER NOT NULL DEFAULT 300;
