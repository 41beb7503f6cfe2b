# The README's road, one function per step, sourced by road-test and run in the order of
# ROAD_STEPS against a running scripts/dev-run (panel at $P, its state in $state, the test's
# files in $work, pebble's in $pebble_dir). To add a step, write step_<name> and put its name
# in the list. Steps pass what they learn to later ones in shell variables; a step that finds
# the road broken says why with fail and answers non-zero. They talk to the panel with curl
# as the README does, and look at the host as its administrator would.
# shellcheck shell=sh disable=SC2034,SC2154  # shares its variables with road-test
ROAD_STEPS='admin_signs_in readme_address package account account_signs_in dns_server domain page page_served_as_account
htaccess_escape_fails
zone_answers mail ssh_pieces_in_place ssh_login sftp certificate https page_cache reapply_vhosts waf_switch database cron crontab_refused
malware_scan archive_build archive_restore backup_job dr_refused_in_use delete_account
nothing_left'

ROAD_USER=roaddemo
ROAD_PASSWORD=road-pass-4711
ROAD_DOMAIN=shop-road.example
ROAD_PHP=8.2
ADMIN_JAR=$work/admin.jar
USER_JAR=$work/user.jar

fail() {
  echo "road-test: $*" >&2
  return 1
}

# api JAR METHOD PATH [JSON]: one request to the panel with the session in JAR; the answer's
# body in BODY, its status in STATUS.
api() {
  if [ -n "${4:-}" ]; then
    out=$(curl -sS -b "$1" -c "$1" -X "$2" --json "$4" -w '\n%{http_code}' "$P$3") || return 1
  else
    out=$(curl -sS -b "$1" -c "$1" -X "$2" -w '\n%{http_code}' "$P$3") || return 1
  fi
  STATUS=${out##*
}
  BODY=${out%
*}
}

# json PATH: the value at PATH (keys and list indexes joined by dots) in BODY.
json() {
  printf '%s' "$BODY" | python3 -c '
import json, sys
v = json.load(sys.stdin)
for k in sys.argv[1].split("."):
    v = v[int(k)] if isinstance(v, list) else v.get(k)
print(json.dumps(v) if isinstance(v, (bool, dict, list)) or v is None else v)' "$1"
}

# eventually SECONDS CHECK...: runs CHECK until it succeeds or SECONDS have passed.
eventually() {
  limit=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$limit" ] || return 1
    sleep 0.2
  done
}

# job_ended JAR ID: the job has ended, done or failed.
job_ended() {
  api "$1" GET "/api/jobs/$2" && [ "$STATUS" = 200 ] || return 1
  case "$(json state)" in "done" | "failed") return 0 ;; *) return 1 ;; esac
}
# wait_job JAR ID: follows the job until it ends; fails unless it is done.
wait_job() {
  eventually 180 job_ended "$1" "$2" || fail "job $2 did not end: $BODY" || return 1
  [ "$(json state)" = "done" ] || fail "job $2: $BODY"
}

# no_open_jobs JAR: every job the session sees has ended.
no_open_jobs() {
  api "$1" GET "/api/jobs?limit=500" && [ "$STATUS" = 200 ] || return 1
  ! printf '%s' "$BODY" | grep -Eq '"state":"(pending|running)'
}
# jobs_end JAR: waits until every job the session sees has ended; fails when one failed.
jobs_end() {
  eventually 180 no_open_jobs "$1" || fail "jobs still open: $BODY" || return 1
  if printf '%s' "$BODY" | grep -q '"state":"failed"'; then fail "a job failed: $BODY"; fi
}

# page: the account's index.php through nginx, as headers and body.
page() {
  curl -sS -i --max-time 20 -H "Host: $ROAD_DOMAIN" http://127.0.0.1/index.php 2>&1 | tr -d '\r' || true
}
served_as_account() { page | grep -q "^served as $ROAD_UID\$"; }

step_admin_signs_in() {
  api "$ADMIN_JAR" POST /api/auth/login \
    "{\"username\":\"admin\",\"password\":\"$(cat "$state/admin-password")\"}" || return 1
  [ "$STATUS" = 200 ] || fail "admin login answered $STATUS: $BODY" || return 1
  api "$ADMIN_JAR" GET /api/auth/me || return 1
  [ "$(json role)" = admin ] || fail "/api/auth/me: $BODY"
}

