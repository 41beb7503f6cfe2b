/*
 * Runs the domain store's reads and writes against a database with two accounts, alice and bob,
 * and checks both the answers and the rows left behind. Tests create their domains through the
 * fixture or straight through the repository, then change them and read them back, with raw SQL
 * where the repository offers no way to set up or inspect a row. The main subjects are who may
 * hold which name, also with two stores writing to one file at once, how lists and counts select
 * rows, and what a delete takes with it. Refusals are compared by error value or by exact message,
 * so rewording a message in the store breaks these tests.
 */
#include "panel/internal/store/domains.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/certificates.h"
#include "panel/internal/store/dns.h"
#include "panel/internal/store/scriptinstalls.h"
#include "panel/internal/store/store_testing.h"
#include "panel/internal/store/tx.h"
#include "pkg/base/crypto.h"

namespace vestrion::store {
namespace {

using testing::Exec;
using testing::QueryText;

// Two accounts are the least that can tell a clash with one's own names from a clash with somebody
// else's, so every test starts with both and no domains.
class DomainsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The package comes first because both accounts are made with its id.
    const int64_t pkg = MakePackage();
    alice_ = MakeAccount("alice", pkg).ID;
    bob_ = MakeAccount("bob", pkg).ID;
  }

  // Creates a domain that the test expects to succeed and gives its id. The document root is built
  // from the name and the PHP version is always 8.2, values that later reads compare against.
  int64_t Create(int64_t account, const std::string& name,
                 const types::DomainType& type = types::kDomainTypePrimary,
                 std::optional<int64_t> parent = std::nullopt) {
    auto id = Domains().CreateDomain(ctx_, {.AccountID = account,
                                            .Name = name,
                                            .Type = type,
                                            .ParentID = parent,
                                            .DocRoot = "/home/" + name,
                                            .PHPVersion = "8.2"});
    EXPECT_TRUE(id) << name << ": " << id.error().Message();
    // A refused create has already failed the test above but does not stop it; the caller then
    // carries on with id 0.
    return id.value_or(0);
  }

  // Reduces a list to its names in the order the store gave them, so comparisons also pin the
  // ordering. A failed list is reported as a test failure and then reads as empty, which is why an
  // expected empty result cannot hide an error.
  std::vector<std::string> NamesOf(const base::Result<std::vector<types::Domain>>& list) {
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<std::string> out;
    for (const auto& d : list.value_or(std::vector<types::Domain>{})) out.push_back(d.Name);
    return out;
  }

  int64_t alice_ = 0;
  int64_t bob_ = 0;
};

using Names = std::vector<std::string>;

TEST_F(DomainsTest, CreateAndRead) {
  const int64_t id = Create(alice_, "example.test");
  // The name lies below example.test, which is allowed because alice owns both.
  const int64_t sub = Create(alice_, "www.example.test", types::kDomainTypeSubdomain, id);
  auto d = Domains().GetDomain(ctx_, id);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->ID, id);
  EXPECT_EQ(d->AccountID, alice_);
  EXPECT_EQ(d->AccountUsername, "alice");
  EXPECT_EQ(d->Name, "example.test");
  EXPECT_EQ(d->Type, types::kDomainTypePrimary);
  EXPECT_EQ(d->ParentID, std::nullopt);
  EXPECT_EQ(d->DocRoot, "/home/example.test");
  EXPECT_EQ(d->PHPVersion, "8.2");
  EXPECT_EQ(d->State, types::kDomainStateProvisioning);
  EXPECT_FALSE(d->CacheEnabled);
  EXPECT_EQ(d->CacheTTLSeconds, 0);
  EXPECT_FALSE(d->CreatedAt.IsZero());
  // A fresh row carries the same time in both columns; they part only once a write stamps the row.
  EXPECT_EQ(d->CreatedAt, d->UpdatedAt);
  EXPECT_EQ(Domains().GetDomain(ctx_, sub).value_or(types::Domain{}).ParentID, id);
  EXPECT_EQ(Domains().GetDomainByName(ctx_, "www.example.test").value_or(types::Domain{}).ID, sub);
  // Names match exactly.
  EXPECT_EQ(Domains().GetDomainByName(ctx_, "Example.test").error(), ErrNotFound);
  EXPECT_EQ(Domains().GetDomain(ctx_, 999).error(), ErrNotFound);
}

