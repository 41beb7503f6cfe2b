/*
 * Speaks the ACME protocol to a certificate authority: finds its directory, signs each POST with
 * the account key, and leads an order from creation through authorization to the PEM chain. Nearly
 * everything goes through Post, which makes sure of the directory and account URL, takes a nonce,
 * signs, sends, and turns an unsuccessful answer into an error that callers can match by kind. The
 * client carries three pieces of state between calls: the directory, the account URL and a small
 * pool of nonces. The polling methods share one back-off, which ends when the context does.
 */
#include "panel/internal/services/acme/client.h"

#include <algorithm>

#include "pkg/base/crypto.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"

namespace vestrion::acme {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kErrorPrefix = "urn:ietf:params:acme:error:";
constexpr size_t kMaxNonces = 16;
// How much of an unexpected answer goes into an error: enough to see what answered.
constexpr size_t kBodyExcerpt = 200;

// One row ties a problem name to the error callers test for and to the wording shown. Several
// names may share a sentinel, as the validation failures do.
struct ProblemKind {
  std::string_view Type;  // after kErrorPrefix
  const base::Error* Sentinel;
  std::string_view Meaning;
};

// The meanings are what an administrator reads in a failed certificate's error.
const ProblemKind kProblemKinds[] = {
    {"badNonce", &ErrBadNonce, "the CA refused a stale request nonce"},
    {"accountDoesNotExist", &ErrAccountDoesNotExist, "the CA knows no account for this key"},
    {"unauthorized", &ErrUnauthorized, "the CA did not authorize the request"},
    {"rateLimited", &ErrRateLimited, "the CA's rate limit was reached"},
    {"rejectedIdentifier", &ErrRejectedIdentifier, "the CA will not issue for this name"},
    {"malformed", &ErrMalformed, "the CA could not read the request"},
    {"badCSR", &ErrBadCSR, "the CA refused the certificate request"},
    {"orderNotReady", &ErrOrderNotReady, "the order is not ready for finalization"},
    {"connection", &ErrValidation, "the CA could not connect to the server to validate the challenge"},
    {"dns", &ErrValidation, "the CA could not resolve the name"},
    {"incorrectResponse", &ErrValidation, "the CA found a wrong challenge response"},
    {"tls", &ErrValidation, "the CA met a TLS error while validating"},
    {"caa", &ErrValidation, "a CAA record forbids this CA to issue for the name"},
    {"serverInternal", &ErrServerInternal, "the CA failed internally"},
    {"userActionRequired", &ErrUserActionRequired, "the CA requires an action of the account holder"},
};

// The name must match exactly after the prefix. The result points into the static table, and is
// null for a type with another prefix or an unlisted name, which ProblemError then words in
// general terms.
const ProblemKind* FindKind(const std::string& type) {
  if (!type.starts_with(kErrorPrefix)) return nullptr;
  const std::string_view name = std::string_view(type).substr(kErrorPrefix.size());
  for (const ProblemKind& k : kProblemKinds) {
    if (k.Type == name) return &k;
  }
  return nullptr;
}

bool IsSuccess(long status) {
  return status >= 200 && status < 300;
}

// Padding with "=" and the empty string are both refused. Nonces and challenge tokens go through
// this check.
bool IsBase64URL(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// ErrorOfAnswer makes an error of an answer that was not a success.
base::Error ErrorOfAnswer(const std::string& url, const httpclient::Response& resp) {
  // An answer that does not decode, or decodes without a type, is not treated as an ACME problem
  // and falls through to the excerpt below.
  auto problem = base::json::Unmarshal<Problem>(resp.Body);
  if (problem && !problem->Type.empty()) {
    // The problem document may omit its status, so the HTTP one stands in.
    if (problem->Status == 0) problem->Status = resp.Status;
    return ProblemError(*problem);
  }
  std::string excerpt(base::Trim(resp.Body.substr(0, kBodyExcerpt)));
  return base::Errorf("acme: %s answered status %d: %q", url, resp.Status, excerpt);
}

template <typename T>
base::Result<T> Decode(const std::string& url, const httpclient::Response& resp) {
  auto v = base::json::Unmarshal<T>(resp.Body);
  if (!v) return base::Errorf("acme: decode the answer of %s: %w", url, v.error());
  return v;
}

// The signed part of a request. SignedBody fills either JWK or Kid, and the other stays empty and
// is left out of the JSON.
struct ProtectedHeader {
  std::string Alg = "ES256";
  base::json::RawJson JWK;
  std::string Kid;
  std::string Nonce;
  std::string URL;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("alg", &ProtectedHeader::Alg),
                              Field("jwk", &ProtectedHeader::JWK, base::json::kOmitEmpty),
                              Field("kid", &ProtectedHeader::Kid, base::json::kOmitEmpty),
                              Field("nonce", &ProtectedHeader::Nonce), Field("url", &ProtectedHeader::URL));
  }
};

