-- Per-sample peaks of the hourly and daily metrics buckets. They go last, as
-- in the metrics.db tables, so the move to metrics.db stays positional.

ALTER TABLE resource_metrics_hourly ADD COLUMN cpu_usec_peak INTEGER NOT NULL DEFAULT 0;
ALTER TABLE resource_metrics_hourly ADD COLUMN io_read_peak INTEGER NOT NULL DEFAULT 0;
ALTER TABLE resource_metrics_hourly ADD COLUMN io_write_peak INTEGER NOT NULL DEFAULT 0;
ALTER TABLE resource_metrics_hourly ADD COLUMN bw_out_peak INTEGER NOT NULL DEFAULT 0;
ALTER TABLE resource_metrics_daily ADD COLUMN cpu_usec_peak INTEGER NOT NULL DEFAULT 0;
ALTER TABLE resource_metrics_daily ADD COLUMN io_read_peak INTEGER NOT NULL DEFAULT 0;
ALTER TABLE resource_metrics_daily ADD COLUMN io_write_peak INTEGER NOT NULL DEFAULT 0;
ALTER TABLE resource_metrics_daily ADD COLUMN bw_out_peak INTEGER NOT NULL DEFAULT 0;
