/*
 * Tests the export and import of the package catalogue through the HTTP routes, with one codec
 * shared by the fixture and the served dependencies. The tests can therefore open an exported text
 * themselves and seal entries of their own, including ones no export would produce. One database
 * plays both the sending and the receiving panel, by deleting packages between export and import.
 * Export and Import expect a 200 and parse the answer; tests of refusals call Do directly. Results
 * are checked against the store as well as the answer.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "panel/internal/services/packageio/packageio.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/testing/apitest/api_testing.h"

namespace vestrion::api::packages {
namespace {

using apitest::ErrorOf;
using httpserver::ResponseRecorder;

// The test's own copy of the answer's JSON names, so a renamed field in the route's record does
// not go unnoticed. Count starts at -1, which keeps an answer that failed to parse apart from an
// export of no packages.
struct Exported {
  std::string Blob;
  int64_t Count = -1;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("blob", &Exported::Blob), Field("count", &Exported::Count));
  }
};

struct Skip {
  std::string Name;
  std::string Reason;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("name", &Skip::Name), Field("reason", &Skip::Reason));
  }
  // Lets a whole list of skips be compared, name and reason together.
  friend bool operator==(const Skip&, const Skip&) = default;
};

struct Imported {
  int64_t Total = -1;
  // An optional without a value equals no vector, so a comparison with an expected list fails when
  // the answer carried none.
  std::optional<std::vector<std::string>> Created;
  std::optional<std::vector<Skip>> Skipped;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("total", &Imported::Total), Field("created", &Imported::Created),
                              Field("skipped", &Imported::Skipped));
  }
};

// A key of one repeated byte: different fill values give different keys, which is how a foreign
// panel is played.
packageio::Key KeyOf(uint8_t fill) {
  packageio::Key k{};
  k.fill(fill);
  return k;
}

// The processor share is the one value that varies, so it tells which entry a stored package came
// from. Passing 0 gives limits that fail validation.
types::Limits Limits(int64_t cpu) {
  return types::Limits{.CPUQuotaPercent = cpu,
                       .MemoryMaxBytes = 256 << 20,
                       .TasksMax = 64,
                       .DiskQuotaBytes = 1 << 30,
                       .InodeQuota = 5000};
}

// Quoting with %q matters for texts with line breaks around them, which would not be valid inside
// a JSON string unescaped.
std::string BlobBody(const std::string& blob) {
  return base::Format(R"({"blob":%q})", blob);
}

// An administrator and two resellers; the system catalogue holds the fixture's "basic" and
// "pro", the first reseller's "res-small".
class PackageTransferTest : public apitest::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    // The dependencies hold a pointer to the fixture's member, so the codec lives as long as the
    // test's requests.
    deps_->PackageTransfer = &codec_;
    admin_ = SessionFor(MakeAccount("root", types::kRoleAdmin).ID);
    res_account_ = MakeAccount("res", types::kRoleReseller);
    res_ = SessionFor(res_account_.ID);
    res2_account_ = MakeAccount("res2", types::kRoleReseller);
    res2_ = SessionFor(res2_account_.ID);
    ASSERT_TRUE(Packages().CreatePackage(ctx_, "pro", std::nullopt, Limits(200)));
    ASSERT_TRUE(Packages().CreatePackage(ctx_, "res-small", res_account_.ID, Limits(50)));
  }

  Exported Export(const std::string& token) {
    auto w = Do("POST", "/api/packages/export", token);
    EXPECT_EQ(w.Code(), 200) << w.Body();
    return base::json::Unmarshal<Exported>(w.Body()).value_or(Exported{});
  }

  // Skipped entries do not make an import fail: the status is 200 even when some or all entries
  // are refused one by one.
  Imported Import(const std::string& token, const std::string& blob) {
    auto w = Do("POST", "/api/packages/import", token, BlobBody(blob));
    EXPECT_EQ(w.Code(), 200) << w.Body();
    return base::json::Unmarshal<Imported>(w.Body()).value_or(Imported{});
  }

  // Reads the store directly, across every owner. Names are unique over all catalogues, so no
  // package overwrites another in the map.
  std::map<std::string, types::Package> Catalogue() {
    std::map<std::string, types::Package> by_name;
    for (auto& pkg : Packages().ListPackages(ctx_).value_or(std::vector<types::Package>{}))
      by_name[pkg.Name] = pkg;
    return by_name;
  }

  packageio::Codec codec_{KeyOf(3)};
  types::Account res_account_, res2_account_;
  std::string admin_, res_, res2_;
};

TEST_F(PackageTransferTest, ExportThenImportOnAPanelThatLacksThePackages) {
  const Exported all = Export(admin_);
  EXPECT_EQ(all.Count, 3) << "an administrator exports every package, resellers' included";
  // Has to be taken before the deletions below, since the imported limits are compared with it.
  const auto before = Catalogue();
  auto envelope = codec_.Decode(all.Blob);
  ASSERT_TRUE(envelope) << envelope.error().Message();
  ASSERT_EQ(envelope->Packages.size(), 3U);
  EXPECT_EQ(envelope->Packages[1].Name, "pro");
  EXPECT_EQ(envelope->Packages[1].Limits, Limits(200));

  // The receiving panel: the same key, "basic" only.
  for (const char* name : {"pro", "res-small"})
    ASSERT_TRUE(Packages().DeletePackage(ctx_, Catalogue()[name].ID));
  // Blank space around the text, as copying and pasting can add, must not stop it from opening.
  const Imported got = Import(admin_, "\n" + all.Blob + "  \n");
  // Total counts the entries in the text, created and skipped alike: 2 + 1 = 3.
  EXPECT_EQ(got.Total, 3);
  EXPECT_EQ(got.Created, (std::vector<std::string>{"pro", "res-small"}));
  EXPECT_EQ(got.Skipped, (std::vector<Skip>{{"basic", "already exists"}}));
  const auto after = Catalogue();
  for (const char* name : {"pro", "res-small"}) {
    EXPECT_EQ(after.at(name).Limits, before.at(name).Limits) << name;
    // Before the export "res-small" belonged to a reseller. The owner is not part of the text, so
    // it comes back as a system package.
    EXPECT_FALSE(after.at(name).OwnerAccountID)
        << name << ": an administrator's import makes system packages";
  }
  auto trail = hierarchy().ListAudit(ctx_, std::nullopt, "package.import", "", 10, 0);
  ASSERT_TRUE(trail);
  EXPECT_EQ(trail->size(), 2U) << "one entry per created package, none for the skipped one";
}

TEST_F(PackageTransferTest, ResellerExportsAndImportsItsOwnCatalogue) {
  const Exported own = Export(res_);
  EXPECT_EQ(own.Count, 1);
  EXPECT_EQ(codec_.Decode(own.Blob)->Packages.at(0).Name, "res-small");

  // This name is outside res2's own catalogue, so the import's check for known names passes it and
  // the store's uniqueness rule is what refuses it.
  ASSERT_TRUE(Packages().CreatePackage(ctx_, "elsewhere", std::nullopt, Limits(20)));
  // One entry for each outcome: created, nameless, repeated within the text, invalid limits,
  // refused by the store, and created again. The last shows that a failed entry does not stop the
  // ones after it.
  const std::vector<packageio::Entry> entries = {
      {.Name = "fresh", .Limits = Limits(10)},     {.Name = "", .Limits = Limits(10)},
      {.Name = "fresh", .Limits = Limits(30)},     {.Name = "broken", .Limits = Limits(0)},
      {.Name = "elsewhere", .Limits = Limits(10)},  // a system package's name
      {.Name = "after", .Limits = Limits(10)},
  };
  const Imported got = Import(res2_, *codec_.Encode(entries));
  EXPECT_EQ(got.Total, 6);
  EXPECT_EQ(got.Created, (std::vector<std::string>{"fresh", "after"}));
  ASSERT_TRUE(got.Skipped);
  ASSERT_EQ(got.Skipped->size(), 4U);
  EXPECT_EQ(got.Skipped->at(0), (Skip{"(empty)", "empty name"}));
  EXPECT_EQ(got.Skipped->at(1), (Skip{"fresh", "already exists"}));
  EXPECT_EQ(got.Skipped->at(2), (Skip{"broken", "invalid limits: cpu_quota_percent must be >= 1"}));
  EXPECT_EQ(got.Skipped->at(3).Name, "elsewhere");
  // Only the prefix is fixed here, because the rest is the store's own message.
  EXPECT_TRUE(got.Skipped->at(3).Reason.starts_with("store error: ")) << got.Skipped->at(3).Reason;
  const auto after = Catalogue();
  EXPECT_EQ(after.at("fresh").OwnerAccountID, res2_account_.ID) << "a reseller owns what it imports";
  EXPECT_EQ(after.at("fresh").Limits, Limits(10)) << "the first of two entries of one name wins";
  EXPECT_FALSE(after.at("elsewhere").OwnerAccountID);
}

// The import route refuses an empty blob, so an export of no packages must still yield a sealed
// text that opens to zero entries. The raw body shows both lists as empty arrays.
TEST_F(PackageTransferTest, EmptyCatalogueTravelsAsAnEmptyText) {
  const Exported none = Export(res2_);
  EXPECT_EQ(none.Count, 0);
  auto w = Do("POST", "/api/packages/import", res2_, BlobBody(none.Blob));
  ASSERT_EQ(w.Code(), 200);
  EXPECT_EQ(w.Body(), "{\"total\":0,\"created\":[],\"skipped\":[]}\n");
}

TEST_F(PackageTransferTest, TextsThatDoNotOpenAreRefusedWhole) {
  const std::string good = Export(admin_).Blob;
  std::string flipped = good;
  // Swaps one character near the end for another letter, choosing 'B' if it was already 'A', so
  // the text is certain to differ while its prefix stays intact.
  flipped[good.size() - 10] = flipped[good.size() - 10] == 'A' ? 'B' : 'A';
  // Well formed and correctly prefixed, but sealed with fill 4 where the panel's codec uses 3, so
  // it fails at decryption.
  const std::string foreign =
      *packageio::Codec(KeyOf(4)).Encode(std::vector<packageio::Entry>{{.Name = "x"}});
  struct Case {
    std::string Name;
    std::string Body;
    int Status;
    std::string Code;
    std::string Message;  // its beginning
  };
  // The codes tell the stages apart: bad_request for a body that is not JSON or has no blob,
  // bad_blob for a text the codec cannot open.
  const std::vector<Case> cases = {
      {"no prefix", BlobBody("hello"), 400, "bad_blob",
       "packageio: not a package bundle (expected VSTB1. prefix)"},
      {"changed character", BlobBody(flipped), 400, "bad_blob", "packageio: decrypt: "},
      {"another panel's key", BlobBody(foreign), 400, "bad_blob", "packageio: decrypt: "},
      {"empty blob", R"({"blob":""})", 400, "bad_request", "blob is required"},
      {"no blob", "{}", 400, "bad_request", "blob is required"},
      {"not json", "VSTB1.", 400, "bad_request", "invalid json body"},
  };
  const auto before = Catalogue();
  for (const Case& tc : cases) {
    auto w = Do("POST", "/api/packages/import", admin_, tc.Body);
    EXPECT_EQ(w.Code(), tc.Status) << tc.Name << ": " << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, tc.Code) << tc.Name;
    EXPECT_TRUE(ErrorOf(w).Message.starts_with(tc.Message)) << tc.Name << ": " << ErrorOf(w).Message;
  }
  EXPECT_EQ(Catalogue().size(), before.size());
}

TEST_F(PackageTransferTest, OnlyResellersAndAdministratorsTransfer) {
  const std::string user = SessionFor(MakeAccount("cust", types::kRoleUser, res_account_.ID).ID);
  // The blob would not open, so a 403 also shows that the role is checked before the text is read.
  for (const char* route : {"/api/packages/export", "/api/packages/import"}) {
    EXPECT_EQ(Do("POST", route, user, BlobBody("VSTB1.x")).Code(), 403) << route;
    EXPECT_EQ(Do("POST", route, "", BlobBody("VSTB1.x")).Code(), 401) << route;
  }
}

TEST_F(PackageTransferTest, WithoutAKeyBothRoutesSayHowToSetOne) {
  auto codec = packageio::CodecFromSetting("");
  ASSERT_FALSE(codec);
  // The handlers answer 503 with this stored message when the codec pointer is null. An
  // administrator's token is used because the role check comes first, and the blob is never
  // decoded.
  deps_->PackageTransfer = nullptr;
  deps_->PackageTransferUnavailable = codec.error().Message();
  for (const char* route : {"/api/packages/export", "/api/packages/import"}) {
    auto w = Do("POST", route, admin_, BlobBody("VSTB1.x"));
    EXPECT_EQ(w.Code(), 503) << route;
    EXPECT_NE(ErrorOf(w).Message.find("package_transfer_key"), std::string::npos) << ErrorOf(w).Message;
    EXPECT_NE(ErrorOf(w).Message.find("config.yaml"), std::string::npos) << ErrorOf(w).Message;
  }
}

}  // namespace
}  // namespace vestrion::api::packages
