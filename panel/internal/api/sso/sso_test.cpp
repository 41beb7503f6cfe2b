#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "panel/internal/http/middleware/middleware.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/sessions.h"
#include "panel/internal/testing/apitest/api_testing.h"

namespace vestrion::api::sso {
namespace {

using apitest::ErrorOf;
using httpserver::ResponseRecorder;

struct Minted {
  std::string URL;
  int64_t ExpiresIn = 0;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("url", &Minted::URL), Field("expires_in", &Minted::ExpiresIn));
  }
};

class SSOTest : public apitest::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    deps_->SSORateLimiter = std::make_shared<middleware::Limiter>(30, std::chrono::seconds(60), clock_);
    deps_->Clock = clock_;
    res_ = MakeAccount("res", types::kRoleReseller);
    cust_ = MakeAccount("cust", types::kRoleUser, res_.ID);
    other_ = MakeAccount("other");
    auto key = sessions().CreateAPIKey(ctx_, res_.ID, "portal");
    ASSERT_TRUE(key) << key.error().Message();
    key_ = key->Text;
    handler_ = api::Handler(*deps_);
  }

  ResponseRecorder Serve(httpserver::Request r) {
    ResponseRecorder w;
    handler_(w, r);
    return w;
  }

  ResponseRecorder Mint(int64_t account, const std::string& forwarded_proto = "") {
    auto opts = WithBearer(key_);
    opts.Header.Set("Host", "panel.example.net:8090");
    if (!forwarded_proto.empty()) opts.Header.Set("X-Forwarded-Proto", forwarded_proto);
    opts.RemoteAddr = "198.51.100.1:" + std::to_string(++port_);
    return Serve(httpserver::NewTestRequest("POST", "/api/v1/accounts/" + std::to_string(account) + "/sso",
                                            std::move(opts)));
  }

  // LinkPath mints a link into the account and returns its path.
  std::string LinkPath(int64_t account) {
    auto w = Mint(account);
    EXPECT_EQ(w.Code(), 200) << w.Body();
    const std::string url = base::json::Unmarshal<Minted>(w.Body()).value_or(Minted{}).URL;
    const size_t path = url.find("/sso/");
    return path == std::string::npos ? "" : url.substr(path);
  }

  ResponseRecorder Follow(const std::string& path, const std::string& from = "203.0.113.5:7000") {
    httpserver::TestRequestOptions opts;
    opts.RemoteAddr = from;
    opts.Header.Set("User-Agent", "Browser/1.0");
    return Serve(httpserver::NewTestRequest("GET", path, std::move(opts)));
  }

  // CookieOf is the session token a redirect sets, empty when none.
  static std::string CookieOf(ResponseRecorder& w) {
    const std::string set = w.Header().Get("Set-Cookie");
    const std::string prefix = std::string(auth::kSessionCookieName) + "=";
    if (!set.starts_with(prefix)) return "";
    return set.substr(prefix.size(), set.find(';') - prefix.size());
  }

  types::Account res_, cust_, other_;
  std::string key_;
  int port_ = 1000;
};

TEST_F(SSOTest, LinkOpensOneSessionOnce) {
  const std::string path = LinkPath(cust_.ID);
  ASSERT_EQ(path.size(), 5 + 68U) << path;
  EXPECT_TRUE(path.starts_with("/sso/vso_"));

  auto first = Follow(path);
  EXPECT_EQ(first.Code(), 302);
  EXPECT_EQ(first.Header().Get("Location"), "/");
  const std::string cookie = CookieOf(first);
  ASSERT_FALSE(cookie.empty()) << first.Header().Get("Set-Cookie");
  auto me = Do("GET", "/api/auth/me", cookie);
  EXPECT_EQ(me.Code(), 200);
  EXPECT_NE(me.Body().find(R"("username":"cust")"), std::string::npos) << me.Body();

  auto second = Follow(path);
  EXPECT_EQ(second.Code(), 302);
  EXPECT_EQ(second.Header().Get("Location"), "/login?error=sso_invalid");
  EXPECT_TRUE(CookieOf(second).empty());

  auto trail =
      hierarchy().ListAudit(ctx_, res_.ID, "account.sso_mint", "account:" + std::to_string(cust_.ID), 10, 0);
  ASSERT_TRUE(trail);
  EXPECT_EQ(trail->size(), 1U);
}

TEST_F(SSOTest, LinkLastsFiveMinutes) {
  const std::string early = LinkPath(cust_.ID);
  const std::string late = LinkPath(cust_.ID);
  clock_->Advance(std::chrono::seconds(299));
  EXPECT_EQ(Follow(early).Header().Get("Location"), "/");
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_EQ(Follow(late).Header().Get("Location"), "/login?error=sso_invalid") << "at the expiry it is over";
}

