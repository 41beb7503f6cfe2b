// An ACME client (RFC 8555) for the HTTP-01 challenge: directory, nonces, account,
// orders, authorizations, challenges, finalization and certificate download, every
// request signed with ES256 by the account key.
//
//   httpclient::CurlClient http(acme::HTTPOptions(ca));
//   acme::Client client(http, account_key, {.DirectoryURL = url});
//   auto order = client.AuthorizeOrder(ctx, {{.Type = "dns", .Value = "example.com"}});
//
// A Client serves one task at a time (its nonces and account URL are its own); build one
// per issue. Failures of the CA come back as errors that carry its problem document
// (ProblemDetail) and match the sentinels below.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/services/acme/keys.h"
#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/base/result.h"
#include "pkg/httpclient/httpclient.h"

namespace vestrion::acme {

// HTTPOptions are those of the client a CA is reached with: HTTPS only, the CA's
// certificate checked against ca_bundle (empty: the system's trust store), no redirects,
// answers up to 1 MiB (certificate chains and ACME objects are small).
httpclient::CurlOptions HTTPOptions(std::string ca_bundle = "");

struct Problem {
  std::string Type;  // "urn:ietf:params:acme:error:..."
  std::string Detail;
  int64_t Status = 0;

  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("type", &Problem::Type), Field("detail", &Problem::Detail),
                              Field("status", &Problem::Status));
  }
};

// The CA's error types (RFC 8555 6.7) that callers tell apart; the rest match ErrCA only.
inline const base::Error ErrCA = base::Sentinel("acme: the CA refused the request");
inline const base::Error ErrBadNonce = base::Sentinel("acme: bad nonce");
inline const base::Error ErrAccountDoesNotExist = base::Sentinel("acme: account does not exist");
inline const base::Error ErrUnauthorized = base::Sentinel("acme: unauthorized");
inline const base::Error ErrRateLimited = base::Sentinel("acme: rate limited");
inline const base::Error ErrRejectedIdentifier = base::Sentinel("acme: identifier rejected");
inline const base::Error ErrMalformed = base::Sentinel("acme: malformed request");
inline const base::Error ErrBadCSR = base::Sentinel("acme: bad certificate request");
inline const base::Error ErrOrderNotReady = base::Sentinel("acme: order not ready");
inline const base::Error ErrValidation = base::Sentinel("acme: challenge validation failed");
inline const base::Error ErrServerInternal = base::Sentinel("acme: CA internal error");
inline const base::Error ErrUserActionRequired = base::Sentinel("acme: user action required");
// An authorization or order ended in a state that cannot become valid.
inline const base::Error ErrInvalidState = base::Sentinel("acme: authorization or order is invalid");

// ProblemDetail is the detail of an error the CA reported with a problem document.
class ProblemDetail final : public base::ErrorDetail {
 public:
  explicit ProblemDetail(Problem p) : problem_(std::move(p)) {}
  const Problem& problem() const { return problem_; }
  bool Matches(const base::Error& target) const override;

 private:
  Problem problem_;
};

// ProblemError turns a problem document into an error: "acme: <what it means>
// (<type>): <detail>".
base::Error ProblemError(const Problem& p);

struct Identifier {
  std::string Type;  // "dns"
  std::string Value;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("type", &Identifier::Type), Field("value", &Identifier::Value));
  }
};

struct Challenge {
  std::string Type;
  std::string URL;
  std::string Status;
  std::string Token;
  std::optional<Problem> Error;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("type", &Challenge::Type), Field("url", &Challenge::URL),
                              Field("status", &Challenge::Status), Field("token", &Challenge::Token),
                              Field("error", &Challenge::Error, base::json::kOmitEmpty));
  }
};

struct Authorization {
  std::string URL;  // where it was fetched; not part of the CA's object
  std::string Status;
  Identifier Ident;
  std::vector<Challenge> Challenges;
  bool Wildcard = false;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("status", &Authorization::Status),
                              Field("identifier", &Authorization::Ident),
                              Field("challenges", &Authorization::Challenges),
                              Field("wildcard", &Authorization::Wildcard, base::json::kOmitEmpty));
  }
};

