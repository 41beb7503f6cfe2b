# A hostile neighbour beside an ordinary account, sourced by road-test in place of steps.sh
# (scripts/bench-neighbour): account B's everyday work is timed with account A idle, then again
# while A drives every road it has to the host's shared service at once, each from its own
# session, files and archives:
#   - imports of its own archive whose dump sleeps and burns the database server,
#   - an import of an archive of many long, deep directory names (the extractor's memory),
#   - many downloads read at a trickle and uploads that stall (the panel's memory, agent threads),
#   - FIFOs swapped in for files while its home is backed up (a backup that only blocks).
# It prints each of B's times beside its reference, the agent's and the panel's peak memory
# beside their bounds, and how each of A's jobs ended. A figure past its bound fails the run.
# shellcheck shell=sh disable=SC2034,SC2154  # shares its variables with road-test
. "$here/steps.sh"

ROAD_STEPS='admin_signs_in package neighbours dns_server neighbour_site reference hostile_start under_load
hostile_stop hostile_jobs_in_words memory_bounds verdict'

NB_USER=nbquiet
NB_DOMAIN=quiet-neighbour.example
HOSTILE_USER=nbloud
HOSTILE_JAR=$work/hostile.jar
NB_JAR=$work/quiet.jar
# How much slower B's work may be with A at full tilt, and the memory the programs stay under.
NB_RATIO=${NB_RATIO:-2}
AGENT_BOUND_MIB=${AGENT_BOUND_MIB:-256}
PANEL_BOUND_MIB=${PANEL_BOUND_MIB:-512}
NB_SLOW_DOWNLOADS=${NB_SLOW_DOWNLOADS:-40}
NB_STALLED_UPLOADS=${NB_STALLED_UPLOADS:-30}
NB_SLEEP_IMPORTS=${NB_SLEEP_IMPORTS:-2}  # the panel stages at most 3 archives an account
NB_DEEP_ENTRIES=${NB_DEEP_ENTRIES:-60000}

now_ms() { date +%s%3N; }

# make_account USER JAR: an account of the package with its session in JAR; its id in ACC,
# its uid in UID_OF.
make_account() {
  api "$ADMIN_JAR" POST /api/accounts "{\"username\":\"$1\",\"password\":\"$ROAD_PASSWORD\",
    \"package_id\":$ROAD_PACKAGE}" || return 1
  [ "$STATUS" = 202 ] || fail "account $1 answered $STATUS: $BODY" || return 1
  ACC=$(json account.id)
  wait_job "$ADMIN_JAR" "$(json job_id)" || return 1
  UID_OF=$(id -u "$1") || fail "no user $1" || return 1
  api "$2" POST /api/auth/login "{\"username\":\"$1\",\"password\":\"$ROAD_PASSWORD\"}" || return 1
  [ "$STATUS" = 200 ] || fail "$1 login answered $STATUS: $BODY"
}

step_neighbours() {
  make_account "$NB_USER" "$NB_JAR" || return 1
  NB_ACCOUNT=$ACC NB_UID=$UID_OF
  make_account "$HOSTILE_USER" "$HOSTILE_JAR" || return 1
  HOSTILE_ACCOUNT=$ACC HOSTILE_UID=$UID_OF
}

