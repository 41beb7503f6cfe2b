/*
 * Exercises the security repository against real SQLite files: malware scans, findings, quarantine
 * records, settings and per-account switches. Rows are written through the repository and read
 * back through it. A second database handle, owned by the fixture, stages states such as a corrupt
 * timestamp or tied creation times, and reads raw columns. JSON checks first pin the timestamps to
 * a fixed instant so the whole text can be compared. Several tests also fix the treatment of
 * missing rows: getters report ErrNotFound, while the updates tried here succeed without effect.
 */
#include "panel/internal/store/security.h"

#include <gtest/gtest.h>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/store_testing.h"
#include "pkg/base/json_codec.h"

namespace vestrion::store {
namespace {

using testing::Exec;
using testing::QueryText;

// Adds to the shared store fixture a raw handle on the security database and two helpers that hide
// the long quarantine calls. The handle is a member, so one connection serves a whole test and can
// be dropped before the store is reopened.
class SecurityTest : public testing::StoreTest {
 protected:
  // The store's own handle on security.db is private; tests stage rows through a second one.
  sqlite::Database& SecurityFile() {
    // Opened on first use and then reused, so a test that stages no raw rows opens no second
    // connection. After a reset the next call would open a fresh one.
    if (!security_) security_ = std::make_unique<sqlite::Database>(SecurityPath(Path()));
    return *security_;
  }

  // Both paths are built from the id, so "q-1" gives /home/u20000/public_html/q-1.php and
  // /home/u20000/.quarantine/q-1. The check is EXPECT rather than ASSERT because gtest's fatal
  // assertions work only in functions returning void; the id therefore comes back even after a
  // failed insert.
  std::string Quarantine(const std::string& id, std::optional<int64_t> finding = std::nullopt,
                         int64_t account = 1) {
    auto r =
        Security().InsertMalwareQuarantine(ctx_, {.QuarantineID = id,
                                                  .AccountID = account,
                                                  .UID = 20000,
                                                  .OriginalPath = "/home/u20000/public_html/" + id + ".php",
                                                  .QuarantinePath = "/home/u20000/.quarantine/" + id,
                                                  .FindingID = finding});
    EXPECT_TRUE(r) << r.error().Message();
    return id;
  }

  // Reduces a listing to its ids in the order the repository returned them, so one vector
  // comparison checks both membership and order. The limit is passed on unchanged; callers leave
  // it at 0 when they expect the complete short list.
  std::vector<std::string> QuarantineIDs(int64_t account, int64_t limit = 0) {
    auto list = Security().ListMalwareQuarantineForAccount(ctx_, account, limit);
    EXPECT_TRUE(list) << list.error().Message();
    std::vector<std::string> ids;
    // A failed listing has already been recorded by the EXPECT above, and the empty fallback lets
    // the loop run over nothing instead of reading a missing value.
    for (const MalwareQuarantine& q : list.value_or(std::vector<MalwareQuarantine>{}))
      ids.push_back(q.QuarantineID);
    return ids;
  }