// The insert answers the row itself: what a read of it gives, with the defaults the schema
// filled in and the owner's name.
TEST_F(DomainsTest, TheInsertAnswersTheRowAsAReadGivesIt) {
  const int64_t top = Create(alice_, "example.test");
  // The cases leave out different fields: the first has no document root, the first two no parent,
  // the last no PHP version. Each omitted value must come back from the insert just as a later
  // read shows it.
  const std::vector<NewDomain> cases = {
      {.AccountID = alice_, .Name = "shop.test", .Type = types::kDomainTypeAddon, .PHPVersion = "8.3"},
      {.AccountID = bob_,
       .Name = "blog.bob.test",
       .Type = types::kDomainTypeAddon,
       .DocRoot = "/home/bob/blog",
       .PHPVersion = "8.2"},
      {.AccountID = alice_,
       .Name = "www.example.test",
       .Type = types::kDomainTypeSubdomain,
       .ParentID = top,
       .DocRoot = "/home/alice/www"},
  };
  for (const NewDomain& in : cases) {
    SCOPED_TRACE(in.Name);
    // InsertDomain needs a held connection, so InTx supplies one and passes the inserted row out
    // as its own result.
    auto row = InTx(DB(), ctx_, [&](sqlite::Conn& conn) { return InsertDomain(conn, in); });
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_GT(row->ID, top);
    EXPECT_EQ(row->State, types::kDomainStateProvisioning);
    EXPECT_EQ(row->AccountUsername, in.AccountID == alice_ ? "alice" : "bob");
    EXPECT_EQ(row->ParentID, in.ParentID);
    EXPECT_FALSE(row->CreatedAt.IsZero());
    // Compares the whole struct, so a column that the insert fills differently from the read is
    // caught even without a check of its own. If the read fails, the default row cannot match,
    // since the inserted id is above top.
    EXPECT_EQ(*row, Domains().GetDomain(ctx_, row->ID).value_or(types::Domain{}));
  }
}

TEST_F(DomainsTest, CreateRefusals) {
  const int64_t taken = Create(bob_, "taken.test");
  // A domain on its way out still occupies its name until its row is gone, so the first case below
  // must be refused.
  ASSERT_TRUE(Domains().SetDomainState(ctx_, taken, types::kDomainStateDeleting));
  const struct {
    std::string Name;
    NewDomain In;
    std::string Want;  // the error text; "" for ErrDomainExists itself
  } cases[] = {
      {"a name another account holds, even while deleting",
       {.AccountID = alice_, .Name = "taken.test", .Type = types::kDomainTypePrimary},
       ""},
      {"unknown account",
       {.AccountID = 999, .Name = "new.test", .Type = types::kDomainTypePrimary},
       "store: insert domain: FOREIGN KEY constraint failed"},
      {"unknown parent",
       {.AccountID = alice_, .Name = "new.test", .Type = types::kDomainTypeSubdomain, .ParentID = 999},
       "store: insert domain: FOREIGN KEY constraint failed"},
      {"type outside the four",
       {.AccountID = alice_, .Name = "new.test", .Type = types::DomainType("Primary")},
       "store: insert domain: CHECK constraint failed: type IN ('primary','addon','subdomain','parked')"},
  };
  // An equal name gives ErrDomainExists even though bob owns it; ErrDomainTaken is kept for names
  // above or below. The other cases pass the name check and are stopped by the schema, whose text
  // arrives behind the "store: insert domain: " prefix.
  for (const auto& c : cases) {
    auto r = Domains().CreateDomain(ctx_, c.In);
    ASSERT_FALSE(r) << c.Name;
    if (c.Want.empty()) {
      EXPECT_EQ(r.error(), ErrDomainExists) << c.Name;
    } else {
      EXPECT_FALSE(r.error().Is(ErrDomainExists)) << c.Name;
      EXPECT_EQ(r.error().Message(), c.Want) << c.Name;
    }
  }
  // Only bob's row remains: none of the refused inserts left anything behind.
  EXPECT_EQ(Count("domains"), 1);
}

