-- A migration item whose job ended while its run was paused or cancelled: resuming the run
-- queues a job for it again and clears the mark.

ALTER TABLE whm_migration_items ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0;
ALTER TABLE da_migration_items ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0;