# The address the README says to open: nginx serves the panel there under the host name dev-run
# gives it, with phpMyAdmin's and the webmail's locations, over plain HTTP, and a sign-in there
# is taken.
step_readme_address() {
  name=panel.localhost
  grep -q "vestrion is running: http://$name/" "$work/dev-run.log" ||
    fail "dev-run names another address: $(grep 'vestrion is running' "$work/dev-run.log")" || return 1
  vhost=/etc/nginx/sites-enabled/$name.conf
  grep -q 'include /etc/nginx/snippets/phpmyadmin\*.conf;' "$vhost" &&
    grep -q 'include /etc/nginx/snippets/roundcube\*.conf;' "$vhost" ||
    fail "$vhost lacks the sign-ons' locations" || return 1
  ! grep -q 'listen 443' "$vhost" || fail "$vhost asks for a certificate no CA gives" || return 1
  out=$(curl -sS --resolve "$name:80:127.0.0.1" -w '\n%{http_code}' --json \
    "{\"username\":\"admin\",\"password\":\"$(cat "$state/admin-password")\"}" "http://$name/api/auth/login") ||
    return 1
  [ "${out##*
}" = 200 ] || fail "the sign-in at http://$name/ answered: $out"
}

step_package() {
  api "$ADMIN_JAR" POST /api/packages '{"name":"starter","limits":{"cpu_quota_percent":100,
    "memory_max_bytes":536870912,"tasks_max":128,"disk_quota_bytes":2147483648,"inode_quota":100000,
    "page_cache_allowed":true}}' || return 1
  [ "$STATUS" = 201 ] || fail "package answered $STATUS: $BODY" || return 1
  ROAD_PACKAGE=$(json id)
}

step_account() {
  api "$ADMIN_JAR" POST /api/accounts "{\"username\":\"$ROAD_USER\",\"password\":\"$ROAD_PASSWORD\",
    \"package_id\":$ROAD_PACKAGE}" || return 1
  [ "$STATUS" = 202 ] || fail "account answered $STATUS: $BODY" || return 1
  ROAD_ACCOUNT=$(json account.id)
  wait_job "$ADMIN_JAR" "$(json job_id)" || return 1
  ROAD_UID=$(id -u "$ROAD_USER") || fail "no user $ROAD_USER" || return 1
  [ -d "/home/u$ROAD_UID" ] || fail "no home /home/u$ROAD_UID" || return 1
  [ -f "/var/lib/vestrion/cage/skel/etc/passwd-$ROAD_UID" ] || fail "no cage passwd file"
}

step_account_signs_in() {
  api "$USER_JAR" POST /api/auth/login "{\"username\":\"$ROAD_USER\",\"password\":\"$ROAD_PASSWORD\"}" ||
    return 1
  [ "$STATUS" = 200 ] || fail "account login answered $STATUS: $BODY" || return 1
  api "$USER_JAR" GET /api/auth/me || return 1
  [ "$(json id)" = "$ROAD_ACCOUNT" ] && [ "$(json uid)" = "$ROAD_UID" ] || fail "/api/auth/me: $BODY"
}

step_dns_server() {
  api "$ADMIN_JAR" POST /api/dns/install || return 1
  [ "$STATUS" = 200 ] || fail "DNS install answered $STATUS: $BODY"
}

step_domain() {
  api "$USER_JAR" POST /api/domains "{\"name\":\"$ROAD_DOMAIN\",\"type\":\"addon\",
    \"account_id\":$ROAD_ACCOUNT,\"php_version\":\"$ROAD_PHP\"}" || return 1
  [ "$STATUS" = 202 ] || fail "domain answered $STATUS: $BODY" || return 1
  ROAD_DOMAIN_ID=$(json domain.id)
  wait_job "$USER_JAR" "$(json job_id)" || return 1
  jobs_end "$USER_JAR"
}

