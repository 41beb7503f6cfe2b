/*
 * Builds pkgacct backups in memory, runs them through Convert and checks the archive, the result
 * record and the warnings that come out. ConvertBytes is the shared path: it packs a list of
 * entries, converts the bytes, reads the written archive back and hands everything to the test as
 * one Output. When a conversion fails, an Output holds just the result, the error and the warnings
 * gathered so far. One wide fixture covers the ordinary rules; the other tests build short entry
 * lists of their own for size limits, failures, mail paths and naming.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

#include "pkg/archive/archive.h"
#include "pkg/cpanel/cpanel.h"
#include "pkg/testutil/foreignbackup/foreignbackup.h"

namespace vestrion::cpanel {
namespace {

namespace fb = foreignbackup;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Mode is copied whole from the entry header, so the tests mask it with 0777 or 07777 before
// comparing.
struct Written {
  uint32_t Mode = 0;
  std::string Content;
};

struct Output {
  Conversion Conv;
  std::vector<std::string> Warnings;
  std::map<std::string, Written> Entries;  // without the manifest
  // Names in the order they were written, repeats included. Entries folds a repeated name into one
  // key, so comparing the two sizes shows whether a name was written twice.
  std::vector<std::string> Order;
  // Stays empty when the conversion fails, because the archive is then not read back; tests assert
  // on it or on the error before they dereference it.
  std::optional<archive::Manifest> Manifest;
};

// With VESTRION_FOREIGN_SEEDS set, the fixtures converted here also seed the fuzzer of
// foreign-backup conversion (fuzz/run-fuzz.sh).
void SaveSeed(const std::string& bytes) {
  const char* dir = std::getenv("VESTRION_FOREIGN_SEEDS");
  // An empty value counts as unset, so seeds are not written to the root directory.
  if (dir == nullptr || *dir == '\0') return;
  // Counts through the whole process, so the seeds of different tests become cpanel-0, cpanel-1
  // and so on and do not overwrite each other within a run.
  static int n = 0;
  std::ofstream(std::string(dir) + "/cpanel-" + std::to_string(n++), std::ios::binary) << bytes;
}

// The defaults mean no byte limit, no source host and a gzip stream, which is the form Convert
// expects.
Output ConvertBytes(const std::vector<fb::Entry>& entries, int64_t max_bytes = 0, std::string_view host = "",
                    fb::Compression c = fb::Compression::kGzip) {
  auto bytes = fb::Build(entries, c);
  EXPECT_TRUE(bytes);
  // The size tested is that of the built archive, after any compression: 65535 bytes still make a
  // seed, 65536 do not.
  if (bytes->size() < 65536) SaveSeed(*bytes);
  Output out;
  archive::StringSource in(*bytes);
  archive::StringSink sink;
  // Warnings are kept in the order of the calls, which lets a test compare the whole sequence.
  out.Conv = Convert(in, sink, host, max_bytes, [&](const std::string& w) { out.Warnings.push_back(w); });
  // The output of a failed conversion is incomplete, so reading it would only add misleading
  // failures to the one under test.
  if (out.Conv.Err) return out;
  auto reader = archive::Reader::New(std::make_unique<archive::StringSource>(sink.Data));
  EXPECT_TRUE(reader);
  const archive::ReadResult rr =
      (*reader)->ReadAll([&](const archive::EntryHeader& h, archive::ByteSource& src) {
        Written w{h.Mode, {}};
        char buf[4096];
        for (;;) {
          // A count of 0 marks the end of the entry, while a read error is passed back to ReadAll
          // and surfaces in rr.Err.
          auto n = src.Read(buf);
          if (!n) return base::Result<void>(n.error());
          if (*n == 0) break;
          w.Content.append(buf, *n);
        }
        out.Order.push_back(h.Name);
        // A repeated name overwrites the earlier content here, while Order above has already
        // recorded both.
        out.Entries[h.Name] = std::move(w);
        return base::Result<void>();
      });
  EXPECT_FALSE(rr.Err) << rr.Err.Message();
  out.Manifest = rr.Manifest;
  return out;
}

// Four records, of which the full test expects two in the manifest. The NS record at the apex has
// to show up in the list of dropped records instead.
const std::string kZone = R"($TTL 300
@ IN SOA ns1.example.com. admin.example.com. ( 1 7200 3600 1209600 3600 )
@ IN NS ns1.example.com.
www IN A 192.0.2.10
@ IN MX 10 mail.example.com.
)";

// The raw string keeps the backslashes, so the database names arrive escaped as in a real grant,
// and `bob\_wp` has to come out as wp. The USAGE line grants nothing, and bob_ro has no CREATE
// USER, so its hash stays empty.
const std::string kGrants = R"(
CREATE USER 'bob_wp'@'localhost' IDENTIFIED BY PASSWORD '*HASHWP';
GRANT USAGE ON *.* TO 'bob_wp'@'localhost';
GRANT ALL PRIVILEGES ON `bob\_wp`.* TO 'bob_wp'@'localhost';
GRANT SELECT ON `bob\_shop`.* TO 'bob_wp'@'localhost';
GRANT SELECT ON *.* TO 'bob_ro'@'%';
)";

// Every rule of the pass in one pkgacct archive.
std::vector<fb::Entry> FullBackup() {
  // The order of the entries matters: the expected warnings follow it, from the symlink www over
  // the path with ".." to the three odd dump names. An entry added or moved here may need a change
  // in that list.
  return fb::Cpanel(
      fb::CpmovePrefix("bob"),
      {
          fb::File("version", "pkgacct version: 11\n"),
          fb::File("cp/bob", "USER=bob\nDOMAIN=example.com\n"),
          fb::Dir("homedir/"),
          fb::File("homedir/public_html/index.html", "<p>hi</p>", 0640),
          fb::File("homedir/public_html/nomode.txt", "n", 0),
          fb::File("homedir/bin/tool", "#!/bin/sh\n", 04755),
          fb::Symlink("homedir/www", "public_html"),
          fb::Hardlink("homedir/public_html/again.html", "cpmove-bob/homedir/public_html/index.html"),
          fb::File("homedir/homedir/x", "nested"),
          fb::Dir("homedir/mail/example.com/info/"),
          fb::File("homedir/mail/example.com/info/cur/1.eml", "Subject: hi\n\nbody\n", 0600),
          fb::File("homedir/etc/example.com/shadow", "info:$6$salt$hash:19000::::::\nold:abcdefghijklm\n",
                   0640),
          fb::File("homedir/etc/example.com/aliases",
                   "sales: info@example.com, |/bin/x\n*: info@example.com\n"),
          fb::File("homedir/../../etc/cron.d/evil", "* * * * * root sh\n"),
          fb::File("mysql/bob_wp.sql", "CREATE TABLE t (i INT);\n", 0600),
          fb::File("mysql/bob_shop.sql", "CREATE TABLE s (i INT);\n"),
          fb::File("mysql/bob_.sql", "x"),
          fb::File("mysql/bob_a..b.sql", "x"),
          fb::File("mysql/x/y.sql", "x"),
          fb::File("mysql.sql", kGrants),
          fb::File("cron/bob", "old crontab\n"),
          fb::File("cron/bob2",
                   "MAILTO=a@b.c\n*/5 * * * * /usr/local/bin/ea-php81 /home/bob/cron.php\nbad line\n"),
          fb::File("sslcerts/example.com.crt", "CERT\n"),
          fb::File("sslcerts/example.com.cabundle", "CHAIN\n"),
          fb::File("sslkeys/example.com.key", "KEY\n"),
          fb::File("sslkeys/only.key", "LONEKEY\n"),
          fb::File("apache_tls/example.org/combined.pem", "PEM\n"),
          fb::File("dnszones/example.com.db", kZone),
          fb::File("dnszones/.db", "nothing"),
          fb::File("dnszones/broken.com.db", "www IN A 999.1.1.1\n"),
          fb::File(
              "userdata/main",
              "main_domain: example.com\naddon_domains:\n  addon.net: addon.example.com\n"
              "sub_domains:\n  - addon.example.com\n  - blog.example.com\nparked_domains:\n  - parked.org\n"),
          fb::File("userdata/blog.example.com",
                   "documentroot: /home/bob/public_html/blog\nphpversion: ea-php82\nhomedir: /home/bob\n"),
          fb::File("userdata/main.cache", "not: [yaml"),
          fb::File("addons", "addon.net=addon.example.com\n"),
          fb::File("sds", "addon.example.com\nblog.example.com\n"),
          fb::File("sds2", ""),
          fb::File("pds", "parked.org\n"),
          fb::File("meta/hostname", "old.host\n"),
          fb::Fifo("meta/fifo"),
      });
}

