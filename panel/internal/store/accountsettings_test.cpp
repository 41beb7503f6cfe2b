#include "panel/internal/store/accountsettings.h"

#include <gtest/gtest.h>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/store_testing.h"

namespace vestrion::store {
namespace {

using testing::Exec;
using testing::QueryColumn;
using testing::QueryText;

class AccountSettingsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    const int64_t pkg = MakePackage();
    alice_ = MakeAccount("alice", pkg).ID;
    bob_ = MakeAccount("bob", pkg).ID;
  }

  int64_t Cron(int64_t account, const std::string& command, const std::string& state = "") {
    auto id = AccountSettings().CreateCron(ctx_, {.AccountID = account,
                                                  .Schedule = "*/5 * * * *",
                                                  .Command = command,
                                                  .Comment = "c",
                                                  .State = state,
                                                  .PHPVersion = "8.2"});
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }

  base::Result<int64_t> Key(int64_t account, const std::string& fingerprint,
                            const std::string& label = "laptop") {
    return AccountSettings().CreateSSHKey(ctx_, {.AccountID = account,
                                                 .Label = label,
                                                 .KeyType = "ssh-ed25519",
                                                 .PublicKey = "ssh-ed25519 AAAA" + fingerprint,
                                                 .Fingerprint = fingerprint});
  }

  std::vector<std::string> Commands(const base::Result<std::vector<types::AccountCron>>& list) {
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<std::string> out;
    for (const auto& c : list.value_or(std::vector<types::AccountCron>{})) out.push_back(c.Command);
    return out;
  }

  int64_t alice_ = 0;
  int64_t bob_ = 0;
};

using Strings = std::vector<std::string>;

TEST_F(AccountSettingsTest, CronsCreateListAndCount) {
  const int64_t first = Cron(alice_, "one");
  const int64_t second = Cron(alice_, "two", "disabled");
  Cron(alice_, "three", "active");
  Cron(bob_, "bob's");
  auto c = AccountSettings().GetCron(ctx_, first);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->AccountID, alice_);
  EXPECT_EQ(c->Schedule, "*/5 * * * *");
  EXPECT_EQ(c->Comment, "c");
  EXPECT_EQ(c->State, "active");  // an empty state is stored as active
  EXPECT_EQ(c->PHPVersion, "8.2");
  EXPECT_EQ(AccountSettings().GetCron(ctx_, second).value_or(types::AccountCron{}).State, "disabled");

  EXPECT_EQ(Commands(AccountSettings().ListCrons(ctx_, alice_)), (Strings{"three", "two", "one"}));
  EXPECT_EQ(Commands(AccountSettings().ListActiveCrons(ctx_, alice_)), (Strings{"one", "three"}));
  EXPECT_EQ(AccountSettings().CountCrons(ctx_, alice_).value_or(-1), 3);
  EXPECT_EQ(Commands(AccountSettings().ListCrons(ctx_, 999)), Strings{});

  ASSERT_TRUE(AccountSettings().DeleteCron(ctx_, first));
  EXPECT_EQ(AccountSettings().GetCron(ctx_, first).error(), ErrNotFound);
  EXPECT_EQ(AccountSettings().DeleteCron(ctx_, first).error(), ErrNotFound);
  auto orphan = AccountSettings().CreateCron(ctx_, {.AccountID = 999, .Schedule = "@daily", .Command = "x"});
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().Message(), "store: insert cron: FOREIGN KEY constraint failed");
}