  std::unique_ptr<sqlite::Database> security_;
};

// Follows one scan to "done" and another to "failed", checking at each stage which optional fields
// exist. A running scan has a start but no finish.
TEST_F(SecurityTest, ScansWriteTheirTimesOnlyOnceSet) {
  auto id = Security().CreateMalwareScan(ctx_, 1, 20000, "manual");
  ASSERT_TRUE(id) << id.error().Message();
  auto scan = Security().GetMalwareScan(ctx_, *id);
  ASSERT_TRUE(scan) << scan.error().Message();
  EXPECT_EQ(scan->State, "scanning");
  EXPECT_EQ(scan->UID, 20000U);
  ASSERT_TRUE(scan->StartedAt.has_value());
  EXPECT_EQ(scan->FinishedAt, std::nullopt);
  // Creation used the real clock, so the three times are overwritten in the local copy with
  // 1714558830, which is 2024-05-01T10:20:30Z. The expected JSON has neither finished_at nor
  // error: unset fields are left out, not written as null or empty text.
  scan->StartedAt = scan->CreatedAt = scan->UpdatedAt = base::Time::FromUnix(1714558830);
  EXPECT_EQ(base::json::Marshal(*scan).value_or(""),
            R"({"id":1,"account_id":1,"uid":20000,"trigger":"manual","state":"scanning","files_scanned":0,)"
            R"("findings_count":0,"started_at":"2024-05-01T10:20:30Z","created_at":"2024-05-01T10:20:30Z",)"
            R"("updated_at":"2024-05-01T10:20:30Z"})");

  ASSERT_TRUE(Security().CompleteMalwareScan(ctx_, *id, 1200, 2));
  scan = Security().GetMalwareScan(ctx_, *id);
  ASSERT_TRUE(scan) << scan.error().Message();
  EXPECT_EQ(scan->State, "done");
  EXPECT_EQ(scan->FilesScanned, 1200);
  EXPECT_EQ(scan->FindingsCount, 2);
  ASSERT_TRUE(scan->FinishedAt.has_value());
  // The finish time comes from the clock, so only the presence of the key is tested, not its
  // value.
  EXPECT_NE(base::json::Marshal(*scan)->find("\"finished_at\""), std::string::npos);

  auto failing = Security().CreateMalwareScan(ctx_, 1, 20000, "scheduled");
  ASSERT_TRUE(failing);
  ASSERT_TRUE(Security().FailMalwareScan(ctx_, *failing, "clamd: connection refused"));
  scan = Security().GetMalwareScan(ctx_, *failing);
  ASSERT_TRUE(scan) << scan.error().Message();
  EXPECT_EQ(scan->State, "failed");
  EXPECT_NE(base::json::Marshal(*scan)->find(R"("error":"clamd: connection refused")"), std::string::npos);
  // Reading and completing the same absent id differ on purpose in this check: the read is
  // ErrNotFound, the update below succeeds.
  EXPECT_TRUE(Security().GetMalwareScan(ctx_, 99).error().Is(ErrNotFound));
  EXPECT_TRUE(Security().CompleteMalwareScan(ctx_, 99, 1, 1));  // missing row: no error
  // A stored start that does not parse is absent, not an error.
  Exec(SecurityFile(), "UPDATE malware_scans SET started_at = 'garbage' WHERE id = 1");
  // Id 1 is the first scan, as its JSON above shows. Its start was set and readable before the raw
  // update, so the empty value here comes from the unparsable text alone.
  EXPECT_EQ(Security().GetMalwareScan(ctx_, 1)->StartedAt, std::nullopt);
}

TEST_F(SecurityTest, ScanListsAreNewestFirstWithADefaultLimit) {
  // 55 rows are enough to exceed the default limit of 50 while staying below the explicit limit of
  // 100, so each case gives a distinguishable count.
  for (int i = 0; i < 55; ++i) ASSERT_TRUE(Security().CreateMalwareScan(ctx_, 1, 20000, "watch"));
  // A scan of another account, inserted last and so the newest row overall. If the listing ignored
  // the account, it would be at the front instead of id 55, and the limit of 100 would return 56
  // rows.
  ASSERT_TRUE(Security().CreateMalwareScan(ctx_, 2, 20001, "watch"));
  struct Case {
    int64_t Limit;
    size_t Want;
  };
  // Zero and negative limits both select the default of 50. A limit of 5 truncates, and 100
  // returns the 55 rows there are.
  for (const Case c : {Case{0, 50}, Case{-1, 50}, Case{5, 5}, Case{100, 55}}) {
    auto list = Security().ListMalwareScansForAccount(ctx_, 1, c.Limit);
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ(list->size(), c.Want) << c.Limit;
    EXPECT_EQ(list->front().ID, 55);
  }
}

// Findings are grouped by scan id alone here: no scan rows are created, and the inserts still
// succeed. Within a scan they list in insertion order, unlike scans and quarantine records, which
// list newest first.
TEST_F(SecurityTest, FindingsAndTheirQuarantineIDs) {
  const MalwareFinding in{.ScanID = 3,
                          .AccountID = 1,
                          .Path = "/home/u20000/public_html/x.php",
                          .Signature = "Php.Webshell",
                          .Engine = "clamav",
                          .Severity = "high",
                          .SizeBytes = 512};
  auto first = Security().InsertMalwareFinding(ctx_, in);
  auto second = Security().InsertMalwareFinding(ctx_, MalwareFinding{.ScanID = 3,
                                                                     .AccountID = 1,
                                                                     .Path = "/y",
                                                                     .Signature = "s",
                                                                     .Engine = "yara",
                                                                     .Severity = "low",
                                                                     .SHA256 = "ab12"});
  ASSERT_TRUE(first && second);
  // Belongs to scan 4, so the expected size of 2 for scan 3 fails if the listing does not filter
  // by scan.
  ASSERT_TRUE(Security().InsertMalwareFinding(ctx_, MalwareFinding{.ScanID = 4, .Path = "/z"}));
  ASSERT_TRUE(Security().SetFindingQuarantineID(ctx_, *first, "q-1"));
  ASSERT_TRUE(Security().SetFindingQuarantineID(ctx_, 99, "q-x"));  // missing row: no error

  auto list = Security().ListMalwareFindings(ctx_, 3);
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2U);
  EXPECT_EQ((*list)[0].ID, *first);
  EXPECT_EQ((*list)[0].QuarantineID, "q-1");
  EXPECT_EQ((*list)[0].Signature, "Php.Webshell");
  // A copy is edited so that its JSON is predictable. With the digest cleared, neither it nor the
  // unset quarantine id appears in the text, whereas the numeric size_bytes is written even when
  // it is 0.
  MalwareFinding plain = (*list)[1];
  plain.CreatedAt = base::Time::FromUnix(1714558830);
  plain.SHA256.clear();
  EXPECT_EQ(
      base::json::Marshal(plain).value_or(""),
      R"({"id":2,"scan_id":3,"account_id":1,"path":"/y","signature":"s","engine":"yara","severity":"low",)"
      R"("size_bytes":0,"created_at":"2024-05-01T10:20:30Z"})");
  // Only the copy lost its digest, so the stored row must still return "ab12".
  EXPECT_EQ(Security().GetMalwareFinding(ctx_, *second)->SHA256, "ab12");
  EXPECT_TRUE(Security().GetMalwareFinding(ctx_, 99).error().Is(ErrNotFound));
}

// Checks order, state filter and limit together. With q-4 moved one second earlier and the rest
// tied, the full order for account 1 would be q-3, q-2, q-1, q-4; the state changes then remove
// entries from it.
TEST_F(SecurityTest, QuarantineListsHeldRecordsNewestFirst) {
  Quarantine("q-1", 5);
  Quarantine("q-2");
  Quarantine("q-3");
  Quarantine("q-4");
  Quarantine("other", std::nullopt, 2);
  // The same creation time for all: the later insert lists first.
  Exec(SecurityFile(), "UPDATE malware_quarantine SET created_at = '2024-05-01T10:20:30Z'");
  Exec(SecurityFile(),
       "UPDATE malware_quarantine SET created_at = '2024-05-01T10:20:29Z' WHERE quarantine_id = 'q-4'");
  ASSERT_TRUE(Security().SetQuarantineState(ctx_, "q-2", "restored"));
  // "preclean" stays in the listing along with "held", whereas "restored" and "deleted" drop out.
  // That is why q-1 is expected below and q-2 is not.
  ASSERT_TRUE(Security().SetQuarantineState(ctx_, "q-1", "preclean"));
  ASSERT_TRUE(Security().SetQuarantineState(ctx_, "missing", "deleted"));  // no error
  EXPECT_EQ(QuarantineIDs(1), (std::vector<std::string>{"q-3", "q-1", "q-4"}));
  EXPECT_EQ(QuarantineIDs(1, 1), (std::vector<std::string>{"q-3"}));
  ASSERT_TRUE(Security().SetQuarantineState(ctx_, "q-3", "deleted"));
  // A record that leaves the listing does not disturb the order of the others.
  EXPECT_EQ(QuarantineIDs(1), (std::vector<std::string>{"q-1", "q-4"}));

  auto with = Security().GetMalwareQuarantine(ctx_, "q-1");
  ASSERT_TRUE(with) << with.error().Message();
  EXPECT_EQ(with->FindingID, 5);
  EXPECT_EQ(with->State, "preclean");
  auto without = Security().GetMalwareQuarantine(ctx_, "q-4");
  ASSERT_TRUE(without) << without.error().Message();
  EXPECT_EQ(without->State, "held");
  // A record without a finding omits the key altogether, so a reader of the JSON can tell "no
  // finding" from a finding id.
  EXPECT_EQ(base::json::Marshal(*without)->find("finding_id"), std::string::npos);
  EXPECT_NE(base::json::Marshal(*with)->find(R"("finding_id":5)"), std::string::npos);
  EXPECT_TRUE(Security().GetMalwareQuarantine(ctx_, "nope").error().Is(ErrNotFound));

  // Repeats an id already stored. The exact message match also fixes that the insert hands back
  // SQLite's own text with no prefix added.
  auto dup = Security().InsertMalwareQuarantine(ctx_, {.QuarantineID = "q-1", .AccountID = 1});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(), "UNIQUE constraint failed: malware_quarantine.quarantine_id");
}

