-- The mail node's signing public key. Nodes paired before keep '' and are
-- reached with the bearer token alone.

ALTER TABLE mail_nodes ADD COLUMN peer_public_key TEXT NOT NULL DEFAULT '';
