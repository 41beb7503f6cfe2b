/*
 * Asks a WHM server's JSON API over HTTPS for its version, accounts and packages, and turns the
 * answers into structs. The public calls go through callRaw, which runs one blocking request on a
 * fresh curl handle and returns the body or a worded error. During the transfer PinState decides
 * whether the certificate is accepted, and Exchange collects the body and watches the limits; both
 * live on callRaw's stack. The fingerprint seen is stored in the client without a lock, so one
 * client must not run two requests at once.
 */
#include "pkg/whmsrc/whmsrc.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include "pkg/base/crypto.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"

namespace vestrion::whmsrc {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Connect and TLS handshake have 15 seconds each; curl bounds both together.
constexpr milliseconds kConnectAndTLSLimit{30'000};
constexpr milliseconds kHeaderLimit{30'000};
constexpr milliseconds kDefaultRequestLimit{30'000};
constexpr size_t kQuotedAnswer = 200;
constexpr std::string_view kUserAgent = "Vestrion-WHMClient/1.0";

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return base::AsciiLower(x) == base::AsciiLower(y);
         });
}

// Encodes a query name or value as a form does: "a b&c" becomes "a+b%26c".
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    // A plain char may be negative, which isalnum does not accept and which would index kHex out
    // of range.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// Because gives err with its text unchanged, marked with cause for callers that word it.
base::Error Because(const base::Error& cause, const base::Error& err) {
  return base::Error::WithCauses(err.Message(), {err, cause});
}

// CauseOf is the sentinel a failed transfer's curl code and socket error stand for; empty
// for the others.
base::Error CauseOf(CURL* e, CURLcode rc, bool header_timeout) {
  // When OnProgress stops a transfer, curl reports an aborted callback and not a timeout, so the
  // flag has to be checked as well.
  if (header_timeout || rc == CURLE_OPERATION_TIMEDOUT) return ErrTimedOut;
  if (rc != CURLE_COULDNT_CONNECT) return {};
  long os_errno = 0;
  // Curl uses one code for every failed connect; only the socket error tells a refusal from, say,
  // an unreachable host.
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  return os_errno == ECONNREFUSED ? ErrRefused : base::Error();
}

// PinState replaces the certificate chain check of the handshake: the leaf's fingerprint is
// captured and compared with the pin before the token is sent.
struct PinState {
  std::string Pinned;
  std::string Captured;
  // Verify can only return 0 or 1 through OpenSSL, so the worded reason is left here for callRaw
  // to pick up.
  base::Error Err;

  // Returns 1 to accept the certificate and 0 to end the handshake. It runs in place of OpenSSL's
  // own verification, so issuer and expiry are not looked at.
  static int Verify(X509_STORE_CTX* store, void* arg) {
    auto* c = static_cast<PinState*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer, which is freed after hashing. The hash covers
    // the whole certificate, so a renewed one has a new fingerprint even if it keeps its key.
    const int len = leaf != nullptr ? i2d_X509(leaf, &der) : 0;
    if (len <= 0) {
      c->Err = base::New("whmapi: no peer certificates");
      X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
      return 0;
    }
    // Captured is set before the comparison, so the fingerprint of a rejected certificate is still
    // available for pinning it anew.
    c->Captured = sha256Hex({reinterpret_cast<const char*>(der), static_cast<size_t>(len)});  // NOLINT
    OPENSSL_free(der);
    // Upper and lower case hex are equal, but the lengths must match, so a pin written with colons
    // is a mismatch.
    if (c->Pinned.empty() || EqualFold(c->Pinned, c->Captured)) return 1;
    c->Err =
        Because(ErrCertificateChanged,
                base::Errorf("whmapi: TLS fingerprint mismatch (got %s, want %s) — re-pin from the panel UI "
                             "to accept",
                             c->Captured, c->Pinned));
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }

  // Curl calls this with the TLS context before the handshake; arg is callRaw's PinState, passed
  // on to Verify.
  static CURLcode SSLContext(CURL*, void* ssl_ctx, void* arg) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), &PinState::Verify, arg);
    return CURLE_OK;
  }
};

