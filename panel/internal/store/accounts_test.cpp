/*
 * Exercises account storage against a real database: uid allocation, reads, filters, state and
 * suspension changes, second-factor fields and deletion. Each test creates accounts through the
 * fixture, acts through the repositories, then checks either what they return or the rows
 * underneath, using direct SQL where a state cannot be reached through the repository. Uid
 * expectations depend on the order of creations, since allocation counts up from 20000 and a mark
 * in system_settings outlives the rows. An extra or reordered creation in a test therefore shifts
 * the numbers after it.
 */
#include "panel/internal/store/accounts.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "panel/internal/store/settings.h"
#include "panel/internal/store/store_testing.h"

namespace vestrion::store {
namespace {

using testing::Exec;
using testing::QueryText;

// Adds to the store fixture one package, shared by the accounts a test creates, and two creation
// helpers: Create for tests that look at the result, UID for those that need only the number.
class AccountsTest : public testing::StoreTest {
 protected:
  // The override hides the base SetUp, so it has to be called explicitly. The package must exist
  // before the first Create, which puts package_ into the new account.
  void SetUp() override {
    StoreTest::SetUp();
    package_ = MakePackage();
  }

  base::Result<CreatedAccount> Create(const std::string& username,
                                      std::optional<int64_t> parent = std::nullopt,
                                      const types::Role& role = types::kRoleUser) {
    return Accounts().CreateAccount(ctx_, NewAccount{.Username = username,
                                                     .Role = role,
                                                     .PackageID = package_,
                                                     .Email = username + "@example.test",
                                                     .PasswordHash = "$argon2id$" + username,
                                                     .ParentID = parent});
  }

  // Creates an account as a side effect, so each call uses up a uid. EXPECT is used because a
  // fatal ASSERT cannot stand in a function that returns a value; after a failure the uid of a
  // default CreatedAccount is returned and the caller's comparison runs on that.
  uint32_t UID(const std::string& username) {
    auto acc = Create(username);
    EXPECT_TRUE(acc) << acc.error().Message();
    return acc.value_or(CreatedAccount{}).UID;
  }