// Converts the wide fixture once and checks every product of that single run. The two assertions
// at the top stop the test before a missing manifest is dereferenced.
TEST(ConvertTest, FullBackup) {
  const Output out = ConvertBytes(FullBackup(), 0, "whm.example.net");
  ASSERT_FALSE(out.Conv.Err) << out.Conv.Err.Message();
  ASSERT_TRUE(out.Manifest);
  const archive::Manifest& m = *out.Manifest;
  const ConvertResult& r = out.Conv.Result;

  // ElementsAre fixes both number and order, so this also shows that the fifo, the broken YAML in
  // userdata/main.cache and the bad cron line raise no warning. The last message is matched by its
  // start only, leaving the zone parser's own wording free.
  EXPECT_THAT(out.Warnings, ElementsAre("cpanel.convert: skip non-regular www",
                                        "cpanel.convert: skip non-regular public_html/again.html",
                                        "cpanel.convert: skip unsafe path homedir/../../etc/cron.d/evil",
                                        "cpanel.convert: skip mysql/bob_ (empty after prefix strip)",
                                        "cpanel.convert: skip unsafe path mysql/bob_a..b.sql",
                                        "cpanel.convert: skip unsafe path mysql/x/y.sql",
                                        StartsWith("cpanel.convert: dns broken.com: ")));

  // Home files as regular entries with their permission bits; no directories or links.
  EXPECT_EQ(out.Entries.at("home/u99999/public_html/index.html").Mode & 07777, 0640U);
  // A mode of 0 in the backup would give a file its owner cannot read, so 0644 is expected in its
  // place.
  EXPECT_EQ(out.Entries.at("home/u99999/public_html/nomode.txt").Mode & 07777, 0644U);
  // The fixture has 04755. The mask 07777 keeps the setuid bit visible, so the comparison with
  // 0755 fails if that bit survives.
  EXPECT_EQ(out.Entries.at("home/u99999/bin/tool").Mode & 07777, 0755U);
  // Only the leading "homedir/" is the section name; a directory of the same name inside the home
  // has to keep its place.
  EXPECT_EQ(out.Entries.at("home/u99999/homedir/x").Content, "nested");
  // A mailbox's mail is in its own section, as in the panel's archives, not in the home.
  EXPECT_EQ(out.Entries.at("mail/example.com/info/cur/1.eml").Mode & 0777, 0600U);
  EXPECT_FALSE(out.Entries.contains("home/u99999/mail/example.com/info/cur/1.eml"));
  // The stored hash begins with $6$ and carries no scheme, so the scheme is put in front of it.
  // The text is compared byte for byte, which also fixes the field order and the compact form.
  EXPECT_EQ(out.Entries.at("mail/example.com/info/mailbox.json").Content,
            R"({"password_hash":"{SHA512-CRYPT}$6$salt$hash","quota_bytes":0})");
  // The mailbox "old" has no mail in the fixture and is known from the shadow file alone, yet it
  // gets its own entry.
  EXPECT_TRUE(out.Entries.contains("mail/example.com/old/mailbox.json"));
  // Being parsed for credentials does not take the shadow file out of the home: it is written
  // there as well, with its own mode.
  EXPECT_EQ(out.Entries.at("home/u99999/etc/example.com/shadow").Mode & 0777, 0640U);
  EXPECT_TRUE(out.Entries.contains("home/u99999/etc/example.com/aliases"));
  for (const auto& [name, _] : out.Entries) {
    // A trailing slash would be a directory entry, and the fixture has two directories that must
    // not come through.
    EXPECT_FALSE(name.ends_with("/")) << name;
    EXPECT_EQ(name.find(".."), name.starts_with("mariadb/") ? name.find("..") : std::string::npos) << name;
  }
  EXPECT_FALSE(out.Entries.contains("home/u99999/www"));

  // Dumps, kept files and the rest below extra/cpanel/.
  EXPECT_EQ(out.Entries.at("mariadb/wp.sql").Content, "CREATE TABLE t (i INT);\n");
  EXPECT_TRUE(out.Entries.contains("mariadb/shop.sql"));
  EXPECT_EQ(out.Entries.size(),
            out.Order.size());  // no entry twice
  // These files are kept as they were even where the conversion also parses them, as with
  // mysql.sql and the zone. cp/bob is the one that changes its name, to "cpuser", and
  // "dnszones/.db" is kept although no domain name is left before its suffix.
  for (const char* extra :
       {"mysql.sql", "cpuser", "sslcerts/example.com.crt", "sslkeys/only.key",
        "apache_tls/example.org/combined.pem", "dnszones/example.com.db", "dnszones/.db", "userdata/main",
        "userdata/blog.example.com", "addons", "sds", "sds2", "pds", "meta/hostname", "version"}) {
    EXPECT_TRUE(out.Entries.contains("extra/cpanel/" + std::string(extra))) << extra;
  }
  EXPECT_FALSE(out.Entries.contains("extra/cpanel/cron/bob2"));
  EXPECT_FALSE(out.Entries.contains("extra/cpanel/meta/fifo"));

  // The manifest.
  EXPECT_EQ(m.SchemaVersion, "1.2");
  // The server is the host handed to Convert, not the "old.host" that the backup carries in
  // meta/hostname.
  EXPECT_EQ(m.SourceServer, (archive::Source{"whm.example.net", "", "cpanel-import"}));
  // The real user name survives, while the ids and the home directory are the placeholders.
  EXPECT_EQ(m.Account.Username, "bob");
  EXPECT_EQ(m.Account.UID, 99999U);
  EXPECT_EQ(m.Account.GID, 99999U);
  EXPECT_EQ(m.Account.HomeDir, "/home/u99999");
  EXPECT_THAT(m.ComponentsIncluded,
              ElementsAre("files", "databases", "mail", "mail_aliases", "crons", "dns", "ssl"));
  // The fixture names five domains, but addon.example.com only backs addon.net and is not listed
  // as a subdomain of its own, which leaves four.
  ASSERT_EQ(m.Domains.size(), 4U);
  EXPECT_EQ(m.Domains[0], (archive::Domain{"example.com", "primary", "", "public_html", "8.3", false}));
  // No userdata file describes addon.net, so its document root is made from its name and its PHP
  // version is the same 8.3 that the other domains without a setting get.
  EXPECT_EQ(m.Domains[1],
            (archive::Domain{"addon.net", "addon", "example.com", "public_html/addon.net", "8.3", false}));
  // The values come from userdata/blog.example.com: /home/bob/public_html/blog loses the home
  // directory /home/bob, and ea-php82 becomes 8.2.
  EXPECT_EQ(m.Domains[2], (archive::Domain{"blog.example.com", "subdomain", "example.com", "public_html/blog",
                                           "8.2", false}));
  EXPECT_EQ(m.Domains[3],
            (archive::Domain{"parked.org", "parked", "example.com", "public_html", "8.3", false}));

  ASSERT_EQ(m.DBs.size(), 2U);
  // The databases stand in the order of their dumps in the backup; sorted by name, shop would come
  // first.
  EXPECT_EQ(m.DBs[0].Name, "wp");
  EXPECT_EQ(m.DBs[0].Engine, "mariadb");
  EXPECT_EQ(m.DBs[0].DumpFile, "mariadb/wp.sql");
  // The length of the dump "CREATE TABLE t (i INT);" with its line end: 23 + 1 = 24 bytes.
  EXPECT_EQ(m.DBs[0].SizeBytes, 24);
  // A grant on *.* belongs to no single database. Its user is expected with the first database
  // only, so the second one lists just wp.
  const archive::DBUser ro{"ro", "%", "", "", {{"*", "SELECT"}}};
  // Both databases carry this user with its full list of grants, not only the grant that concerns
  // them.
  const archive::DBUser wp{"wp", "localhost", "*HASHWP", "", {{"wp", "ALL PRIVILEGES"}, {"shop", "SELECT"}}};
  EXPECT_THAT(m.DBs[0].Users, ElementsAre(ro, wp));
  EXPECT_THAT(m.DBs[1].Users, ElementsAre(wp));
  EXPECT_EQ(r.MultiUserGrantsCount, 1);

  // The hash of "old" has 13 characters and no scheme, which ParseShadow reports as DES-CRYPT and
  // not importable. It is therefore kept without a scheme in front, and the mailbox appears in
  // NeedsReset.
  EXPECT_THAT(m.Mailboxes, ElementsAre(archive::Mailbox{"example.com", "info", "{SHA512-CRYPT}$6$salt$hash",
                                                        0, "mail/example.com/info", 0},
                                       archive::Mailbox{"example.com", "old", "abcdefghijklm", 0,
                                                        "mail/example.com/old", 0}));
  EXPECT_THAT(r.NeedsReset, ElementsAre("example.com/old"));
  // Of the two targets of "sales" the address stays and the pipe is dropped with a note. The "*"
  // line turns into an alias with an empty local part.
  EXPECT_THAT(m.MailAliases, ElementsAre(archive::MailAlias{"example.com", "sales", {"info@example.com"}},
                                         archive::MailAlias{"example.com", "", {"info@example.com"}}));
  EXPECT_THAT(r.DroppedAliases, ElementsAre("pipe target dropped for sales@example.com: |/bin/x"));

  ASSERT_EQ(m.Crons.size(), 1U);
  // The versioned interpreter /usr/local/bin/ea-php81 is split into a plain "php" and the version
  // 8.1, while the script path keeps the old home /home/bob.
  EXPECT_EQ(m.Crons[0].Command, "php /home/bob/cron.php");
  EXPECT_EQ(m.Crons[0].PHPVersion, "8.1");
  EXPECT_EQ(r.CronEntries, 1);
  // The MAILTO line is neither a job nor an invalid line. The text of cron/bob does not appear
  // either: with cron/bob2 present, only the latter's lines count.
  ASSERT_EQ(r.InvalidCrons.size(), 1U);
  EXPECT_EQ(r.InvalidCrons[0].Raw, "bad line");

  ASSERT_EQ(m.DNSZones.size(), 1U);
  EXPECT_EQ(m.DNSZones[0].File, "dns/example.com.json");
  EXPECT_EQ(m.DNSZones[0].Records.size(), 2U);
  // The zone file holds a single zone object, so it is wrapped in a "dns_zones" list to let the
  // manifest's own decoder read it. Comparing the result with the manifest shows that both carry
  // the same records.
  auto zone_json = base::json::Unmarshal<archive::Manifest>(
      R"({"dns_zones":[)" + out.Entries.at("dns/example.com.json").Content + "]}");
  ASSERT_TRUE(zone_json);
  EXPECT_EQ(zone_json->DNSZones[0], m.DNSZones[0]);
  EXPECT_EQ(out.Entries.at("dns/example.com.json").Content.find('\n'), std::string::npos);
  EXPECT_EQ(out.Entries.at("dns/example.com.json").Mode & 0777, 0644U);
  EXPECT_THAT(r.DroppedDNSRecords,
              ElementsAre("example.com NS apex records dropped (replaced by Vestrion NS)"));
  EXPECT_EQ(r.DNSZonesParsed, 1);
  EXPECT_EQ(r.DNSRecordsParsed, 2);

  // A key without a certificate (only.key) and the combined.pem of example.org lead to no entry
  // here; both are just kept below extra/cpanel/.
  ASSERT_EQ(m.SSL.size(), 1U);
  EXPECT_EQ(m.SSL[0].Domain, "example.com");
  EXPECT_EQ(m.SSL[0].CertFile, "ssl/example.com.pem");
  EXPECT_EQ(m.SSL[0].KeyFile, "ssl/example.com.key");
  // The certificate has to come first and the CA bundle after it, the order in which TLS servers
  // expect a chain file.
  EXPECT_EQ(out.Entries.at("ssl/example.com.pem").Content, "CERT\nCHAIN\n");
  EXPECT_EQ(out.Entries.at("ssl/example.com.key").Content, "KEY\n");
  EXPECT_EQ(out.Entries.at("ssl/example.com.key").Mode & 0777, 0600U);
  EXPECT_EQ(r.SSLCertsCount, 1);
  // The text "CERT" is no certificate from which an expiry could be read, and it is not counted as
  // expired.
  EXPECT_EQ(r.ExpiredSSLCount, 0);

  EXPECT_EQ(r.Username, "bob");
  EXPECT_EQ(r.MainDomain, "example.com");
  // A zone's name joins the domains seen even when the zone does not parse.
  EXPECT_THAT(r.Domains, UnorderedElementsAre("example.com", "addon.net", "blog.example.com", "parked.org",
                                              "broken.com"));
  EXPECT_THAT(r.Databases, UnorderedElementsAre("wp", "shop"));
  EXPECT_THAT(r.Mailboxes, UnorderedElementsAre("example.com/info", "example.com/old"));
  EXPECT_EQ(r.DomainCounts,
            (std::map<std::string, int64_t>{{"addon", 1}, {"parked", 1}, {"primary", 1}, {"subdomain", 1}}));
  EXPECT_EQ(r.WarningsCount, 0);
  // Gives the index of a name in the writing order. A name that is absent yields the size of the
  // list, so a comparison only means something for names known to be present.
  const auto pos = [&](std::string_view name) {
    return std::ranges::find(out.Order, name) - out.Order.begin();
  };
  // meta/hostname is the last regular file of the fixture, so the zone's JSON is written only
  // after the backup has been passed through.
  EXPECT_GT(pos("dns/example.com.json"), pos("extra/cpanel/meta/hostname"));
}

