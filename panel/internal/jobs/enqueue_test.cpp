// Queueing a kind: the row it writes, and that the row goes in with the rows of its unit of
// work or not at all.
#include "panel/internal/jobs/enqueue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "panel/internal/jobs/jobs_testing.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/store/tx.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_accounts.h"
#include "pkg/rpc/messages_dns.h"
#include "pkg/rpc/messages_web.h"

namespace vestrion::jobs {
namespace {

using store::sqlite::Conn;

class EnqueueTest : public testing::JobsTest {
 protected:
  // Queue runs queue in a unit of work of its own.
  base::Result<int64_t> Queue(const std::function<base::Result<int64_t>(Conn&)>& queue) {
    // InTx commits when queue answers a value and rolls back when it answers an error; the last
    // test rests on this.
    return store::InTx(store_->DB(), ctx_, queue);
  }
  // The table name is joined into the SQL because SQLite cannot bind a table name as a parameter,
  // so pass literals only. A failed query answers -1, which no real count equals.
  int64_t Count(std::string_view table) {
    auto rows = store_->DB().QueryRow(
        ctx_, [](const store::sqlite::Stmt& row) -> base::Result<int64_t> { return row.Int64(0); },
        "SELECT count(*) FROM " + std::string(table));
    EXPECT_TRUE(rows) << rows.error().Message();
    return rows.value_or(-1);
  }
};

// Each kind's row: its name, its payload as the worker reads it, its account and its order
// key, as the earlier hand-written queueing wrote them.
TEST_F(EnqueueTest, TheRowOfEachKind) {
  const store::CreatedAccount acc = MakeAccount("alice");
  // The mixed case is deliberate: the payload must keep "Shop.Test" as given, while the order key
  // becomes "domain:shop.test".
  const rpc::CreateDomainConfigReq site{.Domain = "Shop.Test", .UID = acc.UID, .PHPVersion = "8.3"};
  struct Case {
    const char* Name;
    // A std::function lets each row call a different instantiation of Enqueue. The lambdas hold
    // acc and site by reference, so both must outlive the loop below.
    std::function<base::Result<int64_t>(Conn&)> Queue;
    std::string Kind;
    std::string Payload;
    std::optional<int64_t> AccountID;
    std::string OrderKey;
  };
  const std::vector<Case> cases = {
      {"the request itself, in no order",
       [&](Conn& conn) {
         // This kind has no order, so Enqueue takes no fourth argument and stores an empty order
         // key.
         return jobs::Enqueue<AccountSetLimits>(conn, rpc::SetLimitsReq{.UID = acc.UID}, acc.ID);
       },
       "account.set_limits", base::json::Marshal(rpc::SetLimitsReq{.UID = acc.UID}).value(), acc.ID, ""},
      {"a request in \"req\", in its domain name's order",
       [&](Conn& conn) {
         // The expected text comes from the record the worker decodes, whose Req holds JSON that
         // is already encoded. The row matches only if the typed record queued here encodes to the
         // same bytes.
         return jobs::Enqueue<DomainCreate>(conn, {.DomainID = 12, .Req = site}, acc.ID, site.Domain);
       },
       "domain.create",
       base::json::Marshal(DomainJobPayload{.DomainID = 12, .Req = {base::json::Marshal(site).value()}}).value(),
       acc.ID, "domain:shop.test"},
      {"in its zone's order, the final dot aside",
       [&](Conn& conn) {
         // "Shop.Test." becomes the key "dns.zone:shop.test", lowercased and without its dot,
         // while the payload keeps the dot. The job also has no account.
         return jobs::Enqueue<DNSZoneDelete>(conn, {.ZoneID = 4, .Req = {.Zone = "shop.test."}}, std::nullopt,
                                       "Shop.Test.");
       },
       "dns.zone_delete", R"({"zone_id":4,"req":{"zone":"shop.test."}})", std::nullopt, "dns.zone:shop.test"},
      {"a record's members left out when empty",
       [&](Conn& conn) {
         // Naming the zone without its final dot gives the same key as the deletion above, so
         // record and zone jobs of one zone wait for each other.
         return jobs::Enqueue<DNSRecordUpsert>(conn, {.ZoneID = 4, .Req = {.Zone = "shop.test.", .Name = "www"}},
                                         acc.ID, "shop.test");
       },
       "dns.record_upsert",
       base::json::Marshal(DNSRecordJobPayload{
                               .ZoneID = 4,
                               .Req = {base::json::Marshal(rpc::UpsertDNSRecordReq{.Zone = "shop.test.",
                                                                                    .Name = "www"})
                                           .value()}})
           .value(),
       acc.ID, "dns.zone:shop.test"},
      {"a certificate in its domain's order",
       [&](Conn& conn) {
         // The key is the one domain.create gets for this name, so a renewal waits for earlier
         // jobs of its domain.
         return jobs::Enqueue<SSLRenew>(conn, {.DomainID = 12, .DomainName = "shop.test"}, acc.ID, "shop.test");
       },
       "ssl.renew", R"({"domain_id":12,"domain_name":"shop.test"})", acc.ID, "domain:shop.test"},
      {"a recovery restore in its account's order, with the account's other restores",
       [&](Conn& conn) {
         return jobs::Enqueue<DRRestoreAccount>(conn, {.DRRunID = 3, .AccountID = acc.ID}, acc.ID,
                                                std::to_string(acc.ID));
       },
       "dr.restore_account",
       base::json::Marshal(DRRestorePayload{.DRRunID = 3, .AccountID = acc.ID}).value(), acc.ID,
       "account:" + std::to_string(acc.ID)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto id = Queue(c.Queue);
    // The assertion ends the test here, as the next line dereferences the id.
    ASSERT_TRUE(id) << id.error().Message();
    const store::Job job = GetJob(*id);
    EXPECT_EQ(job.Kind, c.Kind);
    EXPECT_EQ(job.State, store::kJobStatePending);
    EXPECT_EQ(job.Payload, c.Payload);
    EXPECT_EQ(job.AccountID, c.AccountID);
    EXPECT_EQ(job.OrderKey, c.OrderKey);
    // InsertJob in enqueue.cpp sets neither lane nor attempts, so these two checks pin the store's
    // defaults.
    EXPECT_EQ(job.Lane, "default");
    EXPECT_EQ(job.MaxAttempts, 1);
  }
}

// The DNS kinds' payloads embed their request as it is; a record id of 0 and a false is_create
// are left out.
TEST_F(EnqueueTest, DNSPayloadsEmbedTheRequest) {
  const rpc::UpsertDNSRecordReq upsert{.Zone = "example.test.",
                                       .Name = "www.example.test",
                                       .Type = "A",
                                       .TTL = 3600,
                                       .Content = "192.0.2.1",
                                       .Contents = {"192.0.2.1"}};
  // Spelled out by hand rather than marshalled, so that a renamed or reordered member fails the
  // comparison.
  const std::string upsert_text =
      R"({"zone":"example.test.","name":"www.example.test","type":"A","ttl":3600,)"
      R"("content":"192.0.2.1","contents":["192.0.2.1"]})";
  struct Case {
    std::function<base::Result<int64_t>(Conn&)> Queue;
    std::string Payload;
  };
  const std::vector<Case> cases = {
      {[&](Conn& conn) {
         // Neither RecordID nor IsCreate is set, and neither appears in the text. A reader must
         // take a missing is_create as false, as extractDNSRecordPayload does.
         return jobs::Enqueue<DNSRecordUpsert>(conn, {.ZoneID = 3, .Req = upsert}, std::nullopt, "z");
       },
       R"({"zone_id":3,"req":)" + upsert_text + "}"},
      {[&](Conn& conn) {
         return jobs::Enqueue<DNSRecordUpsert>(
             conn, {.ZoneID = 3, .RecordID = 9, .IsCreate = true, .Req = upsert}, std::nullopt, "z");
       },
       R"({"zone_id":3,"record_id":9,"is_create":true,"req":)" + upsert_text + "}"},
      {[&](Conn& conn) {
         // The request sets no TTL or content, and the expected text has no member for them.
         return jobs::Enqueue<DNSRecordDelete>(
             conn, {.ZoneID = 3, .RecordID = 9, .Req = {.Zone = "z.", .Name = "n", .Type = "A"}},
             std::nullopt, "z");
       },
       R"({"zone_id":3,"record_id":9,"req":{"zone":"z.","name":"n","type":"A"}})"},
      {[&](Conn& conn) {
         return jobs::Enqueue<DNSZoneDelete>(conn, {.ZoneID = 4, .Req = {.Zone = "z."}}, std::nullopt, "z");
       },
       R"({"zone_id":4,"req":{"zone":"z."}})"},
  };
  for (const Case& c : cases) {
    auto id = Queue(c.Queue);
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_EQ(GetJob(*id).Payload, c.Payload);
  }
}

// A domain's row and its job commit together: a job that cannot be queued takes the row
// back out, so that no domain waits in "provisioning" for a job that never came.
TEST_F(EnqueueTest, ARowAndItsJobLandTogetherOrNotAtAll) {
  const store::CreatedAccount acc = MakeAccount("alice");
  // Answers the job's id, not the domain's. The row goes in first because the payload needs the id
  // that the insert assigns.
  const auto create = [&](const std::string& name) {
    return Queue([&](Conn& conn) -> base::Result<int64_t> {
      auto row = store::InsertDomain(conn, {.AccountID = acc.ID,
                                            .Name = name,
                                            .Type = types::kDomainTypePrimary,
                                            .DocRoot = "/home/alice/" + name,
                                            .PHPVersion = "8.3"});
      if (!row) return row.error();
      return jobs::Enqueue<DomainCreate>(conn, {.DomainID = row->ID, .Req = {.Domain = row->Name}},
                                         row->AccountID, row->Name);
    });
  };

  {
    // The writer refuses every job from here on, as a full disk or a crash at that point would.
    auto conn = store_->DB().Acquire(ctx_);
    ASSERT_TRUE(conn) << conn.error().Message();
    // A temporary trigger exists only on the connection that made it, so the test relies on InTx
    // writing through this same one. RAISE(ABORT) undoes just the failing insert and leaves the
    // transaction open, so the domain row written before it disappears only if InTx rolls back.
    ASSERT_TRUE(
        conn->Exec("CREATE TEMP TRIGGER refuse_jobs BEFORE INSERT ON main.jobs "
                   "BEGIN SELECT RAISE(ABORT, 'no room for the job'); END"));
  }
  auto lost = create("lost.test");
  ASSERT_FALSE(lost);
  // Shows that the job's insert failed, and not the domain's before it, which would leave the
  // counts below at 0 as well.
  EXPECT_NE(lost.error().Message().find("no room for the job"), std::string::npos) << lost.error().Message();
  EXPECT_EQ(Count("domains"), 0) << "the row went back out with its job";
  EXPECT_EQ(Count("jobs"), 0);
  EXPECT_TRUE(Domains().GetDomainByName(ctx_, "lost.test").error().Is(store::ErrNotFound));

  {
    // The trigger has to be dropped on the connection that holds it; the inner scope ends before
    // create needs one.
    auto conn = store_->DB().Acquire(ctx_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Exec("DROP TRIGGER temp.refuse_jobs"));
  }
  auto job = create("lost.test");
  ASSERT_TRUE(job) << job.error().Message() << ": the name is free again";
  const types::Domain row = Domains().GetDomainByName(ctx_, "lost.test").value();
  // The domain stays in this state until applySuccessEffects or applyFailureEffects handles the
  // finished job.
  EXPECT_EQ(row.State, types::kDomainStateProvisioning);
  const store::Job queued = GetJob(*job);
  EXPECT_EQ(queued.Kind, "domain.create");
  // Ties the two rows together: the payload must carry the id of the second insert, since the
  // first was rolled back.
  EXPECT_EQ(base::json::Unmarshal<DomainJobPayload>(queued.Payload).value().DomainID, row.ID);
}

}  // namespace
}  // namespace vestrion::jobs