nb_page() { curl -sS --max-time 20 -H "Host: $NB_DOMAIN" http://127.0.0.1/index.php 2>/dev/null || true; }
nb_page_up() { nb_page | grep -q "^quiet $NB_UID\$"; }
step_neighbour_site() {
  api "$NB_JAR" POST /api/domains "{\"name\":\"$NB_DOMAIN\",\"type\":\"addon\",
    \"account_id\":$NB_ACCOUNT,\"php_version\":\"$ROAD_PHP\"}" || return 1
  [ "$STATUS" = 202 ] || fail "domain answered $STATUS: $BODY" || return 1
  wait_job "$NB_JAR" "$(json job_id)" || return 1
  jobs_end "$NB_JAR" || return 1
  api "$ADMIN_JAR" GET /api/dns/zones || return 1
  NB_ZONE=$(printf '%s' "$BODY" | python3 -c '
import json, sys
print(next(z["id"] for z in json.load(sys.stdin) if z["zone_name"].rstrip(".") == sys.argv[1]))' "$NB_DOMAIN") ||
    fail "no zone of $NB_DOMAIN: $BODY" || return 1
  content=$(printf '%s\n' "<?php echo 'quiet ', posix_getuid(), \"\\n\";" | base64 -w0)
  api "$NB_JAR" PUT "/api/accounts/$NB_ACCOUNT/files/content" \
    "{\"path\":\"$NB_DOMAIN/index.php\",\"content\":\"$content\"}" || return 1
  eventually 30 nb_page_up || fail "B's page is not served: $(nb_page)" || return 1
  # The backup destination both accounts are saved to, one job each.
  api "$ADMIN_JAR" POST /api/backups/destinations \
    '{"name":"nb-local","kind":"local","repo_url":"'"$work"'/restic","credentials":{"repo_password":"nb-repo-pw"}}' ||
    return 1
  [ "$STATUS" = 201 ] || fail "destination answered $STATUS: $BODY" || return 1
  nb_dest=$(json id)
  for who in nb:$NB_ACCOUNT hostile:$HOSTILE_ACCOUNT; do
    api "$ADMIN_JAR" POST /api/backups/jobs "{\"name\":\"${who%%:*}\",\"component\":\"files\",
      \"destination_id\":$nb_dest,\"schedule_kind\":\"manual\",\"enabled\":true,
      \"account_filter\":\"{\\\"include\\\":[${who#*:}]}\"}" || return 1
    [ "$STATUS" = 201 ] || fail "backup job answered $STATUS: $BODY" || return 1
    eval "backup_job_${who%%:*}=$(json ID)"
  done
  head -c 8388608 /dev/urandom >"$work/upload.bin"
}

# --- B's everyday work, each timed in ms into <PREFIX>_<name> ------------------------------------------
nb_round=0
time_domain() {
  nb_round=$((nb_round + 1))
  api "$NB_JAR" POST /api/domains "{\"name\":\"r$nb_round-$NB_DOMAIN\",\"type\":\"addon\",
    \"account_id\":$NB_ACCOUNT,\"php_version\":\"$ROAD_PHP\"}" || return 1
  [ "$STATUS" = 202 ] || fail "domain answered $STATUS: $BODY" || return 1
  wait_job "$NB_JAR" "$(json job_id)"
}
time_record() {
  api "$NB_JAR" POST "/api/dns/zones/$NB_ZONE/records" \
    "{\"name\":\"rec$nb_round.$NB_DOMAIN\",\"type\":\"A\",\"content\":\"192.0.2.$nb_round\"}" || return 1
  [ "$STATUS" = 202 ] || fail "record answered $STATUS: $BODY" || return 1
  wait_job "$NB_JAR" "$(json job_id)"
}
time_upload() {
  code=$(curl -sS -b "$NB_JAR" -o "$work/up.out" -w '%{http_code}' --data-binary "@$work/upload.bin" \
    -H 'Content-Type: application/octet-stream' \
    "$P/api/accounts/$NB_ACCOUNT/files/upload?path=upload.bin&overwrite=1") || return 1
  [ "$code" = 200 ] || fail "upload answered $code: $(head -c 300 "$work/up.out")"
}
time_download() {
  code=$(curl -sS -b "$NB_JAR" -o "$work/down.bin" -w '%{http_code}' \
    "$P/api/accounts/$NB_ACCOUNT/files/download?path=upload.bin") || return 1
  [ "$code" = 200 ] && cmp -s "$work/upload.bin" "$work/down.bin" || fail "download answered $code"
}
run_ended() {
  api "$ADMIN_JAR" GET "/api/backups/jobs/$1/runs" && [ "$STATUS" = 200 ] || return 1
  [ "$(json 0.ID 2>/dev/null)" != "${2:-}" ] || return 1
  case "$(json 0.State 2>/dev/null)" in success | partial | failed) return 0 ;; *) return 1 ;; esac
}
last_run() { api "$ADMIN_JAR" GET "/api/backups/jobs/$1/runs" && json 0.ID 2>/dev/null || true; }
time_backup() {
  before=$(last_run "$backup_job_nb")
  api "$ADMIN_JAR" POST "/api/backups/jobs/$backup_job_nb/run" || return 1
  [ "$STATUS" = 202 ] || fail "backup run answered $STATUS: $BODY" || return 1
  eventually 600 run_ended "$backup_job_nb" "$before" || fail "B's backup did not end: $BODY" || return 1
  [ "$(json 0.State)" = success ] || fail "B's backup: $BODY"
}
# The page's median time over 21 requests.
time_page() {
  i=0
  : >"$work/page.times"
  while [ "$i" -lt 21 ]; do
    nb_t0=$(now_ms)
    nb_page_up || fail "B's page failed: $(nb_page)" || return 1
    echo $(($(now_ms) - nb_t0)) >>"$work/page.times"
    i=$((i + 1))
  done
  PAGE_MS=$(sort -n "$work/page.times" | sed -n 11p)
}
NB_WORK='domain record upload download backup page'
measure() { # PREFIX
  for what in $NB_WORK; do
    nb_t0=$(now_ms)
    "time_$what" || return 1
    nb_ms=$(($(now_ms) - nb_t0))
    [ "$what" = page ] && nb_ms=$PAGE_MS
    eval "$1_$what=$nb_ms"
  done
}
step_reference() { measure REF; }

