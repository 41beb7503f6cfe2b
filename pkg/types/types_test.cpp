/*
 * Pins down how the shared records validate and how they look as JSON. The limit tests start from
 * one valid set, change a field or two and compare the error text, with an empty text standing for
 * valid. The JSON tests fill a record, marshal it and compare either the whole text or a telling
 * fragment; several then decode the text and expect the original record back. Key names, key order
 * and left-out keys are thus part of what is tested. Each test builds its own records, so they can
 * run in any order.
 */
#include "pkg/types/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vestrion::types {
namespace {

// A set of limits that passes every rule at its lowest bound.
Limits MinimalLimits() {
  Limits l;
  l.CPUQuotaPercent = 100;
  // This is 32 MiB, the smallest value accepted; the table below shows that 33554431 is refused.
  l.MemoryMaxBytes = 33554432;
  l.TasksMax = 1;
  l.DiskQuotaBytes = 1;
  l.InodeQuota = 1;
  // Unlike the fields above, this one may be zero.
  l.FPMWarmWorkers = 0;
  return l;
}

// Each case changes a fresh valid set and names the one message expected. Pairs on either side of
// a bound, such as 400 and 401 for the cpu, fix where the bound lies.
TEST(LimitsTest, ValidateRulesInOrder) {
  struct Case {
    std::string Name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*Mutate)(Limits&);
    std::string Want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"lowest bounds", [](Limits&) {}, ""},
      {"cpu 0", [](Limits& l) { l.CPUQuotaPercent = 0; }, "cpu_quota_percent must be >= 1"},
      {"cpu 0 and memory 0 report cpu only",
       [](Limits& l) {
         // Both fields break a rule, yet only the cpu message is expected: Validate has to test
         // the cpu first and stop at the first failure.
         l.CPUQuotaPercent = 0;
         l.MemoryMaxBytes = 0;
       },
       "cpu_quota_percent must be >= 1"},
      {"cpu at host max", [](Limits& l) { l.CPUQuotaPercent = 400; }, ""},
      {"cpu above host max", [](Limits& l) { l.CPUQuotaPercent = 401; },
       "cpu_quota_percent 401 exceeds host max 400"},
      {"memory one byte short", [](Limits& l) { l.MemoryMaxBytes = 33554431; },
       "memory_max_bytes 33554431 below minimum 33554432"},
      {"tasks 0", [](Limits& l) { l.TasksMax = 0; }, "tasks_max must be >= 1"},
      {"disk 0", [](Limits& l) { l.DiskQuotaBytes = 0; }, "disk_quota_bytes must be >= 1"},
      {"inodes 0", [](Limits& l) { l.InodeQuota = 0; }, "inode_quota must be >= 1"},
      {"warm workers -1", [](Limits& l) { l.FPMWarmWorkers = -1; }, "fpm_warm_workers must be >= 0"},
      {"warm workers 100", [](Limits& l) { l.FPMWarmWorkers = 100; }, ""},
      {"warm workers 101", [](Limits& l) { l.FPMWarmWorkers = 101; },
       "fpm_warm_workers 101 exceeds maximum 100"},
      {"counts and rates are not checked",
       [](Limits& l) {
         // Negative and very large values pass here, so code that uses these fields cannot rely on
         // Validate to bound them.
         l.MaxDatabases = -5;
         l.MaxCrons = 1000;
         l.OutboundMsgsPerDay = -1;
       },
       ""},
  };
  // The cpu quota is counted in percent of one CPU, so four CPUs allow 4 * 100 = 400.
  const HostCPUs four{4};
  for (const Case& c : cases) {
    // A new set for each case keeps one case's change from leaking into the next.
    Limits l = MinimalLimits();
    c.Mutate(l);
    const base::Error err = l.Validate(four);
    // An error that tests false means success and is mapped to the empty text used by the table.
    EXPECT_EQ(err ? err.Message() : "", c.Want) << c.Name;
  }
}

TEST(LimitsTest, HostCPUsFromAffinityCountsAtLeastOne) {
  const HostCPUs cpus = HostCPUs::FromAffinity();
  EXPECT_GE(cpus.Count, 1);
  Limits l = MinimalLimits();
  // The bound is worked out from the detected count, so the test holds on any machine: with 8
  // CPUs, 800 passes and 801 fails.
  l.CPUQuotaPercent = 100 * cpus.Count;
  // Validate returns an error, so false here means the limits were accepted.
  EXPECT_FALSE(l.Validate(cpus));
  l.CPUQuotaPercent += 1;
  EXPECT_TRUE(l.Validate(cpus));
}

