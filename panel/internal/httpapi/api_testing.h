// Test fixture of the authenticated handler groups: a store, the authentication service,
// optionally a fake agent, and the multiplexer Handler builds from them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/agenttest/fake_agent.h"
#include "panel/internal/auth/auth_testing.h"
#include "panel/internal/httpapi/httpapi.h"
#include "panel/internal/httpserver/recorder.h"
#include "panel/internal/store/accountsettings.h"
#include "panel/internal/store/certificates.h"
#include "panel/internal/store/dns.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/jobs.h"
#include "panel/internal/store/metrics.h"
#include "panel/internal/store/security.h"
#include "panel/internal/store/settings.h"
#include "panel/internal/store/tx.h"
#include "pkg/base/json.h"
#include "pkg/base/json_codec.h"

namespace vestrion::httpapi::testing {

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
    packages_ = std::make_unique<store::PackageRepo>(store().DB());
    jobs_ = std::make_unique<store::JobRepo>(store().DB());
    work_ = std::make_unique<store::UnitOfWork>(store().DB());
    settings_ = std::make_unique<store::SettingsRepo>(store().DB());
    domains_ = std::make_unique<store::DomainRepo>(store().DB());
    dns_ = std::make_unique<store::DNSRepo>(store().DB());
    certificates_ = std::make_unique<store::CertificateRepo>(store().DB());
    account_settings_ = std::make_unique<store::AccountSettingsRepo>(store().DB());
    metrics_ = std::make_unique<store::MetricsRepo>(store().DB(), store().MetricsDB());
    security_ = std::make_unique<store::SecurityRepo>(store().DB(), store().SecurityDB());
    deps_.Store = &store();
    deps_.Accounts = &accounts();
    deps_.Packages = packages_.get();
    deps_.Sessions = &sessions();
    deps_.JobQueue = jobs_.get();
    deps_.Work = work_.get();
    deps_.Settings = settings_.get();
    deps_.Hierarchy = &hierarchy();
    deps_.Domains = domains_.get();
    deps_.DNS = dns_.get();
    deps_.Certificates = certificates_.get();
    deps_.AccountSettings = account_settings_.get();
    deps_.Metrics = metrics_.get();
    deps_.Security = security_.get();
    deps_.Auth = &service();
  }

  store::JobRepo& jobs() { return *jobs_; }
  store::UnitOfWork& work() { return *work_; }
  // QueueJob stores a job row as given, of any kind and payload, for the routes that read jobs.
  base::Result<int64_t> QueueJob(std::string_view kind, std::string_view payload,
                                 std::optional<int64_t> account_id) {
    return work_->InTx(ctx_, [&](store::sqlite::Conn& conn) {
      return store::InsertJob(
          conn, {.Kind = std::string(kind), .Payload = std::string(payload), .AccountID = account_id});
    });
  }
  store::SettingsRepo& settings() { return *settings_; }
  store::DomainRepo& domains() { return *domains_; }
  store::DNSRepo& dns() { return *dns_; }
  store::CertificateRepo& certificates() { return *certificates_; }
  store::AccountSettingsRepo& account_settings() { return *account_settings_; }
  store::MetricsRepo& metrics() { return *metrics_; }
  store::SecurityRepo& security() { return *security_; }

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
    deps_.Agent = client_.get();
  }

  // Do serves one request through the full route table; token is the session cookie
  // (none when empty).
  httpserver::ResponseRecorder Do(const std::string& method, const std::string& target,
                                  const std::string& token, std::string body = "") {
    if (!handler_) handler_ = Handler(deps_);
    auto r = httpserver::NewTestRequest(method, target, WithCookie(token, std::move(body)));
    httpserver::ResponseRecorder w;
    handler_(w, r);
    return w;
  }

  std::unique_ptr<store::PackageRepo> packages_;
  std::unique_ptr<store::JobRepo> jobs_;
  std::unique_ptr<store::UnitOfWork> work_;
  std::unique_ptr<store::SettingsRepo> settings_;
  std::unique_ptr<store::DomainRepo> domains_;
  std::unique_ptr<store::DNSRepo> dns_;
  std::unique_ptr<store::CertificateRepo> certificates_;
  std::unique_ptr<store::AccountSettingsRepo> account_settings_;
  std::unique_ptr<store::MetricsRepo> metrics_;
  std::unique_ptr<store::SecurityRepo> security_;
  Deps deps_;
  std::unique_ptr<agenttest::FakeAgent> agent_;
  std::unique_ptr<agentclient::Client> client_;
  httpserver::Handler handler_;
};

}  // namespace vestrion::httpapi::testing
