/*
 * Answers WHM API calls from a table of canned replies keyed by function name, on top of a
 * FakeDirectAdmin server that is given the expected Authorization value. Start fills the table
 * before it installs the override that reads it. The setters and Answer take the same mutex, so a
 * test can replace a reply while the server is running.
 */
#include "pkg/whmsrc/whmtest/fakewhm.h"

#include "pkg/base/json_codec.h"

namespace vestrion::whmsrc::whmtest {

namespace {

constexpr std::string_view kPrefix = "/json-api/";

template <typename T>
std::string ListAnswer(const char* key, const std::vector<T>& items) {
  // A list that cannot be marshalled is sent as an empty one.
  return std::string(R"({"data":{")") + key + R"(":)" + base::json::Marshal(items).value_or("[]") +
         R"(},"metadata":{"result":1,"reason":"OK"}})";
}

}  // namespace

base::Result<std::unique_ptr<FakeWHM>> FakeWHM::Start(std::string user, std::string token) {
  auto server = dasrc::datest::FakeDirectAdmin::Start("unused", "unused");
  if (!server) return server.error();
  std::unique_ptr<FakeWHM> f(new FakeWHM());
  f->server_ = std::move(*server);
  f->server_->SetAuthorization("whm " + user + ":" + token);
  f->SetVersion("11.110.0.15");
  f->SetAccounts({});
  f->SetPackages({});
  // The handler keeps the raw pointer because f is moved out to the caller; the object itself
  // stays where it is.
  FakeWHM* self = f.get();
  f->server_->Override([self](const Request& req) -> std::optional<dasrc::datest::FakeResponse> {
    if (!req.Path.starts_with(kPrefix)) return dasrc::datest::FakeResponse{404, "not found"};
    return self->Answer(req.Path.substr(kPrefix.size()));
  });
  return f;
}

dasrc::datest::FakeResponse FakeWHM::Answer(const std::string& function) {
  std::lock_guard lock(mu_);
  const auto it = answers_.find(function);
  // Still status 200: the failure is told by result 0 together with a reason.
  if (it == answers_.end()) return {200, R"({"metadata":{"result":0,"reason":"Unknown app"}})"};
  return it->second;
}

void FakeWHM::SetVersion(std::string version) {
  // Marshalling adds the quotes and escapes the text.
  std::string quoted = base::json::Marshal(version).value_or("\"\"");
  SetAnswer("version", 200, R"({"data":{"version":)" + quoted + R"(},"metadata":{"result":1}})");
}

void FakeWHM::SetAccounts(std::vector<RemoteAccount> accounts) {
  SetAnswer("listaccts", 200, ListAnswer("acct", accounts));
}

void FakeWHM::SetPackages(std::vector<RemotePackage> packages) {
  SetAnswer("listpkgs", 200, ListAnswer("pkg", packages));
}

void FakeWHM::SetAnswer(const std::string& function, int status, std::string body) {
  std::lock_guard lock(mu_);
  answers_[function] = {status, std::move(body)};
}

}  // namespace vestrion::whmsrc::whmtest