// Exchange is one request's state as curl's callbacks see it.
struct Exchange {
  const base::Context* Ctx = nullptr;
  Clock::time_point Start;
  std::string Body;
  bool Cut = false;
  bool HeadersIn = false;
  bool HeaderTimeout = false;

  static size_t OnBody(char* data, size_t size, size_t n, void* self) {
    auto* x = static_cast<Exchange*>(self);
    const size_t len = size * n;
    // Body never grows past kMaxAnswerBytes, so this cannot wrap. With 33,554,000 bytes held and a
    // limit of 33,554,432, a chunk of 16,384 adds 432 bytes and sets Cut. An answer of exactly the
    // limit is not cut.
    const size_t room = kMaxAnswerBytes - x->Body.size();
    x->Body.append(data, std::min(len, room));
    if (len > room) {
      x->Cut = true;
      return 0;  // stops the transfer; the cut body is the answer
    }
    return len;
  }

  static size_t OnHeader(char*, size_t size, size_t n, void* self) {
    // Any header line, the status line included, ends the wait that OnProgress limits and makes
    // later failures count as read errors.
    static_cast<Exchange*>(self)->HeadersIn = true;
    return size * n;
  }

  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* x = static_cast<Exchange*>(self);
    // A nonzero return aborts the transfer. Curl calls this about once a second while nothing
    // moves, so a cancelled context may be noticed with that delay.
    if (x->Ctx->Done()) return 1;
    // The time runs from the start of the request, so the limit is 30 + 30 = 60 seconds. It
    // matters only when Timeout is set higher than that; otherwise curl's overall limit ends the
    // request first.
    if (!x->HeadersIn && Clock::now() - x->Start > kConnectAndTLSLimit + kHeaderLimit) {
      x->HeaderTimeout = true;
      return 1;
    }
    return 0;
  }
};

struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Envelopes of the answers; other members are ignored.
struct Metadata {
  int64_t Result = 0;
  std::string Reason;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("result", &Metadata::Result), Field("reason", &Metadata::Reason));
  }
};

struct VersionData {
  std::string Version;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("version", &VersionData::Version));
  }
};
struct VersionAnswer {
  VersionData Data;
  Metadata Meta;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("data", &VersionAnswer::Data), Field("metadata", &VersionAnswer::Meta));
  }
};

struct AccountsData {
  std::vector<RemoteAccount> Acct;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("acct", &AccountsData::Acct));
  }
};
struct AccountsAnswer {
  AccountsData Data;
  Metadata Meta;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("data", &AccountsAnswer::Data), Field("metadata", &AccountsAnswer::Meta));
  }
};

struct PackagesData {
  std::vector<RemotePackage> Pkg;
  static constexpr auto JsonFields() {
    return base::json::Fields(base::json::Field("pkg", &PackagesData::Pkg));
  }
};
struct PackagesAnswer {
  PackagesData Data;
  Metadata Meta;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("data", &PackagesAnswer::Data), Field("metadata", &PackagesAnswer::Meta));
  }
};

}  // namespace

std::string sha256Hex(std::string_view bytes) {
  return base::Sha256Hex(bytes);
}

// "1.5G" loses its G and gives 1.5 * 1073741824 = 1610612736. Only one unit letter is taken off,
// so "10MB" leaves "10M", which is not a number and gives 0, as does "unlimited".
int64_t parseCPanelSize(std::string_view text) {
  std::string_view s = base::Trim(text);
  if (s.empty()) return 0;
  double unit = 1;
  switch (s.back()) {
    case 'B':
    case 'b':
      unit = 1;
      s.remove_suffix(1);
      break;
    case 'K':
    case 'k':
      unit = 1024;
      s.remove_suffix(1);
      break;
    case 'M':
    case 'm':
      unit = 1048576;
      s.remove_suffix(1);
      break;
    case 'G':
    case 'g':
      unit = 1073741824;
      s.remove_suffix(1);
      break;
    default:
      break;
  }
  // Trimming again allows a space before the unit, as in "10 M".
  s = base::Trim(s);
  if (s.empty()) return 0;
  // A leading "+" is allowed in the decimal form; from_chars does not take one.
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The number must use up the whole text, so "12x" gives 0 and not 12.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  // Fractions of a byte are dropped: "0.3K" is 307.2 and gives 307.
  const double bytes = std::trunc(v * unit);
  // NaN, infinities and what int64 cannot hold have no byte count.
  if (!std::isfinite(bytes) || bytes >= 9223372036854775808.0 || bytes < -9223372036854775808.0) return 0;
  // The cast is defined only within the range checked above. The upper bound is 2^63, which a
  // double holds exactly while the largest int64 is not representable, hence >= there and < for
  // the lower bound.
  return static_cast<int64_t>(bytes);
}