step_page() {
  content=$(printf '%s\n' "<?php echo 'served as ', posix_getuid(), \"\\n\";" | base64 -w0)
  api "$USER_JAR" PUT "/api/accounts/$ROAD_ACCOUNT/files/content" \
    "{\"path\":\"$ROAD_DOMAIN/index.php\",\"content\":\"$content\"}" || return 1
  [ "$STATUS" = 200 ] || fail "file write answered $STATUS: $BODY" || return 1
  [ "$(stat -c %u "/home/u$ROAD_UID/$ROAD_DOMAIN/index.php")" = "$ROAD_UID" ] ||
    fail "index.php is not the account's"
}

step_page_served_as_account() {
  eventually 30 served_as_account ||
    fail "nginx, Apache and PHP-FPM do not serve the page as $ROAD_UID: $(page)" || return 1
  [ -d "/var/log/apache2/users/$ROAD_USER" ] || fail "Apache keeps no logs of $ROAD_USER"
}

# put_file PATH TEXT: the account writes a file of its own below its home through the panel.
put_file() {
  content=$(printf '%s' "$2" | base64 -w0)
  api "$USER_JAR" PUT "/api/accounts/$ROAD_ACCOUNT/files/content" "{\"path\":\"$1\",\"content\":\"$content\"}" ||
    return 1
  [ "$STATUS" = 200 ] || fail "file write of $1 answered $STATUS: $BODY"
}

escape_page() {
  curl -sS -i --max-time 20 -H "Host: $ROAD_DOMAIN" http://127.0.0.1/escape.php 2>&1 | tr -d '\r' || true
}

# The account's .htaccess hands its page to the web servers' own PHP pool: the page must not
# run there (as www-data, without the account's limits), while the account's own pages still do.
step_htaccess_escape_fails() {
  put_file "$ROAD_DOMAIN/escape.php" "<?php echo 'escaped as ', posix_getuid(), \"\\n\";" || return 1
  put_file "$ROAD_DOMAIN/.htaccess" "<Files \"escape.php\">
SetHandler \"proxy:unix:/run/php/php$ROAD_PHP-fpm.sock|fcgi://localhost\"
</Files>
" || return 1
  answer=$(escape_page)
  www=$(id -u www-data)
  echo "$answer" | grep -q "^escaped as $www\$" && fail "the .htaccess ran PHP as www-data: $answer" && return 1
  echo "$answer" | grep -q '^escaped as' && ! echo "$answer" | grep -qx "escaped as $ROAD_UID" &&
    fail "the .htaccess ran PHP as another user: $answer" && return 1
  served_as_account || fail "the account's own page stopped working: $(page)" || return 1
  put_file "$ROAD_DOMAIN/.htaccess" ""
}

zone_answers() {
  drill @127.0.0.1 "$ROAD_DOMAIN" A 2>/dev/null |
    grep -Eq "^$ROAD_DOMAIN\.[[:space:]]+[0-9]+[[:space:]]+IN[[:space:]]+A[[:space:]]+127\.0\.0\.1"
}
step_zone_answers() {
  eventually 30 zone_answers || fail "the zone does not answer: $(drill @127.0.0.1 "$ROAD_DOMAIN" A 2>&1)"
}

step_mail() {
  api "$USER_JAR" POST /api/mail/domains "{\"account_id\":$ROAD_ACCOUNT,\"domain\":\"$ROAD_DOMAIN\"}" || return 1
  [ "$STATUS" = 201 ] || fail "mail domain answered $STATUS: $BODY" || return 1
  api "$USER_JAR" POST /api/mailboxes "{\"domain_id\":$(json id),\"local_part\":\"info\",
    \"password\":\"$ROAD_PASSWORD\"}" || return 1
  [ "$STATUS" = 201 ] || fail "mailbox answered $STATUS: $BODY" || return 1
  [ "$(json mailbox.address)" = "info@$ROAD_DOMAIN" ] || fail "mailbox: $BODY" || return 1
  maildir="/home/u$ROAD_UID/Maildir/$ROAD_DOMAIN/info"
  for d in new cur tmp; do
    [ "$(stat -c '%u %a' "$maildir/$d" 2>/dev/null)" = "$ROAD_UID 700" ] ||
      fail "$maildir/$d is not the account's own directory" || return 1
  done
}

