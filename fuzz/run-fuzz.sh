#!/usr/bin/env bash
# Builds the fuzzers with clang (ASan, UBSan and libFuzzer) in a build directory of their
# own and runs each for the given number of seconds (default 60): the agent RPC frame reader,
# the panel's HTTP request reader and the account archive reader; the foreign-backup parsers
# and converters run for at most 20 seconds each.
#
#   fuzz/run-fuzz.sh [seconds]
#
# Needs Debian's clang (16 or later, with its libclang-rt-NN-dev for libFuzzer); clang 14,
# Debian 12's default, cannot compile libstdc++ 12's <expected>. Without a usable clang the
# script says so and exits 0. Environment: VESTRION_FUZZ_BUILD_DIR (default build-fuzz),
# VESTRION_FUZZ_JOBS (parallel compile jobs, default the cores up to 4),
# VESTRION_FUZZ_SEED_BUILD_DIR (a build, such as the tests' build/, whose archive, cPanel and
# DirectAdmin tests write the seeds; without it those tests are built here too).
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${VESTRION_FUZZ_BUILD_DIR:-$root/build-fuzz}"
cores="$(nproc)"
jobs="${VESTRION_FUZZ_JOBS:-$((cores < 4 ? cores : 4))}"
seed_build="${VESTRION_FUZZ_SEED_BUILD_DIR:-}"

probe_dir="$(mktemp -d)"
trap 'rm -rf "$probe_dir"' EXIT
cat > "$probe_dir/probe.cpp" <<'CPP'
#include <expected>
std::expected<int, int> f(int x) { if (x) return x; return std::unexpected(0); }
extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long n) { return f(int(n)).value_or(0) * 0; }
CPP

# The first clang that builds a fuzzer using std::expected, with the flag it needs.
cxx=""
cxx_flags=""
for candidate in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
  command -v "$candidate" > /dev/null || continue
  # Before clang 19, clang reports concepts too old for libstdc++'s <expected>, though it
  # implements what that header uses.
  for flags in "" "-D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-macro-redefined"; do
    # shellcheck disable=SC2086
    if "$candidate" -std=c++2b $flags -fsanitize=fuzzer "$probe_dir/probe.cpp" -o "$probe_dir/probe" 2> /dev/null; then
      cxx="$candidate"
      cxx_flags="$flags"
      break 2
    fi
  done
done
if [[ -z "$cxx" ]]; then
  echo "run-fuzz: SKIPPED: no clang able to build the fuzzers (apt-get install clang-16 libclang-rt-16-dev)"
  exit 0
fi
cc="${cxx/clang++/clang}"
echo "run-fuzz: building with $cxx in $build"

# The seeds of the archive and foreign-backup fuzzers come from the tests of pkg/, plain programs
# that any build of them runs alike; they are built here only when no other build has them.
seed_tests=tests/vestrion_pkg_tests
targets=(vestrion_rpc_fuzz vestrion_http_fuzz vestrion_archive_fuzz vestrion_importparse_fuzz vestrion_foreign_convert_fuzz)
if [[ -n "$seed_build" && ! -x "$seed_build/$seed_tests" ]]; then
  echo "run-fuzz: $seed_build has no $seed_tests; building the seed tests here"
  seed_build=""
fi
if [[ -z "$seed_build" ]]; then
  seed_build="$build"
  targets+=("${seed_tests##*/}")
fi

# -O1 is usual for sanitized fuzzing; line tables are enough for the sanitizers' reports.
# The project's warnings include some only g++ knows.
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link -gline-tables-only -Wno-unknown-warning-option $cxx_flags" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" \
  -DVESTRION_SANITIZE=ON -DVESTRION_FUZZ=ON -DVESTRION_PCH=OFF > "$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" --target "${targets[@]}" -j "$jobs"
echo "run-fuzz: built in $SECONDS s"