struct FlattenedJWS {
  std::string Protected;
  std::string Payload;
  std::string Signature;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("protected", &FlattenedJWS::Protected),
                              Field("payload", &FlattenedJWS::Payload),
                              Field("signature", &FlattenedJWS::Signature));
  }
};

struct NewAccountRequest {
  std::vector<std::string> Contact;
  bool TermsOfServiceAgreed = false;
  bool OnlyReturnExisting = false;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(
        Field("contact", &NewAccountRequest::Contact, base::json::kOmitEmpty),
        Field("termsOfServiceAgreed", &NewAccountRequest::TermsOfServiceAgreed, base::json::kOmitEmpty),
        Field("onlyReturnExisting", &NewAccountRequest::OnlyReturnExisting, base::json::kOmitEmpty));
  }
};

struct NewOrderRequest {
  std::vector<Identifier> Identifiers;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("identifiers", &NewOrderRequest::Identifiers));
  }
};

struct FinalizeRequest {
  std::string CSR;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("csr", &FinalizeRequest::CSR));
  }
};

template <typename T>
base::Result<std::string> Encode(const T& v) {
  return base::json::Marshal(v, base::json::Options{.EscapeHTML = false});
}

}  // namespace

// Lets an error built by ProblemError be tested against a sentinel. Every problem matches ErrCA,
// even one of unknown type. A type ending in "error:dns" also matches ErrValidation but not
// ErrRateLimited. Without the prefix the name is empty, which equals no row.
bool ProblemDetail::Matches(const base::Error& target) const {
  if (target == ErrCA) return true;
  const std::string_view name = problem_.Type.starts_with(kErrorPrefix)
                                    ? std::string_view(problem_.Type).substr(kErrorPrefix.size())
                                    : "";
  for (const ProblemKind& k : kProblemKinds) {
    if (k.Type == name && *k.Sentinel == target) return true;
  }
  return false;
}

// Builds text such as "acme: the CA could not resolve the name (urn:ietf:params:acme:error:dns)",
// followed by the CA's detail if there is one. The attached ProblemDetail is what carries the kind
// for matching, so the wording can change freely.
base::Error ProblemError(const Problem& p) {
  const ProblemKind* kind = FindKind(p.Type);
  const std::string meaning = kind != nullptr ? std::string(kind->Meaning) : "the CA refused the request";
  std::string text = base::Format("acme: %s (%s)", meaning, p.Type.empty() ? std::string("no type") : p.Type);
  if (!p.Detail.empty()) text += ": " + p.Detail;
  return base::Error::WithCauses(std::move(text), {}, std::make_shared<ProblemDetail>(p));
}

httpclient::CurlOptions HTTPOptions(std::string ca_bundle) {
  return {.Protocols = "https",
          .CABundle = std::move(ca_bundle),
          .UserAgent = "vestrion/1.0",
          .RequestTimeout = std::chrono::seconds(30),
          .MaxBody = size_t{1} << 20};
}

