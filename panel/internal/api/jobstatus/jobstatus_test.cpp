/*
 * Drives the two job routes over HTTP and checks who sees which job. The fixture builds a small
 * account tree, tests queue jobs for its members or for no account, and then ask with a session of
 * each caller. One test covers single jobs and their status codes, one the scoping, order and kind
 * filter of the list, and one its limit. Jobs are compared by ID, so the order in which a test
 * queues them matters.
 */
#include <gtest/gtest.h>

#include "panel/internal/store/jobs.h"
#include "panel/internal/testing/apitest/api_testing.h"

namespace vestrion::api::jobstatus {
namespace {

using apitest::ErrorOf;

// A reading of the answer kept apart from the served type: Result is optional, so a field left out
// differs from an empty one, and LeaseUntil is text, so its exact JSON form can be compared.
struct JobView {
  int64_t ID = 0;
  std::string Kind;
  std::string State;
  std::optional<int64_t> AccountID;
  std::optional<std::string> Result;
  std::string LeaseUntil;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("id", &JobView::ID), Field("kind", &JobView::Kind),
                              Field("state", &JobView::State), Field("account_id", &JobView::AccountID),
                              Field("result", &JobView::Result), Field("lease_until", &JobView::LeaseUntil));
  }
};

// The tree: admin; reseller res with customer cust; an unrelated user other.
class JobStatusTest : public apitest::APITest {
 protected:
  // Only cust is given a parent, which is what puts its jobs within the reach of res.
  void SetUp() override {
    APITest::SetUp();
    admin_ = MakeAccount("root", types::kRoleAdmin);
    res_ = MakeAccount("res", types::kRoleReseller);
    cust_ = MakeAccount("cust", types::kRoleUser, res_.ID);
    other_ = MakeAccount("other");
  }

  // Passing nullopt queues a job that belongs to no account, called a system job in these tests.
  int64_t Job(std::string_view kind, std::optional<int64_t> account) {
    return QueueJob(kind, "{}", account).value();
  }

  // ASSERT_EQ cannot be used in a function that returns a value, so a wrong status is recorded and
  // the test goes on. A body that does not decode gives an empty list, which then fails the
  // caller's comparison.
  std::vector<JobView> List(const std::string& token, const std::string& query) {
    auto w = Do("GET", "/api/jobs" + query, token);
    EXPECT_EQ(w.Code(), 200) << w.Body();
    return base::json::Unmarshal<std::vector<JobView>>(w.Body()).value_or(std::vector<JobView>{});
  }

  // Keeps the order of the answer, so comparing the IDs checks the sorting as well.
  static std::vector<int64_t> IDs(const std::vector<JobView>& jobs) {
    std::vector<int64_t> ids;
    for (const JobView& j : jobs) ids.push_back(j.ID);
    return ids;
  }

  types::Account admin_, res_, cust_, other_;
};

TEST_F(JobStatusTest, GetJobWithinReach) {
  const int64_t cust_job = Job("account.create", cust_.ID);
  const int64_t system_job = Job("ssl.renew", std::nullopt);
  const std::string cust = SessionFor(cust_.ID);
  const std::string res = SessionFor(res_.ID);
  const std::string other = SessionFor(other_.ID);
  const std::string admin = SessionFor(admin_.ID);

  auto w = Do("GET", "/api/jobs/" + std::to_string(cust_job), cust);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(w.Sent().Get("X-Job-State"), "pending");
  const JobView v = base::json::Unmarshal<JobView>(w.Body()).value();
  EXPECT_EQ(v.Kind, "account.create");
  EXPECT_EQ(v.AccountID, cust_.ID);
  EXPECT_EQ(v.Result, std::nullopt) << "no result while empty";
  EXPECT_EQ(v.LeaseUntil, "0001-01-01T00:00:00Z") << "never leased";
  EXPECT_EQ(w.Body().find("payload"), std::string::npos);

  // Each case is one caller asking for one job ID, with the status expected.
  struct Case {
    std::string Name;
    std::string Token;
    std::string ID;
    int Status;
  };
  const std::vector<Case> cases = {
      {"reseller, customer's job", res, std::to_string(cust_job), 200},
      {"other user", other, std::to_string(cust_job), 404},
      {"user, system job", cust, std::to_string(system_job), 404},
      {"reseller, system job", res, std::to_string(system_job), 404},
      {"admin, system job", admin, std::to_string(system_job), 200},
      {"missing job", admin, "99999", 404},
      {"id of letters", admin, "abc", 400},
      {"no session", "", std::to_string(cust_job), 401},
  };
  for (const Case& c : cases) {
    w = Do("GET", "/api/jobs/" + c.ID, c.Token);
    EXPECT_EQ(w.Code(), c.Status) << c.Name << ": " << w.Body();
    // Hidden and missing jobs must share the message as well as the status, or a caller could tell
    // which IDs exist.
    if (c.Status == 404) {
      EXPECT_EQ(ErrorOf(w).Message, "job not found") << c.Name;
    }
  }
}

TEST_F(JobStatusTest, ListIsScopedToTheCaller) {
  const int64_t cust_job = Job("account.create", cust_.ID);
  const int64_t other_job = Job("account.create", other_.ID);
  const int64_t res_job = Job("domain.create", res_.ID);
  const int64_t system_job = Job("ssl.renew", std::nullopt);
  const std::string other_id = std::to_string(other_.ID);

  EXPECT_EQ(IDs(List(SessionFor(cust_.ID), "?account_id=" + other_id)), std::vector<int64_t>{cust_job})
      << "a user naming another account gets its own jobs";
  EXPECT_EQ(IDs(List(SessionFor(res_.ID), "?account_id=" + std::to_string(cust_.ID))),
            std::vector<int64_t>{cust_job});
  // Without an account_id a reseller gets its own jobs only; the customer's job appears when the
  // customer is named, as above.
  EXPECT_EQ(IDs(List(SessionFor(res_.ID), "")), std::vector<int64_t>{res_job});
  // A value that is not a number counts as not given.
  EXPECT_EQ(IDs(List(SessionFor(res_.ID), "?account_id=zz")), std::vector<int64_t>{res_job});
  const std::string admin = SessionFor(admin_.ID);
  // Newest first: the IDs come back in the reverse of the order they were queued.
  EXPECT_EQ(IDs(List(admin, "")), (std::vector<int64_t>{system_job, res_job, other_job, cust_job}));
  EXPECT_EQ(IDs(List(admin, "?account_id=" + other_id)), std::vector<int64_t>{other_job});
  // Each %20 arrives as a space, so this one query tries trimming, an empty item and a trailing
  // comma.
  EXPECT_EQ(IDs(List(admin, "?kind=%20ssl.renew%20,,domain.create,")),
            (std::vector<int64_t>{system_job, res_job}));
}

TEST_F(JobStatusTest, LimitDefaultsTo50) {
  // Five more than the default, so a result of 50 shows the default at work and 55 shows that a
  // larger limit was honoured.
  for (int i = 0; i < 55; ++i) Job("account.create", cust_.ID);
  const std::string token = SessionFor(cust_.ID);
  for (const std::string_view limit : {"0", "-5", "ten", ""}) {
    EXPECT_EQ(List(token, "?limit=" + std::string(limit)).size(), 50U) << limit;
  }
  EXPECT_EQ(List(token, "?limit=3").size(), 3U);
  EXPECT_EQ(List(token, "?limit=10000").size(), 55U);
}

}  // namespace
}  // namespace vestrion::api::jobstatus