jail_ready() { grep -q '"ssh: PAM hook installed"' "$state/agent.log"; }
step_ssh_pieces_in_place() {
  for h in vestrion-cage-enter:755 vestrion-pam-auth:755 vestrion-sftp-chroot:4755; do
    [ "$(stat -c '%a %U' "/opt/vestrion/${h%:*}" 2>/dev/null)" = "${h#*:} root" ] ||
      fail "/opt/vestrion/${h%:*} is not installed as ${h#*:} root" || return 1
  done
  eventually 60 jail_ready || fail "the agent did not install the SSH jail and PAM hook" || return 1
  if grep -q 'authd path incomplete' "$state/agent.log"; then
    fail "the agent finds the password path incomplete: $(grep 'authd path incomplete' "$state/agent.log")"
    return 1
  fi
  ss -Hltn | awk '{ print $4 }' | grep -Eq ':22$' || fail "sshd does not listen on port 22"
}

# ssh_client PROGRAM ARGS...: PROGRAM (ssh or sftp) logs in as the account with its panel
# password; its input comes from standard input.
ssh_client() {
  program=$1
  shift
  askpass="$work/askpass"
  printf '#!/bin/sh\necho %s\n' "$ROAD_PASSWORD" >"$askpass"
  chmod 0700 "$askpass"
  HOME=$work SSH_ASKPASS=$askpass SSH_ASKPASS_REQUIRE=force DISPLAY=:0 "$program" -o BatchMode=no \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o PreferredAuthentications=password \
    -o PubkeyAuthentication=no -o NumberOfPasswordPrompts=1 "$@" "$ROAD_USER@127.0.0.1"
}

step_ssh_login() {
  # The shell echoes its input on its terminal: only the expanded line tells that it ran.
  out=$(printf 'echo road-$((6*7)) uid=$(id -u) in $PWD\nexit\n' | ssh_client ssh -T 2>&1 | tr -d '\r') || true
  printf '%s\n' "$out" | grep -q "road-42 uid=$ROAD_UID in /home/u$ROAD_UID\$" ||
    fail "the SSH session did not run as the account in its home: $out"
}

step_sftp() {
  out=$(printf 'pwd\nls -1\n' | ssh_client sftp -b - 2>&1) || fail "sftp: $out" || return 1
  printf '%s\n' "$out" | grep -q '^Remote working directory: /home$' &&
    printf '%s\n' "$out" | grep -qx "$ROAD_DOMAIN" || fail "SFTP does not show the home: $out"
}

step_certificate() {
  api "$USER_JAR" POST "/api/domains/$ROAD_DOMAIN_ID/ssl" || return 1
  [ "$STATUS" = 202 ] || fail "certificate request answered $STATUS: $BODY" || return 1
  wait_job "$USER_JAR" "$(json job_id)" || return 1
  api "$USER_JAR" GET "/api/domains/$ROAD_DOMAIN_ID/ssl" || return 1
  [ "$(json status)" = issued ] || fail "certificate: $BODY" || return 1
  [ -d "/var/lib/vestrion/ssl/$ROAD_DOMAIN" ] || fail "no certificate directory for $ROAD_DOMAIN"
}

# https_page: the page over HTTPS, as headers and body, trusting only the test CA's root.
https_page() {
  curl -sS -i --max-time 20 --cacert "$work/issuing-root.pem" --resolve "$ROAD_DOMAIN:443:127.0.0.1" \
    "https://$ROAD_DOMAIN/index.php" 2>&1 | tr -d '\r' || true
}
served_https() { https_page | grep -qx "served as $ROAD_UID"; }
step_https() {
  curl -sS --cacert "$pebble_dir/cert.pem" -o "$work/issuing-root.pem" https://127.0.0.1:15000/roots/0 ||
    return 1
  eventually 30 served_https || fail "the page is not served over HTTPS: $(https_page)"
}

cached_pages() { find /var/cache/vestrion/pagecache -type f | wc -l; }
cache_hit() { https_page | grep -qi '^x-cache-status: hit'; }
step_page_cache() {
  api "$USER_JAR" PATCH "/api/domains/$ROAD_DOMAIN_ID/cache" '{"enabled":true,"ttl_seconds":300}' || return 1
  [ "$STATUS" = 200 ] || fail "cache answered $STATUS: $BODY" || return 1
  eventually 30 cache_hit || fail "the page is not cached: $(https_page)" || return 1
  [ "$(cached_pages)" -gt 0 ] || fail "no page in the cache directory"
}