TEST(LimitsTest, CronCeiling) {
  // Zero and negative values fall back to 100, values from 1 to 100 stand as they are, and larger
  // ones are cut to 100.
  const std::vector<std::pair<int64_t, int64_t>> cases = {{0, 100}, {-3, 100},  {1, 1},
                                                          {99, 99}, {100, 100}, {250, 100}};
  for (const auto& [max_crons, want] : cases) {
    Limits l;
    l.MaxCrons = max_crons;
    EXPECT_EQ(CronCeiling(l), want) << max_crons;
  }
}

// Values must match byte for byte: another letter case, a leading space or an empty string makes
// them invalid.
TEST(EnumTest, ValidComparesBytes) {
  EXPECT_TRUE(Valid(Role("admin")));
  EXPECT_TRUE(Valid(kRoleReseller));
  EXPECT_FALSE(Valid(Role("Admin")));
  EXPECT_FALSE(Valid(Role(" admin")));
  EXPECT_FALSE(Valid(Role("")));
  EXPECT_TRUE(Valid(NodeType("mail")));
  EXPECT_FALSE(Valid(NodeType("MAIL")));
  EXPECT_TRUE(Valid(AccountState("deleting")));
  // Only the state in progress is a known value; the finished form is not.
  EXPECT_FALSE(Valid(AccountState("deleted")));
  EXPECT_TRUE(Valid(DomainType("parked")));
  EXPECT_FALSE(Valid(DomainType("alias")));
  EXPECT_TRUE(Valid(DomainState("provisioning")));
  EXPECT_TRUE(Valid(SSLStatus("expired")));
  EXPECT_FALSE(Valid(SSLStatus("active")));
  EXPECT_TRUE(Valid(CollisionPolicy("overwrite")));
  EXPECT_TRUE(Valid(MigrationState("cancelled")));
  // The spelling with one l is refused, so callers must send the one with two.
  EXPECT_FALSE(Valid(MigrationState("canceled")));
  EXPECT_TRUE(Valid(MigrationItemState("converting")));
  EXPECT_FALSE(Valid(MigrationItemState("paused")));
}

TEST(RecordJsonTest, AccountWithoutParentHasNoParentKey) {
  Account a;
  a.ID = 3;
  a.Username = "alice";
  a.UID = 20001;
  a.Role = kRoleUser;
  a.PackageID = 2;
  a.State = kAccountStateActive;
  // Half a second is written as .5, with its trailing zeros dropped.
  a.CreatedAt = base::Time::FromUnix(1714557630, 500000000);
  auto text = base::json::Marshal(a);
  ASSERT_TRUE(text);
  // Comparing the whole text shows that an empty email and a false suspended are still written,
  // that parent_id is left out, and that an unset time appears as the first instant of year 1.
  EXPECT_EQ(*text, R"({"id":3,"username":"alice","uid":20001,"role":"user","package_id":2,"email":"",)"
                   R"("state":"active","suspended":false,"created_at":"2024-05-01T10:00:30.5Z",)"
                   R"("updated_at":"0001-01-01T00:00:00Z"})");

  a.ParentID = 7;
  text = base::json::Marshal(a);
  ASSERT_TRUE(text);
  // Once set, the parent sits between suspended and created_at, so its place in the key order is
  // checked along with its value.
  EXPECT_NE(text->find(R"("suspended":false,"parent_id":7,"created_at")"), std::string::npos) << *text;
  auto back = base::json::Unmarshal<Account>(*text);
  ASSERT_TRUE(back) << back.error().Message();
  // Equality covers the fraction of created_at and the unset updated_at, so neither may change on
  // the way through JSON.
  EXPECT_EQ(*back, a);
}