TEST_F(AccountSettingsTest, CronPatchChangesOnlyTheGivenFields) {
  const int64_t id = Cron(alice_, "run");
  const std::string stamp = "2000-01-01T00:00:00Z";
  const auto reset = [&] { Exec(DB(), "UPDATE account_crons SET updated_at = '" + stamp + "'"); };
  const auto updated_at = [&] { return QueryText(DB(), "SELECT updated_at FROM account_crons"); };

  // Nothing given: no statement at all, even for an id without a row.
  reset();
  ASSERT_TRUE(AccountSettings().UpdateCron(ctx_, id, {}));
  ASSERT_TRUE(AccountSettings().UpdateCron(ctx_, 999, {}));
  EXPECT_EQ(updated_at(), stamp);

  // A given empty text clears the field.
  ASSERT_TRUE(AccountSettings().UpdateCron(ctx_, id, {.Comment = ""}));
  EXPECT_NE(updated_at(), stamp);
  auto c = AccountSettings().GetCron(ctx_, id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Comment, "");
  EXPECT_EQ(c->Command, "run");
  EXPECT_EQ(c->PHPVersion, "8.2");

  ASSERT_TRUE(AccountSettings().UpdateCron(
      ctx_, id,
      {.Schedule = "@hourly", .Command = "go", .Comment = "n", .State = "disabled", .PHPVersion = ""}));
  c = AccountSettings().GetCron(ctx_, id);
  ASSERT_TRUE(c);
  EXPECT_EQ((Strings{c->Schedule, c->Command, c->Comment, c->State, c->PHPVersion}),
            (Strings{"@hourly", "go", "n", "disabled", ""}));
  EXPECT_EQ(AccountSettings().UpdateCron(ctx_, 999, {.State = "active"}).error(), ErrNotFound);
}

TEST_F(AccountSettingsTest, SSHKeysOncePerAccount) {
  auto first = Key(alice_, "fp1");
  ASSERT_TRUE(first) << first.error().Message();
  auto second = Key(alice_, "fp2", "");
  ASSERT_TRUE(second);
  ASSERT_TRUE(AccountSettings().SetSSHKeyRevoked(ctx_, *first, true));
  // Revoked or not, the account holds the key; another account may hold it too.
  auto dup = Key(alice_, "fp1");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), ErrSSHKeyExists);
  ASSERT_TRUE(Key(bob_, "fp1"));
  auto orphan = Key(999, "fp3");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().Message(), "store: insert ssh key: FOREIGN KEY constraint failed");

  auto keys = AccountSettings().ListSSHKeys(ctx_, alice_);
  ASSERT_TRUE(keys) << keys.error().Message();
  ASSERT_EQ(keys->size(), 2U);
  EXPECT_EQ((*keys)[0].ID, *second);
  EXPECT_EQ((*keys)[1].ID, *first);
  EXPECT_TRUE((*keys)[1].Revoked);
  EXPECT_EQ((*keys)[1].PublicKey, "ssh-ed25519 AAAAfp1");
  EXPECT_EQ((*keys)[1].KeyType, "ssh-ed25519");
  EXPECT_EQ((*keys)[1].Fingerprint, "fp1");
  EXPECT_EQ((*keys)[1].Label, "laptop");
  EXPECT_EQ(AccountSettings().GetSSHKey(ctx_, *first).value_or(types::SSHKey{}), (*keys)[1]);
  EXPECT_EQ(AccountSettings().CountSSHKeys(ctx_, alice_).value_or(-1), 2);

  ASSERT_TRUE(AccountSettings().SetSSHKeyRevoked(ctx_, *first, false));
  EXPECT_FALSE(AccountSettings().GetSSHKey(ctx_, *first).value_or(types::SSHKey{.Revoked = true}).Revoked);
  ASSERT_TRUE(AccountSettings().DeleteSSHKey(ctx_, *first));
  EXPECT_EQ(AccountSettings().GetSSHKey(ctx_, *first).error(), ErrNotFound);
  EXPECT_EQ(AccountSettings().DeleteSSHKey(ctx_, *first).error(), ErrNotFound);
  EXPECT_EQ(AccountSettings().SetSSHKeyRevoked(ctx_, *first, true).error(), ErrNotFound);
}

