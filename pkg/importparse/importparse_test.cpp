#include "pkg/importparse/importparse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace vestrion::importparse {
namespace {

using archive::CronEntryRef;
using archive::DNSRecordRef;
using archive::MailAlias;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// --- Crontab ----------------------------------------------------------------------------------

TEST(CrontabTest, EnvironmentAndCommentLinesAreSkippedAndInterpreterRewritten) {
  auto got = ParseCrontab(
      "MAILTO=\"ops@example.com\"\nSHELL=/bin/bash\n# nightly\n"
      "*/5 * * * * /usr/local/bin/ea-php81 /home/bob/public_html/cron.php\r\n");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(got->Entries,
              ElementsAre(CronEntryRef{"*/5 * * * *", "php /home/bob/public_html/cron.php", "", "", "8.1"}));
  EXPECT_TRUE(got->Invalid.empty());
}

TEST(CrontabTest, InterpreterTable) {
  struct Case {
    std::string Line;
    std::string Command;
    std::string Version;
    std::string Comment;
  };
  const std::string unsupported74 = "[imported from PHP 7.4 — unsupported, using account default]";
  const Case cases[] = {
      {"0 1 * * * /opt/cpanel/ea-php82/root/usr/bin/php-cgi -q x.php", "php -q x.php", "8.2", ""},
      {"0 1 * * * /opt/cpanel/ea-php83/root/usr/bin/php x.php", "php x.php", "8.3", ""},
      {"0 1 * * * /opt/alt/php74/usr/bin/php -d a=b x.php", "php -d a=b x.php", "", unsupported74},
      {"0 1 * * * /usr/local/php84/bin/php-cgi x", "php x", "8.4", ""},
      {"0 1 * * * /usr/local/bin/php81 x", "php x", "8.1", ""},
      {"0 1 * * * /usr/bin/php8.2 x", "php x", "8.2", ""},
      {"0 1 * * * /usr/bin/php-cgi7.4 x", "php x", "", unsupported74},
      {"0 1 * * * /usr/bin/php-cgi83 x", "php x", "8.3", ""},
      // \b after the digits: a longer word is no interpreter path.
      {"0 1 * * * /usr/local/bin/php81x y", "/usr/local/bin/php81x y", "", ""},
      {"0 1 * * * /usr/bin/php x", "/usr/bin/php x", "", ""},
      {"@daily  /usr/bin/php8.2 /home/bob/a.php", "php /home/bob/a.php", "8.2", ""},
  };
  for (const Case& c : cases) {
    auto got = ParseCrontab(c.Line);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->Entries.size(), 1U) << c.Line;
    EXPECT_EQ(got->Entries[0].Command, c.Command) << c.Line;
    EXPECT_EQ(got->Entries[0].PHPVersion, c.Version) << c.Line;
    EXPECT_EQ(got->Entries[0].Comment, c.Comment) << c.Line;
  }
}

TEST(CrontabTest, SplitsAndRefusals) {
  auto got = ParseCrontab(
      "  @daily  /usr/bin/php8.2 /x.php  \n"
      "1 2 3 4 cmd\n"
      "61 * * * * cmd\n"
      "@hourly\n"
      "@weekly\tcmd\n"
      "=x 1 * * * * y\n"
      "A B=1 * * * * z\n"
      "1\t2  3 4 5   run  it  \n");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Entries.size(), 3U);
  EXPECT_EQ(got->Entries[0].Schedule, "@daily");
  EXPECT_EQ(got->Entries[0].Command, "php /x.php");
  EXPECT_EQ(got->Entries[1].Schedule, "@weekly");
  EXPECT_EQ(got->Entries[2].Schedule, "1\t2  3 4 5");
  EXPECT_EQ(got->Entries[2].Command, "run  it");
  ASSERT_EQ(got->Invalid.size(), 5U);
  EXPECT_EQ(got->Invalid[0].Raw, "1 2 3 4 cmd");
  EXPECT_EQ(got->Invalid[0].Reason, "could not split schedule + command");
  EXPECT_THAT(got->Invalid[1].Reason, StartsWith("schedule: "));
  EXPECT_EQ(got->Invalid[2].Reason, "could not split schedule + command");
  // Not environment lines (a leading "=", a name cut by a blank before its "="): they are
  // split as schedule lines and refused there.
  EXPECT_EQ(got->Invalid[3].Raw, "=x 1 * * * * y");
  EXPECT_THAT(got->Invalid[3].Reason, StartsWith("schedule: "));
  EXPECT_THAT(got->Invalid[4].Reason, StartsWith("schedule: "));
}

