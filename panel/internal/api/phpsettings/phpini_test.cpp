/*
 * Exercises the php.ini endpoints through HTTP requests with a fake agent in place of the host.
 * Since the overrides are not kept in the panel's store, the tests judge a save by the requests
 * the agent received, the answer and the audit log. They cover the directive list, which values
 * are accepted, what is forwarded and who may reach an account.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/internal/api/phpsettings/records.h"
#include "panel/internal/api/phpsettings/routes.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_phpini.h"

namespace vestrion::api::phpsettings {
namespace {

using apitest::ErrorOf;

// Programs a success for both agent calls, so a test that expects a refusal shows the panel
// refusing, not the host.
class PHPIniTest : public apitest::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    agent_ = &UseAgent();
    // Skipped is left unset, which is where the "skipped=0" in the audit check comes from.
    agent_->Reply("SetPHPIniOverrides",
                  rpc::SetPHPIniOverridesResp{.Path = "/etc/php/8.2/fpm/pool.d/u1.conf", .Count = 1});
    agent_->Reply("GetPHPIniOverrides",
                  rpc::GetPHPIniOverridesResp{.Entries = {{.Name = "memory_limit", .Value = "256M"}}});
    anna_ = MakeAccount("anna");
    token_ = SessionFor(anna_.ID);
  }
  std::string URL(int64_t id = 0) {
    return "/api/accounts/" + std::to_string(id == 0 ? anna_.ID : id) + "/php-ini";
  }
  // Builds a body with one entry. Marshalling escapes the value, so one holding a quote, such as
  // 64M", arrives as valid JSON and is judged by the value check, not the decoder.
  static std::string Set(std::string_view name, std::string_view value) {
    return base::json::Marshal(
               SetPHPIniBody{.Entries = {{.Name = std::string(name), .Value = std::string(value)}}})
        .value();
  }

  agenttest::FakeAgent* agent_ = nullptr;
  types::Account anna_;
  std::string token_;
};

TEST_F(PHPIniTest, DirectivesAreListedByName) {
  auto w = Do("GET", "/api/php/directives", token_);
  ASSERT_EQ(w.Code(), 200);
  const auto rows = base::json::Unmarshal<std::vector<PHPDirectiveInfo>>(w.Body()).value();
  ASSERT_EQ(rows.size(), 15U);
  EXPECT_EQ(rows.front().Name, "date.timezone");
  EXPECT_EQ(rows.back().Name, "upload_max_filesize");
  // A size directive is listed without min_int and max_int, while the int one below carries both.
  // These matches also pin the order of the JSON fields.
  EXPECT_NE(w.Body().find(R"({"name":"memory_limit","kind":"size","default":"128M"})"), std::string::npos);
  EXPECT_NE(w.Body().find(
                R"({"name":"max_input_vars","kind":"int","default":"1000","min_int":100,"max_int":100000})"),
            std::string::npos);
}

TEST_F(PHPIniTest, ValueTable) {
  struct Case {
    std::string name, value;
    bool ok;
  };
  // The max_input_vars rows sit on both sides of its range: 100 and 100000 pass, 99 and 100001 do
  // not. Other refused rows try to break out of the value with a quote, a semicolon or a ${...}
  // reference.
  const std::vector<Case> cases = {
      {"memory_limit", "256M", true},
      {"memory_limit", "-1", true},
      {"memory_limit", " 512m ", true},
      {"memory_limit", "1073741824", true},
      {"memory_limit", "9999999", true},
      {"memory_limit", "lots", false},
      {"memory_limit", "256MB", false},
      {"memory_limit", "", false},
      {"upload_max_filesize", "64M\"", false},
      {"max_input_vars", "100", true},
      {"max_input_vars", "100000", true},
      {"max_input_vars", "99", false},
      {"max_input_vars", "100001", false},
      {"max_execution_time", "1.5", false},
      {"max_execution_time", "0", false},
      {"session.gc_maxlifetime", "86400", true},
      {"display_errors", "On", true},
      {"display_errors", "off", true},
      {"display_errors", "maybe", false},
      {"date.timezone", "Europe/Berlin", true},
      {"date.timezone", "America/Argentina/Buenos_Aires", true},
      {"error_reporting", "E_ALL & ~E_DEPRECATED & ~E_STRICT", true},
      {"error_reporting", "E_ALL; extension=evil.so", false},
      {"default_charset", "UTF-8", true},
      {"default_charset", "\"UTF-8\"", false},
      {"date.timezone", "${HOME}", false},
      {"date.timezone", std::string(129, 'a'), false},
  };
  for (const auto& c : cases) {
    auto w = Do("PUT", URL(), token_, Set(c.name, c.value));
    EXPECT_EQ(w.Code(), c.ok ? 200 : 400) << c.name << "=" << c.value << " " << w.Body();
    if (!c.ok) {
      // The names in the table are all allowed directives, so a refusal has to come from the value
      // check and not be bad_directive.
      EXPECT_EQ(ErrorOf(w).Code, "bad_value") << c.name << "=" << c.value;
    }
  }
  // 14 of the 27 rows are accepted, so 14 requests are expected.
  EXPECT_EQ(agent_->Requests("SetPHPIniOverrides").size(),
            static_cast<size_t>(std::ranges::count_if(cases, [](const Case& c) { return c.ok; })))
      << "a refused value never reaches the agent";
}

TEST_F(PHPIniTest, SetSendsEntriesAsReceivedAndAudits) {
  auto w = Do("PUT", URL(), token_, Set("memory_limit", " 256M "));
  ASSERT_EQ(w.Code(), 200) << w.Body();
  const auto req = agent_->LastParams<rpc::SetPHPIniOverridesReq>("SetPHPIniOverrides").value();
  EXPECT_EQ(req.UID, anna_.UID);
  ASSERT_EQ(req.Entries.size(), 1U);
  // The surrounding spaces are accepted by the check and must still be there in what the agent
  // gets.
  EXPECT_EQ(req.Entries[0].Value, " 256M ");
  const auto audit = hierarchy().ListAudit(ctx_, std::nullopt, "php_ini.set", "", 10, 0).value();
  ASSERT_EQ(audit.size(), 1U);
  EXPECT_EQ(audit[0].Detail, "count=1 skipped=0");

  w = Do("PUT", URL(), token_, R"({"entries":[]})");
  EXPECT_EQ(w.Code(), 200) << "an empty set still reaches the agent";

  w = Do("PUT", URL(), token_, Set("Memory_limit", "1M"));
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(ErrorOf(w).Code, "bad_directive");
  EXPECT_EQ(ErrorOf(w).Message, "directive not allowed: Memory_limit");
  // The first save and the empty one make two; the misspelt directive was refused before the agent
  // call.
  EXPECT_EQ(agent_->Requests("SetPHPIniOverrides").size(), 2U);
}

// Out-of-reach accounts read as missing, for GET and PUT alike. The PUT body is valid, so only the
// scope check can turn it down.
TEST_F(PHPIniTest, ScopeAndFailures) {
  const types::Account reseller = MakeAccount("res", types::kRoleReseller);
  const types::Account cust = MakeAccount("cust", types::kRoleUser, reseller.ID);
  const types::Account other_reseller = MakeAccount("res2", types::kRoleReseller);
  for (const auto& [method, body] :
       std::vector<std::pair<std::string, std::string>>{{"GET", ""}, {"PUT", Set("memory_limit", "1G")}}) {
    // The customer's own reseller gets the same answer as an unrelated one.
    for (const types::Account* res : {&reseller, &other_reseller}) {
      auto w = Do(method, URL(cust.ID), SessionFor(res->ID), body);
      EXPECT_EQ(w.Code(), 404) << res->Username << ", " << method;
      EXPECT_EQ(ErrorOf(w).Message, "account not found");
    }
    EXPECT_EQ(Do(method, URL(), SessionFor(cust.ID), body).Code(), 404) << "another account's, " << method;
  }
  // Its reseller reaches the customer's PHP settings while acting as the customer.
  const std::string acting = SessionFor(reseller.ID);
  // Changes the existing session, so the same token that belongs to the reseller now passes as the
  // customer.
  Impersonate(acting, reseller.ID, cust.ID);
  EXPECT_EQ(Do("GET", URL(cust.ID), acting).Code(), 200);
  const std::string admin = SessionFor(MakeAccount("root", types::kRoleAdmin).ID);
  auto w = Do("GET", URL(), admin);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(base::json::Unmarshal<rpc::GetPHPIniOverridesResp>(w.Body()).value().Entries.at(0).Value, "256M");
  // An administrator passes the scope check for any id, so this request gets as far as the account
  // lookup, whose failure is answered with 500.
  EXPECT_EQ(Do("GET", URL(999999), admin).Code(), 500) << "a missing account is a store failure";

  agent_->Fail("SetPHPIniOverrides", "handler_error", "php-fpm8.2 -t failed");
  w = Do("PUT", URL(), token_, Set("memory_limit", "1G"));
  EXPECT_EQ(w.Code(), 502);
  EXPECT_EQ(ErrorOf(w).Code, "agent_error");
  // Holds for the whole test: the earlier PUTs were refused, reads are not audited, and this one
  // failed at the agent before the audit step.
  EXPECT_TRUE(hierarchy().ListAudit(ctx_, std::nullopt, "php_ini.set", "", 10, 0).value().empty());
}

}  // namespace
}  // namespace vestrion::api::phpsettings
