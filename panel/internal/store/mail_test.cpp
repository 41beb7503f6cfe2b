/*
 * Exercises mail domains, mailboxes, aliases, spam policy and the install state through the
 * repository, then runs the mail servers' lookup SQL over rows written the same way. SetUp makes
 * two accounts; a test hangs domains on them, and mailboxes, aliases and spam settings on the
 * domains, so ids must be obtained in that order. The expected failures come in two kinds: named
 * store errors, and constraint messages passed up from SQLite. Direct SQL puts rows into states
 * that the tests do not reach through the repository.
 */
#include "panel/internal/store/mail.h"

#include <gtest/gtest.h>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/store_testing.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/runner.h"

namespace vestrion::store {
namespace {

using testing::Exec;
using testing::QueryText;

class MailTest : public testing::StoreTest {
 protected:
  // The base SetUp runs first because the package and accounts are written to the store. Both
  // accounts share one package, and each test starts with these two accounts.
  void SetUp() override {
    StoreTest::SetUp();
    const int64_t pkg = MakePackage();
    alice_ = MakeAccount("alice", pkg);
    bob_ = MakeAccount("bob", pkg);
  }

  // A failed insert is recorded and yields 0, which no created row uses as its id here; the test
  // carries on.
  int64_t Domain(int64_t account_id, const std::string& name) {
    auto id = Mail().CreateMailDomain(ctx_, account_id, name);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }

  // The fake hash ends in the local part, so info gets {BLF-CRYPT}$2y$05$info and a test can tell
  // whose hash it read. A quota of 0 means no limit in the user lookup further down.
  int64_t Box(int64_t account_id, int64_t domain_id, const std::string& local, int64_t quota = 0) {
    auto id = Mail().CreateMailbox(ctx_, account_id, domain_id, local, "{BLF-CRYPT}$2y$05$" + local, quota);
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }

  CreatedAccount alice_;
  CreatedAccount bob_;
};

TEST_F(MailTest, DomainsAreUniqueAcrossAccountsAndListPerAccountOrAll) {
  const int64_t a = Domain(alice_.ID, "alice.test");
  const int64_t b = Domain(bob_.ID, "bob.test");
  // Bob asks for Alice's domain: the name is unique over the whole table, not per account.
  auto dup = Mail().CreateMailDomain(ctx_, bob_.ID, "alice.test");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), ErrMailDomainExists);

  auto got = Mail().GetMailDomainByName(ctx_, "alice.test");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ID, a);
  EXPECT_EQ(got->AccountID, alice_.ID);
  EXPECT_EQ(got->State, "active");
  EXPECT_FALSE(got->CreatedAt.IsZero());
  // Both times must come from one clock reading, or this could fail now and then.
  EXPECT_EQ(got->CreatedAt, got->UpdatedAt);

  struct Case {
    int64_t Account;
    std::vector<int64_t> Want;
  };
  // Zero and negative account ids both mean no filter, so they list the domains of both accounts,
  // in id order.
  for (const Case& c : {Case{alice_.ID, {a}}, Case{bob_.ID, {b}}, Case{0, {a, b}}, Case{-1, {a, b}}}) {
    auto list = Mail().ListMailDomains(ctx_, c.Account);
    ASSERT_TRUE(list) << list.error().Message();
    std::vector<int64_t> ids;
    for (const MailDomain& d : *list) ids.push_back(d.ID);
    EXPECT_EQ(ids, c.Want) << "account " << c.Account;
  }

  EXPECT_TRUE(Mail().GetMailDomain(ctx_, 999).error().Is(ErrNotFound));
  // The name lookup is case-sensitive. A caller has to pass the spelling that was stored.
  EXPECT_TRUE(Mail().GetMailDomainByName(ctx_, "ALICE.test").error().Is(ErrNotFound));
  EXPECT_EQ(Mail().DeleteMailDomain(ctx_, 999).error(), ErrNotFound);
  // Account 999 does not exist, so the foreign key refuses the row. The error is the wrapped
  // SQLite text and not ErrNotFound.
  auto orphan = Mail().CreateMailDomain(ctx_, 999, "orphan.test");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().Message(), "store: insert mail_domain: FOREIGN KEY constraint failed");
}

