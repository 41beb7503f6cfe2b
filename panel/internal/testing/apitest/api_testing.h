// Test fixture of the authenticated handler groups: a store, the authentication service,
// optionally a fake agent, and the route table api::Handler builds from them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/api.h"
#include "panel/internal/auth/auth_testing.h"
#include "panel/internal/http/server/recorder.h"
#include "panel/internal/store/jobs.h"
#include "panel/internal/store/repos.h"
#include "panel/internal/store/tx.h"
#include "panel/internal/testing/agenttest/fake_agent.h"
#include "pkg/base/json.h"
#include "pkg/base/json_codec.h"

namespace vestrion::apitest {

struct ErrorBody {
  std::string Code;
  std::string Message;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("code", &ErrorBody::Code), Field("message", &ErrorBody::Message));
  }
};

// ErrorOf reads the error envelope of an answer ("<none>" when the body is not one).
inline ErrorBody ErrorOf(const httpserver::ResponseRecorder& w) {
  struct Envelope {
    ErrorBody Error{"<none>", ""};
    static constexpr auto JsonFields() {
      return base::json::Fields(base::json::Field("error", &Envelope::Error));
    }
  };
  return base::json::Unmarshal<Envelope>(w.Body()).value_or(Envelope{}).Error;
}

class APITest : public auth::testing::AuthFixture {
 protected:
  void SetUp() override {
    AuthFixture::SetUp();
    repos_ = std::make_unique<store::Repos>(store());
    deps_ = std::make_unique<api::Deps>(api::Deps{.Store = store(), .Repos = *repos_, .Auth = service()});
  }

  store::PackageRepo& packages() { return repos_->Packages; }
  store::JobRepo& jobs() { return repos_->Jobs; }
  store::UnitOfWork& work() { return repos_->Work; }
  // QueueJob stores a job row as given, of any kind and payload, for the routes that read jobs.
  base::Result<int64_t> QueueJob(std::string_view kind, std::string_view payload,
                                 std::optional<int64_t> account_id) {
    return repos_->Work.InTx(ctx_, [&](store::sqlite::Conn& conn) {
      return store::InsertJob(
          conn, {.Kind = std::string(kind), .Payload = std::string(payload), .AccountID = account_id});
    });
  }
  store::SettingsRepo& settings() { return repos_->Settings; }
  store::DomainRepo& domains() { return repos_->Domains; }
  store::DNSRepo& dns() { return repos_->DNS; }
  store::CertificateRepo& certificates() { return repos_->Certificates; }
  store::AccountSettingsRepo& account_settings() { return repos_->AccountSettings; }
  store::MetricsRepo& metrics() { return repos_->Metrics; }
  store::SecurityRepo& security() { return repos_->Security; }

  // UseAgent puts a client of a fresh fake agent into Deps.
  agenttest::FakeAgent& UseAgent() {
    agent_ = std::make_unique<agenttest::FakeAgent>();
    UseAgentAt(agent_->socket_path());
    return *agent_;
  }
  // UseAgentAt puts a client of the socket at path into Deps (nothing may listen there).
  void UseAgentAt(const std::string& path) {
    auto client = agentclient::DialWithCallTimeout(path, std::chrono::seconds(10));
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
    deps_->Agent = client_.get();
  }

  // Do serves one request through the full route table; token is the session cookie
  // (none when empty).
  httpserver::ResponseRecorder Do(const std::string& method, const std::string& target,
                                  const std::string& token, std::string body = "") {
    if (!handler_) handler_ = api::Handler(*deps_);
    auto r = httpserver::NewTestRequest(method, target, WithCookie(token, std::move(body)));
    httpserver::ResponseRecorder w;
    handler_(w, r);
    return w;
  }

  // Every repository over the fixture's store; the accounts, sessions and tree the
  // authentication service reads are the fixture's own (accounts() and the others).
  std::unique_ptr<store::Repos> repos_;
  // What the route table is built from at the first request: tests change it before that.
  std::unique_ptr<api::Deps> deps_;
  std::unique_ptr<agenttest::FakeAgent> agent_;
  std::unique_ptr<agentclient::Client> client_;
  httpserver::Handler handler_;
};

}  // namespace vestrion::apitest
