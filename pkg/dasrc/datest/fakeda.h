// A fake DirectAdmin server for tests: HTTPS on a loopback port with a certificate it makes
// itself, speaking the few API commands the client and the migrations use (users, packages,
// user backups and the file manager) over an in-memory file tree.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/dasrc/dasrc.h"

namespace vestrion::dasrc::datest {

// kHost is the address clients name the fake server by: a documentation address, which the
// clients' address check lets pass, and which Reach lands on the fake's loopback port.
inline constexpr const char* kHost = "192.0.2.10";

struct FakeRequest {
  std::string Method;
  std::string Path;                            // without the query
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body;
  Params Form;  // the query of a GET, the body of a POST
  std::string First(const std::string& name) const;
};

struct FakeResponse {
  int Status = 200;
  std::string Body;
};

// Handler may answer a request before the built-in commands do.
using Handler = std::function<std::optional<FakeResponse>(const FakeRequest&)>;

class FakeDirectAdmin {
 public:
  // Start listens on 127.0.0.1 with a fresh self-signed certificate; requests must carry
  // Basic authentication of user and loginKey.
  static base::Result<std::unique_ptr<FakeDirectAdmin>> Start(std::string user, std::string loginKey);
  ~FakeDirectAdmin();
  FakeDirectAdmin(const FakeDirectAdmin&) = delete;
  FakeDirectAdmin& operator=(const FakeDirectAdmin&) = delete;

  int Port() const { return port_; }
  // Reach is the seam by which a client of an address that passed its check (kHost) connects
  // to this server: whatever the address and port, 127.0.0.1 and the fake's port.
  netguard::Seams Reach() const;
  // Fingerprint is the certificate's SHA-256 in lower-case hexadecimal.
  const std::string& Fingerprint() const { return fingerprint_; }

  void SetUsers(std::vector<std::string> users);
  void SetPackages(std::vector<std::string> packages);
  // SetAdmin false makes "/CMD_API_SHOW_ALL_USERS" answer 403, as for a reseller login.
  void SetAdmin(bool admin);
  // SetBackup makes a backup request for user write content into owner's backup directory,
  // under the name "user.<owner>.<user>.tar.gz".
  void SetBackup(const std::string& owner, const std::string& user, std::string content);
  void PutFile(const std::string& path, std::string content);
  bool HasFile(const std::string& path) const;
  void Override(Handler h);
  // SetAuthorization replaces the Authorization header that requests must carry (for a
  // server of another API on the same transport).
  void SetAuthorization(std::string header);
  std::vector<FakeRequest> Requests() const;

 private:
  FakeDirectAdmin() = default;
  void Serve();
  void Handle(int fd);
  FakeResponse Route(const FakeRequest& req);

  struct SSLState;
  std::unique_ptr<SSLState> ssl_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::string fingerprint_;
  std::string auth_;
  std::atomic<bool> stop_{false};
  std::thread server_;

  mutable std::mutex mu_;  // guards everything below
  std::vector<std::string> users_;
  std::vector<std::string> packages_;
  bool admin_ = true;
  std::map<std::string, std::pair<std::string, std::string>> backups_;  // user -> (owner, content)
  std::map<std::string, std::string> files_;
  Handler override_;
  std::vector<FakeRequest> requests_;
  std::vector<std::thread> workers_;
};

}  // namespace vestrion::dasrc::datest