# Each fuzzer writes to a log of its own, so a run's output ends with what matters: a fuzzer's
# final figures, or all it said when it found something.
run_fuzzer() {
  local name="$1"
  shift
  local log="$build/$name.log"
  if "$build/fuzz/$name" "$@" > "$log" 2>&1; then
    echo "run-fuzz: $name: $(grep -E '^Done [0-9]+ runs' "$log" || tail -n 1 "$log")"
  else
    local status=$?
    tail -n 300 "$log"
    echo "run-fuzz: $name failed ($status); its whole output is in $log"
    return "$status"
  fi
}

# The fuzzers run side by side, as many at a time as the build's jobs: each takes one core for its
# time. A fuzzer that fails makes the run fail once all have ended.
status=0
running=0
start_fuzzer() {
  run_fuzzer "$@" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || status=$?
    running=$((running - 1))
  fi
}

# Seeds: a request, an answer with a result, an answer with an error, and a length at the limit.
seeds="$build/rpc-fuzz-seeds"
corpus="$build/rpc-fuzz-corpus"
mkdir -p "$seeds" "$corpus"
frame() { printf '%b' "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' 0 0 $(($1 >> 8)) $(($1 & 255)))"; printf '%s' "$2"; }
for text in '{"id":1,"method":"FSList","params":{"uid":1001,"path":"."}}' \
  '{"id":1,"result":{"path":".","entries":[{"name":"a","path":"a","is_dir":false,"size":1,"mode":33188,"modified":0}]}}' \
  '{"id":2,"error":{"code":"unknown_method","message":"Nope"}}'; do
  frame "${#text}" "$text" > "$seeds/$(printf '%s' "$text" | sha256sum | cut -c1-16)"
done
printf '\x00\x40\x00\x01{}' > "$seeds/too-large"

start_fuzzer vestrion_rpc_fuzz -max_total_time="$seconds" -max_len=65536 -timeout=10 \
  -dict="$root/fuzz/rpc_frame.dict" -print_final_stats=1 "$corpus" "$seeds"

# HTTP seeds (the first byte sets the header limit and the size of the pieces the rest
# arrives in): pipelined
# requests with a length and chunks with a trailer, a field beyond what the parser stores,
# and a header at the reader's limit.
seeds="$build/http-fuzz-seeds"
corpus="$build/http-fuzz-corpus"
mkdir -p "$seeds" "$corpus"
printf '\x07POST /a?x=1&b=2 HTTP/1.1\r\nHost: t\r\nCookie: s=1\r\nContent-Length: 3\r\n\r\nabcGET /b HTTP/1.0\r\n\r\n' \
  > "$seeds/pipelined"
printf '\x20POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\nX-T: 1\r\n\r\n' \
  > "$seeds/chunked"
{ printf '\x7fGET / HTTP/1.1\r\nHost: t\r\nX-A: '; head -c 65600 /dev/zero | tr '\0' a; printf '\r\n\r\n'; } \
  > "$seeds/long-field"
{ printf '\x01GET / HTTP/1.1\r\nX-A: '; head -c 4100 /dev/zero | tr '\0' a; printf '\r\n\r\n'; } > "$seeds/limit"

start_fuzzer vestrion_http_fuzz -max_total_time="$seconds" -max_len=70000 -timeout=10 \
  -dict="$root/fuzz/http_request.dict" -print_final_stats=1 "$corpus" "$seeds"

# Archive seeds: the hostile archives of the extraction tests (traversal names, link chains,
# links over planted links, hard links, devices, a bomb, too many entries, big manifests).
seeds="$build/archive-fuzz-seeds"
corpus="$build/archive-fuzz-corpus"
mkdir -p "$seeds" "$corpus"
VESTRION_ARCHIVE_SEEDS="$seeds" "$seed_build/$seed_tests" \
  --gtest_filter='ExtractTest.HostileArchivesNeverWriteOutside' > "$build/archive-seeds.log" 2>&1 \
  || { cat "$build/archive-seeds.log"; exit 1; }

start_fuzzer vestrion_archive_fuzz -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=4096 \
  -print_final_stats=1 "$corpus" "$seeds"

# The foreign-backup fuzzers run briefly: their seeds reach the interesting paths at once.
short=$((seconds < 20 ? seconds : 20))

