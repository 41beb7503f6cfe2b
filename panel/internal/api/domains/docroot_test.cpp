/*
 * Checks how a document root is worked out, first as plain path rules and then with the defaults
 * of each domain type. Both tests run a table of cases in which an empty Err means success and
 * Want is compared, while a filled Err must match the error message exactly. The first test needs
 * no store; the second runs on a store fixture, because a parked domain's root is read from its
 * parent's row. A reworded message in the code under test therefore fails here.
 */
#include "panel/internal/api/domains/docroot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/store_testing.h"

namespace vestrion::api::domains {
namespace {

// The second test passes the number 20001 instead of this path and expects results under the same
// directory.
constexpr std::string_view kHome = "/home/u20001";

TEST(DocRootTest, ValidateAndJoinDocRoot) {
  struct Case {
    std::string Name;
    std::string Rel;
    std::string Want;  // the joined path when err is empty
    std::string Err;
  };
  // The messages also pin which check answers first: "  /srv" is trimmed before the leading slash
  // is looked for, so it is refused as absolute and not as blank.
  const std::string k_empty = "path is empty";
  const std::string k_leading = "path must be relative to the account home (no leading '/')";
  const std::string k_chars = "path contains invalid characters";
  // Covers paths that start with a name or "./" but change when normalised, such as "a/../b" and
  // "a//b". Even "a/../../etc", which leaves the home, gets this message.
  const std::string k_canonical = "path must be canonical (no '.', '..', or double slashes)";
  // Covers a path that is "." or "..", or that begins by climbing out, such as "../etc".
  const std::string k_segments = "path must be relative and free of '.'/'..' segments";
  // The NUL case gives its length of 3, since a plain literal would end at the NUL and test just
  // "a", which is valid.
  const std::vector<Case> cases = {
      {"plain", "site", "/home/u20001/site", ""},
      {"trailing slash dropped", "site/", "/home/u20001/site", ""},
      {"several trailing slashes", "site///", "/home/u20001/site", ""},
      {"nested", "public_html/blog", "/home/u20001/public_html/blog", ""},
      {"blanks around trimmed", "  site\t", "/home/u20001/site", ""},
      {"blanks inside kept", "my site", "/home/u20001/my site", ""},
      {"non-ASCII letters", "sites/\xc3\xa9t\xc3\xa9", "/home/u20001/sites/\xc3\xa9t\xc3\xa9", ""},
      {"dots inside a name", "a..b/.well-known", "/home/u20001/a..b/.well-known", ""},
      {"empty", "", "", k_empty},
      {"blanks only", "   ", "", k_empty},
      {"absolute", "/etc", "", k_leading},
      {"absolute into the home", "/home/u20001/site", "", k_leading},
      {"blank then absolute", "  /srv", "", k_leading},
      {"backslash", "a\\b", "", k_chars},
      {"tab inside", "a\tb", "", k_chars},
      {"newline inside", "a\nb", "", k_chars},
      {"NUL inside", std::string("a\0b", 3), "", k_chars},
      {"DEL", "a\x7f", "", k_chars},
      {"invalid UTF-8", "a\xff", "", k_chars},
      {"double slash", "a//b", "", k_canonical},
      {"dot segment", "a/./b", "", k_canonical},
      {"dot-dot back", "a/../b", "", k_canonical},
      {"dot-dot back out of the home", "a/../../etc", "", k_canonical},
      {"dot-dot at the end", "a/..", "", k_canonical},
      {"leading dot segment", "./a", "", k_canonical},
      {"dot-dot", "..", "", k_segments},
      {"dot", ".", "", k_segments},
      {"climbs out", "../etc", "", k_segments},
      {"climbs out twice", "../../root", "", k_segments},
      {"climbs to a neighbour", "../u20002/public_html", "", k_segments},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure, as the assertions below are shared by the whole table.
    SCOPED_TRACE(c.Name);
    auto joined = ValidateAndJoinDocRoot(kHome, c.Rel);
    if (c.Err.empty()) {
      // ASSERT ends the test at once, so the value is not read from a failed result; the remaining
      // cases are then not run. EXPECT lets the loop go on.
      ASSERT_TRUE(joined) << joined.error().Message();
      EXPECT_EQ(*joined, c.Want);
    } else {
      ASSERT_FALSE(joined) << *joined;
      EXPECT_EQ(joined.error().Message(), c.Err);
    }
  }
}

using ResolveDocRootTest = store::testing::StoreTest;

TEST_F(ResolveDocRootTest, DefaultsPerTypeAndGivenPaths) {
  store::DomainRepo repo = Domains();
  const int64_t account = MakeAccount("alice", MakePackage()).ID;
  // The parent's root differs from the primary default of public_html on purpose. The parked case
  // must return /home/u20001/custom, which proves that the stored row is read, while the subdomain
  // case still expects public_html/blog and not custom/blog.
  const int64_t parent = repo.CreateDomain(ctx_, {.AccountID = account,
                                                  .Name = "example.com",
                                                  .Type = types::kDomainTypePrimary,
                                                  .DocRoot = "/home/u20001/custom",
                                                  .PHPVersion = "8.3"})
                             .value();
  struct Case {
    std::string Name;
    DocRootRequest In;
    std::string Want;
    std::string Err;
  };
  // A given path replaces the default for primary, addon and subdomain: "site/" becomes
  // /home/u20001/site. Blanks count as no path, so "  " on an addon falls back to
  // /home/u20001/example.org. The refused "../u20002" belongs to a subdomain without a parent, and
  // the path error is the one expected.
  const std::vector<Case> cases = {
      {"primary default",
       {.Name = "example.org", .Type = types::kDomainTypePrimary},
       "/home/u20001/public_html",
       ""},
      {"addon default",
       {.Name = "shop.example.net", .Type = types::kDomainTypeAddon},
       "/home/u20001/shop.example.net",
       ""},
      {"subdomain default is its first label",
       {.Name = "blog.example.com", .Type = types::kDomainTypeSubdomain, .ParentID = parent},
       "/home/u20001/public_html/blog",
       ""},
      {"given path over the default",
       {.Name = "example.org", .Type = types::kDomainTypePrimary, .DocRoot = "site/"},
       "/home/u20001/site",
       ""},
      {"given blanks are no path",
       {.Name = "example.org", .Type = types::kDomainTypeAddon, .DocRoot = "  "},
       "/home/u20001/example.org",
       ""},
      {"given path is checked",
       {.Name = "example.org", .Type = types::kDomainTypeSubdomain, .DocRoot = "../u20002"},
       "",
       "path must be relative and free of '.'/'..' segments"},
      {"parked serves its parent's root, whatever it is given",
       {.Name = "example.info", .Type = types::kDomainTypeParked, .ParentID = parent, .DocRoot = "elsewhere"},
       "/home/u20001/custom",
       ""},
      {"parked without parent",
       {.Name = "example.info", .Type = types::kDomainTypeParked},
       "",
       "parent_id is required for parked domains"},
      {"unknown type",
       {.Name = "example.info", .Type = types::DomainType("mirror")},
       "",
       "unsupported domain type \"mirror\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // One repo and one parent row serve all cases, so a case must not depend on another having
    // changed them.
    auto root = ResolveDocRoot(ctx_, repo, 20001, c.In);
    if (c.Err.empty()) {
      ASSERT_TRUE(root) << root.error().Message();
      EXPECT_EQ(*root, c.Want);
    } else {
      // Should a bad request be accepted, the path it resolved to is printed with the failure.
      ASSERT_FALSE(root) << *root;
      EXPECT_EQ(root.error().Message(), c.Err);
    }
  }
}

}  // namespace
}  // namespace vestrion::api::domains
