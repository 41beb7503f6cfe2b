-- The code of an application install's failure, beside its text: what the pages put in words
-- for the account, while the text is for administrators.

ALTER TABLE script_installs ADD COLUMN error_code TEXT NOT NULL DEFAULT '';
