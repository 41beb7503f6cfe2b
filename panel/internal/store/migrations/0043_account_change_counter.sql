-- A count of the changes made to accounts, kept by the database itself so that writes
-- from any process count, vestrionctl's and a hand-run sqlite3's included. Whatever is
-- built from the table (the encoded account listings) stays valid while the count holds.

CREATE TABLE change_counters (
  name TEXT PRIMARY KEY,
  changes INTEGER NOT NULL
) WITHOUT ROWID;

INSERT INTO change_counters (name, changes) VALUES ('accounts', 0);

CREATE TRIGGER accounts_count_insert AFTER INSERT ON accounts BEGIN
  UPDATE change_counters SET changes = changes + 1 WHERE name = 'accounts';
END;

CREATE TRIGGER accounts_count_update AFTER UPDATE ON accounts BEGIN
  UPDATE change_counters SET changes = changes + 1 WHERE name = 'accounts';
END;

CREATE TRIGGER accounts_count_delete AFTER DELETE ON accounts BEGIN
  UPDATE change_counters SET changes = changes + 1 WHERE name = 'accounts';
END;