// Text settings fall back only when nothing is stored, and a second write replaces the first.
// Booleans are read from the same text rows, with the rules given by the table below.
TEST_F(SecurityTest, SettingsAndTheirBooleanReading) {
  auto waf = Security().GetSecuritySetting(ctx_, kSettingWAFMode, "On");
  ASSERT_TRUE(waf) << waf.error().Message();
  EXPECT_EQ(*waf, "On");
  ASSERT_TRUE(Security().SetSecuritySetting(ctx_, kSettingWAFMode, "DetectionOnly"));
  ASSERT_TRUE(Security().SetSecuritySetting(ctx_, kSettingWAFMode, "Off"));
  EXPECT_EQ(Security().GetSecuritySetting(ctx_, kSettingWAFMode, "On").value_or(""), "Off");

  struct Case {
    std::optional<std::string> Stored;  // absent: no row
    bool Fallback;
    bool Want;
  };
  // "true" and "1" read as true whatever the fallback. "yes" and "TRUE" read as false even with a
  // true fallback, so matching is exact and case-sensitive. An empty value behaves like a missing
  // row: both yield the fallback, which is why each appears with both fallbacks.
  const Case cases[] = {
      {"true", false, true},  {"1", false, true},         {"yes", true, false},
      {"false", true, false}, {"TRUE", true, false},      {"", true, true},
      {"", false, false},     {std::nullopt, true, true}, {std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    // Clears the previous case's value; without this the two cases with no row would read whatever
    // the case before them had stored.
    Exec(SecurityFile(), "DELETE FROM security_settings WHERE k = 'flag'");
    if (c.Stored) {
      ASSERT_TRUE(Security().SetSecuritySetting(ctx_, "flag", *c.Stored));
    }
    EXPECT_EQ(Security().GetSecurityBool(ctx_, "flag", c.Fallback), c.Want)
        << c.Stored.value_or("<none>") << " fallback " << c.Fallback;
  }
  ASSERT_TRUE(Security().SetSecurityBool(ctx_, "flag", true));
  // Read through the raw handle because GetSecurityBool would accept "1" as well; this fixes the
  // spelling that is written.
  EXPECT_EQ(QueryText(SecurityFile(), "SELECT v FROM security_settings WHERE k = 'flag'"), "true");
}

// Covers the three starting states of a seeded key: a stored "false" survives, a missing row is
// created as true, and an empty value counts as no choice and becomes true.
TEST_F(SecurityTest, SeedingKeepsAnyStoredChoice) {
  ASSERT_TRUE(Security().SetSecurityBool(ctx_, kSettingMalwareAutoClean, false));
  ASSERT_TRUE(Security().SetSecuritySetting(ctx_, kSettingMalwareAutoSuspend, ""));
  for (const std::string_view key :
       {kSettingMalwareAutoQuarantine, kSettingMalwareAutoClean, kSettingMalwareAutoSuspend}) {
    ASSERT_TRUE(Security().SeedSecurityBoolIfAbsent(ctx_, key, true));
  }
  // The inner query sorts by key so that the concatenated text has a predictable order.
  EXPECT_EQ(
      QueryText(SecurityFile(),
                "SELECT group_concat(k || '=' || v, ',') FROM (SELECT * FROM security_settings ORDER BY k)"),
      "malware_auto_clean=false,malware_auto_quarantine=true,malware_auto_suspend=true");

  // A reopened store finds its rows again and creates nothing twice.
  ASSERT_TRUE(store().Close());
  // Drops the fixture's own connection too, so the reopened store starts with neither earlier
  // handle open.
  security_.reset();
  auto reopened = Store::Open(ctx_, Path());
  ASSERT_TRUE(reopened) << reopened.error().Message();
  SecurityRepo again((*reopened)->DB(), (*reopened)->SecurityDB());
  // Each fallback is the opposite of the stored value, so a row lost in reopening would fail the
  // check instead of being masked.
  EXPECT_FALSE(again.GetSecurityBool(ctx_, kSettingMalwareAutoClean, true));
  EXPECT_TRUE(again.GetSecurityBool(ctx_, kSettingMalwareAutoQuarantine, false));
}

// The switches are read per account and start as firewall on, watch on, and object cache off with
// no socket.
TEST_F(SecurityTest, AccountSwitches) {
  const int64_t pkg = MakePackage();
  const CreatedAccount a = MakeAccount("alice", pkg);
  const CreatedAccount b = MakeAccount("bob", pkg);
  const CreatedAccount c = MakeAccount("carol", pkg);
  // Throughout this test the value_or argument is one the expectation rejects, so an error from
  // the getter fails the check rather than passing as the expected state.
  EXPECT_TRUE(Security().GetAccountWAFEnabled(ctx_, a.ID).value_or(false));
  EXPECT_TRUE(Security().GetAccountMalwareWatch(ctx_, a.ID).value_or(false));
  EXPECT_EQ(Security().GetAccountObjectCache(ctx_, a.ID).value_or(ObjectCacheState{.Enabled = true}),
            ObjectCacheState{});

  ASSERT_TRUE(Security().SetAccountWAFEnabled(ctx_, a.ID, false));
  ASSERT_TRUE(Security().SetAccountObjectCache(ctx_, a.ID, true, "/run/redis-u20000/redis.sock"));
  EXPECT_FALSE(Security().GetAccountWAFEnabled(ctx_, a.ID).value_or(true));
  EXPECT_EQ(Security().GetAccountObjectCache(ctx_, a.ID).value_or(ObjectCacheState{}),
            (ObjectCacheState{.Enabled = true, .Socket = "/run/redis-u20000/redis.sock"}));

  // All three watches go off first. Alice and bob then become active and bob's watch is turned on
  // again, leaving alice as the only account that is both active and unwatched.
  for (const int64_t id : {a.ID, b.ID, c.ID}) ASSERT_TRUE(Security().SetAccountMalwareWatch(ctx_, id, false));
  ASSERT_TRUE(Accounts().SetAccountState(ctx_, a.ID, types::kAccountStateActive));
  ASSERT_TRUE(Accounts().SetAccountState(ctx_, b.ID, types::kAccountStateActive));
  ASSERT_TRUE(Security().SetAccountMalwareWatch(ctx_, b.ID, true));
  // carol stays "provisioning": left out although her watch is off.
  auto uids = Security().ListMalwareWatchDisabled(ctx_);
  ASSERT_TRUE(uids) << uids.error().Message();
  EXPECT_EQ(*uids, std::vector<uint32_t>{a.UID});

  // The braces copy each error into a list that lives as long as the loop, so the temporary
  // results they came from may end first.
  for (const base::Error& err : {Security().GetAccountWAFEnabled(ctx_, 99).error(),
                                 Security().GetAccountMalwareWatch(ctx_, 99).error(),
                                 Security().GetAccountObjectCache(ctx_, 99).error()}) {
    EXPECT_TRUE(err.Is(ErrNotFound)) << err.Message();
  }
  // The setters accept the same missing id that the getters just refused, so a caller cannot use
  // their success as proof that the account exists.
  EXPECT_TRUE(Security().SetAccountWAFEnabled(ctx_, 99, true));
  EXPECT_TRUE(Security().SetAccountMalwareWatch(ctx_, 99, true));
  EXPECT_TRUE(Security().SetAccountObjectCache(ctx_, 99, false, ""));
}

}  // namespace
}  // namespace vestrion::store