  int64_t package_ = 0;
};

TEST_F(AccountsTest, UIDsStartAt20000AndCountUp) {
  EXPECT_EQ(UID("a"), 20000U);
  EXPECT_EQ(UID("b"), 20001U);
  // The mark holds the last uid given out, not the next one: 20001 after two accounts. The key is
  // spelled out instead of using kUIDHighWaterKey, so changing the constant, which would orphan
  // marks already stored, fails here.
  EXPECT_EQ(QueryText(DB(), "SELECT value FROM system_settings WHERE key = 'accounts.uid_high_water'"),
            "20001");
}

TEST_F(AccountsTest, UIDsBelowTheFloorAreIgnored) {
  // Inserting by SQL bypasses InsertAccount, so the row gets a uid that allocation would not give.
  // The 't' times are not parseable, which does no harm as long as the row is not read through the
  // repository.
  Exec(DB(),
       "INSERT INTO accounts (username, uid, role, package_id, password_hash, created_at, updated_at)"
       " VALUES ('legacy', 1500, 'admin', 1, 'h', 't', 't')");
  // Counting on from the table alone would give 1501; the floor makes it 20000.
  EXPECT_EQ(UID("a"), 20000U);
}

// A deleted account's uid never comes back: MariaDB and MongoDB names derived from it
// ("u<uid>_...") may still exist on the host.
TEST_F(AccountsTest, UIDsOfDeletedAccountsAreNotReused) {
  // The three accounts get 20000, 20001 and 20002.
  const auto a = Create("a");
  const auto b = Create("b");
  const auto c = Create("c");
  ASSERT_TRUE(a && b && c);
  // With 20002 gone the table's highest uid is 20001, so only the mark can lead to 20003.
  ASSERT_TRUE(Accounts().DeleteAccount(ctx_, c->ID));  // the highest
  EXPECT_EQ(UID("d"), 20003U);
  ASSERT_TRUE(Accounts().DeleteAccount(ctx_, b->ID));  // a gap below
  EXPECT_EQ(UID("e"), 20004U);
  EXPECT_TRUE(Accounts().GetAccountByUID(ctx_, 20001).error().Is(ErrNotFound));
}

TEST_F(AccountsTest, UIDAllocationTakesTheHigherOfMarkAndTable) {
  // A database from before the mark: the table's highest uid counts.
  Exec(DB(),
       "INSERT INTO accounts (username, uid, role, package_id, password_hash, created_at, updated_at)"
       " VALUES ('restored', 20005, 'admin', 1, 'h', 't', 't')");
  // No mark exists yet, so the result is 20005 + 1. This creation also writes the mark.
  EXPECT_EQ(UID("a"), 20006U);
  // A mark above the table wins.
  ASSERT_TRUE(Settings().SetSetting(ctx_, kUIDHighWaterKey, "30000"));
  // The table's highest is 20006 and the mark says 30000, so the next uid is 30001.
  EXPECT_EQ(UID("b"), 30001U);
  // A mark that is not a number stops allocation rather than guessing.
  ASSERT_TRUE(Settings().SetSetting(ctx_, kUIDHighWaterKey, "lots"));
  auto bad = Create("c");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "store: read uid high-water mark: not a number: \"lots\"");
  // The refused allocation must leave no account row behind.
  EXPECT_TRUE(Accounts().GetAccountByUsername(ctx_, "c").error().Is(ErrNotFound));
}

// The host holds an account's uid for someone else: the account moves above everything in
// use or ever handed out, the old uid stays used up, and a repeated move changes nothing.
TEST_F(AccountsTest, MoveAccountUIDTakesTheNextUIDOnce) {
  const auto shop = Create("shop");
  ASSERT_TRUE(shop);
  ASSERT_EQ(shop->UID, 20000U);
  ASSERT_EQ(UID("blog"), 20001U);
  // Raises the mark above the table's highest uid, 20001, so that the move has to honour the mark:
  // 20006 and not 20002.
  ASSERT_TRUE(Settings().SetSetting(ctx_, kUIDHighWaterKey, "20005"));

  auto moved = Accounts().MoveAccountUID(ctx_, shop->ID, 20000);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(*moved, 20006U);
  EXPECT_EQ(Accounts().GetAccount(ctx_, shop->ID)->UID, 20006U);
  EXPECT_EQ(QueryText(DB(), "SELECT value FROM system_settings WHERE key = 'accounts.uid_high_water'"),
            "20006");
  // A run that still names the old uid finds the move made.
  EXPECT_EQ(Accounts().MoveAccountUID(ctx_, shop->ID, 20000).value_or(0), 20006U);
  // 20007 directly after 20006 proves that the repeated move used up no uid.
  EXPECT_EQ(UID("next"), 20007U);
  EXPECT_EQ(UID("old_uid_not_reused"), 20008U);

  // Only while provisioning: the uid of an active or deleting account is the host's.
  ASSERT_TRUE(Accounts().SetAccountState(ctx_, shop->ID, types::kAccountStateDeleting));
  // Passes the current uid as from, so the call cannot end early as a move already made and the
  // state alone decides.
  auto refused = Accounts().MoveAccountUID(ctx_, shop->ID, 20006);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrAccountNotProvisioning)) << refused.error().Message();
  EXPECT_EQ(Accounts().GetAccount(ctx_, shop->ID)->UID, 20006U);
  EXPECT_TRUE(Accounts().MoveAccountUID(ctx_, 999999, 20006).error().Is(ErrNotFound));
}

TEST_F(AccountsTest, DuplicateUsernameStoresNothingAndConsumesNoUID) {
  ASSERT_EQ(UID("alice"), 20000U);
  auto dup = Create("alice");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), ErrUsernameExists);
  EXPECT_EQ(Count("accounts"), 1);
  // Had the refused duplicate advanced the mark, bob would get 20002.
  EXPECT_EQ(UID("bob"), 20001U);
}

TEST_F(AccountsTest, SchemaRefusalsAreInsertErrors) {
  // The role is checked by the table's CHECK constraint and not by the repository. Only the start
  // of the message is compared, because SQLite appends details of the constraint.
  auto role = Create("x", std::nullopt, types::Role("root"));
  ASSERT_FALSE(role);
  EXPECT_TRUE(role.error().Message().starts_with("store: insert account: CHECK constraint failed"))
      << role.error().Message();
  // No account has id 999. SQLite enforces foreign keys only on connections that turn them on, so
  // this also shows that the store's connections do.
  auto parent = Create("y", 999);
  ASSERT_FALSE(parent);
  EXPECT_EQ(parent.error().Message(), "store: insert account: FOREIGN KEY constraint failed");
  EXPECT_EQ(Count("accounts"), 0);
  // Neither refusal moved the mark, so the first stored account still gets the first uid.
  EXPECT_EQ(UID("z"), 20000U);
}