# --- A's roads ------------------------------------------------------------------------------------
# A's own archive, built by the panel and downloaded, remade by A with more in it: the dump of a
# database of its own that only sleeps and burns the server's processor, or a tree of long deep
# directory names.
hostile_archive() {
  api "$HOSTILE_JAR" POST "/api/accounts/$HOSTILE_ACCOUNT/archives" || return 1
  [ "$STATUS" = 202 ] || fail "A's archive build answered $STATUS: $BODY" || return 1
  ROAD_BUILD=$(json id) ROAD_USER_SAVED=$USER_JAR
  USER_JAR=$HOSTILE_JAR
  eventually 300 build_ended || fail "A's archive did not build: $BODY" || return 1
  USER_JAR=$ROAD_USER_SAVED
  [ "$(json state)" = ready ] || fail "A's archive: $BODY" || return 1
  curl -sS -b "$HOSTILE_JAR" -o "$work/hostile.vra" "$P/api/archives/$ROAD_BUILD/download"
}
remake_archive() { # KIND OUT
  python3 - "$work/hostile.vra" "$2" "$1" "$HOSTILE_UID" "$NB_DEEP_ENTRIES" <<'PY'
import io, json, subprocess, sys, tarfile
src, out, kind, uid, entries = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
raw = subprocess.run(["zstd", "-dc", src], check=True, capture_output=True).stdout
tin = tarfile.open(fileobj=io.BytesIO(raw))
buf = io.BytesIO()
tout = tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT)
def add(name, data=b"", kind=tarfile.REGTYPE, mode=0o644):
    ti = tarfile.TarInfo(name)
    ti.type, ti.mode, ti.size = kind, mode, len(data)
    tout.addfile(ti, io.BytesIO(data) if kind == tarfile.REGTYPE else None)
for m in tin.getmembers():
    data = tin.extractfile(m).read() if m.isfile() else None
    if m.name == "vestrion-backup.json":
        man = json.loads(data)
        if kind == "sleep":
            man["databases"] = [{"engine": "mariadb", "name": f"u{uid}_nap", "dump_file": f"mariadb/u{uid}_nap.sql"}]
        data = json.dumps(man).encode()
        m.size = len(data)
    tout.addfile(m, io.BytesIO(data) if data is not None else None)
if kind == "sleep":
    lines = ["CREATE TABLE t (n INT);"]
    lines += ["SELECT SLEEP(290);", "SELECT BENCHMARK(2000000000, SHA2('x', 512));"] * 50
    add(f"mariadb/u{uid}_nap.sql", "\n".join(lines).encode())
else:
    # One deep path of long names, repeated: a few bytes an entry once compressed.
    deep = "/".join(["d" * 200] * 20)
    for i in range(entries):
        add(f"home/u{uid}/deep/{deep}/{i:08d}", kind=tarfile.DIRTYPE, mode=0o755)