# Text-parser seeds: the first byte picks the parser (0 crontab, 1 zone, 2 aliases, 3
# certificate, 4 shadow, 5 grants, 6 account file, 7 userdata main, 8 userdata domain, and
# of DirectAdmin 9 user and domain list, 10 domain configuration and lists, 11 database
# configuration, 12 mail passwd, 13 key scan).
seeds="$build/importparse-fuzz-seeds"
corpus="$build/importparse-fuzz-corpus"
mkdir -p "$seeds" "$corpus"
printf '\000MAILTO=a@b\n*/5 * * * * /usr/local/bin/ea-php81 /x.php\n@daily  /usr/bin/php8.2 y\n1 2 3 4 z\n' > "$seeds/cron"
printf '\001$TTL 300\n@ IN SOA a. b. 1 2 3 4 5\n@ IN NS ns.\nwww IN A 192.0.2.1\n@ IN MX 10 m.\n_s._tcp IN SRV 1 2 3 t.\n@ IN CAA 0 issue "x"\nt IN TXT "a" "b"\n' > "$seeds/zone"
printf '\002*: a@b\nx: |/bin/y, c, "|d"\ny: :fail:\n' > "$seeds/aliases"
printf '\003-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n\000CA\000KEY' > "$seeds/ssl"
printf '\004a:$6$s$h\nb:{PLAIN}x\nc:abcdefghijklm\n' > "$seeds/shadow"
{ printf '\005'; cat <<'SQL'
CREATE USER 'bob_a'@'h' IDENTIFIED BY PASSWORD '*X';
GRANT SELECT ON `bob\_a`.`t` TO 'bob_a'@'h';
GRANT ALL ON `bob\_a`.* TO 'bob_a'@'h'; -- c
/* x */
SQL
} > "$seeds/grants"
printf '\006USER=bob\nDOMAIN=example.com\nDNS1=a.com\n' > "$seeds/cpuser"
printf '\007main_domain: a.com\naddon_domains:\n  b.com: b.a.com\nsub_domains:\n  - b.a.com\nparked_domains: []\n' > "$seeds/main"
printf '\010documentroot: /home/bob/public_html\nphpversion: ea-php81\nhomedir: /home/bob\n' > "$seeds/domain"
printf '\011username=bob\ndomain=a.com\nsuspended=yes\na.com=x\nnodot\n' > "$seeds/da-user"
printf '\012documentroot=/home/bob/domains/a.com/public_html\nphp1_select=1\nssl=ON\nserveralias=b.a.com,c.a.com\nblog\n' > "$seeds/da-domain"
printf '\013accesshosts=0=localhost\ndb_collation=SCHEMA_NAME=bob_shop\nbob_wp=passwd=a%%2Bb&select_priv=Y&accesshosts=h\n' > "$seeds/da-db"
printf '\014info:$6$s$h\nsales:{cram-md5}x:1:2\n' > "$seeds/da-passwd"

start_fuzzer vestrion_importparse_fuzz -max_total_time="$short" -max_len=16384 -timeout=10 \
  -print_final_stats=1 "$corpus" "$seeds"

# Conversion seeds: the backups synthesised by the converters' tests.
seeds="$build/foreign-fuzz-seeds"
corpus="$build/foreign-fuzz-corpus"
mkdir -p "$seeds" "$corpus"
# The conversion tests of both formats: cPanel's ConvertTest, DirectAdmin's Convert*.
VESTRION_FOREIGN_SEEDS="$seeds" "$seed_build/$seed_tests" --gtest_filter='Convert*' \
  > "$build/foreign-seeds.log" 2>&1 || { cat "$build/foreign-seeds.log"; exit 1; }

start_fuzzer vestrion_foreign_convert_fuzz -max_total_time="$short" -max_len=65536 -timeout=10 \
  -rss_limit_mb=4096 -print_final_stats=1 "$corpus" "$seeds"

while ((running > 0)); do
  wait -n || status=$?
  running=$((running - 1))
done
exit "$status"