// Two stores on one file stand for the panel and the administrator's tool; four threads
// each create accounts at once. No uid is handed out twice and none is skipped.
TEST_F(AccountsTest, ConcurrentCreationNeverSharesAUID) {
  // Opens the same database file again, so the two stores compete through the file's locks and not
  // through shared objects in memory.
  auto second = Store::Open(ctx_, Path());
  ASSERT_TRUE(second) << second.error().Message();
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::mutex mu;
  std::vector<uint32_t> uids;       // guarded by mu
  std::vector<std::string> errors;  // guarded by mu
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Even threads use the fixture's store and odd ones the second. The repository holds just a
    // database pointer, so each thread takes its own copy; t is copied too, since the loop goes on
    // changing it.
    AccountRepo s((t % 2 == 0 ? store() : **second).DB());
    threads.emplace_back([&, t, s]() mutable {
      for (int i = 0; i < kEach; ++i) {
        auto acc = s.CreateAccount(base::Context(),
                                   NewAccount{.Username = "u" + std::to_string(t) + "_" + std::to_string(i),
                                              .Role = types::kRoleUser,
                                              .PackageID = package_,
                                              .PasswordHash = "h"});
        // Taken after CreateAccount returns, so the creations themselves overlap and only the
        // recording is serialised.
        const std::lock_guard lock(mu);
        if (acc) {
          uids.push_back(acc->UID);
        } else {
          errors.push_back(acc.error().Message());
        }
      }
    });
  }
  // The threads refer to locals of this test, so they must end before it reads uids and errors
  // without the lock.
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors, std::vector<std::string>{});
  const std::set<uint32_t> distinct(uids.begin(), uids.end());
  // 8 threads times 25 accounts make 200 distinct uids. Together with a lowest of 20000 and a
  // highest of 20199, that leaves no room for a gap.
  ASSERT_EQ(distinct.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*distinct.begin(), 20000U);
  EXPECT_EQ(*distinct.rbegin(), 20000U + kThreads * kEach - 1);
}

TEST_F(AccountsTest, ReadsFillTheAccount) {
  const auto reseller = Create("res", std::nullopt, types::kRoleReseller);
  ASSERT_TRUE(reseller);
  const auto child = Create("kid", reseller->ID);
  ASSERT_TRUE(child);
  auto acc = Accounts().GetAccount(ctx_, child->ID);
  ASSERT_TRUE(acc) << acc.error().Message();
  EXPECT_EQ(acc->ID, child->ID);
  EXPECT_EQ(acc->Username, "kid");
  EXPECT_EQ(acc->UID, child->UID);
  EXPECT_EQ(acc->Role, types::kRoleUser);
  EXPECT_EQ(acc->PackageID, package_);
  EXPECT_EQ(acc->Email, "kid@example.test");
  EXPECT_EQ(acc->State, types::kAccountStateProvisioning);
  EXPECT_FALSE(acc->Suspended);
  EXPECT_EQ(acc->ParentID, reseller->ID);
  EXPECT_FALSE(acc->CreatedAt.IsZero());
  // A new account carries the same time in both columns.
  EXPECT_EQ(acc->CreatedAt, acc->UpdatedAt);
  // The three lookups must build identical accounts; value_or turns a failed read into a mismatch
  // instead of an access to a missing value.
  EXPECT_EQ(Accounts().GetAccountByUsername(ctx_, "kid").value_or(types::Account{}), *acc);
  EXPECT_EQ(Accounts().GetAccountByUID(ctx_, child->UID).value_or(types::Account{}), *acc);
  EXPECT_EQ(Accounts().GetAccount(ctx_, reseller->ID).value_or(types::Account{}).ParentID, std::nullopt);
  // Usernames compare byte for byte.
  EXPECT_TRUE(Accounts().GetAccountByUsername(ctx_, "Kid").error().Is(ErrNotFound));
  EXPECT_TRUE(Accounts().GetAccount(ctx_, 999).error().Is(ErrNotFound));

  auto auth = Accounts().GetAccountForAuth(ctx_, "kid");
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->Account, *acc);
  EXPECT_EQ(auth->PasswordHash, "$argon2id$kid");
  EXPECT_EQ(auth->TOTPSecret, "");
  EXPECT_FALSE(auth->TOTPEnrolled);
  EXPECT_TRUE(Accounts().GetAccountForAuth(ctx_, "nobody").error().Is(ErrNotFound));
}

