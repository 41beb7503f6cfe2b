/*
 * Checks the name comparisons with tables of names and the result each should give, first for
 * single hosts and then for lists of platform names. Near misses matter as much as matches:
 * siblings, shared text that is not a whole label, and longer or shorter endings must not count.
 * Expected hits are built from entries of the list itself, so a test also notices when the wrong
 * entry is returned or its spelling is altered. Unicode names and the wording of messages come
 * last.
 */
#include "panel/internal/services/platformnames/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vestrion::platformnames {
namespace {

// Does not clash with Role::kPanel, which is a scoped enumerator.
constexpr std::string_view kPanel = "panel.example.com";

TEST(PlatformNamesTest, AtOrBelow) {
  // The false rows each break one rule: a parent or a sibling is not below the host, xpanel shares
  // text but not a label, and the last ones hold only the start of the host or cut its ending
  // short.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"panel.example.com", true},
      {"Panel.Example.COM.", true},
      {"www.panel.example.com", true},
      {"a.b.panel.example.com", true},
      {"_acme-challenge.panel.example.com", true},
      {"example.com", false},
      {"shop.example.com", false},
      {"xpanel.example.com", false},
      {"panel.example.com.evil.test", false},
      {"panel.example.co", false},
      {"com", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(AtOrBelow(kPanel, name), want) << name;
  // The upper name is normalised too, not just the one compared with it.
  EXPECT_TRUE(AtOrBelow("Panel.Example.com.", "panel.example.com"));
  EXPECT_FALSE(AtOrBelow("", "panel.example.com")) << "no host name: nothing is the panel's";
  // The two names are equal, yet an empty upper still holds for nothing.
  EXPECT_FALSE(AtOrBelow("", ""));
}

TEST(PlatformNamesTest, RecordsThatAnswerForThePanelsName) {
  struct Case {
    std::string Owner, Type;
    bool Want;
  };
  // For an owner at or below the host, and for a wildcard above it, the type makes no difference.
  // For a plain owner above it only NS counts: example.com is true with NS and false with A, TXT
  // and MX. The base of *.shop.example.com is a sibling of the host, so that wildcard does not
  // cover it.
  const std::vector<Case> cases = {
      {"panel.example.com", "A", true},
      {"panel.example.com", "TXT", true},
      {"panel.example.com.", "CAA", true},
      {"_acme-challenge.panel.example.com", "TXT", true},
      {"_acme-challenge.PANEL.example.com", "CNAME", true},
      {"www.panel.example.com", "CNAME", true},
      {"*.panel.example.com", "A", true},
      {"*.example.com", "A", true},    // answers for the panel's name where it has no record
      {"*.example.com", "TXT", true},  // and for its _acme-challenge
      {"*.com", "A", true},
      {"example.com", "NS", true},  // hands the panel's name to other servers
      {"sub.panel.example.com", "NS", true},
      {"example.com", "A", false},
      {"example.com", "TXT", false},
      {"example.com", "MX", false},
      {"_acme-challenge.example.com", "TXT", false},
      {"shop.example.com", "A", false},
      {"shop.example.com", "NS", false},
      {"*.shop.example.com", "A", false},
      {"*.panel.example.co", "A", false},
      {"xpanel.example.com", "A", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RecordAnswersFor(kPanel, c.Owner, c.Type), c.Want) << c.Owner << " " << c.Type;
  }
  EXPECT_FALSE(RecordAnswersFor("", "panel.example.com", "A"));
}

// Every kind of platform name, as a hosting domain or zone would meet it: the name itself, a
// name below it and the zones above it are the platform's; a name that only looks alike, a
// sibling and a name that only shares a suffix are not.
TEST(PlatformNamesTest, ReachesEveryPlatformNameItsNamesBelowAndTheZonesAboveIt) {
  // The first entry has capitals and a final dot, to show that the listed side is normalised as
  // well. The order counts too: example.com lies above both names[0] and names[2], and the earlier
  // one is expected.
  const std::vector<Name> names = {
      {"Panel.Example.com.", Role::kPanel},   {"mail.example.net", Role::kMail},
      {"ns1.example.com", Role::kNameServer}, {"ns2.dns-host.org", Role::kNameServer},
      {"srv1.provider.io", Role::kServer},    {"node.mailnode.test", Role::kMailNode}};
  struct Case {
    std::string Name;
    std::optional<Hit> Want;
  };
  // Points at an entry by its index, so that the comparison covers the host as written and its
  // role as well as the reach.
  const auto hit = [&](size_t i, Reach how) { return std::optional<Hit>(Hit{names[i], how}); };
  // Depth does not matter in either direction: org is above ns2.dns-host.org, and
  // a.b.srv1.provider.io is below srv1.provider.io. Among the misses, xample.net is the tail of
  // mail.example.net, but an "e" and not a dot stands before it, so it is not a parent.
  const std::vector<Case> cases = {
      {"panel.example.com", hit(0, Reach::kSame)},
      {"PANEL.example.com.", hit(0, Reach::kSame)},
      {"www.panel.example.com", hit(0, Reach::kBelow)},
      {"mail.example.net", hit(1, Reach::kSame)},
      {"webmail.mail.example.net", hit(1, Reach::kBelow)},
      {"example.net", hit(1, Reach::kAbove)},
      {"ns1.example.com", hit(2, Reach::kSame)},
      {"x.ns1.example.com", hit(2, Reach::kBelow)},
      {"example.com", hit(0, Reach::kAbove)},  // the parent of the panel and of ns1
      {"ns2.dns-host.org", hit(3, Reach::kSame)},
      {"dns-host.org", hit(3, Reach::kAbove)},
      {"org", hit(3, Reach::kAbove)},
      {"srv1.provider.io", hit(4, Reach::kSame)},
      {"a.b.srv1.provider.io", hit(4, Reach::kBelow)},
      {"provider.io", hit(4, Reach::kAbove)},
      {"node.mailnode.test", hit(5, Reach::kSame)},
      {"mailnode.test", hit(5, Reach::kAbove)},
      // Not the platform's.
      {"ns1.example.community", std::nullopt},
      {"example.community", std::nullopt},
      {"xns1.example.com.evil.test", std::nullopt},
      {"shop.example.com", std::nullopt},
      {"ns3.example.com", std::nullopt},
      {"mymail.example.net", std::nullopt},
      {"xample.net", std::nullopt},
      {"provider.io.evil.test", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Reaches(names, c.Name), c.Want) << c.Name;
  EXPECT_EQ(Reaches({}, "example.com"), std::nullopt);
}

// The name itself decides over a platform name it lies below, which decides over one it lies
// above, whatever their order.
TEST(PlatformNamesTest, TheClosestMeetingIsTold) {
  // Seen from a.example.com the entries run from the weakest meeting to the strongest: it lies
  // above the first, below the second and is the third. Each one has to replace the hit before it,
  // so stopping at the first match would fail.
  const std::vector<Name> names = {{"ns1.a.example.com", Role::kNameServer},
                                   {"example.com", Role::kServer},
                                   {"a.example.com", Role::kMail}};
  EXPECT_EQ(Reaches(names, "a.example.com"), (Hit{names[2], Reach::kSame}));
  // With the exact name left out, the second entry wins over the first, because lying below
  // outweighs lying above.
  EXPECT_EQ(Reaches(std::span(names).first(2), "a.example.com"), (Hit{names[1], Reach::kBelow}));
}

TEST(PlatformNamesTest, RecordsThatAnswerForAnyPlatformName) {
  // The two names have no parent in common but the root, so the index expected in each row shows
  // which one was matched.
  const std::vector<Name> names = {{"panel.example.com", Role::kPanel},
                                   {"ns1.hosting.test", Role::kNameServer}};
  EXPECT_EQ(RecordReaches(names, "ns1.hosting.test", "A"), names[1]);
  EXPECT_EQ(RecordReaches(names, "*.hosting.test", "A"), names[1]);
  EXPECT_EQ(RecordReaches(names, "hosting.test", "NS"), names[1]);
  EXPECT_EQ(RecordReaches(names, "_acme-challenge.panel.example.com", "TXT"), names[0]);
  // The owner of the NS row above, now with an A record, which hands nothing over. The next two
  // are a sibling and a name whose last label merely begins like the platform's.
  EXPECT_EQ(RecordReaches(names, "hosting.test", "A"), std::nullopt);
  EXPECT_EQ(RecordReaches(names, "ns2.hosting.test", "A"), std::nullopt);
  EXPECT_EQ(RecordReaches(names, "ns1.hosting.testing", "A"), std::nullopt);
}

// A platform name entered in Unicode is the punycode an account's domain or record holds.
TEST(PlatformNamesTest, UnicodeNamesMeetTheirPunycode) {
  // Capitals and a non-ASCII letter together: both must be folded for the comparison, while the
  // hit still carries the host as it is written here.
  const std::vector<Name> names = {{"NS1.Bücher.test", Role::kNameServer}};
  EXPECT_EQ(Reaches(names, "ns1.xn--bcher-kva.test"), (Hit{names[0], Reach::kSame}));
  EXPECT_EQ(Reaches(names, "www.ns1.xn--bcher-kva.test"), (Hit{names[0], Reach::kBelow}));
  EXPECT_EQ(RecordReaches(names, "*.xn--bcher-kva.test", "A"), names[0]);
  EXPECT_TRUE(AtOrBelow("bücher.test", "ns1.xn--bcher-kva.test"));
  // bcher.test is what would remain if the ü were simply dropped; it is a different name and must
  // not match.
  EXPECT_FALSE(AtOrBelow("bücher.test", "bcher.test"));
}

TEST(PlatformNamesTest, WhatANameIsIsSaid) {
  EXPECT_EQ(Of({"ns1.example.com", Role::kNameServer}), "the name server ns1.example.com");
  // The final dot and the capitals stay, since Of does not normalise the host it prints.
  EXPECT_EQ(Of({"Panel.Host.test.", Role::kPanel}), "the panel's own host name Panel.Host.test.");
  // Title speaks of one name server among several, where Of names a particular one.
  EXPECT_EQ(Title(Role::kNameServer), "a name server of the platform");
  EXPECT_EQ(Title(Role::kMail), "the mail host name");
}

}  // namespace
}  // namespace vestrion::platformnames
