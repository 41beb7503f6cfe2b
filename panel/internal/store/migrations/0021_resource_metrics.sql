-- Resource metrics tables in their first form. They live in metrics.db: the
-- store moves them there, rows and all, when it opens the database, copying
-- columns by position, so their column order must match the metrics.db
-- tables. The four peak columns of the hourly and daily tables come later.

CREATE TABLE resource_metrics_raw (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  ts TEXT NOT NULL,
  cpu_usec_delta INTEGER NOT NULL,
  mem_bytes INTEGER NOT NULL,
  io_read_delta INTEGER NOT NULL,
  io_write_delta INTEGER NOT NULL,
  disk_bytes INTEGER NOT NULL,
  bw_out_delta INTEGER NOT NULL,
  PRIMARY KEY (account_id, ts)
);
CREATE INDEX idx_metrics_raw_ts ON resource_metrics_raw(ts);

CREATE TABLE resource_metrics_hourly (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  ts TEXT NOT NULL,
  cpu_usec INTEGER NOT NULL,
  mem_bytes_max INTEGER NOT NULL,
  mem_bytes_avg INTEGER NOT NULL,
  io_read_bytes INTEGER NOT NULL,
  io_write_bytes INTEGER NOT NULL,
  disk_bytes_max INTEGER NOT NULL,
  bw_out_bytes INTEGER NOT NULL,
  PRIMARY KEY (account_id, ts)
);
CREATE INDEX idx_metrics_hourly_ts ON resource_metrics_hourly(ts);

CREATE TABLE resource_metrics_daily (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  ts TEXT NOT NULL,
  cpu_usec INTEGER NOT NULL,
  mem_bytes_max INTEGER NOT NULL,
  mem_bytes_avg INTEGER NOT NULL,
  io_read_bytes INTEGER NOT NULL,
  io_write_bytes INTEGER NOT NULL,
  disk_bytes_max INTEGER NOT NULL,
  bw_out_bytes INTEGER NOT NULL,
  PRIMARY KEY (account_id, ts)
);
CREATE INDEX idx_metrics_daily_ts ON resource_metrics_daily(ts);
