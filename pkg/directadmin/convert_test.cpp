/*
 * Checks the DirectAdmin converter end to end, without touching a real panel. A test lists backup
 * entries, Backup packs them into a compressed tar string, ConvertBytes runs Convert on that
 * string, and Read unpacks the produced archive so that names, contents, modes and manifest can be
 * compared. ConvertResult and the collected warnings are checked beside the archive, since a
 * dropped item may show up in just one of them. The tests share no state except the seed counter
 * in SaveSeed. The last test covers the docroot helper by itself.
 */
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "pkg/directadmin/directadmin.h"
#include "pkg/pki/pki.h"
#include "pkg/testutil/foreignbackup/foreignbackup.h"

namespace vestrion::directadmin {
namespace {

namespace fb = foreignbackup;
using fb::Compression;

// One unpacked file. Read fills it with a positional initialiser, so the order Mode, Size,
// Content, UID must stay in step with that line.
struct OutEntry {
  uint32_t Mode = 0;
  int64_t Size = 0;
  std::string Content;
  uint32_t UID = 0;
};

// Entries is for lookup by name and holds the last copy of a repeated name, while Names keeps
// repeats and order. Tests about ordering or duplicates must therefore use Names.
struct ReadBack {
  std::vector<std::string> Names;  // in archive order
  std::map<std::string, OutEntry> Entries;
  archive::Manifest Manifest;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function returning void. A
// failed open is recorded as a test failure and the caller goes on with an empty ReadBack.
ReadBack Read(const std::string& data) {
  ReadBack out;
  auto r = archive::Reader::New(std::make_unique<archive::StringSource>(data));
  EXPECT_TRUE(r) << r.error().str();
  if (!r) return out;
  auto res =
      (*r)->ReadAll([&](const archive::EntryHeader& h, archive::ByteSource& content) -> base::Result<void> {
        OutEntry e{h.Mode, h.Size, {}, h.UID};
        char buf[65536];
        // The content is drained in chunks of up to 64 KiB until a read returns 0, so files larger
        // than the buffer, such as the 5 MiB zone below, are collected whole. A read error ends
        // the callback and surfaces in res.Err.
        for (;;) {
          auto n = content.Read(buf);
          if (!n) return n.error();
          if (*n == 0) break;
          e.Content.append(buf, *n);
        }
        out.Names.push_back(h.Name);
        out.Entries[h.Name] = std::move(e);
        return {};
      });
  EXPECT_FALSE(res.Err) << res.Err.str();
  // The manifest is optional in the result, so when the archive yields none the
  // default-constructed one stays in place and later manifest checks fail on their values.
  if (res.Manifest) out.Manifest = *res.Manifest;
  return out;
}

// Result carries either the summary or the error. Output is filled in both cases, so after a
// failure it holds whatever had been written to the sink.
struct Outcome {
  base::Result<ConvertResult> Result;
  std::string Output;
  std::vector<std::string> Warnings;
};

// With VESTRION_FOREIGN_SEEDS set, the backups converted here also seed the fuzzer of
// foreign-backup conversion (fuzz/run-fuzz.sh).
void SaveSeed(const std::string& bytes) {
  const char* dir = std::getenv("VESTRION_FOREIGN_SEEDS");
  // An unset or empty variable turns saving off, and inputs of 65536 bytes or more are skipped to
  // keep seeds small. The counter starts at 0 in each process, so a second run into the same
  // directory overwrites directadmin-0 and onwards.
  if (dir == nullptr || *dir == '\0' || bytes.size() >= 65536) return;
  static int n = 0;
  std::ofstream(std::string(dir) + "/directadmin-" + std::to_string(n++), std::ios::binary) << bytes;
}

// Runs one conversion in memory. The default max_bytes of 0 sets no cap in these tests: the 5 MiB
// zone below is converted under it.
Outcome ConvertBytes(std::string input, int64_t max_bytes = 0, std::string_view host = "") {
  // Must come before the move on the next line, which leaves input without its bytes.
  SaveSeed(input);
  archive::StringSource in(std::move(input));
  archive::StringSink out;
  Outcome run;
  Conversion conv =
      Convert(in, out, host, max_bytes, [&](const std::string& w) { run.Warnings.push_back(w); });
  // On an error the partial summary in conv.Result is discarded. A test that needs the summary of
  // a failed run has to call Convert directly, as the byte cap test does.
  run.Result =
      conv.Err ? base::Result<ConvertResult>(conv.Err) : base::Result<ConvertResult>(std::move(conv.Result));
  run.Output = std::move(out.Data);
  return run;
}

// A failed build is recorded as a test failure and gives an empty string, so the test continues
// with empty input instead of dereferencing an error.
std::string Backup(const std::vector<fb::Entry>& entries, Compression c = Compression::kGzip) {
  auto b = fb::Build(entries, c);
  EXPECT_TRUE(b) << b.error().str();
  return b ? *b : std::string();
}

// CertPair makes a self-signed certificate and its key in PEM, valid from days_from..days_to.
std::pair<std::string, std::string> CertPair(long days_from, long days_to) {
  auto key = pki::GenerateP256();
  EXPECT_TRUE(key);
  pki::X509Cert cert(X509_new());
  // X.509 version numbers are zero-based in the encoding, so 2 means a version 3 certificate.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  // The offsets count seconds from now, with 86400 to a day. CertPair(-30, 60) is thus valid
  // today, and CertPair(-60, -1) ran out yesterday, whatever the date of the test run.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), days_from * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days_to * 86400);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, pki::Uchars("Test Issuer"), -1, -1, 0);
  // Using the subject as the issuer makes the certificate self-signed, and it is why the manifest
  // check later expects the issuer "Test Issuer".
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key->get());
  // Signing comes last because the signature covers the fields set above; changing one of them
  // afterwards would invalidate it.
  X509_sign(cert.get(), key->get(), EVP_sha256());
  return {*pki::CertificatePEM(cert.get()), *pki::PrivateKeyPEM(key->get())};
}

// Compares whole strings, so an expected warning must be given in full, prefix included.
bool Has(const std::vector<std::string>& v, std::string_view s) {
  return std::ranges::find(v, s) != v.end();
}

// Holds five records: SOA, NS, A, MX and PTR. The test expects two parsed and two dropped, so one
// of the five is counted in neither figure.
const char kZone[] =
    "$TTL 3600\n"
    "@ IN SOA ns1.example.com. host.example.com. 1 2 3 4 5\n"
    "@ IN NS ns1.example.com.\n"
    "www IN A 192.0.2.1\n"
    "@ IN MX 10 mail.example.com.\n"
    "1 IN PTR host.example.com.\n";

class ConvertFixture : public ::testing::Test {
 protected:
  // Builds the backup with at least one entry for each rule under test. Order matters: the test
  // compares the first output names with the first files here, and misc/notes.txt stands last so
  // that its position marks the end of the copying pass. Adding or removing an entry usually
  // changes a count in EveryDispatchRule.
  static std::vector<fb::Entry> Entries() {
    const auto [cert, key] = CertPair(-30, 60);
    // This pair expired a day ago. It is used for old.example, to show that an expired certificate
    // is still carried over and counted separately.
    const auto [old_cert, old_key] = CertPair(-60, -1);
    return {
        fb::Dir("./"),
        fb::Dir("backup/"),
        fb::File("backup/user.conf", "username=bob\ndomain=example.com\npackage=gold\nemail=b@example.com\n"),
        fb::File("backup/domains.conf", "example.com\nother.org=x\n"),
        fb::File("backup/example.com/domain.conf",
                 "documentroot=/home/bob/domains/example.com/public_html\nphp1_select=1\nssl=on\n"),
        fb::File("backup/example.com/subdomain.list", "blog\n"),
        fb::File("backup/example.com/pointers.list", "park.example=type=alias\n"),
        fb::File("backup/bob_shop.conf",
                 "accesshosts=0=localhost\ndb_collation=SCHEMA_NAME=bob_shop\nbob_wp=passwd=pw%2B&select_"
                 "priv=Y\n"),
        fb::File("backup/bob_shop.sql", "CREATE TABLE t (x int);\n", 0600),
        fb::File("backup/shop.sql", "-- same name after the prefix\n"),
        fb::File("backup/bob_.sql", "-- empty name\n"),
        fb::File("backup/dir/x.sql", "-- nested\n"),
        fb::File("backup/ftp.conf", "ftp=1\n"),
        fb::File("backup/crontab",
                 "MAILTO=x\n*/5 * * * * /usr/local/bin/ea-php81 /home/bob/cron.php\nbad line\n"),
        fb::File("backup/email/example.com/passwd", "info:$6$salt$hash\nsales:{PLAIN}pw\n"),
        fb::File("backup/other.org/email/aliases", "*: info@example.com\nsales: |/bin/prog, x@other.org\n"),
        fb::File("backup/dns/email/passwd", "x:$6$y\n"),
        fb::File("backup/dns/example.com.db", kZone),
        fb::File("backup/example.com/domain.cert", cert),
        fb::File("backup/example.com/domain.key", key),
        fb::File("backup/example.com/domain.cacert", cert),
        fb::File("backup/old.example/domain.cert", old_cert),
        fb::File("backup/old.example/domain.key", old_key),
        fb::File("backup/nokey.example/domain.cert", cert),
        fb::File("domains/example.com/public_html/index.html", "<p>hi</p>", 0600),
        fb::File("domains/example.com/public_html/zero", "z", 0),
        fb::Symlink("domains/example.com/public_html/link", "index.html"),
        fb::Hardlink("domains/example.com/public_html/hard", "domains/example.com/public_html/index.html"),
        fb::File("domains/example.com/Maildir/info/cur/1.msg", "Subject: hi\n\nbody\n"),
        fb::File("domains/other.org/Maildir/ghost/new/2.msg", "x"),
        fb::File("domains/example.com/logs/access.log", "GET /\n"),
        fb::File("domains/example.com/public_html/../../../../etc/x", "evil"),
        fb::File("backup/bob_..x.sql", "-- hostile name\n"),
        fb::File("misc/notes.txt", "kept"),
    };
  }
};

TEST_F(ConvertFixture, EveryDispatchRule) {
  // The same expectations are applied to each compression, so the result must not depend on how
  // the tar was packed.
  for (const Compression c : {Compression::kGzip, Compression::kZstd, Compression::kGzipTwoMembers}) {
    Outcome run = ConvertBytes(Backup(Entries(), c), 0, "da.example.net");
    ASSERT_TRUE(run.Result) << run.Result.error().str();
    const ConvertResult& r = *run.Result;
    const ReadBack out = Read(run.Output);

    // Entries: the pass in tar order, then zones, then certificates, then the manifest.
    const std::vector<std::string> head(out.Names.begin(), out.Names.begin() + 4);
    // The two directory entries at the head of the backup leave no trace here: the first output
    // name is that of the first regular file.
    EXPECT_EQ(head, (std::vector<std::string>{"extra/directadmin/backup/user.conf",
                                              "extra/directadmin/backup/domains.conf",
                                              "extra/directadmin/backup/example.com/domain.conf",
                                              "extra/directadmin/backup/example.com/subdomain.list"}));
    const auto& e = out.Entries;
    EXPECT_EQ(e.at("mariadb/bob_shop.sql").Content, "CREATE TABLE t (x int);\n");
    EXPECT_EQ(e.at("mariadb/bob_shop.sql").Mode & 0777, 0600U);
    // This dump and bob_shop.sql both reduce to the name "shop". Both files are copied, but the
    // manifest below lists a single database.
    EXPECT_TRUE(e.contains("mariadb/shop.sql"));
    EXPECT_TRUE(e.contains("mariadb/bob_.sql"));
    // An .sql file in a subdirectory of backup/ is not taken for a database dump and goes to the
    // extra section.
    EXPECT_TRUE(e.contains("extra/directadmin/backup/dir/x.sql"));
    EXPECT_TRUE(e.contains("extra/directadmin/backup/ftp.conf"));
    EXPECT_TRUE(e.contains("extra/directadmin/backup/email/example.com/passwd"));
    EXPECT_TRUE(e.contains("extra/directadmin/backup/dns/email/passwd"));  // reserved dir: streamed
    EXPECT_EQ(e.at("home/u99999/domains/example.com/public_html/index.html").Content, "<p>hi</p>");
    EXPECT_EQ(e.at("home/u99999/domains/example.com/public_html/index.html").Mode & 0777, 0600U);
    // The entry was packed with mode 0, which comes out as 0644, whereas the 0600 of index.html
    // above is kept.
    EXPECT_EQ(e.at("home/u99999/domains/example.com/public_html/zero").Mode & 0777, 0644U);
    EXPECT_EQ(e.at("home/u99999/domains/example.com/public_html/index.html").UID, 0U);
    // A mailbox's mail is in its own section, as in the panel's archives, not in the home.
    EXPECT_EQ(e.at("mail/example.com/info/cur/1.msg").Content, "Subject: hi\n\nbody\n");
    EXPECT_FALSE(e.contains("home/u99999/domains/example.com/Maildir/info/cur/1.msg"));
    // The bare $6$ hash gains its scheme prefix, {SHA512-CRYPT}, on the way into the mailbox file.
    EXPECT_EQ(e.at("mail/example.com/info/mailbox.json").Content,
              R"({"password_hash":"{SHA512-CRYPT}$6$salt$hash","quota_bytes":0})");
    // The sales mailbox has a passwd line but no mail in the backup, and still gets its
    // mailbox.json.
    EXPECT_TRUE(e.contains("mail/example.com/sales/mailbox.json"));
    EXPECT_TRUE(e.contains("mail/other.org/ghost/new/2.msg"));
    EXPECT_TRUE(e.contains("extra/directadmin/domains/example.com/logs/access.log"));
    EXPECT_TRUE(e.contains("extra/directadmin/misc/notes.txt"));
    EXPECT_FALSE(e.contains("home/u99999/domains/example.com/public_html/link"));
    EXPECT_FALSE(e.contains("home/u99999/domains/example.com/public_html/hard"));
    // Checks the whole name list, so a new output section must be added to these prefixes. The
    // path with ".." and the file bob_..x.sql in the fixture would both trip the first check if
    // copied.
    for (const auto& name : out.Names) {
      EXPECT_EQ(name.find(".."), std::string::npos) << name;
      EXPECT_TRUE(name.starts_with("home/u99999/domains/") || name.starts_with("extra/directadmin/") ||
                  name.starts_with("mail/") || name.starts_with("mariadb/") || name.starts_with("dns/") ||
                  name.starts_with("ssl/"))
          << name;
    }
    EXPECT_EQ(e.at("dns/example.com.json").Mode & 0777, 0644U);
    EXPECT_EQ(e.at("ssl/example.com.pem").Mode & 0777, 0644U);
    EXPECT_EQ(e.at("ssl/example.com.key").Mode & 0777, 0600U);
    // A certificate without a matching domain.key entry produces no ssl output.
    EXPECT_FALSE(e.contains("ssl/nokey.example.pem"));
    // A name that is not found gives an index equal to the size of the list, so these positions
    // mean something only together with the lookups above, which prove that the entries exist.
    const size_t zone_at = std::ranges::find(out.Names, "dns/example.com.json") - out.Names.begin();
    const size_t ssl_at = std::ranges::find(out.Names, "ssl/example.com.pem") - out.Names.begin();
    const size_t last_home =
        std::ranges::find(out.Names, "extra/directadmin/misc/notes.txt") - out.Names.begin();
    EXPECT_LT(last_home, zone_at);
    EXPECT_LT(zone_at, ssl_at);

    // The manifest.
    const archive::Manifest& m = out.Manifest;
    EXPECT_EQ(m.SchemaVersion, "1.2");
    EXPECT_EQ(m.SourceServer.Hostname, "da.example.net");
    EXPECT_EQ(m.SourceServer.Version, "directadmin-import");
    EXPECT_EQ(m.Account.Username, "bob");
    EXPECT_EQ(m.Account.UID, 99999U);
    EXPECT_EQ(m.Account.GID, 99999U);
    EXPECT_EQ(m.Account.HomeDir, "/home/u99999");
    EXPECT_EQ(m.Account.PackageName, "gold");
    EXPECT_EQ(m.ComponentsIncluded, (std::vector<std::string>{"files", "databases", "mail", "mail_aliases",
                                                              "crons", "dns", "ssl"}));
    // The four come from user.conf, domains.conf, subdomain.list and pointers.list. The
    // directories old.example and nokey.example, which hold just certificate files, do not add
    // domains.
    ASSERT_EQ(m.Domains.size(), 4U);
    // Here domain.conf supplies the details: /home/bob/ is cut from documentroot, php1_select=1
    // gives "1" and ssl=on gives true. Domains without such a file, like other.org, get
    // domains/<name>/public_html, an empty string and false.
    EXPECT_EQ(m.Domains[0],
              (archive::Domain{"example.com", "primary", "", "domains/example.com/public_html", "1", true}));
    EXPECT_EQ(m.Domains[1], (archive::Domain{"other.org", "addon", "example.com",
                                             "domains/other.org/public_html", "", false}));
    EXPECT_EQ(m.Domains[2], (archive::Domain{"blog.example.com", "subdomain", "example.com",
                                             "domains/blog.example.com/public_html", "", false}));
    EXPECT_EQ(m.Domains[3].Name, "park.example");
    EXPECT_EQ(m.Domains[3].Type, "parked");
    // The first dump that reduces to "shop" wins, so DumpFile names bob_shop.sql and SizeBytes is
    // the 24 bytes of its CREATE TABLE line.
    ASSERT_EQ(m.DBs.size(), 1U);
    EXPECT_EQ(m.DBs[0].Name, "shop");
    EXPECT_EQ(m.DBs[0].Engine, "mariadb");
    EXPECT_EQ(m.DBs[0].DumpFile, "mariadb/bob_shop.sql");
    EXPECT_EQ(m.DBs[0].SizeBytes, 24);
    ASSERT_EQ(m.DBs[0].Users.size(), 1U);
    EXPECT_EQ(m.DBs[0].Users[0].User, "wp");
    // The password is percent-decoded, so pw%2B becomes pw+. The user bob_wp loses the account
    // prefix just as the database does, and select_priv=Y turns into a SELECT grant on the
    // stripped name.
    EXPECT_EQ(m.DBs[0].Users[0].PasswordHash, "pw+");
    EXPECT_EQ(m.DBs[0].Users[0].Grants, (std::vector<archive::DBGrant>{{"shop", "SELECT"}}));
    ASSERT_EQ(m.Mailboxes.size(), 3U);
    EXPECT_EQ(m.Mailboxes[0].MaildirPath, "mail/example.com/info");
    EXPECT_EQ(m.Mailboxes[0].PasswordHash, "{SHA512-CRYPT}$6$salt$hash");
    EXPECT_EQ(m.Mailboxes[1].PasswordHash, "{PLAIN}pw");
    // Mail with no passwd line comes back in a mailbox that waits for a password.
    EXPECT_EQ(m.Mailboxes[2],
              (archive::Mailbox{"other.org", "ghost", "{BLF-CRYPT}!", 0, "mail/other.org/ghost", 0}));
    ASSERT_EQ(m.MailAliases.size(), 2U);
    // The catch-all "*" is stored as an empty local part.
    EXPECT_EQ(m.MailAliases[0].LocalPart, "");
    // The pipe target |/bin/prog is dropped and reported in DroppedAliases, while the alias
    // survives with its remaining address.
    EXPECT_EQ(m.MailAliases[1].Targets, (std::vector<std::string>{"x@other.org"}));
    ASSERT_EQ(m.DNSZones.size(), 1U);
    EXPECT_EQ(m.DNSZones[0].File, "dns/example.com.json");
    EXPECT_EQ(m.DNSZones[0].Records.size(), 2U);
    EXPECT_NE(e.at("dns/example.com.json").Content.find("\"file\":\"dns/example.com.json\""),
              std::string::npos);
    // The two are the valid pair and the expired one; ExpiredSSLCount below tells them apart.
    ASSERT_EQ(m.SSL.size(), 2U);
    EXPECT_EQ(m.SSL[0].Domain, "example.com");
    EXPECT_EQ(m.SSL[0].Issuer, "Test Issuer");
    EXPECT_EQ(m.SSL[0].MetaFile, "");
    ASSERT_EQ(m.Crons.size(), 1U);
    // The versioned interpreter path /usr/local/bin/ea-php81 is rewritten to plain php. Of the
    // other crontab lines, "bad line" is reported as invalid and MAILTO=x appears in neither
    // count.
    EXPECT_EQ(m.Crons[0].Command, "php /home/bob/cron.php");

    // The summary.
    EXPECT_EQ(r.Username, "bob");
    EXPECT_EQ(r.MainDomain, "example.com");
    for (const char* d : {"example.com", "other.org", "blog.example.com", "park.example"})
      EXPECT_TRUE(Has(r.Domains, d)) << d;
    EXPECT_EQ(r.Databases, (std::vector<std::string>{"shop"}));
    EXPECT_EQ(r.Mailboxes,
              (std::vector<std::string>{"example.com/info", "example.com/sales", "other.org/ghost"}));
    // A mailbox lands here when its password cannot be carried over as a hash: sales has a {PLAIN}
    // password and ghost has no passwd line. info, with its $6$ hash, is absent.
    EXPECT_EQ(r.NeedsReset, (std::vector<std::string>{"example.com/sales", "other.org/ghost"}));
    EXPECT_EQ(r.CronEntries, 1);
    ASSERT_EQ(r.InvalidCrons.size(), 1U);
    EXPECT_EQ(r.InvalidCrons[0].Raw, "bad line");
    EXPECT_EQ(r.DomainCounts,
              (std::map<std::string, int>{{"primary", 1}, {"addon", 1}, {"subdomain", 1}, {"parked", 1}}));
    EXPECT_EQ(r.DNSZonesParsed, 1);
    EXPECT_EQ(r.DNSRecordsParsed, 2);
    EXPECT_EQ(r.MailAliasesCount, 2);
    EXPECT_EQ(r.SSLCertsCount, 2);
    EXPECT_EQ(r.ExpiredSSLCount, 1);
    EXPECT_EQ(r.DroppedAliases.size(), 1U);
    EXPECT_EQ(r.DroppedDNSRecords.size(), 2U);
    // Stays 0 although the callback received the messages checked below, so this field does not
    // count them.
    EXPECT_EQ(r.WarningsCount, 0);

    const auto& texts = run.Warnings;
    EXPECT_TRUE(Has(texts, "directadmin.convert: skip non-regular domains/example.com/public_html/link"));
    EXPECT_TRUE(Has(texts, "directadmin.convert: skip non-regular domains/example.com/public_html/hard"));
    // The warning concerns the database entry in the manifest; the dump itself was copied, as
    // checked above.
    EXPECT_TRUE(Has(texts, "directadmin.convert: skip mariadb/bob_.sql (empty after prefix strip)"));
    EXPECT_TRUE(Has(
        texts, "directadmin.convert: skip unsafe path domains/example.com/public_html/../../../../etc/x"));
    EXPECT_TRUE(Has(texts, "directadmin.convert: skip unsafe path backup/bob_..x.sql"));
  }
}

// The backup is the tenant's: its Maildir paths may name anything. Only files below a valid
// "domains/<domain>/Maildir/<local part>/" reach a mailbox's section, and no entry leaves its
// place.
TEST(Convert, HostileMailPathsReachOnlyTheirOwnMailboxes) {
  // The first two messages must arrive: a leading slash, as on 2.msg, is tolerated. The others try
  // to leave the mailbox through "..", links, a mailbox.json of their own, a local part starting
  // with a dot, or a plain file where the mailbox directory should be.
  const std::vector<fb::Entry> entries = {
      fb::File("backup/user.conf", "username=bob\ndomain=example.com\n"),
      fb::File("backup/email/example.com/passwd", "info:$1$salt$hash\n"),
      fb::File("domains/example.com/Maildir/info/cur/1.msg", "one"),
      fb::File("/domains/example.com/Maildir/info/cur/2.msg", "two"),
      fb::File("domains/example.com/Maildir/info/../../../../../etc/passwd", "x"),
      fb::File("domains/example.com/Maildir/../../other.org/Maildir/box/cur/3.msg", "x"),
      fb::Symlink("domains/example.com/Maildir/info/new", "/home/u2/Maildir/example.com/info/new"),
      fb::Hardlink("domains/example.com/Maildir/info/cur/4.msg", "/etc/shadow"),
      fb::File("domains/example.com/Maildir/info/mailbox.json", R"({"password_hash":"{PLAIN}x"})"),
      fb::File("domains/example.com/Maildir/.hidden/cur/5.msg", "dot"),
      fb::File("domains/example.com/Maildir/info", "a file, not a mailbox"),
  };
  Outcome run = ConvertBytes(Backup(entries));
  ASSERT_TRUE(run.Result) << run.Result.error().str();
  const ReadBack out = Read(run.Output);
  std::vector<std::string> mail;
  for (const auto& name : out.Names) {
    EXPECT_EQ(name.find(".."), std::string::npos) << name;
    if (name.starts_with("mail/")) mail.push_back(name);
  }
  std::ranges::sort(mail);
  // Comparing the sorted name list, not the map, also proves that mailbox.json occurs once; a
  // second copy taken from the backup would be hidden by the map.
  EXPECT_EQ(mail,
            (std::vector<std::string>{"mail/example.com/info/cur/1.msg", "mail/example.com/info/cur/2.msg",
                                      "mail/example.com/info/mailbox.json"}));
  // The content is derived from the passwd line, not from the mailbox.json inside the Maildir,
  // whose password was {PLAIN}x.
  EXPECT_EQ(out.Entries.at("mail/example.com/info/mailbox.json").Content,
            R"({"password_hash":"{MD5-CRYPT}$1$salt$hash","quota_bytes":0})");
  // Mail under .hidden is not lost: it stays an ordinary file in the home section, and no mailbox
  // is made for it.
  EXPECT_TRUE(out.Entries.contains("home/u99999/domains/example.com/Maildir/.hidden/cur/5.msg"));
  ASSERT_EQ(out.Manifest.Mailboxes.size(), 1U);
  EXPECT_EQ(out.Manifest.Mailboxes[0].MaildirPath, "mail/example.com/info");
}

TEST(Convert, ByteCapAtAndPastItsBoundary) {
  // The counted bytes are 100 + 22 + 50 = 172. The 513 bytes of user.conf are outside the cap, or
  // the run limited to 172 would fail.
  const std::vector<fb::Entry> entries = {
      fb::File("backup/user.conf", "username=bob\n" + std::string(500, '#')),  // held, not counted
      fb::Filler("domains/x.com/public_html/a", 100),
      fb::File("backup/email/x.com/passwd", "info:$6$abcdefghijklm\n"),  // counted as read: 22 bytes
      fb::Filler("domains/x.com/public_html/b", 50),
  };
  const std::string in = Backup(entries);
  Outcome exact = ConvertBytes(in, 172);
  ASSERT_TRUE(exact.Result) << exact.Result.error().str();
  EXPECT_EQ(exact.Result->BytesCopied, 172);
  archive::StringSource src(in);
  archive::StringSink sink;
  // Calls Convert directly, because ConvertBytes would throw away the partial summary checked
  // below.
  const Conversion over = Convert(src, sink, "", 171, nullptr);
  ASSERT_TRUE(over.Err);
  EXPECT_EQ(over.Err, ErrMaxBytes);
  EXPECT_EQ(over.Err.str(), "directadmin.convert: max bytes exceeded");
  // 100 + 22 = 122 had been counted when file b came up; its 50 bytes would make 172, past the cap
  // of 171, and they do not appear in the summary.
  EXPECT_EQ(over.Result.BytesCopied, 122);  // the summary as far as the conversion got
}

TEST(Convert, HeldFileOverItsLimitIsKeptWhole) {
  // The file is 70014 bytes long, with the username on its first line, so it can still be found
  // when the file is too large to be held whole.
  const std::string conf = "username=bob\n" + std::string(70000, 'x') + "\n";
  Outcome run = ConvertBytes(
      Backup({fb::File("backup/user.conf", conf), fb::Filler("backup/dns/big.example.db", 5 << 20)}));
  ASSERT_TRUE(run.Result) << run.Result.error().str();
  EXPECT_EQ(run.Result->Username, "bob");
  const ReadBack out = Read(run.Output);
  EXPECT_EQ(out.Entries.at("extra/directadmin/backup/user.conf").Content, conf);
  EXPECT_EQ(out.Entries.at("extra/directadmin/backup/dns/big.example.db").Size, 5 << 20);
  // FillerBytes must be given the same name and size as the Filler entry above to reproduce its
  // content.
  EXPECT_EQ(out.Entries.at("extra/directadmin/backup/dns/big.example.db").Content,
            fb::FillerBytes("backup/dns/big.example.db", 5 << 20));
}

TEST(Convert, Failures) {
  // Without a username there is no account to build, so the conversion fails even though the
  // backup holds a file that could be copied.
  Outcome none = ConvertBytes(Backup({fb::File("domains/x.com/public_html/a", "x")}));
  ASSERT_FALSE(none.Result);
  EXPECT_EQ(none.Result.error().str(), "directadmin.convert: backup/user.conf missing or has no username=");

  // Blanks around the equals sign are trimmed from both key and value. This one-file backup also
  // shows that "files" is listed as a component when nothing else was found.
  Outcome blanks = ConvertBytes(Backup({fb::File("backup/user.conf", "username = bob\n")}));
  ASSERT_TRUE(blanks.Result) << blanks.Result.error().str();
  EXPECT_EQ(blanks.Result->Username, "bob");
  EXPECT_EQ(Read(blanks.Output).Manifest.ComponentsIncluded, (std::vector<std::string>{"files"}));

  Outcome plain = ConvertBytes(Backup({fb::File("backup/user.conf", "username=bob\n")}, Compression::kNone));
  ASSERT_FALSE(plain.Result);
  // The returned error wraps ErrUnsupportedCompression under the "directadmin.convert: " prefix,
  // so it is matched with Is.
  EXPECT_TRUE(plain.Result.error().Is(ErrUnsupportedCompression));
  EXPECT_EQ(plain.Result.error().str(),
            "directadmin.convert: directadmin: unsupported compression (need .tar.gz or .tar.zst)");

  const std::string gz =
      Backup({fb::File("backup/user.conf", "username=bob\n"), fb::Filler("misc/x", 1 << 20)});
  // Half of a gzip stream has no proper end, and the conversion must report that rather than
  // return a summary of the part it could read.
  Outcome cut = ConvertBytes(gz.substr(0, gz.size() / 2));
  EXPECT_FALSE(cut.Result);
}

// The domain name comes from the file name, z.example.db without .db, so it is recorded even when
// the zone text is refused. The refusal costs one warning and the zone's output, not the whole
// conversion.
TEST(Convert, RejectedZoneKeepsItsDomain) {
  Outcome run = ConvertBytes(Backup({fb::File("backup/user.conf", "username=bob\n"),
                                     fb::File("backup/dns/z.example.db", "$INCLUDE /etc/passwd\n")}));
  ASSERT_TRUE(run.Result) << run.Result.error().str();
  EXPECT_TRUE(Has(run.Result->Domains, "z.example"));
  EXPECT_EQ(run.Result->DNSZonesParsed, 0);
  ASSERT_EQ(run.Warnings.size(), 1U);
  EXPECT_TRUE(run.Warnings[0].starts_with("directadmin.convert: dns z.example: ")) << run.Warnings[0];
  const ReadBack out = Read(run.Output);
  EXPECT_FALSE(out.Entries.contains("dns/z.example.json"));
}

// The /home/<user>/ prefix is removed when a path follows it. In the other absolute cases just the
// leading slash goes, so /home/bob becomes home/bob, and relative or empty input is returned
// unchanged.
TEST(RebaseDocroot, Table) {
  EXPECT_EQ(rebaseDocroot(""), "");
  EXPECT_EQ(rebaseDocroot("/home/bob/domains/x.com/public_html"), "domains/x.com/public_html");
  EXPECT_EQ(rebaseDocroot("/home/bob"), "home/bob");
  EXPECT_EQ(rebaseDocroot("/var/www/x"), "var/www/x");
  EXPECT_EQ(rebaseDocroot("domains/x"), "domains/x");
}

}  // namespace
}  // namespace vestrion::directadmin