// The user comes from the archive prefix here, so the filler and the crontab are the only bytes
// that count.
TEST(ConvertTest, ByteCapAtAndPastItsBoundary) {
  const auto backup = [](int64_t first) {
    return fb::Cpanel(fb::CpmovePrefix("bob"),
                      {fb::Filler("homedir/a", first), fb::File("cron/bob", "0 1 * * * x\n")});
  };
  // The length of "0 1 * * * x" with its line end. The crontab is parsed and not copied into the
  // home, yet its bytes count: 988 + 12 = 1000 still fits, 989 + 12 = 1001 does not.
  const int64_t cron = 12;
  EXPECT_FALSE(ConvertBytes(backup(1000 - cron), 1000).Conv.Err);
  const Output past = ConvertBytes(backup(1000 - cron + 1), 1000);
  EXPECT_TRUE(past.Conv.Err.Is(ErrMaxBytes));
  // The first file alone is over the limit, and none of its bytes may be counted as copied.
  const Output first = ConvertBytes(backup(1001), 1000);
  ASSERT_TRUE(first.Conv.Err.Is(ErrMaxBytes));
  EXPECT_EQ(first.Conv.Err.Message(), "cpanel.convert: max bytes exceeded");
  EXPECT_EQ(first.Conv.Result.BytesCopied, 0);
  // A limit of 0 switches the check off, so 5000 + 12 bytes pass and are all counted.
  EXPECT_FALSE(ConvertBytes(backup(5000), 0).Conv.Err);
  EXPECT_EQ(ConvertBytes(backup(5000), 0).Conv.Result.BytesCopied, 5000 + cron);
}

