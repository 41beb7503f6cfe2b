-- Cron limit of a package. 0 leaves only the global ceiling.

ALTER TABLE packages ADD COLUMN max_crons INTEGER NOT NULL DEFAULT 0;