Client::Client(httpclient::Client& http, ECKey account_key, ClientOptions opts)
    : http_(http), key_(std::move(account_key)), opts_(std::move(opts)) {}

// Fetches the directory once and keeps it. A failure stores nothing, so the next call asks again.
base::Result<void> Client::Discover(const base::Context& ctx) {
  if (dir_) return {};
  auto resp = http_.Do(
      ctx, {.Method = "GET", .URL = opts_.DirectoryURL, .Headers = {{"Accept", "application/json"}}});
  if (!resp) return base::Wrap(resp.error(), "acme: directory");
  if (resp->Status != 200) return ErrorOfAnswer(opts_.DirectoryURL, *resp);
  auto dir = Decode<Directory>(opts_.DirectoryURL, *resp);
  if (!dir) return dir.error();
  // Checked before the directory is stored, so code that runs after a successful Discover can use
  // these three URLs without testing them.
  if (dir->NewNonce.empty() || dir->NewAccount.empty() || dir->NewOrder.empty()) {
    return base::Errorf("acme: directory %s lacks newNonce, newAccount or newOrder", opts_.DirectoryURL);
  }
  dir_ = std::move(*dir);
  return {};
}

// Adds the answer's nonce to the pool, ignoring one that is absent or malformed. At 16 entries the
// oldest, at the front, makes room. Nonce takes from the back, so the freshest is used first.
void Client::KeepNonce(const httpclient::Response& resp) {
  const std::string nonce = resp.Header("replay-nonce");
  if (nonce.empty() || !IsBase64URL(nonce)) return;
  if (nonces_.size() >= kMaxNonces) nonces_.erase(nonces_.begin());
  nonces_.push_back(nonce);
}

// A pooled nonce is removed as it is handed out, because the CA accepts each one only once. The
// extra HEAD request is made only when the pool is empty.
base::Result<std::string> Client::Nonce(const base::Context& ctx) {
  if (!nonces_.empty()) {
    std::string n = std::move(nonces_.back());
    nonces_.pop_back();
    return n;
  }
  if (auto r = Discover(ctx); !r) return r.error();
  auto resp = http_.Do(ctx, {.Method = "HEAD", .URL = dir_->NewNonce});
  if (!resp) return base::Wrap(resp.error(), "acme: new nonce");
  if (!IsSuccess(resp->Status)) return ErrorOfAnswer(dir_->NewNonce, *resp);
  std::string n = resp->Header("replay-nonce");
  if (!IsBase64URL(n)) return base::Errorf("acme: %s gave no usable Replay-Nonce", dir_->NewNonce);
  return n;
}

// Builds the flattened JWS. The nonce and URL sit inside the signed header, so a body is good for
// one URL and one attempt. An empty payload encodes to an empty string, which is ACME's way of
// reading a resource by POST.
base::Result<std::string> Client::SignedBody(std::string_view url, std::string_view payload,
                                             std::string_view nonce, bool with_jwk) const {
  ProtectedHeader header{.Nonce = std::string(nonce), .URL = std::string(url)};
  // The full public key is sent while the CA has yet to tell us the account URL; otherwise kid_
  // must already be set, which Post sees to.
  if (with_jwk) {
    auto jwk = key_.JWK();
    if (!jwk) return jwk.error();
    header.JWK.Text = std::move(*jwk);
  } else {
    header.Kid = kid_;
  }
  auto header_json = Encode(header);
  if (!header_json) return header_json.error();
  FlattenedJWS jws{.Protected = base::Base64Encode(*header_json, base::B64::kRawUrl),
                   .Payload = base::Base64Encode(payload, base::B64::kRawUrl)};
  // The signature covers the encoded forms joined by a dot, so both must be final before this
  // step.
  auto sig = key_.SignES256(jws.Protected + "." + jws.Payload);
  if (!sig) return sig.error();
  jws.Signature = base::Base64Encode(*sig, base::B64::kRawUrl);
  return Encode(jws);
}

