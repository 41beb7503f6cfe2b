#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/internal/api/phpsettings/records.h"
#include "panel/internal/store/accountsettings.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_web.h"

namespace vestrion::api::phpsettings {
namespace {

using apitest::ErrorOf;

class PHPExtTest : public apitest::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    agent_ = &UseAgent();
    agent_->Reply("SetPHPExtensions", rpc::SetPHPExtensionsResp{.Loaded = {"redis"}});
    anna_ = MakeAccount("anna");
    token_ = SessionFor(anna_.ID);
  }
  std::string URL(int64_t id = 0) {
    return "/api/accounts/" + std::to_string(id == 0 ? anna_.ID : id) + "/php-extensions";
  }
  void AddDomain(const std::string& name, const std::string& php, const types::DomainState& state) {
    auto id = domains().CreateDomain(ctx_, store::NewDomain{.AccountID = anna_.ID,
                                                            .Name = name,
                                                            .Type = types::kDomainTypeAddon,
                                                            .DocRoot = "/home/anna/" + name,
                                                            .PHPVersion = php});
    ASSERT_TRUE(id) << id.error().Message();
    ASSERT_TRUE(domains().SetDomainState(ctx_, *id, state));
  }

  agenttest::FakeAgent* agent_ = nullptr;
  types::Account anna_;
  std::string token_;
};

TEST_F(PHPExtTest, CatalogueIsServedWhole) {
  auto w = Do("GET", "/api/php/extensions", token_);
  ASSERT_EQ(w.Code(), 200);
  const auto rows = base::json::Unmarshal<std::vector<types::PHPExtension>>(w.Body()).value();
  ASSERT_EQ(rows.size(), 72U);
  EXPECT_EQ(rows.front().Name, "opcache");
  EXPECT_EQ(rows.back().Name, "yaconf");
  EXPECT_EQ(w.Body().find("so_name"), std::string::npos);
}

TEST_F(PHPExtTest, SetStoresThenRendersEveryActiveVersion) {
  AddDomain("a.test", "8.2", types::kDomainStateActive);
  AddDomain("b.test", "8.2", types::kDomainStateActive);
  AddDomain("c.test", "8.3", types::kDomainStateActive);
  AddDomain("d.test", "8.1", types::kDomainStateProvisioning);
  auto w = Do("PUT", URL(), token_, R"({"extensions":["redis","redis"]})");
  ASSERT_EQ(w.Code(), 200) << w.Body();
  const auto got = base::json::Unmarshal<SetPHPExtensionsAnswer>(w.Body()).value();
  EXPECT_EQ(got.Extensions, (std::vector<std::string>{"redis", "redis"}));
  ASSERT_EQ(got.Loaded.size(), 2U);
  EXPECT_TRUE(got.Loaded.contains("8.2") && got.Loaded.contains("8.3"));
  EXPECT_EQ(agent_->Requests("SetPHPExtensions").size(), 2U);
  EXPECT_EQ(account_settings().ListAccountPHPExtensions(ctx_, anna_.ID).value(),
            (std::vector<std::string>{"redis"}));
  const auto audit = hierarchy().ListAudit(ctx_, std::nullopt, "php.extensions", "", 10, 0).value();
  ASSERT_EQ(audit.size(), 1U);
  EXPECT_EQ(audit[0].Detail, "set 2 extensions across 2 version(s)");
}

TEST_F(PHPExtTest, RefusalsAndFailures) {
  auto w = Do("PUT", URL(), token_, R"({"extensions":["Redis"]})");
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(ErrorOf(w).Code, "bad_extension");
  EXPECT_EQ(ErrorOf(w).Message, R"(php extension "Redis" not in catalog)");

  AddDomain("a.test", "8.2", types::kDomainStateActive);
  agent_->Fail("SetPHPExtensions", "handler_error", "apt failed");
  w = Do("PUT", URL(), token_, R"({"extensions":["redis"]})");
  EXPECT_EQ(w.Code(), 502);
  EXPECT_EQ(ErrorOf(w).Code, "agent_error");
  EXPECT_EQ(ErrorOf(w).Message.rfind("php 8.2: ", 0), 0U) << ErrorOf(w).Message;
  w = Do("GET", URL(), token_);
  EXPECT_EQ(base::json::Unmarshal<AccountPHPExtensions>(w.Body()).value().Extensions,
            (std::vector<std::string>{"redis"}))
      << "the stored set stays";
}

TEST_F(PHPExtTest, OnlyOwnSubtreeReaches) {
  const types::Account reseller = MakeAccount("res", types::kRoleReseller);
  const types::Account cust = MakeAccount("cust", types::kRoleUser, reseller.ID);
  EXPECT_EQ(Do("PUT", URL(cust.ID), SessionFor(reseller.ID), R"({"extensions":[]})").Code(), 200);
  const std::string bob = SessionFor(MakeAccount("bob").ID);
  EXPECT_EQ(Do("PUT", URL(), bob, R"({"extensions":["redis"]})").Code(), 403);
  EXPECT_EQ(Do("GET", URL(), bob).Code(), 403);
  EXPECT_TRUE(account_settings().ListAccountPHPExtensions(ctx_, anna_.ID).value().empty());
}

}  // namespace
}  // namespace vestrion::api::phpsettings
