// A fake WHM server for tests: the JSON API ("/json-api/<function>") over HTTPS on a
// loopback port with a self-signed certificate, answering version, listaccts and listpkgs
// for the token it was started with; any answer can be replaced.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/dasrc/datest/fakeda.h"
#include "pkg/whmsrc/whmsrc.h"

namespace vestrion::whmsrc::whmtest {

using Request = dasrc::datest::FakeRequest;

class FakeWHM {
 public:
  static base::Result<std::unique_ptr<FakeWHM>> Start(std::string user, std::string token);

  int Port() const { return server_->Port(); }
  // Reach lands a client of dasrc::datest::kHost (or any address that passed its check) here.
  netguard::Seams Reach() const { return server_->Reach(); }
  // Fingerprint is the certificate's SHA-256 in lower-case hexadecimal.
  const std::string& Fingerprint() const { return server_->Fingerprint(); }

  void SetVersion(std::string version);
  void SetAccounts(std::vector<RemoteAccount> accounts);
  void SetPackages(std::vector<RemotePackage> packages);
  // SetAnswer makes function answer status and body as they are.
  void SetAnswer(const std::string& function, int status, std::string body);
  std::vector<Request> Requests() const { return server_->Requests(); }

 private:
  FakeWHM() = default;
  dasrc::datest::FakeResponse Answer(const std::string& function);

  std::unique_ptr<dasrc::datest::FakeDirectAdmin> server_;
  mutable std::mutex mu_;  // guards what follows
  std::map<std::string, dasrc::datest::FakeResponse> answers_;
};

}  // namespace vestrion::whmsrc::whmtest