TEST(ConvertTest, Failures) {
  // No user name anywhere.
  const Output anon = ConvertBytes({fb::File("homedir/a", "x"), fb::File("version", "1")});
  EXPECT_EQ(anon.Conv.Err.Message(), "cpanel.convert: could not determine cPanel username from archive");
  // A cp/ file alone names the user.
  const Output cp = ConvertBytes({fb::File("cp/alice", "USER=alice\n"), fb::File("homedir/a", "x")});
  ASSERT_FALSE(cp.Conv.Err);
  EXPECT_EQ(cp.Manifest->Account.Username, "alice");
  EXPECT_EQ(cp.Manifest->SourceServer, (archive::Source{"", "", "cpanel-import"}));
  // Plain tar: the gzip error and no result.
  const Output plain = ConvertBytes(FullBackup(), 0, "", fb::Compression::kNone);
  // The gzip layer fails before a tar header is read, which is why not even the user name is
  // known.
  EXPECT_THAT(plain.Conv.Err.Message(), StartsWith("cpanel.convert: gzip: "));
  EXPECT_EQ(plain.Conv.Result.Username, "");
  // A held file over its cap fails the conversion instead of writing a cut copy.
  const Output shadow = ConvertBytes(
      fb::Cpanel(fb::CpmovePrefix("bob"), {fb::Filler("homedir/etc/example.com/shadow", kMaxHeldBytes + 1)}));
  EXPECT_TRUE(shadow.Conv.Err);
  // A damaged stream.
  auto bytes = fb::Build(FullBackup(), fb::Compression::kNone);
  // The tar is cut first and compressed afterwards, so the gzip stream is complete and the error
  // has to come from the tar layer. 3000 is no multiple of the 512-byte tar block, so the cut
  // falls inside a block.
  archive::StringSource in(*fb::Gzip(bytes->substr(0, 3000)));
  archive::StringSink sink;
  // Convert is called directly because ConvertBytes can only build whole archives. The null
  // callback shows that warnings may go unheard.
  const Conversion cut = Convert(in, sink, "", 0, nullptr);
  EXPECT_THAT(cut.Err.Message(), StartsWith("cpanel.convert: tar: "));
}