vhost_has_waf() { grep -q '^ *modsecurity on;' "/etc/nginx/sites-enabled/$ROAD_DOMAIN.conf"; }
step_waf_switch() {
  vhost_has_waf || fail "the vhost of $ROAD_DOMAIN starts without ModSecurity" || return 1
  api "$ADMIN_JAR" PUT "/api/accounts/$ROAD_ACCOUNT/waf" '{"enabled":false}' || return 1
  [ "$STATUS" = 200 ] || fail "WAF switch off answered $STATUS: $BODY" || return 1
  ! vhost_has_waf || fail "the vhost of $ROAD_DOMAIN keeps ModSecurity on" || return 1
  api "$ADMIN_JAR" PUT "/api/accounts/$ROAD_ACCOUNT/waf" '{"enabled":true}' || return 1
  [ "$STATUS" = 200 ] || fail "WAF switch on answered $STATUS: $BODY" || return 1
  vhost_has_waf || fail "the vhost of $ROAD_DOMAIN did not get ModSecurity back"
}

# An upgrade re-renders every active site through the agent: the site keeps its TLS and cache.
step_reapply_vhosts() {
  out=$(setpriv --reuid=vestrion --regid=vestrion --init-groups "$build/bin/vestrionctl" reapply-vhosts \
    --db "$state/panel/panel.db" --socket "$state/run/agent.sock" 2>&1) ||
    fail "reapply-vhosts failed: $out" || return 1
  case $out in
  *'reapply-vhosts: '[1-9]*' applied, '*' 0 failed'*) ;;
  *) fail "reapply-vhosts: $out" || return 1 ;;
  esac
  eventually 30 cache_hit || fail "the page is not served from the cache after reapply-vhosts: $(https_page)"
}

# db_login USER PASSWORD SQL: runs SQL as the database user over the server's socket.
db_login() {
  MYSQL_PWD=$2 mariadb --protocol=socket -u "$1" -N -B -e "$3"
}
step_database() {
  api "$USER_JAR" POST "/api/accounts/$ROAD_ACCOUNT/dbuser" || return 1
  [ "$STATUS" = 202 ] || fail "database user answered $STATUS: $BODY" || return 1
  ROAD_DB_PASSWORD=$(json password)
  wait_job "$USER_JAR" "$(json job_id)" || return 1
  api "$USER_JAR" POST /api/dbwizard "{\"account_id\":$ROAD_ACCOUNT,\"user_suffix\":\"app\",
    \"password\":\"$ROAD_PASSWORD\",\"db_suffix\":\"shop\"}" || return 1
  [ "$STATUS" = 201 ] || fail "database wizard answered $STATUS: $BODY" || return 1
  got=$(db_login "u${ROAD_UID}_app" "$ROAD_PASSWORD" 'SHOW DATABASES' | grep -v '^information_schema$') ||
    fail "u${ROAD_UID}_app cannot log in" || return 1
  [ "$got" = "u${ROAD_UID}_shop" ] || fail "u${ROAD_UID}_app sees: $got" || return 1
  db_login "u$ROAD_UID" "$ROAD_DB_PASSWORD" "CREATE TABLE u${ROAD_UID}_shop.t (n INT)" ||
    fail "the primary user cannot use the database"
}

crontab_file() { printf '%s' "/var/spool/cron/crontabs/$ROAD_USER"; }
step_cron() {
  api "$USER_JAR" POST "/api/accounts/$ROAD_ACCOUNT/crons" \
    '{"schedule":"*/5 * * * *","command":"php -v","comment":"road"}' || return 1
  [ "$STATUS" = 201 ] || fail "cron job answered $STATUS: $BODY" || return 1
  f=$(crontab_file)
  [ -f "$f" ] || fail "no crontab $f" || return 1
  [ "$(stat -c '%u %G %a' "$f")" = "$ROAD_UID crontab 600" ] ||
    fail "crontab $f is $(stat -c '%u %G %a' "$f")" || return 1
  grep -q 'php' "$f" || fail "the job is not in $f"
}

