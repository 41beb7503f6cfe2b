#!/usr/bin/env bash
# Checks the embedded panel.db migrations and the metrics.db and security.db
# schemas with the sqlite3 CLI: every migration applies in its own transaction
# with foreign keys on, the final tables, indexes, unique keys, foreign keys
# and CHECKs are the expected ones, an older database upgrades with the right
# defaults (the mariadb_users rebuild included), the metrics tables can be
# copied to metrics.db by position, and both side schemas are idempotent.
#
# Usage: migrations_check.sh   (exits non-zero and says why on the first fault)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
mig_dir="$here/migrations"
schema_dir="$here/schema"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# q DB SQL...: runs statements with foreign keys on, stopping at the first error.
q() {
  local db=$1
  shift
  sqlite3 -bail "$db" "PRAGMA foreign_keys=ON;" "$@"
}

# expect DB SQL WANT: the single-value query must print WANT.
expect() {
  local got
  got=$(q "$1" "$2") || fail "query failed: $2"
  [[ "$got" == "$3" ]] || fail "$2: got '$got', want '$3'"
}

# must_fail DB SQL: the statement must be refused.
must_fail() {
  if q "$1" "$2" >/dev/null 2>&1; then fail "accepted: $2"; fi
}

# same NAME WANT GOT: compares two listings line by line.
same() {
  if ! diff -u <(printf '%s\n' "$2" | sort) <(printf '%s\n' "$3" | sort) >"$work/diff"; then
    cat "$work/diff" >&2
    fail "$1 differ (- expected, + actual)"
  fi
}

bootstrap() {
  q "$1" "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);"
}