// The cases cover lower-casing, a final dot, a wildcard label, which is treated like any other,
// and a single label, which still gets its closing dot.
TEST_F(DomainsTest, NameKeyReversesTheLabels) {
  const struct {
    std::string Name;
    std::string Key;
  } cases[] = {
      {"example.com", "com.example."},
      {"Shop.Example.COM", "com.example.shop."},
      {"shop.example.com.", "com.example.shop."},
      {"*.example.com", "com.example.*."},
      {"localhost", "localhost."},
  };
  for (const auto& c : cases) EXPECT_EQ(NameKey(c.Name), c.Key) << c.Name;
}

// A name at, below or above a domain of another account is refused whatever its letter case
// or final dot, and nothing is stored; the account's own names stay free.
TEST_F(DomainsTest, NamesAroundAnotherAccountsDomainsAreTaken) {
  const int64_t example = Create(bob_, "example.test");
  // The parent is deliberately unrelated by name: example.test is no suffix of shop.other.test.
  // Clashes are found from the names alone, so other.test must be blocked by this row and not by
  // its parent.
  Create(bob_, "shop.other.test", types::kDomainTypeSubdomain, example);
  const int64_t before = Count("domains");
  const struct {
    std::string Name;
    std::string Other;  // the domain in the way; empty for ErrDomainExists
  } refused[] = {
      {"example.test", ""},
      {"EXAMPLE.test", ""},
      {"example.test.", ""},
      {"www.example.test", "example.test"},
      {"a.b.WWW.Example.Test.", "example.test"},
      {"mail.shop.other.test", "shop.other.test"},
      {"other.test", "shop.other.test"},
      {"Other.Test.", "shop.other.test"},
      {"test", "example.test"},
  };
  for (const auto& c : refused) {
    // The type must make no difference to the refusal, so each name is tried with three of them.
    for (const types::DomainType& type :
         {types::kDomainTypePrimary, types::kDomainTypeAddon, types::kDomainTypeParked}) {
      auto r = Domains().CreateDomain(ctx_, {.AccountID = alice_, .Name = c.Name, .Type = type});
      ASSERT_FALSE(r) << c.Name;
      if (c.Other.empty()) {
        EXPECT_EQ(r.error(), ErrDomainExists) << c.Name;
        continue;
      }
      EXPECT_TRUE(r.error().Is(ErrDomainTaken)) << c.Name << ": " << r.error().Message();
      // The detail names the domain in the way, in its stored spelling and not in the one the
      // caller typed.
      const auto* taken = r.error().As<NameTaken>();
      ASSERT_NE(taken, nullptr) << c.Name;
      EXPECT_EQ(taken->Other(), c.Other) << c.Name;
    }
  }
  EXPECT_EQ(Count("domains"), before);

  // Names that only share letters with another account's domain are free.
  for (const char* name : {"myexample.test", "xample.test", "example.testing", "ther.test"}) {
    // Whole labels are compared: "myexample.test" has the key "test.myexample.", which does not
    // start with "test.example.". "example.testing" gives "testing.example.", and the dot closing
    // each label keeps "test." from matching it.
    Create(alice_, name);
  }
  // The owner may add names at every depth of its own tree, above it included.
  for (const char* name : {"www.example.test", "deep.shop.other.test", "other.test"}) {
    // Here other.test succeeds for bob although alice was refused it above, because the only
    // domain below it is his own.
    Create(bob_, name, types::kDomainTypeAddon);
  }
}

