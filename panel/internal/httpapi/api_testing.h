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
#include "pkg/base/json.h"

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
    deps_.Store = &store();
    deps_.Auth = &service();
  }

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

  Deps deps_;
  std::unique_ptr<agenttest::FakeAgent> agent_;
  std::unique_ptr<agentclient::Client> client_;
  httpserver::Handler handler_;
};

}  // namespace vestrion::httpapi::testing