TEST_F(MailTest, MailboxesCarryTheirDomainAndAddress) {
  const int64_t a = Domain(alice_.ID, "alice.test");
  const int64_t a2 = Domain(alice_.ID, "alice2.test");
  const int64_t b = Domain(bob_.ID, "bob.test");
  // 1 << 20 is 1048576 bytes.
  const int64_t info = Box(alice_.ID, a, "info", 1 << 20);
  const int64_t info2 = Box(alice_.ID, a2, "info");  // same local part, other domain
  const int64_t sales = Box(bob_.ID, b, "sales");
  auto dup = Mail().CreateMailbox(ctx_, alice_.ID, a, "info", "{BLF-CRYPT}x", 0);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), ErrMailboxExists);

  auto box = Mail().GetMailbox(ctx_, info);
  ASSERT_TRUE(box) << box.error().Message();
  EXPECT_EQ(box->Domain, "alice.test");
  EXPECT_EQ(box->LocalPart, "info");
  EXPECT_EQ(box->Address, "info@alice.test");
  EXPECT_EQ(box->QuotaBytes, 1 << 20);
  EXPECT_EQ(box->State, "active");
  auto by_address = Mail().GetMailboxByAddress(ctx_, a2, "info");
  ASSERT_TRUE(by_address) << by_address.error().Message();
  EXPECT_EQ(by_address->ID, info2);
  EXPECT_EQ(by_address->Address, "info@alice2.test");
  // Two mailboxes are called info, but neither is in Bob's domain, so the local part alone must
  // not match.
  EXPECT_TRUE(Mail().GetMailboxByAddress(ctx_, b, "info").error().Is(ErrNotFound));

  auto all = Mail().ListMailboxes(ctx_, 0);
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 3U);
  EXPECT_EQ((*all)[2].ID, sales);
  EXPECT_EQ((*all)[2].Address, "sales@bob.test");
  auto mine = Mail().ListMailboxes(ctx_, alice_.ID);
  ASSERT_TRUE(mine) << mine.error().Message();
  EXPECT_EQ(mine->size(), 2U);
  EXPECT_EQ(Mail().CountMailboxesForAccount(ctx_, alice_.ID).value_or(-1), 2);
  // An unknown account counts as zero mailboxes and is no error; the -1 fallback would show a
  // failed query.
  EXPECT_EQ(Mail().CountMailboxesForAccount(ctx_, 999).value_or(-1), 0);

  // The hash never travels in the record; it has its own reader.
  auto json = base::json::Marshal(*box);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("BLF-CRYPT"), std::string::npos) << *json;
  // Box passed this hash in, so it must come back unchanged, scheme prefix included.
  EXPECT_EQ(Mail().GetMailboxPasswordHash(ctx_, info).value_or(""), "{BLF-CRYPT}$2y$05$info");
  ASSERT_TRUE(Mail().SetMailboxPasswordHash(ctx_, info, "{SHA512-CRYPT}$6$restored"));
  EXPECT_EQ(Mail().GetMailboxPasswordHash(ctx_, info).value_or(""), "{SHA512-CRYPT}$6$restored");
  // Zero has to be stored as a value of its own, replacing the 1 << 20 set at creation.
  ASSERT_TRUE(Mail().SetMailboxQuota(ctx_, info, 0));
  EXPECT_EQ(Mail().GetMailbox(ctx_, info)->QuotaBytes, 0);
}

TEST_F(MailTest, CreateWithinCountsTheAccountsMailboxesInTheSameTransaction) {
  const int64_t a = Domain(alice_.ID, "a.example"), b = Domain(alice_.ID, "b.example");
  Box(alice_.ID, a, "one");
  // One mailbox exists and the limit is 2, so this one still fits and brings the count to 2.
  const NewMailbox second{.AccountID = alice_.ID, .DomainID = b, .LocalPart = "two", .MaxMailboxes = 2};
  auto made = Mail().CreateMailboxWithin(ctx_, second);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_GT(made->ID, 0);
  // The limit counts over all of the account's mail domains.
  NewMailbox third = second;
  third.LocalPart = "three";
  // Reaching the limit is not an error: the call succeeds with ID 0 and the count it found.
  // Callers have to test the ID, since a truthy result alone does not mean that a row was
  // inserted.
  auto refused = Mail().CreateMailboxWithin(ctx_, third);
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(refused->ID, 0);
  EXPECT_EQ(refused->Count, 2);
  // A limit of 0 switches the check off, so the same request now goes in as the third mailbox.
  third.MaxMailboxes = 0;
  EXPECT_TRUE(Mail().CreateMailboxWithin(ctx_, third).value_or(MailboxInsert{}).ID > 0);
  // Three mailboxes against a limit of 10 leave room, so the request gets as far as the insert and
  // fails on the duplicate address instead.
  third.MaxMailboxes = 10;
  auto dup = Mail().CreateMailboxWithin(ctx_, third);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(ErrMailboxExists));
}

