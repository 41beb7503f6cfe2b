/*
 * Checks both name tests against one fixed panel name, with tables that pair each input with the
 * expected answer. The tables mix names that must match with near misses, so a check made too
 * broad fails as well as one made too narrow. Empty panel names are tested apart, since they must
 * match nothing.
 */
#include "panel/internal/services/panelhost/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vestrion::panelhost {
namespace {

constexpr std::string_view kPanel = "panel.example.com";

TEST(PanelNamesTest, AtOrBelow) {
  // Among the near misses, xpanel lacks the dot before the panel's name, and evil.test carries
  // that name at the front instead of the end.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"panel.example.com", true},
      {"Panel.Example.COM.", true},
      {"www.panel.example.com", true},
      {"a.b.panel.example.com", true},
      {"_acme-challenge.panel.example.com", true},
      {"example.com", false},  // the parent stays an account's
      {"shop.example.com", false},
      {"xpanel.example.com", false},
      {"panel.example.com.evil.test", false},
      {"panel.example.co", false},
      {"com", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(AtOrBelow(kPanel, name), want) << name;
  EXPECT_TRUE(AtOrBelow("Panel.Example.com.", "panel.example.com"));
  EXPECT_FALSE(AtOrBelow("", "panel.example.com")) << "no host name: nothing is the panel's";
  // Two empty names are equal, so this holds only because an empty panel is turned away before the
  // comparison.
  EXPECT_FALSE(AtOrBelow("", ""));
}

TEST(PanelNamesTest, RecordsThatAnswerForThePanelsName) {
  struct Case {
    std::string Owner, Type;
    bool Want;
  };
  // For owners above the panel's name the type decides: example.com matches as NS but not as A,
  // TXT or MX. At or below the name, or with a wildcard over it, the type makes no difference.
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

}  // namespace
}  // namespace vestrion::panelhost
