-- Staging copies of application installs: a copy names its live install,
-- goes with it, and a live install has at most one copy.

ALTER TABLE script_installs ADD COLUMN parent_install_id INTEGER
  REFERENCES script_installs(id) ON DELETE CASCADE;
CREATE UNIQUE INDEX idx_script_installs_parent ON script_installs(parent_install_id)
  WHERE parent_install_id IS NOT NULL;
