-- The outstanding certificate request of a domain, with its private key, kept
-- until the bought certificate is uploaded. One per domain.

CREATE TABLE ssl_pending_csrs (
  id INTEGER PRIMARY KEY,
  domain_id INTEGER NOT NULL UNIQUE REFERENCES domains(id) ON DELETE CASCADE,
  key_pem TEXT NOT NULL,
  csr_pem TEXT NOT NULL,
  key_type TEXT NOT NULL DEFAULT 'rsa2048',
  subject_cn TEXT NOT NULL,
  subject_sans TEXT NOT NULL DEFAULT '',
  subject_org TEXT NOT NULL DEFAULT '',
  subject_ou TEXT NOT NULL DEFAULT '',
  subject_country TEXT NOT NULL DEFAULT '',
  subject_state TEXT NOT NULL DEFAULT '',
  subject_city TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