TEST(RecordJsonTest, SystemPackageHasNoOwnerKey) {
  Package p;
  p.ID = 1;
  p.Name = "basic";
  p.Limits.CPUQuotaPercent = 100;
  p.Limits.PageCacheAllowed = true;
  auto text = base::json::Marshal(p);
  ASSERT_TRUE(text);
  // An unset owner drops the key altogether instead of writing null or 0.
  EXPECT_EQ(text->find("owner_account_id"), std::string::npos);
  EXPECT_NE(text->find(R"("limits":{"cpu_quota_percent":100,)"), std::string::npos) << *text;
  // The closing brace in the fragment makes fpm_warm_workers the last key of the nested limits; a
  // field added after it would break this match.
  EXPECT_NE(text->find(R"("page_cache_allowed":true,"object_cache_allowed":false,"fpm_warm_workers":0})"),
            std::string::npos);

  p.OwnerAccountID = 9;
  text = base::json::Marshal(p);
  ASSERT_TRUE(text);
  // The second pass sets the owner, so the round trip covers the optional field and the nested
  // limits together.
  auto back = base::json::Unmarshal<Package>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(RecordJsonTest, MigrationItemAlwaysWritesTimes) {
  MigrationItem item;
  item.ID = 5;
  item.MigrationID = 2;
  item.SourceUser = "bob";
  item.TargetUsername = "bob";
  item.TargetPackageID = 1;
  item.State = kMigrationItemStateQueued;
  auto text = base::json::Marshal(item);
  ASSERT_TRUE(text);
  // The whole text is compared, so a zero bytes_fetched and the four unset times must be present,
  // and any other key written for an empty field would fail the test.
  EXPECT_EQ(*text, R"({"id":5,"migration_id":2,"source_user":"bob","target_username":"bob",)"
                   R"("target_package_id":1,"state":"queued","bytes_fetched":0,)"
                   R"("started_at":"0001-01-01T00:00:00Z","finished_at":"0001-01-01T00:00:00Z",)"
                   R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
}

TEST(RecordJsonTest, CertificateWritesZeroTimesDespiteOmitEmpty) {
  SSLCertificate c;
  c.Status = kSSLStatusNone;
  auto text = base::json::Marshal(c);
  ASSERT_TRUE(text);
  // Unset times are still written in full, while the empty issuer checked below is left out.
  EXPECT_NE(text->find(R"("not_before":"0001-01-01T00:00:00Z","not_after":"0001-01-01T00:00:00Z")"),
            std::string::npos)
      << *text;
  EXPECT_EQ(text->find("issuer"), std::string::npos);
}

TEST(RecordJsonTest, DecodeKeepsUnknownEnumValuesAndRejectsWrongTypes) {
  // One input covers three lenient rules: an unknown enum text is kept as it came, null leaves the
  // optional empty, and an unknown key is skipped. Callers therefore have to call Valid themselves
  // after decoding.
  auto d = base::json::Unmarshal<Domain>(R"({"id":4,"type":"mirror","parent_id":null,"extra":1})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Type.str(), "mirror");
  EXPECT_FALSE(Valid(d->Type));
  EXPECT_FALSE(d->ParentID.has_value());

  // Numbers are not converted: a quoted number and a fraction both make the whole decode fail.
  EXPECT_FALSE(base::json::Unmarshal<Limits>(R"({"cpu_quota_percent":"100"})"));
  EXPECT_FALSE(base::json::Unmarshal<Limits>(R"({"cpu_quota_percent":1.5})"));
  EXPECT_FALSE(base::json::Unmarshal<Account>(R"({"uid":-1})"));
  // 4294967296 is 2^32, one more than an unsigned 32-bit uid can hold; it must fail instead of
  // wrapping to 0.
  EXPECT_FALSE(base::json::Unmarshal<Account>(R"({"uid":4294967296})"));
}

TEST(RecordJsonTest, DAMigrationRoundTrip) {
  DAMigration m;
  m.ID = 1;
  m.ServerID = 2;
  m.State = kMigrationStateRunning;
  m.CollisionPolicy = kCollisionPolicyRename;
  m.DefaultPackageID = 3;
  m.OwnerAccountID = 4;
  m.CreatedAt = base::Time::FromUnix(1700000000);
  auto text = base::json::Marshal(m);
  ASSERT_TRUE(text);
  // A zero initiated_by is written, unlike optional fields that are left out when unset.
  EXPECT_NE(text->find(R"("initiated_by":0,"owner_account_id":4,"created_at")"), std::string::npos) << *text;
  auto back = base::json::Unmarshal<DAMigration>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
}

// The two source kinds share one record shape; each answers under its own keys, the
// DirectAdmin-only fields nowhere for WHM.
TEST(RecordJsonTest, ForeignRecordsAnswerTheirKindsKeys) {
  const base::Time t = base::Time::FromUnix(1700000000);
  WHMServer whm;
  whm.ID = 1;
  whm.Label = "old";
  whm.Hostname = "whm.example.test";
  whm.Port = 2087;
  whm.User = "root";
  whm.CredentialSet = true;
  // Creator, OwnerAccountID and Scope are filled on purpose although this kind has no keys for
  // them; the expected text shows that they are dropped.
  whm.Creator = "ignored";
  whm.SSHUser = "root";
  whm.SSHPort = 22;
  whm.SSHKeySet = true;
  whm.SSHPubKeyFP = "SHA256:k";
  whm.TLSFingerprint = "ab";
  whm.SSHHostFP = "SHA256:h";
  whm.PreferredTransport = "ssh";
  whm.LastProbedAt = t;
  whm.LastStatus = "ok";
  whm.OwnerAccountID = 9;
  whm.Scope = "ignored";
  whm.CreatedAt = t;
  whm.UpdatedAt = t;
  // Several fields stay unset here, so the expected text also shows which keys vanish when empty
  // and which, like label, are written regardless.
  DAServer da;
  da.ID = 2;
  da.Hostname = "da.example.test";
  da.Port = 2222;
  da.User = "admin";
  da.Creator = "reseller1";
  da.PreferredTransport = "da_api";
  da.OwnerAccountID = 7;
  da.Scope = "reseller";
  WHMMigration whm_run;
  whm_run.ID = 3;
  whm_run.ServerID = 1;
  whm_run.State = kMigrationStateQueued;
  whm_run.CollisionPolicy = kCollisionPolicySkip;
  // Set here but absent from the expected text; the same field on da_run does appear.
  whm_run.OwnerAccountID = 9;
  DAMigration da_run;
  da_run.ID = 4;
  da_run.ServerID = 2;
  da_run.State = kMigrationStatePaused;
  da_run.DefaultPackageID = 5;
  da_run.OwnerAccountID = 7;

  constexpr std::string_view kZero = "0001-01-01T00:00:00Z";
  // A std::string is needed because the expected texts are joined with +, which string_view does
  // not offer here.
  const std::string z(kZero);
  const struct {
    std::string Name;
    // Filled while the table is being built, so every record must be complete before this point.
    base::Result<std::string> Got;
    std::string Want;
  } cases[] = {
      {"whm server", base::json::Marshal(whm),
       R"({"id":1,"label":"old","hostname":"whm.example.test","port":2087,"whm_user":"root",)"
       R"("whm_token_set":true,"ssh_user":"root","ssh_port":22,"ssh_key_set":true,"ssh_pubkey_fp":"SHA256:k",)"
       R"("tls_fingerprint":"ab","ssh_host_fp":"SHA256:h","preferred_transport":"ssh",)"
       R"("last_probed_at":"2023-11-14T22:13:20Z","last_status":"ok","created_at":"2023-11-14T22:13:20Z",)"
       R"("updated_at":"2023-11-14T22:13:20Z"})"},
      {"da server", base::json::Marshal(da),
       R"({"id":2,"label":"","hostname":"da.example.test","port":2222,"da_user":"admin",)"
       R"("da_login_key_set":false,"da_creator":"reseller1","ssh_key_set":false,"preferred_transport":"da_api",)"
       R"("last_probed_at":")" +
           z + R"(","owner_account_id":7,"da_scope":"reseller","created_at":")" + z + R"(","updated_at":")" +
           z + R"("})"},
      {"whm run", base::json::Marshal(whm_run),
       R"({"id":3,"whm_server_id":1,"state":"queued","collision_policy":"skip","concurrency":0,)"
       R"("total_items":0,"done_items":0,"failed_items":0,"initiated_by":0,"created_at":")" +
           z + R"(","updated_at":")" + z + R"("})"},
      {"da run", base::json::Marshal(da_run),
       R"({"id":4,"da_server_id":2,"state":"paused","collision_policy":"","default_package_id":5,)"
       R"("concurrency":0,"total_items":0,"done_items":0,"failed_items":0,"initiated_by":0,)"
       R"("owner_account_id":7,"created_at":")" +
           z + R"(","updated_at":")" + z + R"("})"},
  };
  for (const auto& c : cases) {
    // Stops the test on a failed marshal, before the next line dereferences the result.
    ASSERT_TRUE(c.Got) << c.Name;
    EXPECT_EQ(*c.Got, c.Want) << c.Name;
  }

  // Keys of the other kind are not read.
  auto read = base::json::Unmarshal<WHMServer>(R"({"da_user":"admin","whm_user":"root","da_scope":"x"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->User, "root");
  // The input does carry da_scope, so an empty Scope proves that the key was ignored.
  EXPECT_EQ(read->Scope, "");
}

}  // namespace
}  // namespace vestrion::types
