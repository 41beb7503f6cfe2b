// Test helpers for code behind the authentication service: a store in a temporary
// directory, accounts of each role, browser sessions without a password round, API keys,
// and a clock the test sets.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "panel/internal/auth/auth.h"
#include "panel/internal/http/server/recorder.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/sessions.h"
#include "panel/internal/store/store.h"
#include "pkg/base/json.h"
#include "pkg/base/json_codec.h"
#include "pkg/testutil/manual_clock.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::auth::testing {

// AuthFixture opens a fresh store with one package and builds a service on a manual
// clock that starts at the real time (the store stamps rows with the real time).
class AuthFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::Store::Open(ctx_, dir_.Join("panel.db"));
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
    accounts_ = std::make_unique<store::AccountRepo>(store_->DB());
    sessions_ = std::make_unique<store::SessionRepo>(store_->DB());
    hierarchy_ = std::make_unique<store::HierarchyRepo>(store_->DB());
    auto pkg = Packages().CreatePackage(ctx_, "basic", std::nullopt, types::Limits{});
    ASSERT_TRUE(pkg) << pkg.error().Message();
    package_id_ = *pkg;
    service_ = std::make_unique<Service>(stores(), Config{}, base::Logger(), clock_);
  }

  void TearDown() override { service_.reset(); }

  store::Store& store() { return *store_; }
  Stores stores() { return {.Accounts = *accounts_, .Sessions = *sessions_, .Hierarchy = *hierarchy_}; }
  store::AccountRepo& accounts() { return *accounts_; }
  store::SessionRepo& sessions() { return *sessions_; }
  store::HierarchyRepo& hierarchy() { return *hierarchy_; }
  store::PackageRepo Packages() { return store::PackageRepo(store_->DB()); }
  Service& service() { return *service_; }

  // MakeAccount creates an active account; the hash is a real one only when a password
  // is given (a derivation takes a noticeable moment).
  types::Account MakeAccount(const std::string& username, const types::Role& role = types::kRoleUser,
                             std::optional<int64_t> parent = std::nullopt, const std::string& password = "") {
    std::string hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$a2V5a2V5a2V5";
    if (!password.empty()) {
      auto h = HashPassword(password);
      EXPECT_TRUE(h) << h.error().Message();
      hash = h.value_or("");
    }
    auto created = accounts().CreateAccount(ctx_, store::NewAccount{.Username = username,
                                                                    .Role = role,
                                                                    .PackageID = package_id_,
                                                                    .Email = username + "@example.test",
                                                                    .PasswordHash = hash,
                                                                    .ParentID = parent});
    EXPECT_TRUE(created) << created.error().Message();
    if (!created) return {};
    EXPECT_TRUE(accounts().SetAccountState(ctx_, created->ID, types::kAccountStateActive));
    auto acc = accounts().GetAccount(ctx_, created->ID);
    EXPECT_TRUE(acc) << acc.error().Message();
    return acc.value_or(types::Account{});
  }

  // SessionFor opens a session for the account and returns the cookie's token.
  std::string SessionFor(int64_t account_id) {
    auto token = NewSessionToken();
    EXPECT_TRUE(token);
    const base::Time now = base::Time::Now();
    auto r = sessions().CreateSession(ctx_, store::Session{.ID = SessionIDFromToken(*token),
                                                           .AccountID = account_id,
                                                           .CreatedAt = now,
                                                           .LastSeenAt = now,
                                                           .ExpiresAt = now.Add(std::chrono::hours(8))});
    EXPECT_TRUE(r) << r.error().Message();
    return *token;
  }

  // Impersonate starts an impersonation of target within the session of token.
  void Impersonate(const std::string& token, int64_t operator_id, int64_t target_id) {
    auto r = hierarchy().StartImpersonation(ctx_, SessionIDFromToken(token), operator_id, target_id, "test");
    ASSERT_TRUE(r) << r.error().Message();
  }

  // WithCookie and WithBearer declare the body as JSON, as the panel's clients do (an
  // empty one too, so that it reaches the decoder).
  static httpserver::TestRequestOptions WithCookie(const std::string& token, std::string body = "") {
    httpserver::TestRequestOptions opts = WithJSON(std::move(body));
    if (!token.empty()) opts.Header.Set("Cookie", std::string(kSessionCookieName) + "=" + token);
    return opts;
  }

  static httpserver::TestRequestOptions WithBearer(const std::string& key, std::string body = "") {
    httpserver::TestRequestOptions opts = WithJSON(std::move(body));
    opts.Header.Set("Authorization", "Bearer " + key);
    return opts;
  }

  static httpserver::TestRequestOptions WithJSON(std::string body) {
    httpserver::TestRequestOptions opts;
    opts.Header.Set("Content-Type", "application/json");
    opts.Body = std::move(body);
    return opts;
  }

  base::Context ctx_;
  testutil::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<store::AccountRepo> accounts_;
  std::unique_ptr<store::SessionRepo> sessions_;
  std::unique_ptr<store::HierarchyRepo> hierarchy_;
  int64_t package_id_ = 0;
  std::shared_ptr<testutil::ManualClock> clock_ = std::make_shared<testutil::ManualClock>(base::Time::Now());
  std::unique_ptr<Service> service_;
};

// ErrorCode is the code of an error envelope the recorder holds, or says it holds none.
inline std::string ErrorCode(const httpserver::ResponseRecorder& w) {
  struct Body {
    std::string Code;
    static constexpr auto JsonFields() { return base::json::Fields(base::json::Field("code", &Body::Code)); }
  };
  struct Envelope {
    Body Error;
    static constexpr auto JsonFields() {
      return base::json::Fields(base::json::Field("error", &Envelope::Error));
    }
  };
  auto e = base::json::Unmarshal<Envelope>(w.Body());
  return e ? e->Error.Code : "<not an error envelope: " + w.Body() + ">";
}

}  // namespace vestrion::auth::testing
