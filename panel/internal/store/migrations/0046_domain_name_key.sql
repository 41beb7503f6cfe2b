-- Each domain's name as a key whose prefixes are the names above it: lower case, trailing
-- dots dropped, the labels in reverse order each followed by a dot, so "Shop.Example.com"
-- keys as "com.example.shop.". The names at or below a name are then one range of the
-- index, and the names above it a handful of exact keys: creation checks both against the
-- domains of other accounts. The store writes the key with every row from now on.

ALTER TABLE domains ADD COLUMN name_key TEXT;

WITH RECURSIVE labels(id, rest, key) AS (
  SELECT id, lower(rtrim(name, '.')) || '.', '' FROM domains
  UNION ALL
  SELECT id, substr(rest, instr(rest, '.') + 1), substr(rest, 1, instr(rest, '.')) || key
  FROM labels WHERE rest <> ''
)
UPDATE domains SET name_key = (SELECT key FROM labels WHERE labels.id = domains.id AND labels.rest = '');

CREATE INDEX idx_domains_name_key ON domains(name_key);