TEST_F(MailTest, OperationsOnMissingRowsAreNotFound) {
  struct Case {
    const char* Name;
    base::Result<void> Result;
  };
  // The calls run while this array is being filled; the loop below only inspects the stored
  // results. The alias update passes a well-formed target, so that the missing row and not the
  // target check decides the answer.
  const Case cases[] = {
      {"set password", Mail().SetMailboxPasswordHash(ctx_, 999, "x")},
      {"set quota", Mail().SetMailboxQuota(ctx_, 999, 1)},
      {"delete mailbox", Mail().DeleteMailbox(ctx_, 999)},
      {"update alias", Mail().UpdateMailAliasTarget(ctx_, 999, "a@b.test")},
      {"delete alias", Mail().DeleteMailAlias(ctx_, 999)},
      {"delete spam entry", Mail().DeleteSpamListEntry(ctx_, 999)},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.Result) << c.Name;
    EXPECT_EQ(c.Result.error(), ErrNotFound) << c.Name;
  }
  EXPECT_TRUE(Mail().GetMailbox(ctx_, 999).error().Is(ErrNotFound));
  EXPECT_TRUE(Mail().GetMailboxPasswordHash(ctx_, 999).error().Is(ErrNotFound));
  EXPECT_TRUE(Mail().GetMailAlias(ctx_, 999).error().Is(ErrNotFound));
}

TEST_F(MailTest, AliasesListByLocalPartAndKeepFieldNamesInJSON) {
  const int64_t a = Domain(alice_.ID, "alice.test");
  // The insertion order differs from the sorted order, so the listing has to sort by itself. The
  // empty local part is accepted and sorts first, and zed, inserted first, gets id 1.
  for (const char* local : {"zed", "", "abuse"}) {
    ASSERT_TRUE(Mail().CreateMailAlias(ctx_, a, local, std::string("x@") + "elsewhere.test"));
  }
  // The target differs from the first one, so it is the domain and local part together that must
  // be unique.
  auto dup = Mail().CreateMailAlias(ctx_, a, "zed", "y@elsewhere.test");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), ErrMailAliasExists);

  auto list = Mail().ListMailAliasesForDomain(ctx_, a);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 3U);
  EXPECT_EQ((*list)[0].LocalPart, "");
  EXPECT_EQ((*list)[1].LocalPart, "abuse");
  EXPECT_EQ((*list)[2].LocalPart, "zed");
  EXPECT_EQ((*list)[2].ID, 1);
  EXPECT_EQ((*list)[2].Domain, "alice.test");

  // A target may hold several addresses separated by commas.
  ASSERT_TRUE(Mail().UpdateMailAliasTarget(ctx_, 1, "a@x.test,b@y.test"));
  auto alias = Mail().GetMailAlias(ctx_, 1);
  ASSERT_TRUE(alias) << alias.error().Message();
  EXPECT_EQ(alias->Target, "a@x.test,b@y.test");
  // Fixed times replace the real ones so that the JSON can be compared whole; 500000000
  // nanoseconds come out as .5 in the seconds.
  alias->CreatedAt = alias->UpdatedAt = base::Time::FromUnix(1714558830, 500000000);
  EXPECT_EQ(base::json::Marshal(*alias).value_or(""),
            R"({"ID":1,"DomainID":1,"Domain":"alice.test","LocalPart":"zed","Target":"a@x.test,b@y.test",)"
            R"("CreatedAt":"2024-05-01T10:20:30.5Z","UpdatedAt":"2024-05-01T10:20:30.5Z"})");
}