// Libcurl counts these calls, so clients may overlap as long as each init is paired with the
// cleanup in the destructor.
WHMClient::WHMClient() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

WHMClient::~WHMClient() {
  curl_global_cleanup();
}

std::string WHMClient::URL(std::string_view function, const Params* params) const {
  // Works on a copy, so the caller's map is unchanged, and a caller's own api.version is
  // overwritten. The map sorts by name: user=bob gives "api.version=1&user=bob". A name with
  // several values is repeated; one with none is left out.
  Params q = params != nullptr ? *params : Params();
  q["api.version"] = {"1"};
  std::string query;
  for (const auto& [name, values] : q) {
    for (const auto& v : values) {
      if (!query.empty()) query += '&';
      query += QueryEscape(name) + "=" + QueryEscape(v);
    }
  }
  // An IPv6 address needs brackets, or its colons would be mixed up with the port: "::1" becomes
  // "[::1]:2087".
  const std::string host = Hostname.find(':') != std::string::npos ? "[" + Hostname + "]" : Hostname;
  return "https://" + host + ":" + std::to_string(Port != 0 ? Port : kDefaultPort) + "/json-api/" +
         std::string(function) + "?" + query;
}

base::Result<std::string> WHMClient::callRaw(const base::Context& ctx, std::string_view function,
                                             const Params* params) {
  const std::string url = URL(function, params);
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return base::Errorf("whmapi: build request: %w", base::New("curl: out of memory"));
  CURL* e = easy.get();
  if (curl_easy_setopt(e, CURLOPT_URL, url.c_str()) != CURLE_OK)
    return base::Errorf("whmapi: build request: %w", base::Errorf("invalid URL %q", url));
  if (User.empty() || Token.empty()) return base::New("whmapi: user + token required");

  PinState pin{.Pinned = PinnedTLSFingerprint, .Captured = {}, .Err = {}};
  Exchange x{.Ctx = &ctx, .Start = Clock::now()};
  // The smaller of the client's limit and the context's remaining time applies: with Timeout 0 and
  // 5 seconds left it is 5000 ms. It is at least 1 ms, because curl takes 0 as no limit, which an
  // expired context would otherwise produce.
  milliseconds overall = Timeout.count() > 0 ? Timeout : kDefaultRequestLimit;
  if (auto left = ctx.Remaining())
    overall = std::min(overall, std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(*left)));
  std::unique_ptr<curl_slist, SlistFree> headers;
  // Appending returns the same list head, so the pointer is released first; otherwise reset would
  // free the list it is about to hold.
  for (const std::string& h :
       {"Authorization: whm " + User + ":" + Token, std::string("Accept: application/json"),
        "User-Agent: " + std::string(kUserAgent)})
    headers.reset(curl_slist_append(headers.release(), h.c_str()));
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  // The name is resolved and vetted before anything connects, so a refused address never gets the
  // token.
  auto route = netguard::CurlPin::Pin(e, Hostname, Port != 0 ? Port : kDefaultPort, Net);
  if (!route) return base::Errorf("whmapi: %s: %w", function, route.error());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  // Keeps curl from using signals for its timeouts, which does not work well with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Each request opens its own connection and closes it afterwards, so the certificate is checked
  // anew every time.
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectAndTLSLimit.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(overall.count()));
  // The chain and name checks are replaced by the pin check.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // The peer check above stays on, because only then does a 0 from Verify end the handshake. The
  // name check is off, since a pinned certificate may be issued for another name.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &PinState::SSLContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &pin);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  // Curl calls OnProgress only with this set to 0; without it neither cancellation nor the header
  // limit would work.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Exchange::OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);

  const CURLcode rc = curl_easy_perform(e);
  // Stored even when the request failed, so a mismatch can be shown. If no certificate was seen,
  // the earlier value stays.
  if (!pin.Captured.empty()) captured_ = pin.Captured;
  // A write error caused by the size limit goes on as an answer; if the cut body does not parse,
  // ParseError explains why.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && x.Cut)) {
    base::Error why;
    // The most specific reason comes first: after a rejected certificate or a cancelled context,
    // curl's own text would only name the aborted step.
    if (pin.Err) {
      why = pin.Err;
    } else if (ctx.Done()) {
      why = ctx.Err();
    } else if (x.HeaderTimeout) {
      why = base::New("no answer headers within 30s");
    } else {
      why = base::New(errbuf[0] != '\0' ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc)));
    }
    if (const base::Error cause = CauseOf(e, rc, x.HeaderTimeout)) why = Because(cause, why);
    if (x.HeadersIn) return base::Errorf("whmapi: %s read: %w", function, why);
    return base::Errorf("whmapi: %s: %w", function, why);
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are not followed, which is curl's default, so a 302 is an error here too.
  if (status < 200 || status > 299) {
    std::string quoted = x.Body.substr(0, kQuotedAnswer);
    if (x.Body.size() > kQuotedAnswer) quoted += "…";
    base::Error refused = base::Errorf("whmapi: %s: HTTP %d: %s", function, status, quoted);
    if (status == 401 || status == 403) return Because(ErrDenied, refused);
    return refused;
  }
  return std::move(x.Body);
}