# apply DB FILE: one migration and its record in one transaction, as the runner does.
apply() {
  local name version
  name=$(basename "$2")
  version=$((10#${name%%_*}))
  q "$1" "BEGIN;" ".read $2" \
    "INSERT INTO schema_migrations VALUES ($version, strftime('%Y-%m-%dT%H:%M:%SZ','now'));" \
    "COMMIT;" || fail "migration $name"
}

# apply_range DB FIRST LAST: migrations FIRST..LAST in version order.
apply_range() {
  local f v
  bootstrap "$1"
  for f in "$mig_dir"/*.sql; do
    v=$(basename "$f")
    v=$((10#${v%%_*}))
    if ((v >= $2 && v <= $3)); then apply "$1" "$f"; fi
  done
}

# Listings of a database in the forms of the expectations below.
columns_of() {
  q "$1" "SELECT m.name || '|' || p.cid || '|' || p.name || '|' || p.type || '|' || p.\"notnull\"
            || '|' || ifnull(p.dflt_value, '') || '|' || p.pk
          FROM sqlite_master m, pragma_table_info(m.name) p
          WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' AND m.name <> 'schema_migrations';"
}
# Named indexes: name|table|unique|partial|columns (DESC marked).
indexes_of() {
  q "$1" "SELECT l.name || '|' || m.name || '|' || l.\"unique\" || '|' || l.partial || '|' ||
            (SELECT group_concat(c, ',') FROM (
               SELECT x.name || CASE x.\"desc\" WHEN 1 THEN ' DESC' ELSE '' END AS c
               FROM pragma_index_xinfo(l.name) x WHERE x.key = 1 ORDER BY x.seqno))
          FROM sqlite_master m, pragma_index_list(m.name) l
          WHERE m.type = 'table' AND l.origin = 'c';"
}
# Keys made by UNIQUE and non-rowid PRIMARY KEY constraints: table|origin|columns.
keys_of() {
  q "$1" "SELECT m.name || '|' || l.origin || '|' ||
            (SELECT group_concat(c, ',') FROM (
               SELECT x.name AS c FROM pragma_index_info(l.name) x ORDER BY x.seqno))
          FROM sqlite_master m, pragma_index_list(m.name) l
          WHERE m.type = 'table' AND l.origin IN ('u', 'pk');"
}
fks_of() {
  q "$1" "SELECT m.name || '|' || f.\"from\" || '|' || f.\"table\" || '|' || f.\"to\" || '|' || f.on_delete
          FROM sqlite_master m, pragma_foreign_key_list(m.name) f WHERE m.type = 'table';"
}
# CHECK clauses of every table, blanks removed: table|expression.
checks_of() {
  q "$1" "SELECT name || char(9) || replace(sql, char(10), ' ') FROM sqlite_master WHERE type = 'table';" |
    perl -ne 'chomp; my ($t, $s) = split /\t/, $_, 2; $s //= "";
      while ($s =~ /CHECK\s*\(((?:[^()]|\([^()]*\))*)\)/g) { (my $c = $1) =~ s/\s+//g; print "$t|$c\n" }'
}

# Expected columns, written as blocks: "@table" then "name TYPE [nn] [d=DEFAULT] [pk=N]"
# per column in table order. Turned into the form of columns_of.
expand_columns() {
  awk '
    /^@/ { table = substr($1, 2); cid = 0; next }
    NF == 0 { next }
    {
      nn = 0; d = ""; pk = 0
      for (i = 3; i <= NF; i++) {
        if ($i == "nn") nn = 1
        else if ($i ~ /^d=/) d = substr($i, 3)
        else if ($i ~ /^pk=/) pk = substr($i, 4)
      }
      print table "|" cid "|" $1 "|" $2 "|" nn "|" d "|" pk
      cid++
    }'
}

# ---------------------------------------------------------------------------
# Expectations for panel.db after all migrations (before the metrics move).

panel_columns=$(expand_columns <<'EOF'
@packages
id INTEGER pk=1
name TEXT nn
cpu_quota_percent INTEGER nn
memory_max_bytes INTEGER nn
tasks_max INTEGER nn
disk_quota_bytes INTEGER nn
inode_quota INTEGER nn
created_at TEXT nn
updated_at TEXT nn
max_databases INTEGER nn d=5
max_db_connections INTEGER nn d=10
max_db_queries_per_hour INTEGER nn d=0
max_query_seconds INTEGER nn d=300
owner_account_id INTEGER
max_addon_domains INTEGER nn d=0
max_subdomains INTEGER nn d=0
max_parked_domains INTEGER nn d=0
max_mailboxes INTEGER nn d=0
max_mailbox_quota_bytes INTEGER nn d=0
max_ssh_keys INTEGER nn d=0
max_dns_zones INTEGER nn d=0
max_crons INTEGER nn d=0
outbound_msgs_per_hour INTEGER nn d=0
outbound_msgs_per_day INTEGER nn d=0
outbound_rcpts_per_hour INTEGER nn d=0
page_cache_allowed INTEGER nn d=0
object_cache_allowed INTEGER nn d=0
fpm_warm_workers INTEGER nn d=0
@accounts
id INTEGER pk=1
username TEXT nn
uid INTEGER nn
role TEXT nn
package_id INTEGER nn
email TEXT nn d=''
password_hash TEXT nn
totp_secret TEXT nn d=''
totp_enrolled INTEGER nn d=0
suspended INTEGER nn d=0
parent_id INTEGER
state TEXT nn d='provisioning'
created_at TEXT nn
updated_at TEXT nn
waf_enabled INTEGER nn d=1
malware_watch_enabled INTEGER nn d=1
object_cache_enabled INTEGER nn d=0
object_cache_socket TEXT nn d=''
@sessions
id TEXT nn pk=1
account_id INTEGER nn
created_at TEXT nn
last_seen_at TEXT nn
expires_at TEXT nn
ip TEXT nn d=''
user_agent TEXT nn d=''
@audit_log
id INTEGER pk=1
ts TEXT nn
actor_account_id INTEGER
actor_ip TEXT nn d=''
action TEXT nn
target TEXT nn
result TEXT nn
detail TEXT nn d=''
@jobs
id INTEGER pk=1
created_at TEXT nn
updated_at TEXT nn
kind TEXT nn
state TEXT nn d='pending'
attempts INTEGER nn d=0
payload TEXT nn
result TEXT nn d=''
lease_until TEXT nn d=''
account_id INTEGER
worker_id TEXT nn d=''
lane TEXT nn d='default'
resource_key TEXT nn d=''
not_before TEXT nn d=''
max_attempts INTEGER nn d=1
@domains
id INTEGER pk=1
account_id INTEGER nn
name TEXT nn
type TEXT nn
parent_id INTEGER
doc_root TEXT nn d=''
php_version TEXT nn d='8.3'
state TEXT nn d='provisioning'
created_at TEXT nn
updated_at TEXT nn
cache_enabled INTEGER nn d=0
cache_ttl_seconds INTEGER nn d=0
cache_purge_token_hash TEXT nn d=''
@ssl_certificates
id INTEGER pk=1
domain_id INTEGER nn
status TEXT nn d='none'
issuer TEXT nn d=''
not_before TEXT nn d=''
not_after TEXT nn d=''
auto_renew INTEGER nn d=1
last_issue_err TEXT nn d=''
cert_path TEXT nn d=''
key_path TEXT nn d=''
created_at TEXT nn
updated_at TEXT nn
@dns_stubs
id INTEGER pk=1
domain_id INTEGER nn
record_type TEXT nn
value TEXT nn
created_at TEXT nn
@dns_zones
id INTEGER pk=1
domain_id INTEGER nn
zone_name TEXT nn
state TEXT nn d='pending'
created_at TEXT nn
updated_at TEXT nn
@dns_records
id INTEGER pk=1
zone_id INTEGER nn
name TEXT nn
type TEXT nn
content TEXT nn
ttl INTEGER nn d=3600
managed INTEGER nn d=0
created_at TEXT nn
updated_at TEXT nn
@mariadb_users
id INTEGER pk=1
account_id INTEGER nn
username TEXT nn
suffix TEXT nn d=''
max_user_connections INTEGER nn d=10
max_queries_per_hour INTEGER nn d=0
state TEXT nn d='provisioning'
created_at TEXT nn
updated_at TEXT nn
password_enc TEXT nn d=''
@mariadb_databases
id INTEGER pk=1
account_id INTEGER nn
name TEXT nn
short_name TEXT nn
state TEXT nn d='provisioning'
created_at TEXT nn
updated_at TEXT nn
@mariadb_db_grants
id INTEGER pk=1
database_id INTEGER nn
db_user_id INTEGER nn
privileges TEXT nn d='ALL'
created_at TEXT nn
@db_watcher_config
id INTEGER pk=1
account_id INTEGER nn
max_query_seconds INTEGER nn d=300
enabled INTEGER nn d=1
updated_at TEXT nn
@db_watcher_kills
id INTEGER pk=1
account_id INTEGER
mysql_user TEXT nn
query_id INTEGER nn
query_time INTEGER nn
query_text TEXT nn d=''
killed_at TEXT nn
@mongodb_databases
id INTEGER pk=1
account_id INTEGER nn
username TEXT nn
db_name TEXT nn
state TEXT nn d='provisioning'
created_at TEXT nn
updated_at TEXT nn
@ssh_keys
id INTEGER pk=1
account_id INTEGER nn
label TEXT nn
key_type TEXT nn
public_key TEXT nn
fingerprint TEXT nn
revoked INTEGER nn d=0
created_at TEXT nn
updated_at TEXT nn
@mail_domains
id INTEGER pk=1
account_id INTEGER nn
domain TEXT nn
state TEXT nn d='active'
created_at TEXT nn
updated_at TEXT nn
@mailboxes
id INTEGER pk=1
account_id INTEGER nn
domain_id INTEGER nn
local_part TEXT nn
password_hash TEXT nn
quota_bytes INTEGER nn d=0
state TEXT nn d='provisioning'
created_at TEXT nn
updated_at TEXT nn
@mail_aliases
id INTEGER pk=1
domain_id INTEGER nn
local_part TEXT nn
target TEXT nn
created_at TEXT nn
updated_at TEXT nn
@mail_install_state
id INTEGER pk=1
installed INTEGER nn d=0
hostname TEXT nn d=''
last_installed TEXT nn d=''
@mail_domain_spam_config
domain_id INTEGER pk=1
mode TEXT nn d='tag'
threshold_spam REAL nn d=6.0
threshold_reject REAL nn d=15.0
updated_at TEXT nn
@mail_spam_lists
id INTEGER pk=1
domain_id INTEGER nn
kind TEXT nn
pattern TEXT nn
created_at TEXT nn
@mail_nodes
id INTEGER pk=1
label TEXT nn
base_url TEXT nn
cert_fingerprint TEXT nn
token TEXT nn
state TEXT nn d='active'
last_seen TEXT nn d=''
created_at TEXT nn
updated_at TEXT nn
peer_public_key TEXT nn d=''
@script_installs
id INTEGER pk=1
account_id INTEGER nn
domain_id INTEGER
kind TEXT nn
version TEXT nn d=''
url TEXT nn
install_path TEXT nn
admin_user TEXT nn d=''
admin_email TEXT nn d=''
db_name TEXT nn d=''
db_user TEXT nn d=''
state TEXT nn d='provisioning'
error TEXT nn d=''
created_at TEXT nn
updated_at TEXT nn
parent_install_id INTEGER
@account_crons
id INTEGER pk=1
account_id INTEGER nn
schedule TEXT nn
command TEXT nn
comment TEXT nn d=''
state TEXT nn d='active'
created_at TEXT nn
updated_at TEXT nn
php_version TEXT nn d=''
@account_php_extensions
account_id INTEGER nn pk=1
extension TEXT nn pk=2
updated_at TEXT nn
@archive_builds
id INTEGER pk=1
account_id INTEGER nn
requested_by INTEGER
state TEXT nn d='pending'
components TEXT nn
path TEXT nn d=''
size_bytes INTEGER nn d=0
error TEXT nn d=''
created_at TEXT nn
updated_at TEXT nn
@backup_destinations
id INTEGER pk=1
name TEXT nn
kind TEXT nn
repo_url TEXT nn
enc_credentials BLOB nn
disabled INTEGER nn d=0
created_at TEXT nn
updated_at TEXT nn
meta_enabled INTEGER nn d=1
requires_recredential INTEGER nn d=0
last_meta_at TEXT nn d=''
@backup_jobs
id INTEGER pk=1
name TEXT nn
destination_id INTEGER nn
component TEXT nn
schedule_kind TEXT nn d='daily'
schedule_hhmm TEXT nn d='03:00'
schedule_dow INTEGER nn d=0
keep_last INTEGER nn d=0
keep_daily INTEGER nn d=7
keep_weekly INTEGER nn d=4
keep_monthly INTEGER nn d=6
keep_yearly INTEGER nn d=0
account_filter TEXT nn d='{}'
enabled INTEGER nn d=1
last_run_at TEXT
next_run_at TEXT
created_at TEXT nn
updated_at TEXT nn
@backup_job_runs
id INTEGER pk=1
job_id INTEGER nn
state TEXT nn d='pending'
started_at TEXT
finished_at TEXT
accounts_total INTEGER nn d=0
accounts_succeeded INTEGER nn d=0
accounts_failed INTEGER nn d=0
error TEXT nn d=''
created_at TEXT nn
@backup_snapshots
id INTEGER pk=1
account_id INTEGER nn
job_run_id INTEGER nn
destination_id INTEGER nn
component TEXT nn
restic_snapshot_id TEXT nn
size_bytes INTEGER nn d=0
created_at TEXT nn
@backup_account_overrides
account_id INTEGER nn pk=1
component TEXT nn pk=2
enabled INTEGER nn
updated_at TEXT nn
@backup_restore_runs
id INTEGER pk=1
account_id INTEGER nn
snapshot_id TEXT nn
component TEXT nn
mode TEXT nn
state TEXT nn
started_at TEXT nn
finished_at TEXT
error TEXT nn d=''
initiated_by TEXT nn d=''
initiator_ip TEXT nn d=''
created_at TEXT nn
@reseller_limits
account_id INTEGER pk=1
max_users INTEGER nn d=0
max_disk_quota_bytes INTEGER nn d=0
max_memory_max_bytes INTEGER nn d=0
max_cpu_quota_percent INTEGER nn d=0
updated_at TEXT nn
@impersonations
id INTEGER pk=1
session_id TEXT nn
operator_id INTEGER nn
target_id INTEGER nn
reason TEXT nn d=''
started_at TEXT nn
ended_at TEXT
@api_keys
id INTEGER pk=1
account_id INTEGER nn
name TEXT nn
key_hash TEXT nn
key_prefix TEXT nn
created_at TEXT nn
last_used_at TEXT nn d=''
revoked_at TEXT nn d=''
@sso_tokens
id INTEGER pk=1
account_id INTEGER nn
token_hash TEXT nn
created_at TEXT nn
expires_at TEXT nn
used_at TEXT nn d=''
@system_settings
key TEXT pk=1
value TEXT nn
updated_at TEXT nn
@ssl_pending_csrs
id INTEGER pk=1
domain_id INTEGER nn
key_pem TEXT nn
csr_pem TEXT nn
key_type TEXT nn d='rsa2048'
subject_cn TEXT nn
subject_sans TEXT nn d=''
subject_org TEXT nn d=''
subject_ou TEXT nn d=''
subject_country TEXT nn d=''
subject_state TEXT nn d=''
subject_city TEXT nn d=''
created_at TEXT nn
@whm_servers
id INTEGER pk=1
label TEXT nn
hostname TEXT nn
port INTEGER nn d=2087
whm_user TEXT nn d='root'
whm_token_enc BLOB
ssh_user TEXT nn d=''
ssh_port INTEGER nn d=22
ssh_key_enc BLOB
ssh_pubkey_fp TEXT nn d=''
tls_fingerprint TEXT nn d=''
ssh_host_fp TEXT nn d=''
preferred_transport TEXT nn d='ssh'
last_probed_at TEXT nn d=''
last_status TEXT nn d=''
created_at TEXT nn
updated_at TEXT nn
@da_servers
id INTEGER pk=1
label TEXT nn
hostname TEXT nn
port INTEGER nn d=2222
da_user TEXT nn d='admin'
da_login_key_enc BLOB
da_creator TEXT nn d=''
ssh_user TEXT nn d=''
ssh_port INTEGER nn d=22
ssh_key_enc BLOB
ssh_pubkey_fp TEXT nn d=''
tls_fingerprint TEXT nn d=''
ssh_host_fp TEXT nn d=''
preferred_transport TEXT nn d='ssh'
last_probed_at TEXT nn d=''
last_status TEXT nn d=''
created_at TEXT nn
updated_at TEXT nn
owner_account_id INTEGER
da_scope TEXT nn d='admin'
@whm_migrations
id INTEGER pk=1
whm_server_id INTEGER nn
state TEXT nn d='queued'
collision_policy TEXT nn d='skip'
default_package_id INTEGER
concurrency INTEGER nn d=2
total_items INTEGER nn d=0
done_items INTEGER nn d=0
failed_items INTEGER nn d=0
initiated_by INTEGER nn
created_at TEXT nn
updated_at TEXT nn
@da_migrations
id INTEGER pk=1
da_server_id INTEGER nn
state TEXT nn d='queued'
collision_policy TEXT nn d='skip'
default_package_id INTEGER
concurrency INTEGER nn d=2
total_items INTEGER nn d=0
done_items INTEGER nn d=0
failed_items INTEGER nn d=0
initiated_by INTEGER nn
created_at TEXT nn
updated_at TEXT nn
owner_account_id INTEGER
@whm_migration_items
id INTEGER pk=1
migration_id INTEGER nn
source_user TEXT nn
source_domain TEXT nn d=''
source_package TEXT nn d=''
source_size_bytes INTEGER nn d=0
target_username TEXT nn
target_email TEXT nn d=''
target_password_enc BLOB nn
target_package_id INTEGER nn
state TEXT nn d='queued'
account_id INTEGER
bytes_fetched INTEGER nn d=0
log TEXT nn d=''
started_at TEXT nn d=''
finished_at TEXT nn d=''
created_at TEXT nn
updated_at TEXT nn
@da_migration_items
id INTEGER pk=1
migration_id INTEGER nn
source_user TEXT nn
source_domain TEXT nn d=''
source_package TEXT nn d=''
source_size_bytes INTEGER nn d=0
target_username TEXT nn
target_email TEXT nn d=''
target_password_enc BLOB nn
target_package_id INTEGER nn
state TEXT nn d='queued'
account_id INTEGER
bytes_fetched INTEGER nn d=0
log TEXT nn d=''
started_at TEXT nn d=''
finished_at TEXT nn d=''
created_at TEXT nn
updated_at TEXT nn
@dr_runs
id INTEGER pk=1
state TEXT nn d='staging'
dry_run INTEGER nn d=0
snapshot_id TEXT nn d=''
destination_kind TEXT nn d=''
destination_url TEXT nn d=''
destination_id INTEGER
started_at TEXT nn
finished_at TEXT nn d=''
error TEXT nn d=''
@dr_run_accounts
run_id INTEGER nn pk=1
account_id INTEGER nn pk=2
username TEXT nn d=''
state TEXT nn d='pending'
error TEXT nn d=''
started_at TEXT nn d=''
finished_at TEXT nn d=''
EOF
)

# The metrics tables, identical in metrics.db and (until moved) in panel.db.
metrics_columns=$(expand_columns <<'EOF'
@resource_metrics_raw
account_id INTEGER nn pk=1
ts TEXT nn pk=2
cpu_usec_delta INTEGER nn
mem_bytes INTEGER nn
io_read_delta INTEGER nn
io_write_delta INTEGER nn
disk_bytes INTEGER nn
bw_out_delta INTEGER nn
@resource_metrics_hourly
account_id INTEGER nn pk=1
ts TEXT nn pk=2
cpu_usec INTEGER nn
mem_bytes_max INTEGER nn
mem_bytes_avg INTEGER nn
io_read_bytes INTEGER nn
io_write_bytes INTEGER nn
disk_bytes_max INTEGER nn
bw_out_bytes INTEGER nn
cpu_usec_peak INTEGER nn d=0
io_read_peak INTEGER nn d=0
io_write_peak INTEGER nn d=0
bw_out_peak INTEGER nn d=0
@resource_metrics_daily
account_id INTEGER nn pk=1
ts TEXT nn pk=2
cpu_usec INTEGER nn
mem_bytes_max INTEGER nn
mem_bytes_avg INTEGER nn
io_read_bytes INTEGER nn
io_write_bytes INTEGER nn
disk_bytes_max INTEGER nn
bw_out_bytes INTEGER nn
cpu_usec_peak INTEGER nn d=0
io_read_peak INTEGER nn d=0
io_write_peak INTEGER nn d=0
bw_out_peak INTEGER nn d=0
EOF
)

security_columns=$(expand_columns <<'EOF'
@malware_scans
id INTEGER pk=1
account_id INTEGER nn
uid INTEGER nn
trigger TEXT nn
state TEXT nn
files_scanned INTEGER nn d=0
findings_count INTEGER nn d=0
error TEXT nn d=''
started_at TEXT nn d=''
finished_at TEXT nn d=''
created_at TEXT nn
updated_at TEXT nn
@malware_findings
id INTEGER pk=1
scan_id INTEGER nn
account_id INTEGER nn
path TEXT nn
signature TEXT nn
engine TEXT nn
severity TEXT nn
sha256 TEXT nn d=''
size_bytes INTEGER nn d=0
quarantine_id TEXT nn d=''
created_at TEXT nn
@malware_quarantine
quarantine_id TEXT pk=1
account_id INTEGER nn
uid INTEGER nn
original_path TEXT nn
quarantine_path TEXT nn
finding_id INTEGER
state TEXT nn
created_at TEXT nn
updated_at TEXT nn
@security_settings
k TEXT pk=1
v TEXT nn
EOF
)

panel_indexes='idx_accounts_parent|accounts|0|0|parent_id
idx_accounts_state|accounts|0|0|state
idx_sessions_account|sessions|0|0|account_id
idx_sessions_expires|sessions|0|0|expires_at
idx_audit_ts|audit_log|0|0|ts
idx_audit_target|audit_log|0|0|target
idx_jobs_state|jobs|0|0|state
idx_jobs_account|jobs|0|0|account_id
idx_jobs_lane_state|jobs|0|0|lane,state,not_before
idx_domains_account|domains|0|0|account_id
idx_domains_name|domains|0|0|name
idx_domains_state|domains|0|0|state
idx_domains_purge_token|domains|0|0|cache_purge_token_hash
idx_ssl_domain|ssl_certificates|0|0|domain_id
idx_ssl_status|ssl_certificates|0|0|status
idx_ssl_expiry|ssl_certificates|0|0|not_after
idx_dns_stubs_domain|dns_stubs|0|0|domain_id
idx_dns_zones_domain|dns_zones|0|0|domain_id
idx_dns_zones_name|dns_zones|0|0|zone_name
idx_dns_records_zone|dns_records|0|0|zone_id
idx_dns_records_name|dns_records|0|0|name
idx_mariadb_users_account|mariadb_users|0|0|account_id
idx_mariadb_dbs_account|mariadb_databases|0|0|account_id
idx_dbwatcher_account|db_watcher_config|0|0|account_id
idx_dbwatcher_kills_time|db_watcher_kills|0|0|killed_at
idx_mongodb_dbs_account|mongodb_databases|0|0|account_id
idx_ssh_keys_account|ssh_keys|0|0|account_id
idx_mail_domains_account|mail_domains|0|0|account_id
idx_mailboxes_account|mailboxes|0|0|account_id
idx_mailboxes_domain|mailboxes|0|0|domain_id
idx_mail_nodes_state|mail_nodes|0|0|state
idx_script_installs_account|script_installs|0|0|account_id
idx_script_installs_domain|script_installs|0|0|domain_id
idx_script_installs_parent|script_installs|1|1|parent_install_id
idx_mariadb_grants_db|mariadb_db_grants|0|0|database_id
idx_mariadb_grants_user|mariadb_db_grants|0|0|db_user_id
idx_archive_builds_account|archive_builds|0|0|account_id,created_at DESC
idx_archive_builds_state|archive_builds|0|0|state
idx_backup_jobs_enabled_next|backup_jobs|0|0|enabled,next_run_at
idx_backup_job_runs_job|backup_job_runs|0|0|job_id,started_at DESC
idx_backup_snapshots_account|backup_snapshots|0|0|account_id,created_at DESC
idx_packages_owner|packages|0|0|owner_account_id
idx_impersonations_session|impersonations|0|0|session_id
idx_impersonations_active|impersonations|0|0|session_id,ended_at
idx_account_php_extensions_account|account_php_extensions|0|0|account_id
idx_account_crons_account|account_crons|0|0|account_id
idx_whm_migrations_state|whm_migrations|0|0|state
idx_whm_migrations_server|whm_migrations|0|0|whm_server_id
idx_whm_migration_items_migration|whm_migration_items|0|0|migration_id
idx_whm_migration_items_state|whm_migration_items|0|0|state
idx_mail_spam_lists_domain|mail_spam_lists|0|0|domain_id,kind
idx_metrics_raw_ts|resource_metrics_raw|0|0|ts
idx_metrics_hourly_ts|resource_metrics_hourly|0|0|ts
idx_metrics_daily_ts|resource_metrics_daily|0|0|ts
idx_da_migrations_state|da_migrations|0|0|state
idx_da_migrations_server|da_migrations|0|0|da_server_id
idx_da_migration_items_migration|da_migration_items|0|0|migration_id
idx_da_migration_items_state|da_migration_items|0|0|state
idx_dr_runs_state|dr_runs|0|0|state
idx_dr_run_accounts_state|dr_run_accounts|0|0|state
idx_api_keys_account|api_keys|0|0|account_id
idx_da_servers_owner|da_servers|0|0|owner_account_id
idx_da_migrations_owner|da_migrations|0|0|owner_account_id
idx_sso_tokens_expires|sso_tokens|0|0|expires_at
idx_backup_restore_runs_account|backup_restore_runs|0|0|account_id,created_at DESC
idx_backup_restore_runs_running|backup_restore_runs|0|1|state'

panel_keys='packages|u|name
accounts|u|username
accounts|u|uid
sessions|pk|id
domains|u|name
ssl_certificates|u|domain_id
dns_zones|u|domain_id
dns_zones|u|zone_name
dns_records|u|zone_id,name,type,content
mariadb_users|u|username
mariadb_databases|u|name
db_watcher_config|u|account_id
mongodb_databases|u|account_id
mongodb_databases|u|username
mongodb_databases|u|db_name
ssh_keys|u|account_id,fingerprint
mail_domains|u|domain
mailboxes|u|domain_id,local_part
mail_aliases|u|domain_id,local_part
mariadb_db_grants|u|database_id,db_user_id
backup_destinations|u|name
backup_account_overrides|pk|account_id,component
account_php_extensions|pk|account_id,extension
whm_servers|u|hostname,port
whm_migration_items|u|migration_id,source_user
mail_spam_lists|u|domain_id,kind,pattern
resource_metrics_raw|pk|account_id,ts
resource_metrics_hourly|pk|account_id,ts
resource_metrics_daily|pk|account_id,ts
da_servers|u|hostname,port
da_migration_items|u|migration_id,source_user
dr_run_accounts|pk|run_id,account_id
api_keys|u|key_hash
system_settings|pk|key
sso_tokens|u|token_hash
ssl_pending_csrs|u|domain_id'

panel_fks='accounts|package_id|packages|id|NO ACTION
accounts|parent_id|accounts|id|NO ACTION
packages|owner_account_id|accounts|id|CASCADE
sessions|account_id|accounts|id|CASCADE
audit_log|actor_account_id|accounts|id|SET NULL
jobs|account_id|accounts|id|SET NULL
domains|account_id|accounts|id|CASCADE
domains|parent_id|domains|id|CASCADE
ssl_certificates|domain_id|domains|id|CASCADE
dns_stubs|domain_id|domains|id|CASCADE
dns_zones|domain_id|domains|id|CASCADE
dns_records|zone_id|dns_zones|id|CASCADE
mariadb_users|account_id|accounts|id|CASCADE
mariadb_databases|account_id|accounts|id|CASCADE
db_watcher_config|account_id|accounts|id|CASCADE
db_watcher_kills|account_id|accounts|id|SET NULL
mongodb_databases|account_id|accounts|id|CASCADE
ssh_keys|account_id|accounts|id|CASCADE
mail_domains|account_id|accounts|id|CASCADE
mailboxes|account_id|accounts|id|CASCADE
mailboxes|domain_id|mail_domains|id|CASCADE
mail_aliases|domain_id|mail_domains|id|CASCADE
script_installs|account_id|accounts|id|CASCADE
script_installs|domain_id|domains|id|SET NULL
script_installs|parent_install_id|script_installs|id|CASCADE
mariadb_db_grants|database_id|mariadb_databases|id|CASCADE
mariadb_db_grants|db_user_id|mariadb_users|id|CASCADE
archive_builds|account_id|accounts|id|CASCADE
archive_builds|requested_by|accounts|id|SET NULL
backup_jobs|destination_id|backup_destinations|id|CASCADE
backup_job_runs|job_id|backup_jobs|id|CASCADE
backup_snapshots|account_id|accounts|id|CASCADE
backup_snapshots|job_run_id|backup_job_runs|id|CASCADE
backup_snapshots|destination_id|backup_destinations|id|CASCADE
backup_account_overrides|account_id|accounts|id|CASCADE
reseller_limits|account_id|accounts|id|CASCADE
impersonations|session_id|sessions|id|CASCADE
impersonations|operator_id|accounts|id|CASCADE
impersonations|target_id|accounts|id|CASCADE
account_php_extensions|account_id|accounts|id|CASCADE
account_crons|account_id|accounts|id|CASCADE
whm_migrations|whm_server_id|whm_servers|id|CASCADE
whm_migrations|default_package_id|packages|id|SET NULL
whm_migrations|initiated_by|accounts|id|NO ACTION
whm_migration_items|migration_id|whm_migrations|id|CASCADE
whm_migration_items|target_package_id|packages|id|NO ACTION
whm_migration_items|account_id|accounts|id|SET NULL
mail_domain_spam_config|domain_id|mail_domains|id|CASCADE
mail_spam_lists|domain_id|mail_domains|id|CASCADE
resource_metrics_raw|account_id|accounts|id|CASCADE
resource_metrics_hourly|account_id|accounts|id|CASCADE
resource_metrics_daily|account_id|accounts|id|CASCADE
da_servers|owner_account_id|accounts|id|CASCADE
da_migrations|da_server_id|da_servers|id|CASCADE
da_migrations|default_package_id|packages|id|SET NULL
da_migrations|initiated_by|accounts|id|NO ACTION
da_migrations|owner_account_id|accounts|id|CASCADE
da_migration_items|migration_id|da_migrations|id|CASCADE
da_migration_items|target_package_id|packages|id|NO ACTION
da_migration_items|account_id|accounts|id|SET NULL
dr_run_accounts|run_id|dr_runs|id|CASCADE
api_keys|account_id|accounts|id|CASCADE
sso_tokens|account_id|accounts|id|CASCADE
ssl_pending_csrs|domain_id|domains|id|CASCADE'

panel_checks=$(sed 's/ //g' <<'EOF'
accounts|role IN ('admin','reseller','user')
accounts|state IN ('provisioning','active','failed','deleting')
audit_log|result IN ('ok','error')
jobs|state IN ('pending','running','done','failed')
domains|type IN ('primary','addon','subdomain','parked')
domains|state IN ('provisioning','active','failed','deleting')
ssl_certificates|status IN ('none','pending','issued','failed','expired')
dns_stubs|record_type IN ('A','AAAA')
dns_zones|state IN ('pending','active','failed','deleting')
dns_records|type IN ('A','AAAA','CNAME','MX','TXT','SRV','CAA','NS')
mariadb_users|state IN ('provisioning','active','failed','deleting')
mariadb_databases|state IN ('provisioning','active','failed','deleting')
mongodb_databases|state IN ('provisioning','active','failed','deleting')
mail_domains|state IN ('provisioning','active','failed','deleting')
mailboxes|state IN ('provisioning','active','failed','deleting')
mail_install_state|id = 1
mail_nodes|state IN ('active','unpaired','failed')
script_installs|state IN ('provisioning','active','failed')
archive_builds|state IN ('pending','running','ready','failed')
backup_destinations|kind IN ('s3','sftp','local')
backup_jobs|component IN ('files','databases','mail')
backup_jobs|schedule_kind IN ('hourly','daily','weekly','manual')
backup_job_runs|state IN ('pending','running','success','failed','partial')
backup_snapshots|component IN ('files','databases','mail')
backup_account_overrides|component IN ('files','databases','mail')
whm_servers|preferred_transport IN ('ssh','whm_api')
whm_migrations|state IN ('queued','running','done','failed','paused','cancelled')
whm_migrations|collision_policy IN ('skip','rename','overwrite','fail')
whm_migration_items|state IN ('queued','fetching','converting','restoring','done','failed','skipped')
mail_domain_spam_config|mode IN ('off','tag','reject')
mail_spam_lists|kind IN ('whitelist','blacklist')
da_servers|preferred_transport IN ('ssh','da_api')
da_servers|da_scope IN ('admin','reseller')
da_migrations|state IN ('queued','running','done','failed','paused','cancelled')
da_migrations|collision_policy IN ('skip','rename','overwrite','fail')
da_migration_items|state IN ('queued','fetching','converting','restoring','done','failed','skipped')
dr_runs|state IN ('staging','swapping','restoring','succeeded','failed')
dr_run_accounts|state IN ('pending','creating','restoring','finalizing','succeeded','failed')
EOF
)

metrics_indexes='idx_metrics_raw_ts|resource_metrics_raw|0|0|ts
idx_metrics_hourly_ts|resource_metrics_hourly|0|0|ts
idx_metrics_daily_ts|resource_metrics_daily|0|0|ts'

security_indexes='idx_malware_scans_account|malware_scans|0|0|account_id,created_at
idx_malware_findings_scan|malware_findings|0|0|scan_id'

# ---------------------------------------------------------------------------
echo "== the embedded set"
want_files='0001_init.sql 0002_domains.sql 0003_dns.sql 0004_databases.sql
0005_package_db_limits.sql 0006_ssh_keys.sql 0007_mail.sql 0008_mail_nodes.sql
0009_installer.sql 0010_mariadb_multiuser.sql 0011_wp_staging.sql 0012_backups.sql
0013_hierarchy.sql 0014_package_resource_limits.sql 0015_account_php_extensions.sql
0016_mail_node_signing.sql 0017_account_crons.sql 0018_package_max_crons.sql
0019_whm_servers.sql 0020_spam.sql 0021_resource_metrics.sql 0022_da_servers.sql
0023_dr.sql 0024_cron_php.sql 0025_api_keys.sql 0026_da_reseller.sql
0027_system_settings.sql 0028_resource_metrics_peaks.sql 0029_sso_tokens.sql
0030_jobs_worker_id.sql 0031_backup_queue.sql 0032_mail_rate_limits.sql
0033_backup_restore_runs.sql 0034_backup_restore_runs_fix.sql 0035_ssl_pending_csrs.sql
0036_account_waf_enabled.sql 0037_account_malware_watch.sql 0038_domain_page_cache.sql
0039_package_perf_limits.sql 0040_account_object_cache.sql 0041_domain_purge_token.sql
0042_mariadb_user_password_enc.sql'
same "migration files" "$(tr ' ' '\n' <<<"$want_files" | grep .)" "$(ls "$mig_dir")"

echo "== fresh panel.db: all 42 migrations"
fresh="$work/fresh.db"
apply_range "$fresh" 1 42
expect "$fresh" "SELECT count(*) FROM schema_migrations;" 42
same "panel.db columns" "$panel_columns
$metrics_columns" "$(columns_of "$fresh")"
same "panel.db indexes" "$panel_indexes" "$(indexes_of "$fresh")"
same "panel.db unique and primary keys" "$panel_keys" "$(keys_of "$fresh")"
same "panel.db foreign keys" "$panel_fks" "$(fks_of "$fresh")"
same "panel.db checks" "$panel_checks" "$(checks_of "$fresh")"
expect "$fresh" "SELECT id || '|' || installed || '|' || hostname || '|' || last_installed FROM mail_install_state;" "1|0||"
expect "$fresh" "PRAGMA integrity_check;" ok
expect "$fresh" "SELECT count(*) FROM pragma_foreign_key_check;" 0

echo "== fresh panel.db: constraints at work"
q "$fresh" \
  "INSERT INTO packages (name, cpu_quota_percent, memory_max_bytes, tasks_max, disk_quota_bytes, inode_quota, created_at, updated_at)
     VALUES ('basic', 100, 1073741824, 100, 1073741824, 100000, 't', 't');" \
  "INSERT INTO accounts (username, uid, role, package_id, password_hash, created_at, updated_at)
     VALUES ('alice', 20000, 'user', 1, 'h', 't', 't');" \
  "INSERT INTO domains (account_id, name, type, created_at, updated_at) VALUES (1, 'a.test', 'primary', 't', 't');" \
  "INSERT INTO script_installs (account_id, domain_id, kind, url, install_path, created_at, updated_at)
     VALUES (1, 1, 'wordpress', 'https://a.test', 'public_html', 't', 't');" \
  "INSERT INTO script_installs (account_id, domain_id, kind, url, install_path, created_at, updated_at, parent_install_id)
     VALUES (1, 1, 'wordpress', 'https://a.test/staging', 'staging', 't', 't', 1);"
must_fail "$fresh" "INSERT INTO accounts (username, uid, role, package_id, password_hash, created_at, updated_at)
                      VALUES ('bob', 20001, 'root', 1, 'h', 't', 't');"
must_fail "$fresh" "INSERT INTO accounts (username, uid, role, package_id, password_hash, created_at, updated_at)
                      VALUES ('bob', 20001, 'user', 99, 'h', 't', 't');"
must_fail "$fresh" "INSERT INTO script_installs (account_id, kind, url, install_path, created_at, updated_at, parent_install_id)
                      VALUES (1, 'wordpress', 'u', 'p', 't', 't', 1);"
must_fail "$fresh" "INSERT INTO mail_install_state (id) VALUES (2);"
must_fail "$fresh" "DELETE FROM packages WHERE id = 1;"
q "$fresh" "DELETE FROM domains WHERE id = 1;"
expect "$fresh" "SELECT count(*) || '|' || count(domain_id) FROM script_installs;" "2|0"
q "$fresh" "DELETE FROM script_installs WHERE id = 1;"
expect "$fresh" "SELECT count(*) FROM script_installs;" 0

echo "== metrics tables copy to metrics.db by position"
q "$fresh" \
  "INSERT INTO resource_metrics_raw VALUES (1, '2024-05-01T10:00:00Z', 1, 2, 3, 4, 5, 6);" \
  "INSERT INTO resource_metrics_hourly VALUES (1, '2024-05-01T10:00:00Z', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);" \
  "INSERT INTO resource_metrics_hourly VALUES (1, '2024-05-01T11:00:00Z', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);" \
  "INSERT INTO resource_metrics_daily VALUES (1, '2024-05-01T00:00:00Z', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11);"
metrics="$work/metrics.db"
q "$metrics" ".read $schema_dir/metrics.sql" \
  "INSERT INTO resource_metrics_hourly VALUES (1, '2024-05-01T11:00:00Z', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 99);"
# The store creates the tables inside the attached file under its schema name.
sed -e 's/IF NOT EXISTS /IF NOT EXISTS m./' "$schema_dir/metrics.sql" >"$work/metrics_in_m.sql"
q "$fresh" "ATTACH DATABASE '$metrics' AS m;" ".read $work/metrics_in_m.sql" "BEGIN;" \
  "INSERT OR IGNORE INTO m.resource_metrics_raw SELECT * FROM main.resource_metrics_raw;" \
  "DROP TABLE main.resource_metrics_raw;" \
  "INSERT OR IGNORE INTO m.resource_metrics_hourly SELECT * FROM main.resource_metrics_hourly;" \
  "DROP TABLE main.resource_metrics_hourly;" \
  "INSERT OR IGNORE INTO m.resource_metrics_daily SELECT * FROM main.resource_metrics_daily;" \
  "DROP TABLE main.resource_metrics_daily;" \
  "COMMIT;" "DETACH DATABASE m;"
expect "$fresh" "SELECT count(*) FROM sqlite_master WHERE name LIKE 'resource_metrics_%';" 0
expect "$metrics" "SELECT bw_out_delta FROM resource_metrics_raw;" 6
expect "$metrics" "SELECT cpu_usec_peak || '|' || bw_out_peak FROM resource_metrics_hourly WHERE ts = '2024-05-01T10:00:00Z';" "8|11"
expect "$metrics" "SELECT bw_out_peak FROM resource_metrics_hourly WHERE ts = '2024-05-01T11:00:00Z';" 99
expect "$metrics" "SELECT io_write_peak FROM resource_metrics_daily;" 10

echo "== upgrade: rows written by older schemas"
old="$work/old.db"
apply_range "$old" 1 9
q "$old" \
  "INSERT INTO packages (name, cpu_quota_percent, memory_max_bytes, tasks_max, disk_quota_bytes, inode_quota, created_at, updated_at)
     VALUES ('basic', 100, 1073741824, 100, 1073741824, 100000, 't', 't');" \
  "INSERT INTO accounts (username, uid, role, package_id, password_hash, created_at, updated_at)
     VALUES ('alice', 20000, 'user', 1, 'h', 't', 't');" \
  "INSERT INTO accounts (username, uid, role, package_id, password_hash, created_at, updated_at)
     VALUES ('bob', 20001, 'user', 1, 'h', 't', 't');" \
  "INSERT INTO mariadb_users (id, account_id, username, max_user_connections, max_queries_per_hour, state, created_at, updated_at)
     VALUES (5, 1, 'u20000', 20, 7, 'active', 'c1', 'u1');" \
  "INSERT INTO mariadb_users (id, account_id, username, created_at, updated_at)
     VALUES (9, 2, 'u20001', 'c2', 'u2');" \
  "INSERT INTO jobs (created_at, updated_at, kind, payload, account_id) VALUES ('t', 't', 'account.create', '{}', 1);"
# The early form allows one user per account.
must_fail "$old" "INSERT INTO mariadb_users (account_id, username, created_at, updated_at) VALUES (1, 'u20000_x', 't', 't');"
apply_range "$old" 10 22
q "$old" "INSERT INTO backup_destinations (name, kind, repo_url, enc_credentials, created_at, updated_at)
            VALUES ('offsite', 's3', 's3:host/bucket', x'00', 't', 't');"
apply_range "$old" 23 30
q "$old" "INSERT INTO jobs (created_at, updated_at, kind, payload) VALUES ('t', 't', 'ssl.renew', '{}');"
apply_range "$old" 31 42
expect "$old" "SELECT count(*) FROM schema_migrations;" 42
same "upgraded panel.db columns" "$panel_columns
$metrics_columns" "$(columns_of "$old")"
same "upgraded panel.db indexes" "$panel_indexes" "$(indexes_of "$old")"
same "upgraded panel.db keys" "$panel_keys" "$(keys_of "$old")"
same "upgraded panel.db foreign keys" "$panel_fks" "$(fks_of "$old")"
same "upgraded panel.db checks" "$panel_checks" "$(checks_of "$old")"
expect "$old" "SELECT group_concat(id || ':' || account_id || ':' || username || ':' || suffix || ':' || max_user_connections
                 || ':' || max_queries_per_hour || ':' || state || ':' || created_at || ':' || updated_at || ':' || password_enc, ' ')
               FROM (SELECT * FROM mariadb_users ORDER BY id);" \
  "5:1:u20000::20:7:active:c1:u1: 9:2:u20001::10:0:provisioning:c2:u2:"
# After the rebuild an account may hold several users, and new ids go above the copied ones.
q "$old" "INSERT INTO mariadb_users (account_id, username, suffix, created_at, updated_at) VALUES (1, 'u20000_blog', 'blog', 't', 't');"
expect "$old" "SELECT id FROM mariadb_users WHERE username = 'u20000_blog';" 10
must_fail "$old" "INSERT INTO mariadb_users (account_id, username, created_at, updated_at) VALUES (2, 'u20001', 't', 't');"
expect "$old" "SELECT group_concat(lane || ':' || resource_key || ':' || not_before || ':' || max_attempts || ':' || worker_id, ' ')
               FROM (SELECT * FROM jobs ORDER BY id);" "default:::1: default:::1:"
expect "$old" "SELECT group_concat(waf_enabled || ':' || malware_watch_enabled || ':' || object_cache_enabled || ':' || object_cache_socket, ' ')
               FROM accounts;" "1:1:0: 1:1:0:"
expect "$old" "SELECT meta_enabled || ':' || requires_recredential || ':' || last_meta_at FROM backup_destinations;" "1:0:"
expect "$old" "SELECT max_databases || ':' || max_db_connections || ':' || max_db_queries_per_hour || ':' || max_query_seconds
                 || ':' || ifnull(owner_account_id, 'NULL') || ':' || max_addon_domains || ':' || max_crons
                 || ':' || outbound_msgs_per_day || ':' || page_cache_allowed || ':' || fpm_warm_workers FROM packages;" \
  "5:10:0:300:NULL:0:0:0:0:0"
expect "$old" "PRAGMA integrity_check;" ok
expect "$old" "SELECT count(*) FROM pragma_foreign_key_check;" 0

echo "== restore-run fix on a database that already has the table"
fix="$work/fix.db"
apply_range "$fix" 1 33
before=$(q "$fix" "SELECT sql FROM sqlite_master WHERE tbl_name = 'backup_restore_runs' ORDER BY name;")
apply_range "$fix" 34 34
same "backup_restore_runs after the fix" "$before" \
  "$(q "$fix" "SELECT sql FROM sqlite_master WHERE tbl_name = 'backup_restore_runs' ORDER BY name;")"

echo "== metrics.db and security.db schemas, applied twice"
for kind in metrics security; do
  db="$work/side-$kind.db"
  q "$db" ".read $schema_dir/$kind.sql"
  first=$(q "$db" "SELECT type || '|' || name || '|' || sql FROM sqlite_master ORDER BY name;")
  q "$db" ".read $schema_dir/$kind.sql"
  same "$kind.db schema after a second run" "$first" \
    "$(q "$db" "SELECT type || '|' || name || '|' || sql FROM sqlite_master ORDER BY name;")"
  # One statement per semicolon, in the documented count.
  n=$(grep -o ';' "$schema_dir/$kind.sql" | wc -l)
  ((n == 6)) || fail "$kind.sql has $n statements, want 6"
done
same "metrics.db columns" "$metrics_columns" "$(columns_of "$work/side-metrics.db")"
same "metrics.db indexes" "$metrics_indexes" "$(indexes_of "$work/side-metrics.db")"
expect "$work/side-metrics.db" "SELECT count(*) FROM pragma_foreign_key_list('resource_metrics_raw');" 0
same "security.db columns" "$security_columns" "$(columns_of "$work/side-security.db")"
same "security.db indexes" "$security_indexes" "$(indexes_of "$work/side-security.db")"
expect "$work/side-security.db" "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table'
                                   AND name NOT LIKE 'sqlite_%' ORDER BY rowid);" \
  "malware_scans,malware_findings,malware_quarantine,security_settings"

echo "all checks passed"