// Postfix reads the target as the alias's list of addresses: whoever writes, the store keeps
// none that would split or end that list, nor anything that is not an address.
TEST_F(MailTest, AliasTargetsThatAreNotAddressesAreRefused) {
  const int64_t a = Domain(alice_.ID, "alice.test");
  ASSERT_TRUE(Mail().CreateMailAlias(ctx_, a, "kept", "x@elsewhere.test"));
  for (const std::string& target :
       std::vector<std::string>{"x@elsewhere.test\nrelay@evil.test", "x@elsewhere.test\r", "x@ev\til.test",
                                "x y@elsewhere.test", "x@elsewhere", "@elsewhere.test", "x@", "x@-a.test",
                                "x..y@elsewhere.test", std::string("x@a.test\0b@b.test", 17), ""}) {
    // The local part new is never taken, so a refusal here can only be due to the target.
    auto made = Mail().CreateMailAlias(ctx_, a, "new", target);
    ASSERT_FALSE(made) << target;
    EXPECT_TRUE(made.error().Is(ErrBadMailAliasTarget)) << made.error().Message();
    // Id 1 is the alias kept from above. It exists, so the update cannot fail as not found, and
    // each target is tried on both write paths.
    auto set = Mail().UpdateMailAliasTarget(ctx_, 1, target);
    ASSERT_FALSE(set) << target;
    EXPECT_TRUE(set.error().Is(ErrBadMailAliasTarget)) << set.error().Message();
  }
  auto list = Mail().ListMailAliasesForDomain(ctx_, a);
  // One row with its first target shows that no refused call left anything behind.
  ASSERT_TRUE(list && list->size() == 1U);
  EXPECT_EQ(list->front().Target, "x@elsewhere.test");
}

TEST_F(MailTest, SpamPolicyDefaultsUntilSavedAndListsSortBlacklistFirst) {
  const int64_t a = Domain(alice_.ID, "alice.test");
  auto def = Mail().GetSpamConfig(ctx_, a);
  ASSERT_TRUE(def) << def.error().Message();
  // No row has been saved for this domain, so the values come from defaults, with the requested
  // domain id filled in.
  EXPECT_EQ(*def, (SpamConfig{.DomainID = a, .Mode = "tag", .ThresholdSpam = 6.0, .ThresholdReject = 15.0}));
  EXPECT_EQ(base::json::Marshal(*def).value_or(""),
            R"({"domain_id":1,"mode":"tag","threshold_spam":6,"threshold_reject":15})");

  // Two saves in a row: the first creates the domain's policy and the second must replace it
  // instead of failing as a duplicate.
  ASSERT_TRUE(Mail().PutSpamConfig(
      ctx_, {.DomainID = a, .Mode = "reject", .ThresholdSpam = 4.5, .ThresholdReject = 9}));
  ASSERT_TRUE(Mail().PutSpamConfig(
      ctx_, {.DomainID = a, .Mode = "off", .ThresholdSpam = 5.5, .ThresholdReject = 12}));
  auto saved = Mail().GetSpamConfig(ctx_, a);
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(*saved, (SpamConfig{.DomainID = a, .Mode = "off", .ThresholdSpam = 5.5, .ThresholdReject = 12}));
  // The thresholds are in order here, leaving the unknown mode as the reason for the refusal.
  auto bad =
      Mail().PutSpamConfig(ctx_, {.DomainID = a, .Mode = "drop", .ThresholdSpam = 1, .ThresholdReject = 2});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("store: put spam config: CHECK constraint failed"))
      << bad.error().Message();

  // The kinds alternate and the patterns are out of order, so insertion order cannot pass for the
  // sorted result.
  for (const auto& [kind, pattern] : {std::pair{"whitelist", "b@x.test"},
                                      {"blacklist", "@spam.test"},
                                      {"whitelist", "a@x.test"},
                                      {"blacklist", "@junk.test"}}) {
    ASSERT_TRUE(Mail().AddSpamListEntry(ctx_, a, kind, pattern));
  }
  auto dup = Mail().AddSpamListEntry(ctx_, a, "blacklist", "@junk.test");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), ErrSpamListEntryExists);
  ASSERT_TRUE(Mail().AddSpamListEntry(ctx_, a, "whitelist", "@junk.test"));  // other kind: allowed
  // An unknown kind is stopped by the table's CHECK constraint, so it shows up as SQLite text and
  // not as ErrSpamListEntryExists.
  auto kind = Mail().AddSpamListEntry(ctx_, a, "greylist", "@x.test");
  ASSERT_FALSE(kind);
  EXPECT_TRUE(kind.error().Message().starts_with("store: insert spam_list: CHECK constraint failed"));

  auto list = Mail().ListSpamListEntries(ctx_, a);
  ASSERT_TRUE(list) << list.error().Message();
  std::vector<std::string> got;
  for (const SpamListEntry& e : *list) got.push_back(e.Kind + " " + e.Pattern);
  // Kind sorts before pattern, and blacklist comes before whitelist alphabetically. Within
  // whitelist, @junk.test leads because @ has a lower byte value than a.
  EXPECT_EQ(got,
            (std::vector<std::string>{"blacklist @junk.test", "blacklist @spam.test", "whitelist @junk.test",
                                      "whitelist a@x.test", "whitelist b@x.test"}));
}