struct Order {
  std::string URL;  // the order's own address, from the Location of its creation
  std::string Status;
  std::vector<Identifier> Identifiers;
  std::vector<std::string> Authorizations;
  std::string Finalize;
  std::string Certificate;
  std::optional<Problem> Error;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("status", &Order::Status), Field("identifiers", &Order::Identifiers),
                              Field("authorizations", &Order::Authorizations),
                              Field("finalize", &Order::Finalize),
                              Field("certificate", &Order::Certificate, base::json::kOmitEmpty),
                              Field("error", &Order::Error, base::json::kOmitEmpty));
  }
};

struct DirectoryMeta {
  std::string TermsOfService;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("termsOfService", &DirectoryMeta::TermsOfService));
  }
};

struct Directory {
  std::string NewNonce;
  std::string NewAccount;
  std::string NewOrder;
  DirectoryMeta Meta;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("newNonce", &Directory::NewNonce),
                              Field("newAccount", &Directory::NewAccount),
                              Field("newOrder", &Directory::NewOrder), Field("meta", &Directory::Meta));
  }
};

struct ClientOptions {
  std::string DirectoryURL;
  // Waits for an authorization or order: the first pause, doubled after each look up to
  // the longest; a Retry-After of the CA is followed within the same bound. Only the
  // caller's context ends a wait that never settles.
  std::chrono::milliseconds PollFirst{500};
  std::chrono::milliseconds PollMax{10'000};
  // How often one request is signed again with a fresh nonce after a badNonce answer.
  int BadNonceRetries = 5;
};

class Client {
 public:
  Client(httpclient::Client& http, ECKey account_key, ClientOptions opts);

  // Register creates the account with these contacts ("mailto:..."), agreeing to the
  // terms of service; an account that exists for the key already counts as registered.
  // Gives the account's URL.
  base::Result<std::string> Register(const base::Context& ctx, const std::vector<std::string>& contacts);

  base::Result<Order> AuthorizeOrder(const base::Context& ctx, const std::vector<Identifier>& identifiers);
  base::Result<Authorization> GetAuthorization(const base::Context& ctx, const std::string& url);
  // Accept tells the CA that the challenge's response is in place.
  base::Result<Challenge> Accept(const base::Context& ctx, const Challenge& challenge);
  // WaitAuthorization returns once the authorization is valid; one that turns invalid
  // fails with the error of its failed challenge.
  base::Result<Authorization> WaitAuthorization(const base::Context& ctx, const std::string& url);
  // WaitOrder returns once the order is ready (or already valid); invalid fails.
  base::Result<Order> WaitOrder(const base::Context& ctx, const std::string& url);
  // CreateOrderCert finalizes the order with a DER CSR, waits for its certificate and
  // gives the whole chain as DER, leaf first.
  base::Result<std::vector<std::string>> CreateOrderCert(const base::Context& ctx,
                                                         const std::string& finalize_url,
                                                         std::string_view csr_der);

  // HTTP01KeyAuthorization is the token, a full stop and the account key's thumbprint.
  base::Result<std::string> HTTP01KeyAuthorization(std::string_view token) const;

 private:
  base::Result<void> Discover(const base::Context& ctx);
  base::Result<std::string> Nonce(const base::Context& ctx);
  void KeepNonce(const httpclient::Response& resp);
  base::Result<std::string> AccountURL(const base::Context& ctx);
  base::Result<std::string> SignedBody(std::string_view url, std::string_view payload, std::string_view nonce,
                                       bool with_jwk) const;
  // Post sends a signed request (payload "" is POST-as-GET) and gives the answer of a
  // 2xx status; CA problems become errors, badNonce answers are retried.
  base::Result<httpclient::Response> Post(const base::Context& ctx, const std::string& url,
                                          std::string_view payload, bool with_jwk = false,
                                          std::string_view accept = "");
  base::Result<httpclient::Response> NewAccount(const base::Context& ctx, std::string_view payload);
  base::Result<Order> GetOrder(const base::Context& ctx, const std::string& url);
  // Pause waits before the next look, or fails when the context ends first.
  base::Result<void> Pause(const base::Context& ctx, std::chrono::milliseconds& delay,
                           const httpclient::Response& last);

  httpclient::Client& http_;
  ECKey key_;
  ClientOptions opts_;
  std::optional<Directory> dir_;
  std::vector<std::string> nonces_;
  std::string kid_;
};

}  // namespace vestrion::acme
