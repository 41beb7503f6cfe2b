/*
 * Checks the system settings and the audit trail against a real database, and the JSON form of an
 * audit entry without one. Writes go through the repository, while raw SQL reads back what the
 * interface does not return, such as stamps, row counts and audit rows. Settings must tell a
 * missing key from an empty value, and audit entries must be validated, stamped and kept even
 * after their actor is deleted.
 */
#include "panel/internal/store/settings.h"

#include <gtest/gtest.h>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/store_testing.h"
#include "pkg/base/json_codec.h"

namespace vestrion::store {
namespace {

using testing::QueryText;

class SettingsTest : public testing::StoreTest {};

TEST_F(SettingsTest, MissingSettingIsNotFoundAndEmptyIsAValue) {
  auto missing = Settings().GetSetting(ctx_, "mail.hostname");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  // The message carries no added context, so the error reached the caller unwrapped.
  EXPECT_EQ(missing.error().Message(), "store: not found");
  ASSERT_TRUE(Settings().SetSetting(ctx_, "mail.hostname", ""));
  // The fallback "?" differs from the stored empty string, so a failed read cannot pass as
  // success.
  EXPECT_EQ(Settings().GetSetting(ctx_, "mail.hostname").value_or("?"), "");
}

TEST_F(SettingsTest, SetReplacesTheValueAndStamp) {
  ASSERT_TRUE(Settings().SetSetting(ctx_, "dns.server_ip", "192.0.2.1"));
  // Backdates the stamp so that the second write shows a change at once, even if both writes fall
  // within the same clock tick.
  testing::Exec(DB(), "UPDATE system_settings SET updated_at = '2000-01-01T00:00:00Z'");
  ASSERT_TRUE(Settings().SetSetting(ctx_, "dns.server_ip", "192.0.2.2"));
  EXPECT_EQ(Settings().GetSetting(ctx_, "dns.server_ip").value_or("?"), "192.0.2.2");
  // The second write must replace the row, not add another.
  EXPECT_EQ(QueryText(DB(), "SELECT count(*) FROM system_settings WHERE key = 'dns.server_ip'"), "1");
  EXPECT_NE(QueryText(DB(), "SELECT updated_at FROM system_settings"), "2000-01-01T00:00:00Z");
}

TEST_F(SettingsTest, AuditEntriesNeedAKnownResult) {
  // Covers a wrong case, an empty result and an unknown word.
  for (const std::string result : {"OK", "", "failed"}) {
    auto r = Settings().LogAudit(
        ctx_, AuditEntry{.Action = "account.create", .Target = "account:1", .Result = result});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "store: audit result must be ok|error|partial, got \"" + result + "\"");
  }
  // The refusals happened before anything was inserted.
  EXPECT_EQ(Count("audit_log"), 0);
  // A change the panel kept but the host did not take is "partial", which the table takes too.
  ASSERT_TRUE(Settings().LogAudit(
      ctx_, AuditEntry{.Action = "mail.spam_list_add", .Target = "domain:1", .Result = "partial"}));
  EXPECT_EQ(QueryText(DB(), "SELECT result FROM audit_log"), "partial");
}

TEST_F(SettingsTest, AuditStampsAndKeepsEntries) {
  const int64_t acc = MakeAccount("alice", MakePackage()).ID;
  // The ID of 99 is there to be ignored: the row is read back below as number 1.
  ASSERT_TRUE(Settings().LogAudit(ctx_, AuditEntry{.ID = 99,
                                                   .ActorAccountID = acc,
                                                   .ActorIP = "192.0.2.7",
                                                   .Action = "account.create",
                                                   .Target = "account:1",
                                                   .Result = "ok",
                                                   .Detail = "made"}));
  ASSERT_TRUE(Settings().LogAudit(
      ctx_,
      AuditEntry{
          .TS = "2024-05-01T10:20:30Z", .Action = "domain.delete", .Target = "domain:3", .Result = "error"}));
  const std::string first_ts = QueryText(DB(), "SELECT ts FROM audit_log WHERE id = 1");
  // Emptiness is tested on its own, so the check does not depend on how ParseTime treats an empty
  // string.
  EXPECT_TRUE(ParseTime(first_ts).has_value() && !first_ts.empty()) << first_ts;
  // Joins each row's fields with '|' and the rows with ';'. The ifnull is needed because joining a
  // NULL makes the whole text NULL, and group_concat would then skip the second row, which has no
  // actor.
  EXPECT_EQ(
      QueryText(
          DB(),
          "SELECT group_concat(id || '|' || ifnull(actor_account_id, 'NULL') || '|' || actor_ip || '|' ||"
          " action || '|' || target || '|' || result || '|' || detail, ';') FROM audit_log"),
      "1|1|192.0.2.7|account.create|account:1|ok|made;2|NULL||domain.delete|domain:3|error|");
  // A time given by the caller is stored unchanged.
  EXPECT_EQ(QueryText(DB(), "SELECT ts FROM audit_log WHERE id = 2"), "2024-05-01T10:20:30Z");

  // An actor that names no account is refused by the foreign key.
  auto bad = Settings().LogAudit(
      ctx_, AuditEntry{.ActorAccountID = 999, .Action = "x", .Target = "y", .Result = "ok"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "store: audit log: FOREIGN KEY constraint failed");

  // The trail outlives the acting account.
  ASSERT_TRUE(Accounts().DeleteAccount(ctx_, acc));
  // count(*) counts rows while count(actor_account_id) skips NULLs. Deleting alice clears the
  // actor of the first row, the second never had one, and the refused entry left no row, hence
  // "2|0".
  EXPECT_EQ(QueryText(DB(), "SELECT count(*) || '|' || count(actor_account_id) FROM audit_log"), "2|0");
}

// Needs no database, so it is a plain TEST outside the fixture.
TEST(AuditEntryJsonTest, UsesFieldNamesAndNullForNoActor) {
  const AuditEntry entry{.ID = 3, .TS = "2024-05-01T10:20:30Z", .Action = "a", .Target = "t", .Result = "ok"};
  // The whole text is compared, which fixes the field order too. An unset actor becomes null,
  // while unset strings such as ActorIP and Detail stay as empty strings.
  EXPECT_EQ(
      base::json::Marshal(entry).value_or(""),
      R"({"ID":3,"TS":"2024-05-01T10:20:30Z","ActorAccountID":null,"ActorIP":"","Action":"a","Target":"t",)"
      R"("Result":"ok","Detail":""})");
}

}  // namespace
}  // namespace vestrion::store