TEST_F(MailTest, DeletingADomainRemovesEverythingUnderIt) {
  const int64_t a = Domain(alice_.ID, "alice.test");
  // The second domain is a control: its mailbox has the same local part and must survive the first
  // deletion.
  const int64_t other = Domain(alice_.ID, "other.test");
  Box(alice_.ID, a, "info");
  Box(alice_.ID, other, "info");
  ASSERT_TRUE(Mail().CreateMailAlias(ctx_, a, "sales", "info@alice.test"));
  ASSERT_TRUE(Mail().PutSpamConfig(
      ctx_, {.DomainID = a, .Mode = "reject", .ThresholdSpam = 5, .ThresholdReject = 10}));
  ASSERT_TRUE(Mail().AddSpamListEntry(ctx_, a, "blacklist", "@spam.test"));

  ASSERT_TRUE(Mail().DeleteMailDomain(ctx_, a));
  // Rows in these tables were made only for the deleted domain, so each must be empty, while
  // mailboxes keeps the one under other.test.
  for (const char* table : {"mail_aliases", "mail_domain_spam_config", "mail_spam_lists"}) {
    EXPECT_EQ(Count(table), 0) << table;
  }
  EXPECT_EQ(Count("mailboxes"), 1);
  // Deleting the account takes the rest.
  ASSERT_TRUE(Accounts().DeleteAccount(ctx_, alice_.ID));
  // Nothing deletes other.test by name; its domain and mailbox rows have to go along with the
  // account.
  EXPECT_EQ(Count("mailboxes"), 0);
  EXPECT_EQ(Count("mail_domains"), 0);
}

TEST_F(MailTest, InstallStateIsSetOnlyByOne) {
  auto fresh = Mail().MailInstalled(ctx_);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(*fresh, MailInstallState{});
  ASSERT_TRUE(Mail().SetMailInstalled(ctx_, "mail.example.test"));
  EXPECT_EQ(Mail().MailInstalled(ctx_).value_or(MailInstallState{}),
            (MailInstallState{.Installed = true, .Hostname = "mail.example.test"}));
  EXPECT_FALSE(QueryText(DB(), "SELECT last_installed FROM mail_install_state").empty());
  // Only the exact value 1 counts as installed, so 2 reads as false even though it is not zero.
  Exec(DB(), "UPDATE mail_install_state SET installed = 2");
  EXPECT_FALSE(Mail().MailInstalled(ctx_)->Installed);
  // A database without the row reads as not installed, and setting it does not create one.
  Exec(DB(), "DELETE FROM mail_install_state");
  // The fallback has Installed set to true, so a failed read cannot pass for the expected empty
  // state.
  EXPECT_EQ(Mail().MailInstalled(ctx_).value_or(MailInstallState{.Installed = true}), MailInstallState{});
  ASSERT_TRUE(Mail().SetMailInstalled(ctx_, "mail.example.test"));
  EXPECT_EQ(Count("mail_install_state"), 0);
}