// Two accounts creating a name and a name below it at the same moment, from two stores on
// one file as the panel and the administrator's tool would: exactly one of each pair lands.
TEST_F(DomainsTest, ConcurrentNamesAroundEachOtherNeverBothLand) {
  // A second store has its own database object, so the two writers share nothing but the file, and
  // the exclusion has to come from the transactions themselves.
  auto second = Store::Open(ctx_, Path());
  ASSERT_TRUE(second) << second.error().Message();
  constexpr int kPairs = 40;
  std::mutex mu;
  std::vector<std::string> landed;  // guarded by mu
  std::vector<std::string> errors;  // guarded by mu; anything but ErrDomainTaken
  // Runs on both threads. Outcomes are collected in vectors and asserted after the joins, so a
  // failure is reported from the main thread.
  const auto create = [&](DomainRepo repo, int64_t account, bool deep) {
    for (int i = 0; i < kPairs; ++i) {
      const std::string name = (deep ? "www.pair" : "pair") + std::to_string(i) + ".test";
      auto r = repo.CreateDomain(base::Context(),
                                 {.AccountID = account, .Name = name, .Type = types::kDomainTypeAddon});
      // The lock is taken after the create has returned. Holding it across the create would line
      // the two writers up and leave no race to test.
      const std::lock_guard lock(mu);
      if (r) {
        landed.push_back(name);
      } else if (!r.error().Is(ErrDomainTaken)) {
        errors.push_back(r.error().Message());
      }
    }
  };
  std::thread a(create, DomainRepo(DB()), alice_, false);
  std::thread b(create, DomainRepo((*second)->DB()), bob_, true);
  a.join();
  b.join();
  EXPECT_EQ(errors, std::vector<std::string>{});
  // The total alone could hide one pair landing twice and another not at all, so each pair is also
  // counted in the table below. Pairs do not disturb each other: "test.pair1." is no prefix of
  // "test.pair10.".
  EXPECT_EQ(landed.size(), static_cast<size_t>(kPairs));
  for (int i = 0; i < kPairs; ++i) {
    EXPECT_EQ(QueryText(DB(), "SELECT count(*) FROM domains WHERE name IN ('pair" + std::to_string(i) +
                                  ".test', 'www.pair" + std::to_string(i) + ".test')"),
              "1")
        << i;
  }
}

TEST_F(DomainsTest, ListsAndCounts) {
  EXPECT_EQ(NamesOf(Domains().ListDomains(ctx_, std::nullopt, "")), Names{});
  const int64_t a = Create(alice_, "a.test");
  const int64_t b = Create(bob_, "b.test");
  Create(alice_, "addon1.test", types::kDomainTypeAddon);
  const int64_t addon2 = Create(alice_, "addon2.test", types::kDomainTypeAddon);
  const int64_t addon3 = Create(alice_, "addon3.test", types::kDomainTypeAddon);
  Create(alice_, "x.a.test", types::kDomainTypeSubdomain, a);
  Create(alice_, "parked.test", types::kDomainTypeParked, a);
  ASSERT_TRUE(Domains().SetDomainState(ctx_, addon2, types::kDomainStateDeleting));
  ASSERT_TRUE(Domains().SetDomainState(ctx_, addon3, types::kDomainStateFailed));
  ASSERT_TRUE(Domains().SetDomainState(ctx_, b, types::kDomainStateActive));

  // Without filters the rows of both accounts come back in id order, which is the order of
  // creation, whatever their state; the deleting addon2.test is included.
  EXPECT_EQ(
      NamesOf(Domains().ListDomains(ctx_, std::nullopt, "")),
      (Names{"a.test", "b.test", "addon1.test", "addon2.test", "addon3.test", "x.a.test", "parked.test"}));
  EXPECT_EQ(NamesOf(Domains().ListDomains(ctx_, bob_, "")), Names{"b.test"});
  EXPECT_EQ(NamesOf(Domains().ListDomains(ctx_, std::nullopt, "active")), Names{"b.test"});
  EXPECT_EQ(NamesOf(Domains().ListDomains(ctx_, alice_, "failed")), Names{"addon3.test"});
  EXPECT_EQ(NamesOf(Domains().ListDomains(ctx_, bob_, "failed")), Names{});
  // Children are found by their parent id, not by name or type, so the parked domain is listed
  // beside the subdomain.
  EXPECT_EQ(NamesOf(Domains().ListSubdomains(ctx_, a)), (Names{"x.a.test", "parked.test"}));
  EXPECT_EQ(NamesOf(Domains().ListSubdomains(ctx_, b)), Names{});

  // Provisioning and failed rows count, deleting ones do not.
  EXPECT_EQ(Domains().CountDomainsByType(ctx_, alice_, types::kDomainTypeAddon).value_or(-1), 2);
  EXPECT_EQ(Domains().CountDomainsByType(ctx_, alice_, types::kDomainTypeSubdomain).value_or(-1), 1);
  // The fallback of -1 keeps a failed count from passing as a genuine zero.
  EXPECT_EQ(Domains().CountDomainsByType(ctx_, bob_, types::kDomainTypeAddon).value_or(-1), 0);
}