TEST_F(AccountsTest, ListAccountsFilters) {
  const auto res = Create("res", std::nullopt, types::kRoleReseller);
  ASSERT_TRUE(res);
  ASSERT_TRUE(Create("a", res->ID));
  const auto b = Create("b", res->ID);
  ASSERT_TRUE(b);
  ASSERT_TRUE(Create("c"));
  // Only b becomes active; the others stay in the provisioning state they were created with.
  ASSERT_TRUE(Accounts().SetAccountState(ctx_, b->ID, types::kAccountStateActive));
  const auto names = [&](const AccountListFilter& f) {
    std::vector<std::string> out;
    auto list = Accounts().ListAccounts(ctx_, f);
    EXPECT_TRUE(list) << list.error().Message();
    for (const auto& a : list.value_or(std::vector<types::Account>{})) out.push_back(a.Username);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names({}), (V{"res", "a", "b", "c"}));
  // The parent filter selects the children and leaves out the reseller itself.
  EXPECT_EQ(names({.ParentID = res->ID}), (V{"a", "b"}));
  EXPECT_EQ(names({.State = "active"}), (V{"b"}));
  EXPECT_EQ(names({.State = "active", .Username = "b"}), (V{"b"}));
  // Filters combine with AND: a exists but is still provisioning, so nothing matches.
  EXPECT_EQ(names({.State = "active", .Username = "a"}), V{});
  EXPECT_EQ(names({.State = "provisioning", .ParentID = res->ID, .Username = "a"}), (V{"a"}));
}

TEST_F(AccountsTest, StateAndFlagUpdates) {
  const auto acc = Create("alice");
  ASSERT_TRUE(acc);
  // Suspension is a separate flag and not a state, so this value is refused and the stored state
  // stays as it was.
  auto bad = Accounts().SetAccountState(ctx_, acc->ID, types::AccountState("suspended"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "store: invalid account state \"suspended\"");
  EXPECT_EQ(Accounts().GetAccount(ctx_, acc->ID).value_or(types::Account{}).State,
            types::kAccountStateProvisioning);

  // Backdates the row so that a fresh updated_at is plainly later, however quickly the test runs.
  Exec(DB(), "UPDATE accounts SET updated_at = '2000-01-01T00:00:00Z'");
  ASSERT_TRUE(Accounts().SetAccountState(ctx_, acc->ID, types::kAccountStateFailed));
  ASSERT_TRUE(Accounts().SetAccountSuspended(ctx_, acc->ID, true));
  const types::Account after = Accounts().GetAccount(ctx_, acc->ID).value_or(types::Account{});
  EXPECT_EQ(after.State, types::kAccountStateFailed);
  EXPECT_TRUE(after.Suspended);
  // 946684800 is the backdated time, 2000-01-01T00:00:00Z, in Unix seconds.
  EXPECT_GT(after.UpdatedAt, base::Time::FromUnix(946684800));

  // Second factor: pending, enrolled, replaced, disabled.
  const auto totp = [&] {
    auto a = Accounts().GetAccountForAuth(ctx_, "alice");
    return std::pair(a->TOTPSecret, a->TOTPEnrolled);
  };
  ASSERT_TRUE(Accounts().SetTOTPSecret(ctx_, acc->ID, "SECRET1"));
  EXPECT_EQ(totp(), std::pair(std::string("SECRET1"), false));
  ASSERT_TRUE(Accounts().ConfirmTOTPEnrollment(ctx_, acc->ID));
  EXPECT_EQ(totp(), std::pair(std::string("SECRET1"), true));
  // Replacing the secret drops the enrolment, so the new one has to be confirmed again before it
  // counts.
  ASSERT_TRUE(Accounts().SetTOTPSecret(ctx_, acc->ID, "SECRET2"));
  EXPECT_EQ(totp(), std::pair(std::string("SECRET2"), false));
  ASSERT_TRUE(Accounts().DisableTOTP(ctx_, acc->ID));
  EXPECT_EQ(totp(), std::pair(std::string(), false));
}

// A suspension keeps its cause for the owner's refused sessions; lifting it ends the sessions
// opened before, while lifting one that was never set (a reseller's lifting reaches such
// customers too) leaves an account's sessions alone.
TEST_F(AccountsTest, LiftingASuspensionEndsTheSessionsItShutOut) {
  const auto suspended = Create("scanned");
  const auto untouched = Create("untouched");
  ASSERT_TRUE(suspended && untouched);
  // The session expires an hour ahead, so if it disappears during the test, expiry is not the
  // reason.
  const auto open_session = [&](const std::string& id, int64_t account) {
    const base::Time now = base::Time::Now();
    ASSERT_TRUE(Sessions().CreateSession(ctx_, {.ID = id,
                                                .AccountID = account,
                                                .CreatedAt = now,
                                                .LastSeenAt = now,
                                                .ExpiresAt = now.Add(std::chrono::hours(1))}));
  };
  open_session("s-scanned", suspended->ID);
  open_session("s-untouched", untouched->ID);

  ASSERT_TRUE(Accounts().SetAccountSuspended(ctx_, suspended->ID, true, kSuspendedForMalware));
  EXPECT_EQ(Accounts().SuspensionCause(ctx_, suspended->ID).value_or("?"), kSuspendedForMalware);
  EXPECT_TRUE(Sessions().GetSession(ctx_, "s-scanned")) << "kept while suspended, to say why";

  ASSERT_TRUE(Accounts().SetAccountSuspended(ctx_, suspended->ID, false));
  // The account was not suspended, so this call succeeds but must not end its session.
  ASSERT_TRUE(Accounts().SetAccountSuspended(ctx_, untouched->ID, false));
  EXPECT_FALSE(Sessions().GetSession(ctx_, "s-scanned"));
  EXPECT_TRUE(Sessions().GetSession(ctx_, "s-untouched"));
  EXPECT_EQ(Accounts().SuspensionCause(ctx_, suspended->ID).value_or("?"), "");

  ASSERT_TRUE(Accounts().SetAccountSuspended(ctx_, untouched->ID, true));
  EXPECT_EQ(Accounts().SuspensionCause(ctx_, untouched->ID).value_or("?"), kSuspendedByStaff);
}

TEST_F(AccountsTest, UpdatesOfAMissingAccountAreNotFound) {
  // The initialiser runs each update against an id that has no row; an update that touches nothing
  // must be reported as ErrNotFound and not as success.
  const std::vector<std::pair<std::string, base::Result<void>>> results = {
      {"state", Accounts().SetAccountState(ctx_, 999, types::kAccountStateActive)},
      {"suspended", Accounts().SetAccountSuspended(ctx_, 999, true)},
      {"totp secret", Accounts().SetTOTPSecret(ctx_, 999, "S")},
      {"confirm", Accounts().ConfirmTOTPEnrollment(ctx_, 999)},
      {"disable", Accounts().DisableTOTP(ctx_, 999)},
      {"delete", Accounts().DeleteAccount(ctx_, 999)},
  };
  for (const auto& [name, r] : results) {
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), ErrNotFound) << name;
  }
}