// Sends one signed request and returns only a 2xx answer; any other status becomes an error. The
// caller's URL is used as given, and an empty accept adds no Accept header.
base::Result<httpclient::Response> Client::Post(const base::Context& ctx, const std::string& url,
                                                std::string_view payload, bool with_jwk,
                                                std::string_view accept) {
  if (auto r = Discover(ctx); !r) return r.error();
  // AccountURL may itself come back here through NewAccount, but with with_jwk set, so this branch
  // is skipped and the recursion stops after one level.
  if (!with_jwk) {
    if (auto kid = AccountURL(ctx); !kid) return kid.error();
  }
  for (int attempt = 0;; ++attempt) {
    // Each attempt takes a new nonce and signs again, since the old signature covers the old
    // nonce.
    auto nonce = Nonce(ctx);
    if (!nonce) return nonce.error();
    auto body = SignedBody(url, payload, *nonce, with_jwk);
    if (!body) return body.error();
    httpclient::Request req{.Method = "POST",
                            .URL = url,
                            .Headers = {{"Content-Type", "application/jose+json"}},
                            .Body = std::move(*body)};
    if (!accept.empty()) req.Headers.emplace_back("Accept", accept);
    auto resp = http_.Do(ctx, req);
    if (!resp) return base::Wrap(resp.error(), "acme");
    // Done before the status is looked at, because a refusal carries a nonce too and the retry
    // below draws on it.
    KeepNonce(*resp);
    if (IsSuccess(resp->Status)) return resp;
    base::Error err = ErrorOfAnswer(url, *resp);
    // A nonce can go stale between our taking it and the CA's reading it (the CA
    // restarted, or drops nonces at will); the answer carries a fresh one to retry with.
    if (err.Is(ErrBadNonce) && attempt < opts_.BadNonceRetries) continue;
    return err;
  }
}

// Shared by account lookup and registration. It signs with the key itself, and takes the account
// URL from the Location header, not the body. kid_ changes only on success and never to an empty
// value.
base::Result<httpclient::Response> Client::NewAccount(const base::Context& ctx, std::string_view payload) {
  if (auto r = Discover(ctx); !r) return r.error();
  auto resp = Post(ctx, dir_->NewAccount, payload, /*with_jwk=*/true);
  if (!resp) return resp.error();
  const std::string location = resp->Header("location");
  if (location.empty()) return base::Errorf("acme: %s gave no account URL", dir_->NewAccount);
  kid_ = location;
  return resp;
}

// Asks for an existing account and does not create one, so an unregistered key ends in the CA's
// error. The URL is remembered after the first success; after a failure the next call asks again.
base::Result<std::string> Client::AccountURL(const base::Context& ctx) {
  if (!kid_.empty()) return kid_;
  auto payload = Encode(NewAccountRequest{.OnlyReturnExisting = true});
  if (!payload) return payload.error();
  if (auto resp = NewAccount(ctx, *payload); !resp) return resp.error();
  return kid_;
}

// Posts even when kid_ is already known, and replaces it with the URL in the answer.
base::Result<std::string> Client::Register(const base::Context& ctx,
                                           const std::vector<std::string>& contacts) {
  auto payload = Encode(NewAccountRequest{.Contact = contacts, .TermsOfServiceAgreed = true});
  if (!payload) return payload.error();
  // 201 makes the account, 200 finds it made already: both give its URL.
  if (auto resp = NewAccount(ctx, *payload); !resp) return resp.error();
  return kid_;
}

base::Result<Order> Client::AuthorizeOrder(const base::Context& ctx,
                                           const std::vector<Identifier>& identifiers) {
  auto payload = Encode(NewOrderRequest{.Identifiers = identifiers});
  if (!payload) return payload.error();
  // Post would discover too, but dir_ is read to form its arguments, before it runs.
  if (auto r = Discover(ctx); !r) return r.error();
  auto resp = Post(ctx, dir_->NewOrder, *payload);
  if (!resp) return resp.error();
  auto order = Decode<Order>(dir_->NewOrder, *resp);
  if (!order) return order.error();
  // The order's own address comes in the Location header. Without it the order could not be polled
  // later, so a missing one is an error.
  order->URL = resp->Header("location");
  if (order->URL.empty()) return base::Errorf("acme: %s gave no order URL", dir_->NewOrder);
  return order;
}

