-- Paired dedicated mail nodes. Rows of earlier pairings stay for the record,
-- so the single active node is the pairing handler's rule, not the table's.

CREATE TABLE mail_nodes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  label TEXT NOT NULL,
  base_url TEXT NOT NULL,
  cert_fingerprint TEXT NOT NULL,
  token TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'active'
    CHECK (state IN ('active','unpaired','failed')),
  last_seen TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_mail_nodes_state ON mail_nodes(state);
