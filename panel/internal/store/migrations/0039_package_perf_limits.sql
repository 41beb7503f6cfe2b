-- Page-cache and object-cache gates of a package, and its warm PHP-FPM
-- workers (0 starts workers on demand).

ALTER TABLE packages ADD COLUMN page_cache_allowed INTEGER NOT NULL DEFAULT 0;
ALTER TABLE packages ADD COLUMN object_cache_allowed INTEGER NOT NULL DEFAULT 0;
ALTER TABLE packages ADD COLUMN fpm_warm_workers INTEGER NOT NULL DEFAULT 0;
