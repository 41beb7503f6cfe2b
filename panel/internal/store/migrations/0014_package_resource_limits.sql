-- Count limits of a package for domains, mailboxes, SSH keys and DNS zones.
-- 0 means no package limit.

ALTER TABLE packages ADD COLUMN max_addon_domains INTEGER NOT NULL DEFAULT 0;
ALTER TABLE packages ADD COLUMN max_subdomains INTEGER NOT NULL DEFAULT 0;
ALTER TABLE packages ADD COLUMN max_parked_domains INTEGER NOT NULL DEFAULT 0;
ALTER TABLE packages ADD COLUMN max_mailboxes INTEGER NOT NULL DEFAULT 0;
ALTER TABLE packages ADD COLUMN max_mailbox_quota_bytes INTEGER NOT NULL DEFAULT 0;
ALTER TABLE packages ADD COLUMN max_ssh_keys INTEGER NOT NULL DEFAULT 0;
ALTER TABLE packages ADD COLUMN max_dns_zones INTEGER NOT NULL DEFAULT 0;