TEST_F(AccountsTest, DeleteIsRefusedWhileChildrenRemain) {
  const auto res = Create("res", std::nullopt, types::kRoleReseller);
  ASSERT_TRUE(res);
  const auto kid = Create("kid", res->ID);
  ASSERT_TRUE(kid);
  // The child's parent reference blocks the delete in the schema; nothing cascades, and both rows
  // remain. Children have to be deleted first, as below.
  auto r = Accounts().DeleteAccount(ctx_, res->ID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "store: delete account: FOREIGN KEY constraint failed");
  EXPECT_EQ(Count("accounts"), 2);
  ASSERT_TRUE(Accounts().DeleteAccount(ctx_, kid->ID));
  ASSERT_TRUE(Accounts().DeleteAccount(ctx_, res->ID));
  EXPECT_EQ(Count("accounts"), 0);
}

TEST_F(AccountsTest, UnreadableTimeFailsTheRead) {
  ASSERT_TRUE(Create("a"));
  const auto b = Create("b");
  ASSERT_TRUE(b);
  Exec(DB(), "UPDATE accounts SET created_at = 'soon' WHERE username = 'b'");
  auto get = Accounts().GetAccount(ctx_, b->ID);
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().Message(), "store: parse time \"soon\"");
  // One unreadable row fails the whole list, even though a's row is intact; it is not silently
  // skipped.
  auto list = Accounts().ListAccounts(ctx_, {});
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "store: parse time \"soon\"");
}

TEST_F(AccountsTest, GetAccountsKeepsTheOrderAskedAndSkipsMissingIds) {
  const int64_t a = Create("a").value().ID;
  const int64_t b = Create("b").value().ID;
  const int64_t c = Create("c").value().ID;
  // The order differs from the order of the ids, so results sorted by id would fail; 424242 has no
  // row and leaves no placeholder, giving c, a, b.
  const std::vector<int64_t> asked = {c, 424242, a, b};
  const auto got = Accounts().GetAccounts(ctx_, asked).value();
  ASSERT_EQ(got.size(), 3U);
  EXPECT_EQ(got[0], Accounts().GetAccount(ctx_, c).value());
  EXPECT_EQ(got[1].Username, "a");
  EXPECT_EQ(got[2].Username, "b");
  // An empty request succeeds with an empty list.
  EXPECT_TRUE(Accounts().GetAccounts(ctx_, std::span<const int64_t>{}).value().empty());
}

}  // namespace
}  // namespace vestrion::store