TEST_F(SSOTest, RefusedLinksLeadToTheLoginPage) {
  for (const std::string& path : {"/sso/vso_" + std::string(64, 'f'), std::string("/sso/anything")}) {
    auto w = Follow(path);
    EXPECT_EQ(w.Code(), 302) << path;
    EXPECT_EQ(w.Header().Get("Location"), "/login?error=sso_invalid") << path;
  }
}

TEST_F(SSOTest, LinkSchemeFollowsTheProxyAndHostTheClientUsed) {
  struct Case {
    std::string Proto;
    std::string Want;
  };
  for (const Case& tc : {Case{"", "http://panel.example.net:8090/sso/vso_"},
                         Case{"https", "https://panel.example.net:8090/sso/vso_"},
                         Case{"HTTPS", "http://panel.example.net:8090/sso/vso_"}}) {
    auto w = Mint(cust_.ID, tc.Proto);
    ASSERT_EQ(w.Code(), 200) << w.Body();
    const Minted minted = base::json::Unmarshal<Minted>(w.Body()).value_or(Minted{});
    EXPECT_TRUE(minted.URL.starts_with(tc.Want)) << tc.Proto << ": " << minted.URL;
    EXPECT_EQ(minted.ExpiresIn, 300);
  }
}

TEST_F(SSOTest, MintingStaysWithinTheKeysSubtree) {
  struct Case {
    std::string Name;
    std::string ID;
    int Status;
    std::string Message;
  };
  for (const Case& tc : {Case{"outside", std::to_string(other_.ID), 404, "account not found"},
                         Case{"missing", "424242", 404, "account not found"},
                         Case{"not a number", "abc", 400, "id must be an integer"}}) {
    auto opts = WithBearer(key_);
    auto w = Serve(httpserver::NewTestRequest("POST", "/api/v1/accounts/" + tc.ID + "/sso", std::move(opts)));
    EXPECT_EQ(w.Code(), tc.Status) << tc.Name;
    EXPECT_EQ(ErrorOf(w).Message, tc.Message) << tc.Name;
  }
}

TEST_F(SSOTest, TheThirtyFirstAttemptIsRefusedWithoutSpendingTheLink) {
  const std::string path = LinkPath(cust_.ID);
  const std::string from = "203.0.113.50:9000";
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(Follow("/sso/vso_bogus" + std::to_string(i), from).Header().Get("Location"),
              "/login?error=sso_invalid");
  }
  EXPECT_EQ(Follow(path, from).Header().Get("Location"), "/login?error=rate_limited");
  EXPECT_EQ(Follow(path, "203.0.113.51:9000").Header().Get("Location"), "/") << "the link was not used up";
}

TEST_F(SSOTest, BehindTheProxyEachBrowserIsItself) {
  const std::string front_key(43, 'f');
  handler_ = middleware::ClientAddresses({.FrontKey = front_key}, api::Handler(*deps_));
  const auto via_proxy = [&](const std::string& path, const std::string& client) {
    httpserver::TestRequestOptions opts{.RemoteAddr = "127.0.0.1:7000"};
    opts.Header.Set("X-Real-IP", client);
    opts.Header.Set(middleware::kFrontKeyHeader, front_key);
    return Serve(httpserver::NewTestRequest("GET", path, std::move(opts)));
  };
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(via_proxy("/sso/vso_bogus" + std::to_string(i), "203.0.113.80").Header().Get("Location"),
              "/login?error=sso_invalid");
  }
  EXPECT_EQ(via_proxy("/sso/vso_bogus", "203.0.113.80").Header().Get("Location"),
            "/login?error=rate_limited");

  auto w = via_proxy(LinkPath(cust_.ID), "203.0.113.81");
  ASSERT_EQ(w.Header().Get("Location"), "/") << "another browser behind the proxy has its own budget";
  auto session = sessions().GetSession(ctx_, auth::SessionIDFromToken(CookieOf(w)));
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_EQ(session->IP, "203.0.113.81") << "the session records the browser, not the proxy";
}

TEST_F(SSOTest, TwoBrowsersRaceForOneLink) {
  const std::string path = LinkPath(cust_.ID);
  std::atomic<int> landed{0};
  std::vector<std::thread> browsers;
  for (int i = 0; i < 4; ++i) {
    browsers.emplace_back([&, i] {
      if (Follow(path, "203.0.113." + std::to_string(60 + i) + ":1").Header().Get("Location") == "/")
        ++landed;
    });
  }
  for (auto& t : browsers) t.join();
  EXPECT_EQ(landed.load(), 1);
}

}  // namespace
}  // namespace vestrion::api::sso