# The account's own crontab program is refused (scripts/setup-cron): a crontab it wrote could
# name its own shell and run its jobs outside its cage. The agent's crontab stays as it was.
step_crontab_refused() {
  f=$(crontab_file)
  before=$(sha256sum <"$f")
  if printf 'SHELL=/bin/bash\n* * * * * cat /etc/passwd\n' |
    setpriv --reuid="$ROAD_UID" --regid="$(id -g "$ROAD_USER")" --init-groups crontab - 2>"$work/crontab.err"; then
    fail "the account installed a crontab of its own" || return 1
  fi
  grep -q 'not allowed' "$work/crontab.err" || fail "crontab said: $(cat "$work/crontab.err")" || return 1
  [ "$(sha256sum <"$f")" = "$before" ] || fail "the account's crontab changed: $(cat "$f")"
}

# scan_ended: the road's scan has ended, done or failed; its row in BODY.
scan_ended() {
  api "$USER_JAR" GET "/api/accounts/$ROAD_ACCOUNT/malware/scans/$ROAD_SCAN" && [ "$STATUS" = 200 ] || return 1
  case "$(json scan.state)" in "done" | "failed") return 0 ;; *) return 1 ;; esac
}
step_malware_scan() {
  api "$USER_JAR" POST "/api/accounts/$ROAD_ACCOUNT/malware/scan" || return 1
  [ "$STATUS" = 202 ] || fail "malware scan answered $STATUS: $BODY" || return 1
  ROAD_SCAN=$(json scan_id)
  eventually 180 scan_ended || fail "scan $ROAD_SCAN did not end: $BODY" || return 1
  # A host without a running scanner must never report a clean home.
  if ! pgrep -x clamd >/dev/null; then
    [ "$(json scan.state)" = "failed" ] || fail "no clamd runs, yet scan $ROAD_SCAN reads: $BODY" || return 1
    [ "$(json scan.error)" != "null" ] || fail "scan $ROAD_SCAN failed without a reason: $BODY"
  fi
}

# build_ended: the road's archive build has ended, ready or failed; its row in BODY.
build_ended() {
  api "$USER_JAR" GET "/api/archives/$ROAD_BUILD" && [ "$STATUS" = 200 ] || return 1
  case "$(json state)" in "ready" | "failed") return 0 ;; *) return 1 ;; esac
}
step_archive_build() {
  api "$USER_JAR" POST "/api/accounts/$ROAD_ACCOUNT/archives" || return 1
  [ "$STATUS" = 202 ] || fail "archive build answered $STATUS: $BODY" || return 1
  ROAD_BUILD=$(json id)
  eventually 300 build_ended || fail "archive build $ROAD_BUILD did not end: $BODY" || return 1
  [ "$(json state)" = "ready" ] || fail "archive build $ROAD_BUILD: $BODY" || return 1
  size=$(json size_bytes)
  path=$(json path)
  case "$path" in "/home/u$ROAD_UID/backups/"*.vra) ;; *) fail "archive at $path" || return 1 ;; esac
  curl -sS -b "$USER_JAR" -o "$work/road.vra" -w '%{http_code}' "$P/api/archives/$ROAD_BUILD/download" >"$work/code" ||
    return 1
  [ "$(cat "$work/code")" = 200 ] || fail "download answered $(cat "$work/code"): $(head -c 300 "$work/road.vra")" ||
    return 1
  [ "$(stat -c %s "$work/road.vra")" = "$size" ] || fail "downloaded $(stat -c %s "$work/road.vra") of $size bytes" ||
    return 1
  zstd -dc "$work/road.vra" | tar -t | grep -qx 'vestrion-backup.json' || fail "the download holds no manifest"
}

# The road's archive restored into its account: the job replays its manifest, and the replay
# refuses nothing of the account's own archive.
step_archive_restore() {
  api "$USER_JAR" POST "/api/archives/$ROAD_BUILD/restore" '{"components":{"files":true}}' || return 1
  [ "$STATUS" = 202 ] || fail "restore answered $STATUS: $BODY" || return 1
  wait_job "$ADMIN_JAR" "$(json job_id)" || return 1
  json result | python3 -c '
import json, sys
r = json.load(sys.stdin)["replay"]
sys.exit(1 if any(isinstance(v, list) for v in r.values()) else 0)' ||
    fail "the restore's replay: $BODY"
}