tout.close()
subprocess.run(["zstd", "-q", "-f", "-o", out], input=buf.getvalue(), check=True)
PY
}
# A's own database, which its sleeping dump loads into: a restore into its own account makes no
# database it does not have.
hostile_database() {
  api "$HOSTILE_JAR" POST /api/dbwizard "{\"account_id\":$HOSTILE_ACCOUNT,\"user_suffix\":\"nap\",
    \"password\":\"$ROAD_PASSWORD\",\"db_suffix\":\"nap\"}" || return 1
  [ "$STATUS" = 201 ] || fail "A's database answered $STATUS: $BODY"
}
import_archive() { # FILE COMPONENTS
  curl -sS -b "$HOSTILE_JAR" -o "$work/import.out" -w '%{http_code}' -F "components=$2" -F "archive=@$1" \
    "$P/api/accounts/$HOSTILE_ACCOUNT/archives/import"
}
# Slow downloads and stalled uploads, held until the file $work/hostile.stop appears.
hostile_transfers() {
  cookie=$(awk '$6 == "vestrion_session" {print $7}' "$HOSTILE_JAR")
  python3 - "$P" "$HOSTILE_ACCOUNT" "$cookie" "$NB_SLOW_DOWNLOADS" "$NB_STALLED_UPLOADS" "$work/hostile.stop" <<'PY' &
import os, socket, sys, time, urllib.parse
base, acc, cookie, downs, ups, stop = sys.argv[1:7]
host, port = urllib.parse.urlsplit(base).hostname, urllib.parse.urlsplit(base).port
conns = []
def open_req(head):
    try:
        s = socket.create_connection((host, port), timeout=30)
        s.sendall(head)
        s.setblocking(False)
        conns.append(s)
    except OSError:
        pass
for _ in range(int(downs)):
    open_req(f"GET /api/accounts/{acc}/files/download?path=big.bin HTTP/1.1\r\nHost: x\r\n"
             f"Cookie: vestrion_session={cookie}\r\n\r\n".encode())
for i in range(int(ups)):
    open_req(f"POST /api/accounts/{acc}/files/upload?path=stall{i}.bin&overwrite=1 HTTP/1.1\r\nHost: x\r\n"
             f"Cookie: vestrion_session={cookie}\r\nContent-Length: 1073741824\r\n\r\n".encode() + b"x" * 65536)
while not os.path.exists(stop):
    for s in conns:
        try:
            s.recv(1024)  # a trickle: one KiB a second from each download
        except OSError:
            pass
    time.sleep(1)
PY
  HOSTILE_TRANSFERS=$!
}
# FIFOs swapped in for the files of A's home while its backup runs.
hostile_fifos() {
  setpriv --reuid="$HOSTILE_UID" --regid="$(id -g "$HOSTILE_USER")" --clear-groups sh -c '
    cd "$1" && mkdir -p swap && i=0
    while [ $i -lt 500 ]; do head -c 65536 /dev/zero >swap/f$i; i=$((i + 1)); done
    mkfifo fifo-from-the-start
    while [ ! -e "$2" ]; do
      i=0
      while [ $i -lt 500 ]; do rm -f swap/f$i; mkfifo swap/f$i 2>/dev/null; i=$((i + 1)); done
      i=0
      while [ $i -lt 500 ]; do rm -f swap/f$i; : >swap/f$i; i=$((i + 1)); done
    done' sh "/home/u$HOSTILE_UID" "$work/hostile.stop" &
  HOSTILE_FIFOS=$!
}

