-- DNS zones (at most one per domain) and their resource records.

CREATE TABLE dns_zones (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  domain_id INTEGER NOT NULL UNIQUE REFERENCES domains(id) ON DELETE CASCADE,
  zone_name TEXT NOT NULL UNIQUE,
  state TEXT NOT NULL DEFAULT 'pending'
    CHECK (state IN ('pending','active','failed','deleting')),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX idx_dns_zones_domain ON dns_zones(domain_id);
CREATE INDEX idx_dns_zones_name ON dns_zones(zone_name);

-- A name and type may hold several contents, but never the same one twice.
CREATE TABLE dns_records (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  zone_id INTEGER NOT NULL REFERENCES dns_zones(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  type TEXT NOT NULL
    CHECK (type IN ('A','AAAA','CNAME','MX','TXT','SRV','CAA','NS')),
  content TEXT NOT NULL,
  ttl INTEGER NOT NULL DEFAULT 3600,
  managed INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE (zone_id, name, type, content)
);
CREATE INDEX idx_dns_records_zone ON dns_records(zone_id);
CREATE INDEX idx_dns_records_name ON dns_records(name);
