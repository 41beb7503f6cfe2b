/*
 * Checks the record parsers on short literal texts, then the domain list built from hand-filled
 * inputs. The parser tests concentrate on which value wins when keys repeat, what is skipped and
 * what is an error. EmitDomains is compared as a whole ordered list, so its grouping, sorting and
 * duplicate handling are tested together with the fields. The tests are independent of each other
 * and of any files on disk.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/cpanel/cpanel.h"

namespace vestrion::cpanel {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

TEST(CPUserTest, FirstDomainLastUserAndDNSLines) {
  auto u = ParseCPUser(
      "# account\nDOMAIN=example.com\nMAIN_DOMAIN=other.com\nUSER=first\nUSER=bob\r\n"
      "DNS=example.com\nDNS1=addon.com\nDNS2=\nDNS3 = sub.example.com \n=nokey\nnoequals\n"
      "IP=192.0.2.1\nCONTACTEMAIL=a@b.c\nPLAN=gold\nSTARTDATE=1700000000\n");
  ASSERT_TRUE(u);
  // DOMAIN comes first and so beats MAIN_DOMAIN, while for USER the last line wins.
  EXPECT_EQ(u->MainDomain, "example.com");
  EXPECT_EQ(u->Username, "bob");
  // The empty DNS2 is missing here, yet must still be found in Raw below.
  EXPECT_THAT(u->DNS, ElementsAre("example.com", "addon.com", "sub.example.com"));
  EXPECT_EQ(u->IP, "192.0.2.1");
  EXPECT_EQ(u->Plan, "gold");
  EXPECT_EQ(u->Raw.at("DNS2"), "");
  EXPECT_FALSE(u->Raw.contains(""));
  // The line is 70005 bytes long, over the 65536 limit, and the whole parse must fail.
  EXPECT_FALSE(ParseCPUser("USER=" + std::string(70000, 'x')));
}

TEST(RecordsTest, RebaseDocroot) {
  struct Case {
    std::string Docroot, Home, Want;
  };
  // The third and fourth rows contrast the account's own home with another one under /home; both
  // end up relative. /home/alice has nothing after the account name and stays absolute.
  const Case cases[] = {
      {"", "/home/bob", ""},
      {"/home/bob", "/home/bob", ""},
      {"/home/bob/public_html/shop", "/home/bob", "public_html/shop"},
      {"/home/alice/public_html", "/home/bob", "public_html"},
      {"/home/alice", "/home/bob", "/home/alice"},
      {"/var/www/site", "/home/bob", "/var/www/site"},
      {"public_html", "", "public_html"},
  };
  for (const Case& c : cases) EXPECT_EQ(RebaseDocroot(c.Docroot, c.Home), c.Want) << c.Docroot;
}

TEST(RecordsTest, NormalisePHPVersion) {
  // php811 pins the rule that longer digit runs split after the second character. ea-alt-php83
  // needs two vendor prefixes removed, and a lone 7 gets no dot.
  const std::pair<std::string, std::string> cases[] = {
      {"ea-php74", "7.4"}, {"alt-php81", "8.1"},   {"php8.2", "8.2"},       {"8.3", "8.3"}, {"7", "7"},
      {"php811", "81.1"},  {"  EA-PHP82 ", "8.2"}, {"ea-alt-php83", "8.3"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalisePHPVersion(in), want) << in;
}

TEST(RecordsTest, UserdataYAML) {
  // Includes an unknown key, which must be ignored, and an explicit empty list.
  auto m = ParseMain(
      "---\naddon_domains:\n  addon.com: addon.example.com\nmain_domain: example.com\n"
      "parked_domains: []\nsub_domains:\n  - addon.example.com\n  - blog.example.com\nother: 1\n");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->MainDomain, "example.com");
  EXPECT_EQ(m->AddonDomains.at("addon.com"), "addon.example.com");
  EXPECT_THAT(m->SubDomains, ElementsAre("addon.example.com", "blog.example.com"));
  EXPECT_TRUE(m->ParkedDomains.empty());

  auto d = ParseDomain("documentroot: /home/bob/public_html\nphpversion: ea-php81\nhomedir: /home/bob\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->DocumentRoot, "/home/bob/public_html");
  EXPECT_EQ(d->PHPVersion, "ea-php81");

  // Broken syntax here and valid YAML of the wrong shape below must both come back as errors under
  // the parser's own prefix.
  auto bad = ParseMain("sub_domains: {a: [}\n");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("cpanel.userdata: parse main: "));
  auto shape = ParseDomain("- a list\n");
  ASSERT_FALSE(shape);
  EXPECT_THAT(shape.error().Message(), StartsWith("cpanel.userdata: parse domain: "));
}

TEST(RecordsTest, FlatFiles) {
  // "=v" is stored under the empty key, "noeq" is skipped and the later a.com replaces the first.
  EXPECT_EQ(ParseKeyValueFile(" a.com = sub.example.com\n# c\nnoeq\n=v\na.com=later\n"),
            (std::map<std::string, std::string>{{"", "v"}, {"a.com", "later"}}));
  EXPECT_THAT(ParseFlatList("x.com\n\n # no\n y.com \n"), ElementsAre("x.com", "y.com"));
}

// The default version equals the emitter's fallback, so a row names a version only where a config
// supplies one.
archive::Domain D(std::string name, std::string type, std::string parent, std::string docroot,
                  std::string php = "8.3") {
  return {std::move(name), std::move(type), std::move(parent), std::move(docroot), std::move(php), false};
}

TEST(EmitDomainsTest, GroupsParentsAndDocroots) {
  DomainInputs in;
  in.MainDomain = "example.com";
  // The second addon name holds a slash and a double dot to exercise the path clean-up: its root
  // must be public_html/bad__name.
  in.Addons = {{"shop.net", "shop.example.com"}, {"bad/..name", "bad.example.com"}};
  // shop.example.com backs an addon and must vanish from the output. a.blog.example.com tests the
  // longest parent, x.shop.net an addon as parent, and elsewhere.org the fallback to the main
  // domain.
  in.Subdomains = {{"shop.example.com", ""},
                   {"blog.example.com", "/home/bob/blog"},
                   {"a.blog.example.com", ""},
                   {"x.shop.net", ""},
                   {"elsewhere.org", ""}};
  // shop.net is already listed as an addon and parked.org appears twice, so just one parked entry
  // may result.
  in.Parked = {"shop.net", "parked.org", "parked.org"};
  // blog.example.com has a config with an empty root, so its version must come from the config but
  // its path from the subdomain list.
  in.Configs = {{"example.com", {"public_html", "ea-php81", {}, {}}},
                {"blog.example.com", {"", "alt-php82", {}, {}}}};
  EXPECT_THAT(EmitDomains(in),
              ElementsAre(D("example.com", "primary", "", "public_html", "8.1"),
                          D("bad/..name", "addon", "example.com", "public_html/bad__name"),
                          D("shop.net", "addon", "example.com", "public_html/shop.net"),
                          D("a.blog.example.com", "subdomain", "blog.example.com", "public_html/a"),
                          D("blog.example.com", "subdomain", "example.com", "/home/bob/blog", "8.2"),
                          D("elsewhere.org", "subdomain", "example.com", "public_html/elsewhere"),
                          D("x.shop.net", "subdomain", "shop.net", "public_html/x"),
                          D("parked.org", "parked", "example.com", "public_html")));

  // With no main domain the list starts at the addons and the parents are empty.
  DomainInputs no_main;
  no_main.Addons = {{"a.com", ""}};
  no_main.Parked = {"p.com"};
  EXPECT_THAT(EmitDomains(no_main), ElementsAre(D("a.com", "addon", "", "public_html/a.com"),
                                                D("p.com", "parked", "", "public_html")));
  EXPECT_TRUE(EmitDomains({}).empty());
}

}  // namespace
}  // namespace vestrion::cpanel