// The lookups that the agent writes into Postfix's and Dovecot's configuration, run by the
// sqlite3 program against the store's file while the store holds it open, as the mail
// servers do. Placeholders are substituted the way the servers fill them in.
class MailLookupTest : public MailTest {
 protected:
  // Returns what the program prints: columns joined by a vertical bar, rows by newlines, trailing
  // newlines removed. No match gives an empty string, and so does a program that could not be run,
  // but the latter also fails the test. A nonzero exit is recorded as a failure too.
  std::string Sqlite3(const std::string& query) {
    base::ExecRunner runner;
    auto out = runner.Run(ctx_, base::Command{.Argv = {"sqlite3", "-readonly", "-batch", Path(), query}});
    EXPECT_TRUE(out) << out.error().Message();
    if (!out) return "";
    EXPECT_TRUE(out->Success()) << out->Combined;
    std::string text = out->StdoutData;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

  // Fill puts the lookup key in for "%s", its domain part for "%d" and its local part for
  // "%u" and "%n".
  static std::string Fill(std::string query, const std::string& domain, const std::string& local) {
    const std::string key = local.empty() ? domain : local + "@" + domain;
    for (const auto& [marker, value] :
         {std::pair<std::string, std::string>{"%s", key}, {"%d", domain}, {"%u", local}, {"%n", local}}) {
      // The search resumes behind the inserted value, so a value that contains its own marker
      // cannot make the loop run forever.
      for (size_t at = query.find(marker); at != std::string::npos;
           at = query.find(marker, at + value.size())) {
        query.replace(at, marker.size(), value);
      }
    }
    return query;
  }

  // A domain is accepted only if it is active itself and its account is not suspended. The
  // constant 1 merely signals a match.
  static constexpr std::string_view kDomainQuery =
      "SELECT 1 FROM mail_domains md JOIN accounts a ON md.account_id = a.id "
      "WHERE md.domain = '%s' AND md.state = 'active' AND a.suspended = 0 LIMIT 1";
  // Tests the mailbox's state and the account's suspension but not the domain's state, which is
  // why a mailbox is still found in a domain that is being deleted.
  static constexpr std::string_view kMailboxQuery =
      "SELECT 1 FROM mailboxes m JOIN mail_domains d ON m.domain_id = d.id JOIN accounts a ON d.account_id = "
      "a.id "
      "WHERE d.domain = '%d' AND m.local_part = '%u' AND m.state = 'active' AND a.suspended = 0 LIMIT 1";
  // The alias a stands for mail_aliases here, so accounts becomes ac. Unlike the mailbox query,
  // this one does require an active domain.
  static constexpr std::string_view kAliasQuery =
      "SELECT a.target FROM mail_aliases a JOIN mail_domains d ON a.domain_id = d.id "
      "JOIN accounts ac ON d.account_id = ac.id WHERE d.domain = '%d' AND a.local_part = '%u' "
      "AND d.state = 'active' AND ac.suspended = 0 LIMIT 1";
  // Shared by the password, user and iterate queries. The space at each end matters, because a
  // column list is put directly in front and a WHERE clause directly behind.
  static constexpr std::string_view kFrom =
      " FROM mailboxes m JOIN mail_domains d ON m.domain_id = d.id JOIN accounts a ON d.account_id = a.id ";
  // The conditions match kMailboxQuery, so a login is found exactly when delivery to the mailbox
  // is.
  static constexpr std::string_view kWhere =
      "WHERE m.local_part = '%n' AND d.domain = '%d' AND m.state = 'active' AND a.suspended = 0";

  // local stays empty for domain lookups, which makes the bare domain the key.
  std::string Postfix(std::string_view query, const std::string& domain, const std::string& local = "") {
    return Sqlite3(Fill(std::string(query), domain, local));
  }
  std::string PasswordQuery(const std::string& domain, const std::string& local) {
    return Sqlite3(Fill("SELECT m.local_part || '@' || d.domain AS user, m.password_hash AS password" +
                            std::string(kFrom) + std::string(kWhere),
                        domain, local));
  }
  // The home path is built from the account's uid, the domain and the local part, and the uid
  // serves as gid as well. A quota of 1048576 becomes *:bytes=1048576; zero or less becomes
  // *:bytes=0.
  std::string UserQuery(const std::string& domain, const std::string& local) {
    return Sqlite3(
        Fill("SELECT '/home/u' || a.uid || '/Maildir/' || d.domain || '/' || m.local_part AS home, "
             "a.uid AS uid, a.uid AS gid, CASE WHEN m.quota_bytes > 0 THEN '*:bytes=' || m.quota_bytes "
             "ELSE '*:bytes=0' END AS quota_rule" +
                 std::string(kFrom) + std::string(kWhere),
             domain, local));
  }
};

TEST_F(MailLookupTest, PostfixAndDovecotFindWhatTheStoreWrote) {
  const int64_t a = Domain(alice_.ID, "alice.test");
  const int64_t b = Domain(bob_.ID, "bob.test");
  Box(alice_.ID, a, "info", 1048576);
  Box(alice_.ID, a, "noquota");
  const int64_t pending = Box(alice_.ID, a, "pending");
  Box(bob_.ID, b, "sales");
  ASSERT_TRUE(Mail().CreateMailAlias(ctx_, a, "team", "info@alice.test,x@elsewhere.test"));
  ASSERT_TRUE(Mail().CreateMailAlias(ctx_, b, "team", "sales@bob.test"));
  // New mailboxes start out active, so direct SQL sets this one to a state that the lookups must
  // skip.
  Exec(DB(), "UPDATE mailboxes SET state = 'provisioning' WHERE id = " + std::to_string(pending));

  struct Case {
    const char* Name;
    std::string Got;
    std::string Want;
  };
  const std::string uid = std::to_string(alice_.UID);
  // The lookups run while the array is filled, so this has to stand ahead of the suspension below;
  // moved after it, Alice's rows would come back empty.
  const Case before[] = {
      {"domain", Postfix(kDomainQuery, "alice.test", ""), "1"},
      {"unknown domain", Postfix(kDomainQuery, "carol.test", ""), ""},
      {"mailbox", Postfix(kMailboxQuery, "alice.test", "info"), "1"},
      {"mailbox in another domain", Postfix(kMailboxQuery, "bob.test", "info"), ""},
      {"mailbox not active", Postfix(kMailboxQuery, "alice.test", "pending"), ""},
      {"alias", Postfix(kAliasQuery, "alice.test", "team"), "info@alice.test,x@elsewhere.test"},
      {"password", PasswordQuery("alice.test", "info"), "info@alice.test|{BLF-CRYPT}$2y$05$info"},
      {"user with quota", UserQuery("alice.test", "info"),
       "/home/u" + uid + "/Maildir/alice.test/info|" + uid + "|" + uid + "|*:bytes=1048576"},
      {"user without quota", UserQuery("alice.test", "noquota"),
       "/home/u" + uid + "/Maildir/alice.test/noquota|" + uid + "|" + uid + "|*:bytes=0"},
      {"iterate",
       Sqlite3("SELECT m.local_part || '@' || d.domain AS user" + std::string(kFrom) +
               "WHERE m.state = 'active' AND a.suspended = 0 ORDER BY 1"),
       "info@alice.test\nnoquota@alice.test\nsales@bob.test"},
  };
  for (const Case& c : before) EXPECT_EQ(c.Got, c.Want) << c.Name;

  // A suspended account's mail stops everywhere; a domain that is not active stops the
  // domain and alias lookups but not the mailbox lookup, which tests the mailbox's state.
  ASSERT_TRUE(Accounts().SetAccountSuspended(ctx_, alice_.ID, true));
  // Bob's account is not suspended, so his results below depend on the domain's state alone, as
  // Alice's depend on the suspension alone.
  Exec(DB(), "UPDATE mail_domains SET state = 'deleting' WHERE domain = 'bob.test'");
  // Filled only after both changes. Apart from the mailbox of the deleting domain, each lookup
  // must now return nothing; all but the deleting-domain and alias cases for Bob repeat a key that
  // matched before.
  const Case after[] = {
      {"suspended domain", Postfix(kDomainQuery, "alice.test", ""), ""},
      {"suspended mailbox", Postfix(kMailboxQuery, "alice.test", "info"), ""},
      {"suspended alias", Postfix(kAliasQuery, "alice.test", "team"), ""},
      {"suspended password", PasswordQuery("alice.test", "info"), ""},
      {"deleting domain", Postfix(kDomainQuery, "bob.test", ""), ""},
      {"mailbox of deleting domain", Postfix(kMailboxQuery, "bob.test", "sales"), "1"},
      {"alias of deleting domain", Postfix(kAliasQuery, "bob.test", "team"), ""},
  };
  for (const Case& c : after) EXPECT_EQ(c.Got, c.Want) << c.Name;
}

}  // namespace
}  // namespace vestrion::store