# A recovery only rebuilds an empty panel: one with an account is told so and nothing starts.
step_dr_refused_in_use() {
  api "$ADMIN_JAR" GET /api/dr/eligibility || return 1
  [ "$STATUS" = 200 ] && [ "$(json eligible)" = false ] || fail "eligibility answered $STATUS: $BODY" || return 1
  api "$ADMIN_JAR" POST /api/dr/start '{"kind":"local","repo_url":"/nonexistent","credentials":{"repo_password":"x"},
    "dry_run":true}' || return 1
  [ "$STATUS" = 409 ] && [ "$(json error.code)" = ineligible ] || fail "a start answered $STATUS: $BODY"
}

row_gone() { api "$ADMIN_JAR" GET "/api/accounts/$ROAD_ACCOUNT" && [ "$STATUS" = 404 ]; }
backup_run_ended() {
  api "$ADMIN_JAR" GET "/api/backups/jobs/$road_job/runs" && [ "$STATUS" = 200 ] || return 1
  case "$(json 0.State 2>/dev/null)" in success | partial | failed) return 0 ;; *) return 1 ;; esac
}
panel_snapshot_taken() {
  api "$ADMIN_JAR" GET /api/backups/destinations && [ "$STATUS" = 200 ] || return 1
  [ -n "$(json 0.last_meta_at)" ] && [ "$(json 0.last_meta_at)" != None ] || [ -n "$(json 0.meta_error_code)" ]
}
# A scheduled backup's set-up needs no destination server: a local repository and a job
# made by hand. The repository password is never answered; deleting the destination takes
# its job along.
step_backup_job() {
  api "$ADMIN_JAR" POST /api/backups/destinations \
    '{"name":"road-local","kind":"local","repo_url":"'"$work"'/restic","credentials":{"repo_password":"road-repo-pw"}}' ||
    return 1
  [ "$STATUS" = 201 ] || fail "destination answered $STATUS: $BODY" || return 1
  road_dest=$(json id)
  api "$ADMIN_JAR" POST /api/backups/jobs \
    "{\"name\":\"road\",\"component\":\"files\",\"destination_id\":$road_dest,\"schedule_kind\":\"manual\"}" ||
    return 1
  [ "$STATUS" = 201 ] || fail "job answered $STATUS: $BODY" || return 1
  road_job=$(json ID)
  api "$ADMIN_JAR" GET /api/backups/destinations || return 1
  case "$BODY" in *road-repo-pw*) fail "a destination list shows its password: $BODY" || return 1 ;; esac
  # Made without "enabled", the job is off: starting it is refused, not dropped in silence.
  api "$ADMIN_JAR" POST "/api/backups/jobs/$road_job/run" || return 1
  [ "$STATUS" = 409 ] || fail "run of a disabled job answered $STATUS: $BODY" || return 1
  # Switched on and run, it saves the account's home; its retention pass then takes the panel's
  # own snapshot, which the panel stages as its user beside the agent's state that only root reads.
  api "$ADMIN_JAR" PUT "/api/backups/jobs/$road_job" '{"enabled":true,"keep_daily":7}' || return 1
  [ "$STATUS" = 200 ] || fail "enabling the job answered $STATUS: $BODY" || return 1
  api "$ADMIN_JAR" POST "/api/backups/jobs/$road_job/run" || return 1
  [ "$STATUS" = 202 ] || fail "run answered $STATUS: $BODY" || return 1
  eventually 180 backup_run_ended || fail "the backup run did not end: $BODY" || return 1
  [ "$(json 0.State)" = success ] || fail "the backup run: $BODY" || return 1
  eventually 120 panel_snapshot_taken || fail "no panel snapshot on the destination: $BODY" || return 1
  [ "$(json 0.meta_error_code)" = "" ] || fail "the panel snapshot failed: $BODY" || return 1
  api "$ADMIN_JAR" DELETE "/api/backups/destinations/$road_dest" && [ "$STATUS" = 204 ] ||
    fail "destination delete answered $STATUS: $BODY" || return 1
  api "$ADMIN_JAR" GET /api/backups/jobs || return 1
  printf '%s' "$BODY" | python3 -c 'import json, sys; sys.exit(0 if not json.load(sys.stdin) else 1)' ||
    fail "jobs left after their destination went: $BODY"
}

