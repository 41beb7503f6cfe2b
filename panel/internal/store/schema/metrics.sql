-- Resource metrics schema of metrics.db, run at every open: three tables,
-- each followed by its index. Accounts live in panel.db, so there are no
-- foreign keys. The peak columns stay last: rows moved in from panel.db are
-- copied by position.

CREATE TABLE IF NOT EXISTS resource_metrics_raw (
  account_id INTEGER NOT NULL,
  ts TEXT NOT NULL,
  cpu_usec_delta INTEGER NOT NULL,
  mem_bytes INTEGER NOT NULL,
  io_read_delta INTEGER NOT NULL,
  io_write_delta INTEGER NOT NULL,
  disk_bytes INTEGER NOT NULL,
  bw_out_delta INTEGER NOT NULL,
  PRIMARY KEY (account_id, ts)
);
CREATE INDEX IF NOT EXISTS idx_metrics_raw_ts ON resource_metrics_raw(ts);
CREATE TABLE IF NOT EXISTS resource_metrics_hourly (
  account_id INTEGER NOT NULL,
  ts TEXT NOT NULL,
  cpu_usec INTEGER NOT NULL,
  mem_bytes_max INTEGER NOT NULL,
  mem_bytes_avg INTEGER NOT NULL,
  io_read_bytes INTEGER NOT NULL,
  io_write_bytes INTEGER NOT NULL,
  disk_bytes_max INTEGER NOT NULL,
  bw_out_bytes INTEGER NOT NULL,
  cpu_usec_peak INTEGER NOT NULL DEFAULT 0,
  io_read_peak INTEGER NOT NULL DEFAULT 0,
  io_write_peak INTEGER NOT NULL DEFAULT 0,
  bw_out_peak INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_id, ts)
);
CREATE INDEX IF NOT EXISTS idx_metrics_hourly_ts ON resource_metrics_hourly(ts);
CREATE TABLE IF NOT EXISTS resource_metrics_daily (
  account_id INTEGER NOT NULL,
  ts TEXT NOT NULL,
  cpu_usec INTEGER NOT NULL,
  mem_bytes_max INTEGER NOT NULL,
  mem_bytes_avg INTEGER NOT NULL,
  io_read_bytes INTEGER NOT NULL,
  io_write_bytes INTEGER NOT NULL,
  disk_bytes_max INTEGER NOT NULL,
  bw_out_bytes INTEGER NOT NULL,
  cpu_usec_peak INTEGER NOT NULL DEFAULT 0,
  io_read_peak INTEGER NOT NULL DEFAULT 0,
  io_write_peak INTEGER NOT NULL DEFAULT 0,
  bw_out_peak INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (account_id, ts)
);
CREATE INDEX IF NOT EXISTS idx_metrics_daily_ts ON resource_metrics_daily(ts);
-- The latest counter readings of each account, so that the next collection
-- turns them into amounts, also after the panel restarted.
CREATE TABLE IF NOT EXISTS resource_counter_readings (
  account_id INTEGER PRIMARY KEY,
  uid INTEGER NOT NULL,
  cpu_usec_total INTEGER NOT NULL,
  io_read_bytes INTEGER NOT NULL,
  io_write_bytes INTEGER NOT NULL,
  bw_out_bytes INTEGER NOT NULL,
  read_at TEXT NOT NULL
);
-- What the host could not measure for each account at its latest sample (the
-- sample's figure names, blank-separated, empty when it measured every one), so
-- that the charts do not draw a zero that nothing measured as the account's use.
CREATE TABLE IF NOT EXISTS resource_unmeasured (
  account_id INTEGER PRIMARY KEY,
  figures TEXT NOT NULL
);