namespace {

// Truncated explains a body that no longer parses because it was cut at the size limit.
base::Error ParseError(const base::Error& err, size_t bodySize) {
  // A cut body is exactly kMaxAnswerBytes long, so the comparison must include equality.
  if (bodySize >= kMaxAnswerBytes)
    return base::Errorf("%w (the answer exceeds %d bytes and was cut)", err, kMaxAnswerBytes);
  return err;
}

}  // namespace

// Unlike the two listings, this does not look at the metadata; any 2xx answer that parses counts.
base::Result<std::string> WHMClient::Probe(const base::Context& ctx) {
  auto body = callRaw(ctx, "version");
  if (!body) return body.error();
  auto ans = base::json::Unmarshal<VersionAnswer>(*body);
  if (!ans) return base::Errorf("whmapi: parse version: %w", ParseError(ans.error(), body->size()));
  return std::move(ans->Data.Version);
}

base::Result<std::vector<RemoteAccount>> WHMClient::ListAccounts(const base::Context& ctx) {
  auto body = callRaw(ctx, "listaccts");
  if (!body) return body.error();
  auto ans = base::json::Unmarshal<AccountsAnswer>(*body);
  if (!ans) return base::Errorf("whmapi: parse listaccts: %w", ParseError(ans.error(), body->size()));
  // A result other than 1 is an error only when the server gives a reason; without one, the
  // accounts that were read are returned.
  if (ans->Meta.Result != 1 && !ans->Meta.Reason.empty())
    return base::Errorf("whmapi: listaccts: %s", ans->Meta.Reason);
  // The byte count is not part of the JSON form, so it is filled in here; a size that does not
  // parse becomes 0.
  for (auto& a : ans->Data.Acct) a.DiskUsedBytes = parseCPanelSize(a.DiskUsedRaw);
  return std::move(ans->Data.Acct);
}

base::Result<std::vector<RemotePackage>> WHMClient::ListPackages(const base::Context& ctx) {
  auto body = callRaw(ctx, "listpkgs");
  if (!body) return body.error();
  auto ans = base::json::Unmarshal<PackagesAnswer>(*body);
  if (!ans) return base::Errorf("whmapi: parse listpkgs: %w", ParseError(ans.error(), body->size()));
  if (ans->Meta.Result != 1 && !ans->Meta.Reason.empty())
    return base::Errorf("whmapi: listpkgs: %s", ans->Meta.Reason);
  // Quotas and limits stay as the server's text; nothing is converted to numbers as it is for
  // accounts.
  return std::move(ans->Data.Pkg);
}

}  // namespace vestrion::whmsrc