// The backup is the tenant's: its mail paths may name anything. Only files below a valid
// "mail/<domain>/<local part>/" reach a mailbox's section, and no entry leaves its place.
TEST(ConvertTest, HostileMailPathsReachOnlyTheirOwnMailboxes) {
  const Output out = ConvertBytes(fb::Cpanel(
      fb::CpmovePrefix("bob"),
      {
          fb::File("cp/bob", "USER=bob\nDOMAIN=example.com\n"),
          fb::File("homedir/etc/example.com/shadow", "info:$2y$05$abc\n../../u2:$6$x$y\n"),
          fb::File("homedir/mail/example.com/info/cur/1.eml", "one"),
          fb::File("/homedir/mail/example.com/info/cur/2.eml", "two"),
          fb::File("homedir/mail/example.com/../../../../etc/passwd", "x"),
          fb::File("homedir/mail/example.com/info/../../other.org/box/cur/3.eml", "x"),
          fb::Symlink("homedir/mail/example.com/info/new", "/home/u2/Maildir/example.com/info/new"),
          fb::Symlink("homedir/mail/example.com/link", "/home/u2/Maildir"),
          fb::Hardlink("homedir/mail/example.com/info/cur/4.eml", "/etc/shadow"),
          fb::File("homedir/mail/example.com/info/mailbox.json", R"({"password_hash":"{PLAIN}x"})"),
          fb::File("homedir/mail/EXAMPLE.com/info/cur/5.eml", "upper"),
          fb::File("homedir/mail/.Sent/cur/6.eml", "own folder"),
          fb::File("homedir/mail/cur/7.eml", "own inbox"),
          fb::File("homedir/mail/orphan.net/box/new/8.eml", "eight"),
      }));
  ASSERT_FALSE(out.Conv.Err) << out.Conv.Err.Message();
  std::vector<std::string> mail;
  for (const auto& [name, _] : out.Entries) {
    EXPECT_EQ(name.find(".."), std::string::npos) << name;
    if (name.starts_with("mail/")) mail.push_back(name);
  }
  // The list is exact, so the links and the paths with ".." must leave nothing here.
  // orphan.net/box gets a mailbox.json although no shadow file mentions it, because it has mail.
  EXPECT_THAT(mail,
              UnorderedElementsAre("mail/example.com/info/cur/1.eml", "mail/example.com/info/mailbox.json",
                                   "mail/orphan.net/box/new/8.eml", "mail/orphan.net/box/mailbox.json"));
  // The backup brings a mailbox.json of its own with a {PLAIN} password. The entry must hold the
  // hash from the shadow file instead, and $2y$ is written with the scheme BLF-CRYPT.
  EXPECT_EQ(out.Entries.at("mail/example.com/info/mailbox.json").Content,
            R"({"password_hash":"{BLF-CRYPT}$2y$05$abc","quota_bytes":0})");
  // An absolute name is not the home's: it is set aside with the files no step reads.
  for (const auto& [name, _] : out.Entries) {
    if (name.ends_with("/2.eml")) {
      EXPECT_TRUE(name.starts_with("extra/cpanel/")) << name;
    }
  }
  // Names that are no mailbox's stay in the home, where they were.
  for (const char* home : {"mail/EXAMPLE.com/info/cur/5.eml", "mail/.Sent/cur/6.eml", "mail/cur/7.eml"})
    EXPECT_TRUE(out.Entries.contains("home/u99999/" + std::string(home))) << home;
  // A mailbox the shadow does not list keeps its mail and waits for a password.
  ASSERT_TRUE(out.Manifest);
  // Mailboxes from the shadow file come first, then those known only by their mail. A lone "!" is
  // no bcrypt hash, so no password matches it until a new one is set.
  EXPECT_THAT(
      out.Manifest->Mailboxes,
      ElementsAre(
          archive::Mailbox{"example.com", "info", "{BLF-CRYPT}$2y$05$abc", 0, "mail/example.com/info", 0},
          archive::Mailbox{"example.com", "../../u2", "{SHA512-CRYPT}$6$x$y", 0, "mail/example.com/../../u2",
                           0},
          archive::Mailbox{"orphan.net", "box", "{BLF-CRYPT}!", 0, "mail/orphan.net/box", 0}));
  EXPECT_THAT(out.Conv.Result.NeedsReset, ElementsAre("orphan.net/box"));
}

