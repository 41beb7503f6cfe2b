// FakeNode is a mail node for tests: an HTTPS server on loopback with a self-signed
// certificate, one request per connection, answering what Answer says and recording what it
// was sent.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vestrion::nodetest {

struct Seen {
  std::string Method;
  std::string Target;                          // path and query as sent
  std::map<std::string, std::string> Headers;  // names in lower case
  std::string Body;
  // Header is the value of a header by name in any case, or "".
  std::string Header(std::string_view name) const;
};

struct Reply {
  int Status = 200;
  std::string Body;
};

class FakeNode {
 public:
  // dir holds the node's certificate and key.
  explicit FakeNode(const std::string& dir);
  ~FakeNode();
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  std::vector<Seen> Requests();
  void Answer(std::function<Reply(const Seen&)> fn);

  std::string Pin;  // the certificate's fingerprint
  std::string URL;  // https://127.0.0.1:<port>

 private:
  void Loop();
  void Serve(int conn);
  void Exchange(SSL* ssl);

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;  // guards seen_ and answer_
  std::vector<Seen> seen_;
  std::function<Reply(const Seen&)> answer_;
};

}  // namespace vestrion::nodetest