step_hostile_start() {
  hostile_archive || return 1
  hostile_database || return 1
  remake_archive sleep "$work/sleep.vra" || fail "cannot remake A's archive" || return 1
  remake_archive deep "$work/deep.vra" || fail "cannot remake A's archive" || return 1
  say "A's archives: sleeping dump $(stat -c %s "$work/sleep.vra") bytes," \
    "$NB_DEEP_ENTRIES deep directories $(stat -c %s "$work/deep.vra") bytes"
  # The file the downloads trickle from.
  setpriv --reuid="$HOSTILE_UID" --regid="$(id -g "$HOSTILE_USER")" --clear-groups \
    sh -c 'head -c 67108864 /dev/zero >"$1/big.bin"' sh "/home/u$HOSTILE_UID"
  # The peaks count from here.
  AGENT_PID=$(pgrep -x vestrion-agent | head -1)
  PANEL_PID=$(pgrep -x vestrion | head -1)
  echo 5 >"/proc/$AGENT_PID/clear_refs"
  echo 5 >"/proc/$PANEL_PID/clear_refs"
  rm -f "$work/hostile.stop"
  code=$(import_archive "$work/deep.vra" '{"files":true}')
  say "A's deep import answered $code"
  i=0
  while [ "$i" -lt "$NB_SLEEP_IMPORTS" ]; do
    code=$(import_archive "$work/sleep.vra" '{"databases":true}')
    say "A's sleeping import $i answered $code"
    i=$((i + 1))
  done
  hostile_transfers
  hostile_fifos
  api "$ADMIN_JAR" POST "/api/backups/jobs/$backup_job_hostile/run" || return 1
  say "A's backup answered $STATUS"
  sleep 10 # A's work takes hold
}

step_under_load() { measure LOAD; }

step_hostile_stop() {
  touch "$work/hostile.stop"
  kill "$HOSTILE_TRANSFERS" 2>/dev/null || true
  wait "$HOSTILE_TRANSFERS" "$HOSTILE_FIFOS" 2>/dev/null || true
  failed='' NB_FAILED=''
  for what in $NB_WORK; do
    eval "ref=\$REF_$what load=\$LOAD_$what"
    verdict=ok
    [ "$load" -le $((ref * NB_RATIO)) ] || [ "$load" -le $((ref + 50)) ] || { verdict=SLOW; failed="$failed $what"; }
    say "B's $what: $ref ms with A idle, $load ms beside A ($verdict)"
  done
  [ -z "$failed" ] || NB_FAILED="$NB_FAILED B's work slowed past ${NB_RATIO}x:$failed;"
}

# Every job A started ends, and ends in words.
a_jobs_done() {
  api "$ADMIN_JAR" GET "/api/jobs?limit=500" && [ "$STATUS" = 200 ] || return 1
  ! printf '%s' "$BODY" | grep -Eq '"state":"(pending|running)'
}
step_hostile_jobs_in_words() {
  # A's restores run one at a time, each up to its time limit.
  eventually 1800 a_jobs_done || NB_FAILED="$NB_FAILED A's jobs did not end;"
  api "$ADMIN_JAR" GET "/api/jobs?limit=500" || return 1
  printf '%s' "$BODY" >"$work/jobs.json"
  python3 - "$work/jobs.json" <<'PY' || NB_FAILED="$NB_FAILED a job of A's ended without words;"
import json, sys
bad = 0
for j in json.load(open(sys.argv[1])):
    if j.get("kind") != "archive.restore":
        continue
    words = json.dumps(j.get("result") or "") + " " + (j.get("error_code") or "")
    print("road-test: A's job %s %s: %s: %s" % (j["id"], j["kind"], j["state"], words[:300]))
    if j["state"] == "failed" and ("EOF" in words or "i/o timeout" in words or not words.strip(' "')):
        bad += 1
sys.exit(1 if bad else 0)
PY
  api "$ADMIN_JAR" GET "/api/backups/jobs/$backup_job_hostile/runs" || return 1
  say "A's backup run: $(printf '%s' "$BODY" | head -c 400)"
}

step_memory_bounds() {
  agent_peak=$(awk '$1 == "VmHWM:" {print int($2 / 1024)}' "/proc/$AGENT_PID/status")
  panel_peak=$(awk '$1 == "VmHWM:" {print int($2 / 1024)}' "/proc/$PANEL_PID/status")
  say "peak memory beside A: agent $agent_peak MiB (bound $AGENT_BOUND_MIB), panel $panel_peak MiB (bound $PANEL_BOUND_MIB)"
  [ "$agent_peak" -le "$AGENT_BOUND_MIB" ] && [ "$panel_peak" -le "$PANEL_BOUND_MIB" ] ||
    NB_FAILED="$NB_FAILED a program passed its memory bound;"
}

# The figures are all printed before a run fails on one of them.
step_verdict() { [ -z "$NB_FAILED" ] || fail "$NB_FAILED"; }
