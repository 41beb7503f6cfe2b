-- The private key of an outstanding certificate request sealed with the panel's
-- backup key, as base64 text. key_pem is then ''; rows written before keep their
-- key in key_pem until the request is replaced or used.

ALTER TABLE ssl_pending_csrs ADD COLUMN key_pem_enc TEXT NOT NULL DEFAULT '';
