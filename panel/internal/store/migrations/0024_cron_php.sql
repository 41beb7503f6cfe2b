-- PHP release with which a cron command's leading php runs. '' runs the
-- command as written.

ALTER TABLE account_crons ADD COLUMN php_version TEXT NOT NULL DEFAULT '';
