/*
 * Drives ListingCache with builders that count their runs, so a kept listing shows as an unchanged
 * count and a rebuilt one as a higher count. The tests cover the version rule, a failed build, and
 * which scope is dropped when one more than the limit is asked for.
 */
#include "panel/internal/api/core/listings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vestrion::api {
namespace {

// Builder makes a listing of the text it is given and counts its builds.
struct Builder {
  int Builds = 0;
  ListingCache::Build Of(const std::string& text) {
    // The text is copied into the function, but the Builder is held by pointer and must outlive
    // it.
    return [this, text]() -> base::Result<ListingCache::Text> {
      ++Builds;
      return std::make_shared<const std::string>(text);
    };
  }
};

const ListingCache::Scope kAll{"admin", 0};
const ListingCache::Scope kReseller{"reseller", 7};

TEST(ListingCacheTest, AListingIsReadAgainOnlyWhenTheStoreChanged) {
  ListingCache cache;
  Builder b;
  const auto first = cache.Get(kAll, 3, b.Of("v3")).value();
  // Compares the pointers, so an equal text in a new buffer would fail.
  EXPECT_EQ(cache.Get(kAll, 3, b.Of("other")).value(), first) << "the same bytes, shared";
  EXPECT_EQ(b.Builds, 1);
  EXPECT_EQ(*cache.Get(kAll, 4, b.Of("v4")).value(), "v4") << "a change reads again";
  EXPECT_EQ(*cache.Get(kAll, 3, b.Of("v3 again")).value(), "v4")
      << "a caller that read an earlier count gets the newer listing";
  EXPECT_EQ(b.Builds, 2);
  EXPECT_EQ(*cache.Get(kReseller, 4, b.Of("subtree")).value(), "subtree") << "scopes are apart";
  EXPECT_EQ(*cache.Get(kAll, 4, b.Of("x")).value(), "v4");
  EXPECT_EQ(*cache.Get(kReseller, 4, b.Of("x")).value(), "subtree");
}

TEST(ListingCacheTest, AFailedReadKeepsNothing) {
  ListingCache cache;
  Builder b;
  const auto failed =
      cache.Get(kAll, 1, [] { return base::Result<ListingCache::Text>(base::New("disk I/O error")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "disk I/O error");
  EXPECT_EQ(*cache.Get(kAll, 1, b.Of("read")).value(), "read");
  // The failing build is a plain lambda that b does not count, so the one build is the retry at
  // the same version.
  EXPECT_EQ(b.Builds, 1);
}

TEST(ListingCacheTest, TheScopeAskedForLongestAgoGoesFirst) {
  ListingCache cache;
  Builder b;
  for (int64_t id = 1; id <= static_cast<int64_t>(ListingCache::kMaxScopes); ++id) {
    (void)cache.Get({"reseller", id}, 1, b.Of("r"));
  }
  (void)cache.Get({"reseller", 1}, 1, b.Of("r"));  // now the most recent
  (void)cache.Get({"reseller", 0}, 1, b.Of("r"));  // one more than are kept
  // So far 65 builds ran: ids 1 to 64 and id 0. The second ask for id 1 was a hit that renewed its
  // tick, which left id 2 the oldest when id 0 came in.
  const int built = b.Builds;
  (void)cache.Get({"reseller", 1}, 1, b.Of("r"));
  EXPECT_EQ(b.Builds, built) << "kept";
  (void)cache.Get({"reseller", 2}, 1, b.Of("r"));
  EXPECT_EQ(b.Builds, built + 1) << "went first";
}

}  // namespace
}  // namespace vestrion::api