step_delete_account() {
  api "$ADMIN_JAR" DELETE "/api/accounts/$ROAD_ACCOUNT" || return 1
  [ "$STATUS" = 202 ] || fail "deletion answered $STATUS: $BODY" || return 1
  wait_job "$ADMIN_JAR" "$(json job_id)" || return 1
  eventually 30 row_gone || fail "the account's row stays: $STATUS $BODY"
}

step_nothing_left() {
  left=''
  getent passwd "$ROAD_USER" >/dev/null && left="$left user"
  getent group "$ROAD_USER" >/dev/null && left="$left group"
  [ -e "/home/u$ROAD_UID" ] && left="$left home"
  for pool in /etc/php/*/fpm/pool.d/u"$ROAD_UID".conf /etc/php/*/fpm/accounts/u"$ROAD_UID".conf; do [ -e "$pool" ] && left="$left $pool"; done
  [ -e "/var/spool/cron/crontabs/$ROAD_USER" ] && left="$left crontab"
  [ -e "/home/u$ROAD_UID/.vestrion-quarantine" ] && left="$left malware-quarantine"
  for vhost in /etc/nginx/sites-enabled/"$ROAD_DOMAIN".conf /etc/apache2/sites-enabled/"$ROAD_DOMAIN".conf; do
    [ -e "$vhost" ] && left="$left $vhost"
  done
  [ -e "/var/lib/vestrion/ssl/$ROAD_DOMAIN" ] && left="$left certificate"
  [ "$(cached_pages)" -eq 0 ] || left="$left cached-pages"
  [ -e "/var/log/apache2/users/$ROAD_USER" ] && left="$left apache-logs"
  [ -e "/var/lib/vestrion/cage/skel/etc/passwd-$ROAD_UID" ] && left="$left cage-passwd"
  # The slice's limits: the agent's drop-in, and set-property's (persistent or --runtime).
  for dir in /etc/systemd/system /etc/systemd/system.control /run/systemd/system.control; do
    [ -e "$dir/user-$ROAD_UID.slice.d" ] && left="$left $dir/user-$ROAD_UID.slice.d"
  done
  [ -e "$(crontab_file)" ] && left="$left crontab"
  # An archive restore's scratch and staging directories beside the homes.
  for dir in /home/vra-restore-* /home/.vra-staging-* /home/.vra-old-*; do [ -e "$dir" ] && left="$left $dir"; done
  # Maildirs staged for an archive build or restore (the account's archives went with its home).
  for dir in /var/lib/vestrion/build-stage/mail-* "${TMPDIR:-/tmp}"/vestrion-mail-stage-* \
    /var/lib/vestrion/restore-stage/mail-* "${TMPDIR:-/tmp}"/vestrion-mail-restore-*; do
    [ -e "$dir" ] && left="$left $dir"
  done
  zone_answers && left="$left zone"
  if command -v mariadb >/dev/null 2>&1 && [ -S /run/mysqld/mysqld.sock ]; then
    [ -n "$(mariadb -N -B -e "SELECT User FROM mysql.user WHERE User = 'u$ROAD_UID' OR User LIKE 'u${ROAD_UID}\\_%'")" ] &&
      left="$left database-users"
    [ -n "$(mariadb -N -B -e "SHOW DATABASES LIKE 'u${ROAD_UID}\\_%'")" ] && left="$left databases"
    [ -n "$(mariadb -N -B -e "SELECT User FROM mysql.user WHERE User LIKE 'vra\\_imp\\_%'")" ] &&
      left="$left archive-import-users"
  fi
  page | grep -q '^served as' && left="$left page"
  https_page | grep -q '^served as' && left="$left https-page"
  api "$ADMIN_JAR" GET /api/mail/domains && printf '%s' "$BODY" | grep -q "\"$ROAD_DOMAIN\"" &&
    left="$left mail-domain"
  [ -z "$left" ] || fail "the deleted account left:$left"
}
