-- State of an account's Redis object cache and the socket the agent reported
-- for it.

ALTER TABLE accounts ADD COLUMN object_cache_enabled INTEGER NOT NULL DEFAULT 0;
ALTER TABLE accounts ADD COLUMN object_cache_socket TEXT NOT NULL DEFAULT '';