TEST_F(AccountSettingsTest, AuthorizedKeysText) {
  const std::string header =
      "# Managed by Vestrion \xE2\x80\x94 do not edit by hand.\n"
      "# Changes made here will be overwritten on the next key mutation.\n";
  const auto key = [](int64_t id, std::string label, bool revoked = false) {
    return types::SSHKey{.ID = id,
                         .Label = std::move(label),
                         .PublicKey = "ssh-ed25519 AAAA" + std::to_string(id),
                         .Revoked = revoked};
  };
  const struct {
    std::string Name;
    std::vector<types::SSHKey> Keys;
    std::string Body;
  } cases[] = {
      {"no keys", {}, ""},
      {"revoked keys only", {key(1, "a", true)}, ""},
      {"empty label", {key(7, "")}, "ssh-ed25519 AAAA7 vestrion:id=7\n"},
      {"control characters only", {key(7, "\x01\x1f\x7f")}, "ssh-ed25519 AAAA7 vestrion:id=7,label=\n"},
      {"blank and tab", {key(7, "my\tlap top")}, "ssh-ed25519 AAAA7 vestrion:id=7,label=mylap_top\n"},
      {"line breaks cannot start a new key",
       {key(7, "x\nssh-rsa AAAAevil")},
       "ssh-ed25519 AAAA7 vestrion:id=7,label=xssh-rsa_AAAAevil\n"},
      {"printable and non-ASCII text stays",
       {key(7, "a,b=c \xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91")},
       "ssh-ed25519 AAAA7 vestrion:id=7,label=a,b=c_\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91\n"},
      {"invalid UTF-8 becomes U+FFFD byte by byte",
       {key(7, "a\xff\xC3(\xED\xA0\x80")},
       "ssh-ed25519 AAAA7 "
       "vestrion:id=7,label=a\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\n"},
      {"list order, revoked keys leave no line",
       {key(3, "c"), key(2, "b", true), key(1, "a")},
       "ssh-ed25519 AAAA3 vestrion:id=3,label=c\nssh-ed25519 AAAA1 vestrion:id=1,label=a\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AccountSettingsRepo::BuildAuthorizedKeysFile(c.Keys), header + c.Body) << c.Name;
  }
}

TEST_F(AccountSettingsTest, PHPExtensionSetIsReplacedWhole) {
  const auto list = [&](int64_t account) {
    auto l = AccountSettings().ListAccountPHPExtensions(ctx_, account);
    EXPECT_TRUE(l) << l.error().Message();
    return l.value_or(Strings{"error"});
  };
  EXPECT_EQ(list(alice_), Strings{});
  ASSERT_TRUE(
      AccountSettings().SetAccountPHPExtensions(ctx_, alice_, Strings{"redis", "", "imagick", "redis"}));
  EXPECT_EQ(list(alice_), (Strings{"imagick", "redis"}));
  ASSERT_TRUE(AccountSettings().SetAccountPHPExtensions(ctx_, bob_, Strings{"intl"}));
  ASSERT_TRUE(AccountSettings().SetAccountPHPExtensions(ctx_, alice_, Strings{"apcu"}));
  EXPECT_EQ(list(alice_), Strings{"apcu"});
  EXPECT_EQ(list(bob_), Strings{"intl"});

  // A failed insert rolls the whole replacement back.
  Exec(DB(),
       "CREATE TRIGGER refuse_bad BEFORE INSERT ON account_php_extensions WHEN NEW.extension = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto bad = AccountSettings().SetAccountPHPExtensions(ctx_, alice_, Strings{"gd", "bad"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "store: insert account php extension \"bad\": refused");
  EXPECT_EQ(list(alice_), Strings{"apcu"});

  ASSERT_TRUE(AccountSettings().SetAccountPHPExtensions(ctx_, alice_, Strings{}));
  EXPECT_EQ(list(alice_), Strings{});
  ASSERT_TRUE(Accounts().DeleteAccount(ctx_, bob_));
  EXPECT_EQ(QueryColumn(DB(), "SELECT extension FROM account_php_extensions"), Strings{});
}

}  // namespace
}  // namespace vestrion::store