TEST_F(DomainsTest, Setters) {
  const int64_t id = Create(alice_, "a.test");
  // Moves the stamp far into the past, because a write made right after the create could otherwise
  // carry a time too close to tell apart.
  Exec(DB(), "UPDATE domains SET updated_at = '2000-01-01T00:00:00Z'");
  const auto updated = [&] { return Domains().GetDomain(ctx_, id).value_or(types::Domain{}).UpdatedAt; };
  // The same instant as the text written above, in Unix seconds.
  const base::Time old = base::Time::FromUnix(946684800);

  // Writing the stored value again still counts and stamps the row.
  ASSERT_TRUE(Domains().SetDomainPHPVersion(ctx_, id, "8.2"));
  EXPECT_GT(updated(), old);
  ASSERT_TRUE(Domains().SetDomainPHPVersion(ctx_, id, "8.4"));
  ASSERT_TRUE(Domains().SetDomainCache(ctx_, id, true, 120));
  ASSERT_TRUE(Domains().SetDomainState(ctx_, id, types::kDomainStateActive));
  auto d = Domains().GetDomain(ctx_, id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->PHPVersion, "8.4");
  EXPECT_TRUE(d->CacheEnabled);
  EXPECT_EQ(d->CacheTTLSeconds, 120);
  EXPECT_EQ(d->State, types::kDomainStateActive);
  ASSERT_TRUE(Domains().SetDomainCache(ctx_, id, false, 0));
  EXPECT_EQ(QueryText(DB(), "SELECT cache_enabled FROM domains"), "0");

  // The state is matched by exact letter case and refused with the store's own message, not a
  // constraint error; the row keeps its earlier state.
  auto bad = Domains().SetDomainState(ctx_, id, types::DomainState("Active"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "store: invalid domain state \"Active\"");
  EXPECT_EQ(Domains().GetDomain(ctx_, id).value_or(types::Domain{}).State, types::kDomainStateActive);

  // An update or delete that touches no row must answer ErrNotFound instead of succeeding
  // silently. All five calls run while this list is built.
  const std::vector<std::pair<std::string, base::Result<void>>> missing = {
      {"state", Domains().SetDomainState(ctx_, 999, types::kDomainStateActive)},
      {"php", Domains().SetDomainPHPVersion(ctx_, 999, "8.3")},
      {"cache", Domains().SetDomainCache(ctx_, 999, true, 1)},
      {"token", Domains().SetDomainPurgeTokenHash(ctx_, 999, "ab")},
      {"delete", Domains().DeleteDomain(ctx_, 999)},
  };
  for (const auto& [name, r] : missing) {
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), ErrNotFound) << name;
  }
}

TEST_F(DomainsTest, PurgeTokenDigestFindsExactlyItsDomain) {
  const int64_t a = Create(alice_, "a.test");
  Create(alice_, "b.test");
  const std::string digest = base::Sha256Hex("token-1");
  // Every domain without a plugin holds the empty digest; it never matches.
  EXPECT_EQ(Domains().GetDomainByPurgeTokenHash(ctx_, "").error(), ErrNotFound);
  ASSERT_TRUE(Domains().SetDomainPurgeTokenHash(ctx_, a, digest));
  EXPECT_EQ(Domains().GetDomainByPurgeTokenHash(ctx_, digest).value_or(types::Domain{}).ID, a);
  EXPECT_EQ(Domains().GetDomainByPurgeTokenHash(ctx_, "").error(), ErrNotFound);
  const auto holders = Domains().ListDomainsWithPurgeToken(ctx_).value_or(std::vector<types::Domain>{});
  ASSERT_EQ(holders.size(), 1U) << "only the domain with a plugin";
  EXPECT_EQ(holders[0].ID, a);
  // Installing the plugin again makes the older token useless.
  ASSERT_TRUE(Domains().SetDomainPurgeTokenHash(ctx_, a, base::Sha256Hex("token-2")));
  EXPECT_EQ(Domains().GetDomainByPurgeTokenHash(ctx_, digest).error(), ErrNotFound);
  ASSERT_TRUE(Domains().SetDomainPurgeTokenHash(ctx_, a, ""));
  // Clearing returns the domain to the empty digest, so both rows hold it again.
  EXPECT_EQ(QueryText(DB(), "SELECT count(*) FROM domains WHERE cache_purge_token_hash = ''"), "2");
  // The fallback holds one default domain, so a failed list is not mistaken for an empty one.
  EXPECT_TRUE(Domains().ListDomainsWithPurgeToken(ctx_).value_or(std::vector<types::Domain>{{}}).empty());
}

