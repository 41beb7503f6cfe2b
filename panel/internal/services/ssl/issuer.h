// Certificates from an ACME CA by the HTTP-01 challenge: one issuer per ACME account,
// whose key lives on disk, answering challenges through a presenter.
//
//   auto issuer = ssl::NewIssuer({.Email = "admin@example.com"},
//                                std::make_shared<ssl::FilePresenter>("/var/lib/vestrion/acme"));
//   auto cert = (*issuer)->Issue(ctx, "example.com");   // PEM texts; nothing written
//   auto files = ssl::WriteCertFiles(dir, *cert);         // fullchain.pem, privkey.pem
//
// An issuer holds no state beyond its settings: every Issue reads the account key afresh
// and builds its own client, so concurrent Issue calls are safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "panel/internal/services/acme/client.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace vestrion::ssl {

// The CA used when a configuration names none: Let's Encrypt's production directory.
inline constexpr std::string_view kDefaultDirectoryURL = "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr std::string_view kDefaultStoragePath = "/var/lib/vestrion/ssl/account";
inline constexpr std::string_view kUserAgent = "vestrion/1.0";
inline constexpr std::string_view kAccountKeyFile = "account.key";
inline constexpr std::string_view kChallengeDir = ".well-known/acme-challenge";

struct ACMEConfig {
  std::string Email;         // the account's contact; required
  std::string DirectoryURL;  // empty: kDefaultDirectoryURL
  std::string StoragePath;   // the account key's directory; empty: kDefaultStoragePath
  // A PEM file of the CAs that the ACME server's TLS certificate must chain to; empty:
  // the system's trust store. The server is always verified.
  std::string CABundle;
};

// Presenter answers an HTTP-01 challenge: Present makes the key authorization available at
// "/.well-known/acme-challenge/<token>" on the domain; CleanUp withdraws it.
class Presenter {
 public:
  virtual ~Presenter() = default;
  virtual base::Result<void> Present(std::string_view domain, std::string_view token,
                                     std::string_view key_auth) = 0;
  virtual base::Result<void> CleanUp(std::string_view domain, std::string_view token,
                                     std::string_view key_auth) = 0;
};

// FilePresenter writes challenge files under one web root that the web server serves at
// "/.well-known/acme-challenge/" for every domain; the domain is not part of the path.
class FilePresenter final : public Presenter {
 public:
  explicit FilePresenter(std::string web_root) : web_root_(std::move(web_root)) {}
  base::Result<void> Present(std::string_view domain, std::string_view token,
                             std::string_view key_auth) override;
  base::Result<void> CleanUp(std::string_view domain, std::string_view token,
                             std::string_view key_auth) override;

  const std::string& web_root() const { return web_root_; }

 private:
  std::string web_root_;
};

// IssuedCert is what one order yields, as PEM text. KeyPEM is a private key: it is written
// to a 0600 file and never logged.
struct IssuedCert {
  std::string CertPEM;   // the leaf
  std::string KeyPEM;    // the leaf's new P-256 key, "EC PRIVATE KEY"
  std::string ChainPEM;  // the CA's further certificates in the order received; may be empty
};

class Issuer {
 public:
  virtual ~Issuer() = default;
  virtual base::Result<IssuedCert> Issue(const base::Context& ctx, std::string_view domain) = 0;
};

// IssuerOptions are the seams and pacing of the ACME client; the defaults suit a real CA.
struct IssuerOptions {
  // The HTTP client for the CA; null: libcurl with ACMEConfig's CA bundle. Must outlive
  // the issuer.
  httpclient::Client* HTTP = nullptr;
  std::chrono::milliseconds PollFirst{500};
  std::chrono::milliseconds PollMax{10'000};
  // The bound on the first registration of a new account key.
  std::chrono::milliseconds RegisterTimeout{30'000};
};

// ACMEIssuer is the Issuer over an ACME CA.
class ACMEIssuer final : public Issuer {
 public:
  ACMEIssuer(ACMEConfig cfg, std::shared_ptr<Presenter> presenter, IssuerOptions opts);
  base::Result<IssuedCert> Issue(const base::Context& ctx, std::string_view domain) override;

  const ACMEConfig& Config() const { return cfg_; }

 private:
  httpclient::Client& Http();
  base::Result<void> Register(const base::Context& ctx, acme::Client& client);
  base::Result<acme::Order> AuthorizeOrder(const base::Context& ctx, acme::Client& client,
                                           std::string_view domain, bool registered_now);
  base::Result<void> Solve(const base::Context& ctx, acme::Client& client, const std::string& authz_url,
                           std::string_view domain);

  const ACMEConfig cfg_;
  const std::shared_ptr<Presenter> presenter_;
  const IssuerOptions opts_;
  httpclient::CurlClient curl_;  // holds only settings: shared by concurrent issues
};

// NewIssuer fills the defaults of cfg; nothing is read or written until Issue. Fails
// without an e-mail or a presenter.
base::Result<std::unique_ptr<ACMEIssuer>> NewIssuer(ACMEConfig cfg, std::shared_ptr<Presenter> presenter,
                                                    IssuerOptions opts = {});

struct CertFiles {
  std::string CertPath;  // <dir>/fullchain.pem: leaf then chain, mode 0644
  std::string KeyPath;   // <dir>/privkey.pem: mode 0600
};

// WriteCertFiles puts a certificate and its key in dir (made with mode 0700 when missing),
// replacing what is there. Both files are written in full before either replaces its old
// version, and a key that cannot be put in place takes the old certificate back, so a
// failure never leaves a new certificate beside an old key.
base::Result<CertFiles> WriteCertFiles(const std::string& dir, const IssuedCert& cert);

}  // namespace vestrion::ssl