base::Result<Authorization> Client::GetAuthorization(const base::Context& ctx, const std::string& url) {
  auto resp = Post(ctx, url, "");
  if (!resp) return resp.error();
  auto authz = Decode<Authorization>(url, *resp);
  if (!authz) return authz.error();
  // The caller's address is copied in, so the result can be passed on and fetched again by itself.
  authz->URL = url;
  return authz;
}

// The payload is an empty JSON object, not an empty string: the object tells the CA to start
// validating, while an empty payload would merely read the challenge.
base::Result<Challenge> Client::Accept(const base::Context& ctx, const Challenge& challenge) {
  auto resp = Post(ctx, challenge.URL, "{}");
  if (!resp) return resp.error();
  return Decode<Challenge>(challenge.URL, *resp);
}

base::Result<Order> Client::GetOrder(const base::Context& ctx, const std::string& url) {
  auto resp = Post(ctx, url, "");
  if (!resp) return resp.error();
  auto order = Decode<Order>(url, *resp);
  if (!order) return order.error();
  order->URL = url;
  return order;
}

// Waits before the next poll and updates the caller's delay. With a delay of 1 s and PollMax of 10
// s, an answer without Retry-After waits 1 s and one asking for 30 waits 10 s. In both cases the
// delay becomes 2 s.
base::Result<void> Client::Pause(const base::Context& ctx, milliseconds& delay,
                                 const httpclient::Response& last) {
  milliseconds wait = delay;
  // A header that is not a whole number, or is negative, leaves the current delay in force.
  if (auto secs = base::ParseInt<int64_t>(base::Trim(last.Header("retry-after")))) {
    if (*secs >= 0) wait = std::min<milliseconds>(std::chrono::seconds(*secs), opts_.PollMax);
  }
  delay = std::min(delay * 2, opts_.PollMax);
  // A true result means the context ended during the wait, which is how an endless poll is
  // stopped.
  if (ctx.Wait(wait)) return base::Errorf("acme: waiting for the CA: %w", ctx.Err());
  return {};
}

// Polls until the authorization is valid. The first request goes out at once, and pauses come only
// between requests. Any status other than valid, pending or processing is final and becomes an
// error.
base::Result<Authorization> Client::WaitAuthorization(const base::Context& ctx, const std::string& url) {
  milliseconds delay = opts_.PollFirst;
  for (;;) {
    auto resp = Post(ctx, url, "");
    if (!resp) return resp.error();
    auto authz = Decode<Authorization>(url, *resp);
    if (!authz) return authz.error();
    authz->URL = url;
    if (authz->Status == "valid") return authz;
    if (authz->Status != "pending" && authz->Status != "processing") {
      // ErrInvalidState is always among the causes, so callers can test for it even when no
      // challenge explains the failure.
      std::vector<base::Error> causes = {ErrInvalidState};
      std::string text = base::Format("acme: authorization for %s is %s", authz->Ident.Value, authz->Status);
      for (const Challenge& c : authz->Challenges) {
        if (!c.Error) continue;
        // Whatever the CA calls it, a failed challenge is a failed validation.
        const base::Error problem = ProblemError(*c.Error);
        text += base::Format(": the %s challenge failed: %s", c.Type, problem.Message());
        causes.push_back(ErrValidation);
        causes.push_back(problem);
        // The first challenge with an error is enough for the report; later ones are not looked
        // at.
        break;
      }
      return base::Error::WithCauses(std::move(text), std::move(causes));
    }
    if (auto r = Pause(ctx, delay, *resp); !r) return r.error();
  }
}