// Deleting a domain takes its child domains at every depth with their zones, records,
// certificates and pending requests; an application install keeps its row without a domain.
TEST_F(DomainsTest, DeleteCascades) {
  const int64_t top = Create(alice_, "a.test");
  const int64_t sub = Create(alice_, "x.a.test", types::kDomainTypeSubdomain, top);
  // A grandchild, so that the delete has to go down two levels and not just to the direct
  // children.
  const int64_t subsub = Create(alice_, "y.x.a.test", types::kDomainTypeSubdomain, sub);
  const int64_t other = Create(alice_, "other.test");
  // The middle domain gets no zone here; its dependent row is the stub inserted below. The
  // unrelated domain gets the full set, to show what must survive.
  for (int64_t d : {top, subsub, other}) {
    auto zone = DNS().CreateDNSZone(ctx_, d, "zone" + std::to_string(d));
    ASSERT_TRUE(zone) << zone.error().Message();
    ASSERT_TRUE(
        DNS().CreateDNSRecord(ctx_, {.ZoneID = *zone, .Name = "@", .Type = "A", .Content = "192.0.2.1"}));
    ASSERT_TRUE(Certificates().EnsureSSLCertificate(ctx_, d));
    ASSERT_TRUE(Certificates().UpsertSSLPendingCSR(
        ctx_, {.DomainID = d, .KeyPEM = "k", .CSRPEM = "c", .SubjectCN = "cn"}));
  }
  Exec(DB(), "INSERT INTO dns_stubs (domain_id, record_type, value, created_at) VALUES (" +
                 std::to_string(sub) + ", 'A', '192.0.2.1', 'now')");
  auto install = ScriptInstalls().CreateScriptInstall(ctx_, {.AccountID = alice_,
                                                             .DomainID = subsub,
                                                             .Kind = "wordpress",
                                                             .URL = "https://y.x.a.test",
                                                             .InstallPath = "p"});
  ASSERT_TRUE(install) << install.error().Message();

  ASSERT_TRUE(Domains().DeleteDomain(ctx_, top));
  EXPECT_EQ(NamesOf(Domains().ListDomains(ctx_, std::nullopt, "")), Names{"other.test"});
  // Of the three sets created above, those of top and subsub are gone, and the one row left in
  // each table belongs to other.test.
  for (const char* table : {"dns_zones", "dns_records", "ssl_certificates", "ssl_pending_csrs"}) {
    EXPECT_EQ(Count(table), 1) << table;
  }
  EXPECT_EQ(Count("dns_stubs"), 0);
  auto kept = ScriptInstalls().GetScriptInstall(ctx_, *install);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->DomainID, std::nullopt);

  // The account takes its remaining domains with it.
  ASSERT_TRUE(Accounts().DeleteAccount(ctx_, bob_));
  // Alice still owns other.test with its zone, so the counts of zero below show the cascade
  // running from account to domain to zone.
  ASSERT_TRUE(Accounts().DeleteAccount(ctx_, alice_));
  EXPECT_EQ(Count("domains"), 0);
  EXPECT_EQ(Count("dns_zones"), 0);
}

TEST_F(DomainsTest, UnreadableTimeFailsTheRead) {
  const int64_t id = Create(alice_, "a.test");
  Exec(DB(), "UPDATE domains SET updated_at = 'soon'");
  EXPECT_EQ(Domains().GetDomain(ctx_, id).error().Message(), "store: parse time \"soon\"");
  // One unreadable row fails the whole list; it is neither skipped nor returned with a default
  // time.
  EXPECT_EQ(Domains().ListDomains(ctx_, std::nullopt, "").error().Message(), "store: parse time \"soon\"");
}

}  // namespace
}  // namespace vestrion::store