// Three short backups: a WHM prefix that names the user, a certificate without a chain, and
// entries without any prefix.
TEST(ConvertTest, WHMPrefixAndUnprefixedDumps) {
  const Output whm =
      ConvertBytes(fb::Cpanel(fb::WHMPrefix("bob"), {fb::File("mysql/bob_wp.sql", "x"),
                                                     fb::File("apache_tls/a.com/certificates", "CERT"),
                                                     fb::File("apache_tls/a.com/a.key", "KEY")}));
  ASSERT_FALSE(whm.Conv.Err) << whm.Conv.Err.Message();
  EXPECT_EQ(whm.Manifest->Account.Username, "bob");
  EXPECT_TRUE(whm.Entries.contains("mariadb/wp.sql"));
  // A file of another suffix in apache_tls/ is kept below extra/ but is no certificate.
  EXPECT_TRUE(whm.Entries.contains("extra/cpanel/apache_tls/a.com/certificates"));
  // The key a.key alone does not make an entry, as nothing beside it was taken for a certificate.
  EXPECT_TRUE(whm.Manifest->SSL.empty());
  const Output no_chain =
      ConvertBytes(fb::Cpanel(fb::CpmovePrefix("bob"), {fb::File("sslcerts/a.com.crt", "CERT"),
                                                        fb::File("sslkeys/a.com.key", "KEY")}));
  ASSERT_FALSE(no_chain.Conv.Err);
  // With no bundle to append, the certificate is written unchanged, without an added line end.
  EXPECT_EQ(no_chain.Entries.at("ssl/a.com.pem").Content, "CERT");
  // Without a prefix the database keeps its whole name.
  const Output bare = ConvertBytes({fb::File("cp/bob", "USER=bob\n"), fb::File("mysql/bob_wp.sql", "x")});
  ASSERT_FALSE(bare.Conv.Err) << bare.Conv.Err.Message();
  EXPECT_TRUE(bare.Entries.contains("mariadb/bob_wp.sql"));
  // "files" is listed although this backup has no file of a home directory.
  EXPECT_THAT(bare.Manifest->ComponentsIncluded, ElementsAre("files", "databases"));
}

}  // namespace
}  // namespace vestrion::cpanel