// Returns on "ready", when the order can be finalized, as well as on "valid". Only "invalid" is a
// failure: any other status, "pending" included, is polled again until the context ends.
base::Result<Order> Client::WaitOrder(const base::Context& ctx, const std::string& url) {
  milliseconds delay = opts_.PollFirst;
  for (;;) {
    auto resp = Post(ctx, url, "");
    if (!resp) return resp.error();
    auto order = Decode<Order>(url, *resp);
    if (!order) return order.error();
    order->URL = url;
    if (order->Status == "ready" || order->Status == "valid") return order;
    if (order->Status == "invalid") {
      std::vector<base::Error> causes = {ErrInvalidState};
      std::string text = base::Format("acme: order %s is invalid", url);
      if (order->Error) {
        causes.push_back(ProblemError(*order->Error));
        text += ": " + causes.back().Message();
      }
      return base::Error::WithCauses(std::move(text), std::move(causes));
    }
    if (auto r = Pause(ctx, delay, *resp); !r) return r.error();
  }
}

// Finalizes the order with the DER request, follows it until the certificate is issued, then
// downloads the chain and splits it. The order should be ready beforehand, as after WaitOrder.
base::Result<std::vector<std::string>> Client::CreateOrderCert(const base::Context& ctx,
                                                               const std::string& finalize_url,
                                                               std::string_view csr_der) {
  auto payload = Encode(FinalizeRequest{.CSR = base::Base64Encode(csr_der, base::B64::kRawUrl)});
  if (!payload) return payload.error();
  auto resp = Post(ctx, finalize_url, *payload);
  if (!resp) return resp.error();
  auto order = Decode<Order>(finalize_url, *resp);
  if (!order) return order.error();
  // The CA may still be signing: follow the order at its own address until it is valid.
  milliseconds delay = opts_.PollFirst;
  // Copied out now because resp is replaced by each poll below.
  const std::string order_url = resp->Header("location");
  // Here "ready" means keep waiting, unlike in WaitOrder, since finalization has already been
  // requested.
  while (order->Status == "processing" || order->Status == "ready") {
    // The address matters only if there is something left to follow; an order that is valid at
    // once passes without a Location header.
    if (order_url.empty()) return base::Errorf("acme: %s gave no order URL to follow", finalize_url);
    // Uses the latest answer, so each poll can set its own Retry-After.
    if (auto r = Pause(ctx, delay, *resp); !r) return r.error();
    resp = Post(ctx, order_url, "");
    if (!resp) return resp.error();
    order = Decode<Order>(order_url, *resp);
    if (!order) return order.error();
  }
  if (order->Status != "valid") {
    std::vector<base::Error> causes = {ErrInvalidState};
    std::string text = base::Format("acme: order is %s after finalization", order->Status);
    if (order->Error) {
      causes.push_back(ProblemError(*order->Error));
      text += ": " + causes.back().Message();
    }
    return base::Error::WithCauses(std::move(text), std::move(causes));
  }
  if (order->Certificate.empty()) return base::Errorf("acme: the valid order names no certificate");
  // The false is spelled out only to reach the accept argument, which asks for the chain in PEM
  // form.
  auto cert = Post(ctx, order->Certificate, "", false, "application/pem-certificate-chain");
  if (!cert) return cert.error();
  auto chain = SplitPEMCertificates(cert->Body);
  if (!chain) return base::Wrap(chain.error(), "acme: certificate of %s", order->Certificate);
  return chain;
}

base::Result<std::string> Client::HTTP01KeyAuthorization(std::string_view token) const {
  // The token becomes a file name and part of a URL path: only the base64url alphabet is
  // allowed (RFC 8555 8.3), which keeps a CA's answer from naming another path.
  if (!IsBase64URL(token))
    return base::Errorf("acme: challenge token %q is not base64url", std::string(token));
  // The thumbprint ties the token to the account key. For the token "abc" the result is "abc."
  // followed by the thumbprint, the text the CA expects to read back.
  auto thumb = key_.Thumbprint();
  if (!thumb) return thumb.error();
  return std::string(token) + "." + *thumb;
}

}  // namespace vestrion::acme
