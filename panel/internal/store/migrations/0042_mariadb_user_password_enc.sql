-- A MariaDB user's password sealed with the panel's backup key, as base64
-- text, for phpMyAdmin sign-on. '' when none is stored.

ALTER TABLE mariadb_users ADD COLUMN password_enc TEXT NOT NULL DEFAULT '';
