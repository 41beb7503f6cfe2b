-- Outgoing mail rates of a package. 0 means the server-wide default.

ALTER TABLE packages ADD COLUMN outbound_msgs_per_hour INTEGER NOT NULL DEFAULT 0;
ALTER TABLE packages ADD COLUMN outbound_msgs_per_day INTEGER NOT NULL DEFAULT 0;
ALTER TABLE packages ADD COLUMN outbound_rcpts_per_hour INTEGER NOT NULL DEFAULT 0;