TEST(CrontabTest, OverlongLineFailsTheWholeText) {
  const std::string text = "0 1 * * * ok\n" + std::string(kMaxLineBytes + 1, 'x') + "\n";
  auto got = ParseCrontab(text);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrLineTooLong));
  EXPECT_TRUE(ParseCrontab("0 1 * * * " + std::string(kMaxLineBytes - 10, 'x')));
}

// --- Zones ------------------------------------------------------------------------------------

constexpr std::string_view kZone = R"($TTL 300
@ IN SOA ns1.example.com. admin.example.com. ( 1 7200 3600 1209600 3600 )
@ IN NS ns1.example.com.
  IN NS ns2.example.com.
www 600 IN A 192.0.2.10
@ IN MX 10 Mail.Example.com.
_sip._tcp IN SRV 10 20 5060 sip.example.com.
10 IN PTR host.example.com.
)";

TEST(ZoneTest, ImportedTypesNotesAndApexNS) {
  for (const std::string_view name : {"example.com", "Example.COM."}) {
    auto got = ParseBINDZone(name, kZone);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Ref.Name, "example.com");
    EXPECT_EQ(got->Ref.File, "");
    EXPECT_THAT(got->Ref.Records,
                ElementsAre(DNSRecordRef{"www", "A", "192.0.2.10", 600, 0},
                            DNSRecordRef{"@", "MX", "Mail.Example.com.", 300, 10},
                            DNSRecordRef{"_sip._tcp", "SRV", "20 5060 sip.example.com.", 300, 10}));
    EXPECT_THAT(got->Dropped, ElementsAre("10.example.com. PTR (unsupported type)",
                                          "example.com NS apex records dropped (replaced by Vestrion NS)"));
  }
}

TEST(ZoneTest, ContentByType) {
  auto got = ParseBINDZone("example.com", R"($ORIGIN example.com.
sub IN NS ns.other.net.
v6 IN AAAA 2001:db8:0:0:0:0:0:1
alias IN CNAME www
txt IN TXT "v=spf1 " "-all"
@ IN CAA 0 issue "letsencrypt.org"
@ IN CAA 128 iodef "mailto:a\"b@example.com"
Deep.Sub IN A 192.0.2.1
other.net. IN A 192.0.2.2
example.com.evil.net. IN A 192.0.2.3
)");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_THAT(got->Ref.Records,
              ElementsAre(DNSRecordRef{"sub", "NS", "ns.other.net.", 3600, 0},
                          DNSRecordRef{"v6", "AAAA", "2001:db8::1", 3600, 0},
                          DNSRecordRef{"alias", "CNAME", "www.example.com.", 3600, 0},
                          DNSRecordRef{"txt", "TXT", "v=spf1 -all", 3600, 0},
                          DNSRecordRef{"@", "CAA", "0 issue \"letsencrypt.org\"", 3600, 0},
                          DNSRecordRef{"@", "CAA", "128 iodef \"mailto:a\\\"b@example.com\"", 3600, 0},
                          DNSRecordRef{"deep.sub", "A", "192.0.2.1", 3600, 0},
                          DNSRecordRef{"other.net", "A", "192.0.2.2", 3600, 0},
                          DNSRecordRef{"example.com.evil.net", "A", "192.0.2.3", 3600, 0}));
  EXPECT_TRUE(got->Dropped.empty());
}

