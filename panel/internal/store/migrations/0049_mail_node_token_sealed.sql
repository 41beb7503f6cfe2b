-- A mail node's bearer token sealed with the panel's backup key, as base64 text; token is
-- then ''. Rows paired before keep their token in token until they are unpaired.

ALTER TABLE mail_nodes ADD COLUMN token_enc TEXT NOT NULL DEFAULT '';
