-- An audit entry may say "partial": the panel's record changed but a host or mail node did
-- not take the change. SQLite cannot widen a CHECK in place, so the table is rebuilt.

CREATE TABLE audit_log_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts TEXT NOT NULL,
  actor_account_id INTEGER REFERENCES accounts(id) ON DELETE SET NULL,
  actor_ip TEXT NOT NULL DEFAULT '',
  action TEXT NOT NULL,
  target TEXT NOT NULL,
  result TEXT NOT NULL CHECK (result IN ('ok','error','partial')),
  detail TEXT NOT NULL DEFAULT ''
);
INSERT INTO audit_log_new (id, ts, actor_account_id, actor_ip, action, target, result, detail)
  SELECT id, ts, actor_account_id, actor_ip, action, target, result, detail FROM audit_log;
DROP TABLE audit_log;
ALTER TABLE audit_log_new RENAME TO audit_log;
CREATE INDEX idx_audit_ts ON audit_log(ts);
CREATE INDEX idx_audit_target ON audit_log(target);