TEST(ZoneTest, IncludeAndSyntaxErrorsFailTheZone) {
  for (const std::string_view text : {"$INCLUDE /etc/passwd\nwww IN A 192.0.2.1\n",
                                      "www IN A 192.0.2.1\n$INCLUDE other.zone example.com.\n",
                                      "www IN A 999.1.1.1\n", "www IN MX notanumber mail.\n"}) {
    auto got = ParseBINDZone("example.com", text);
    ASSERT_FALSE(got) << text;
    EXPECT_THAT(got.error().Message(), StartsWith("cpanel.bind: parse example.com: ")) << text;
  }
  auto empty = ParseBINDZone("example.com", "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Ref.Records.empty());
}

// --- Aliases ----------------------------------------------------------------------------------

TEST(AliasesTest, CatchAllPipesAndPseudoTargets) {
  auto got = ParseAliases("example.com",
                          "# aliases\n"
                          "*: bob@example.com\n"
                          "sales: ann@example.com, |/home/bob/bin/x, \"|/bin/y\",  Carl@Other.net ,\n"
                          "info: :fail: no such user\n"
                          "junk: :FAIL:\n"
                          "Example.COM: root\n"
                          "nocolon\n"
                          ": x\n"
                          "empty:\n"
                          "only: |/bin/z\n");
  ASSERT_TRUE(got);
  EXPECT_THAT(got->Aliases,
              ElementsAre(MailAlias{"example.com", "", {"bob@example.com"}},
                          MailAlias{"example.com", "sales", {"ann@example.com", "Carl@Other.net"}},
                          MailAlias{"example.com", "info", {":fail: no such user"}},
                          MailAlias{"example.com", "", {"root"}}));
  EXPECT_THAT(got->Dropped, ElementsAre("pipe target dropped for sales@example.com: |/home/bob/bin/x",
                                        "pipe target dropped for sales@example.com: \"|/bin/y\"",
                                        "pseudo-target (:FAIL:) for junk@example.com", "no colon: nocolon",
                                        "pipe target dropped for only@example.com: |/bin/z"));
}

// --- Certificates -----------------------------------------------------------------------------

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// MakeCert signs a certificate for example.com by an issuer named issuer_cn, valid until
// not_after (seconds since the epoch).
std::string MakeCert(const std::string& issuer_cn, int64_t not_after) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Free> x(X509_new());
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  ASN1_TIME_set(X509_getm_notBefore(x.get()), 1000000000);
  ASN1_TIME_set(X509_getm_notAfter(x.get()), static_cast<time_t>(not_after));
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("example.com"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(x.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(issuer_cn.c_str()), -1, -1, 0);
  X509_set_pubkey(x.get(), key.get());
  X509_sign(x.get(), key.get(), EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

TEST(SSLBundleTest, JoinsChainAndReadsTheLeaf) {
  const base::Time now = base::Time::FromUnix(1800000000);
  const std::string leaf = MakeCert("Test CA R3", 1900000000);
  const std::string chain = MakeCert("Root", 1900000000);
  std::string no_newline = leaf;
  no_newline.pop_back();

  auto got = BuildSSLBundle("example.com",
                            "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + no_newline,
                            chain, "KEY", now);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Cert, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + leaf + chain);
  EXPECT_EQ(got->Key, "KEY");
  EXPECT_EQ(got->Domain, "example.com");
  EXPECT_EQ(got->Issuer, "Test CA R3");
  EXPECT_EQ(got->NotAfter, base::Time::FromUnix(1900000000));
  EXPECT_FALSE(got->Expired);

  auto alone = BuildSSLBundle("a", leaf, "", "KEY", now);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->Cert, leaf);

  auto expired = BuildSSLBundle("b", MakeCert("Old CA", 1700000000), "", "KEY", now);
  ASSERT_TRUE(expired);
  EXPECT_TRUE(expired->Expired);
  EXPECT_EQ(expired->Issuer, "Old CA");
}

TEST(SSLBundleTest, UnreadableLeafAndMissingParts) {
  auto garbage = BuildSSLBundle("c", "not a certificate", "", "KEY");
  ASSERT_TRUE(garbage);
  EXPECT_EQ(garbage->Issuer, "");
  EXPECT_TRUE(garbage->NotAfter.IsZero());
  EXPECT_FALSE(garbage->Expired);
  auto broken =
      BuildSSLBundle("c", "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n", "", "K");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->Issuer, "");
  for (auto [cert, key] : {std::pair{"", "K"}, std::pair{"C", ""}}) {
    auto missing = BuildSSLBundle("d", cert, "", key);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(), "cpanel.ssl: cert or key missing");
  }
}

}  // namespace
}  // namespace vestrion::importparse
