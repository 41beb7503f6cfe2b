/*
 * Talks to a hosting panel over HTTPS to list accounts and packages, and to create, fetch and
 * delete user backups. Short commands go through callRaw, which builds a TransferSpec, runs a
 * Transfer and turns both HTTP failures and error answers in the body into errors. A Transfer must
 * be started, then asked for its status, then read; the network moves forward only inside those
 * last two calls. StreamBackup joins the steps: it requests a backup, polls for the file, opens
 * the download and hands out a stream whose closing deletes the remote file. The certificate
 * fingerprint seen in a handshake is kept in the client, whether or not it matched the pin.
 */
#include "pkg/dasrc/dasrc.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>

#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"

namespace vestrion::dasrc {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kConnectLimit{15'000};
// Counted together with kConnectLimit from the creation of the Transfer, as Step has no separate
// mark for the moment the connection was made.
constexpr milliseconds kHeaderLimit{30'000};
constexpr milliseconds kDefaultRequestLimit{30'000};
constexpr milliseconds kDownloadLimit{7'200'000};
constexpr milliseconds kDeleteAfterCancelLimit{30'000};
constexpr milliseconds kDefaultPoll{5'000};
constexpr size_t kQuotedAnswer = 200;
constexpr std::string_view kUserAgent = "Vestrion-DAClient/1.0";

// Folds ASCII letters only, which is enough for hex fingerprints: a pin stored in upper case
// matches the computed one.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return base::AsciiLower(x) == base::AsciiLower(y);
         });
}

// A missing name, a name without values and an empty first value all give the empty string, so
// callers cannot tell them apart.
std::string FirstValue(const Params& p, const std::string& name) {
  const auto it = p.find(name);
  return it == p.end() || it->second.empty() ? std::string() : it->second.front();
}

// Decodes the form encoding: "a%2Bb+c" becomes "a+b c". An escape that is cut off or not hex gives
// nullopt for the whole string, so no half-decoded text gets out.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
      continue;
    }
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist: in "%4" the index i + 2 is 2, equal to the size, so the string is
    // refused, while "%41" passes and gives 'A'.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = base::HexDigitValue(s[i + 1]);
    const int lo = base::HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

std::string sha256Hex(std::string_view bytes) {
  return base::Sha256Hex(bytes);
}

// Escapes for a query or form body, where a space becomes '+' and a literal '+' becomes "%2B".
// Works byte by byte, so a UTF-8 "é" turns into "%C3%A9".
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    // char may be signed, and a negative value would be invalid for isalnum and would give a wrong
    // index in u >> 4.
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

// PathEscape escapes a URL path as the path form requires, keeping its "/" separators, so a
// server-chosen file name cannot turn into a query or a fragment.
std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // '?', '#' and '%' are missing here, so they get escaped: "/a b?.tar" becomes "/a%20b%3F.tar".
  // The input must be unescaped text, as "%20" would turn into "%2520".
  static constexpr std::string_view kKept = "-_.~$&+,/:;=@";
  std::string out;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// A name with several values is repeated, so select[] with a and b gives
// "select%5B%5D=a&select%5B%5D=b". A name with an empty value list adds nothing.
std::string EncodeParams(const Params& params) {
  std::string out;
  for (const auto& [name, values] : params) {
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(name);
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

// Splits at '&' and collects repeated names in the order of their values. "a=1&&b" gives a the
// value "1" and b an empty value, as empty pieces are skipped and a missing '=' is allowed. One
// bad piece makes the whole call fail with the first error found, and what was parsed is dropped.
base::Result<Params> ParseQuery(std::string_view text) {
  Params out;
  base::Error first;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    if (piece.find(';') != std::string_view::npos) {
      if (!first) first = base::New("invalid semicolon separator in query");
      continue;
    }
    const size_t eq = piece.find('=');
    auto name = Unescape(piece.substr(0, eq));
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (!name || !value) {
      if (!first) first = base::Errorf("invalid URL escape in %q", std::string(piece.substr(0, 40)));
      continue;
    }
    out[*name].push_back(std::move(*value));
  }
  if (first) return first;
  return out;
}

// --- Transport -------------------------------------------------------------------------

// PinCheck replaces the certificate chain check of each handshake: the leaf's fingerprint
// is captured and compared with the pin before anything (credentials included) is sent.
struct PinState {
  // When this is empty, whichever certificate the server shows is accepted, and Captured still
  // records it so that the caller can pin it.
  std::string Pinned;
  std::string Captured;
  // The callback can tell OpenSSL only yes or no, so the reason is kept here and Transfer::Failure
  // prefers it to curl's text.
  base::Error Err;
};

struct PinCheck {
  // Returns 1 to go on with the handshake and 0 to abort it. The leaf is borrowed from the store
  // context and must not be freed here.
  static int Verify(X509_STORE_CTX* store, void* arg) {
    auto* c = static_cast<PinState*>(arg);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (leaf == nullptr) {
      c->Err = base::New("daapi: no peer certificates");
      X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
      return 0;
    }
    // A null pointer makes i2d_X509 allocate the buffer, which is why it is released with
    // OPENSSL_free after hashing.
    unsigned char* der = nullptr;
    const int len = i2d_X509(leaf, &der);
    if (len <= 0) {
      c->Err = base::New("daapi: no peer certificates");
      X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
      return 0;
    }
    // Stored before the comparison, so the fingerprint is known after a mismatch too.
    c->Captured = sha256Hex({reinterpret_cast<const char*>(der), static_cast<size_t>(len)});  // NOLINT
    OPENSSL_free(der);
    if (c->Pinned.empty() || EqualFold(c->Pinned, c->Captured)) return 1;
    c->Err =
        base::Errorf("daapi: TLS fingerprint mismatch (got %s, want %s) — re-pin from the panel UI to accept",
                     c->Captured, c->Pinned);
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }

  // curl calls this while it sets up the TLS context, before the handshake. The callback installed
  // here takes the place of OpenSSL's own verification, and arg is the PinState of this one
  // transfer. CURLOPT_SSL_VERIFYPEER must stay on, otherwise a 0 from Verify would not stop the
  // handshake.
  static CURLcode SSLContext(CURL*, void* ssl_ctx, void* arg) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), &PinCheck::Verify, arg);
    return CURLE_OK;
  }
};

struct TransferSpec {
  std::string Method;
  std::string URL;
  std::string Host;  // the URL's host and port, which the connection is pinned for
  int Port = 0;
  netguard::Seams Net;
  std::string Body;
  std::vector<std::string> Headers;
  milliseconds Overall{0};
  std::string Pin;
};

// Route points the request at the client's host and port, through its seams.
void Route(const DAClient& c, TransferSpec& spec) {
  spec.Host = c.Hostname;
  // BaseURL picks the port by the same rule. The two must agree, or the address would be pinned
  // for a port that the URL does not use.
  spec.Port = c.Port != 0 ? c.Port : kDefaultPort;
  spec.Net = c.Net;
}

// Transfer is one request on its own connection, driven by the reader: the answer is taken
// from the network only as fast as it is read, so a download never piles up in memory.
class Transfer {
 public:
  static base::Result<std::unique_ptr<Transfer>> Start(const base::Context& ctx, const TransferSpec& spec);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Status drives the transfer until the final answer's headers are in.
  base::Result<long> Status();
  base::Result<size_t> Read(std::span<char> out);
  // Captured is the fingerprint of the server's certificate, once the handshake ran.
  const std::string& Captured() const { return pin_.Captured; }

 private:
  explicit Transfer(const base::Context& ctx) : ctx_(ctx), start_(Clock::now()) {}
  base::Result<void> Step();
  base::Error Failure() const;

  static size_t OnBody(char* data, size_t size, size_t n, void* self);
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);

  // curl holds pointers to this member, to errbuf_ and to the Transfer itself, so the object must
  // not move; Start creates it on the heap and copying is deleted.
  PinState pin_;
  std::unique_ptr<netguard::CurlPin> route_;  // the vetted address the connection goes to
  base::Context ctx_;
  Clock::time_point start_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  // CURLOPT_POSTFIELDS does not copy its data, so the request body has to live as long as the
  // handle.
  std::string body_;
  // Answer bytes taken from curl; those from off_ onwards have not been read yet.
  std::string buf_;
  size_t off_ = 0;
  bool headers_done_ = false;
  bool done_ = false;
  // Has a meaning only once done_ is set.
  CURLcode result_ = CURLE_OK;
  std::array<char, CURL_ERROR_SIZE> errbuf_{};
  base::CancelRegistration wake_;
};

// Takes everything offered, as returning another count would make curl abort the transfer. The
// buffer stays small because Read runs Step only after emptying it.
size_t Transfer::OnBody(char* data, size_t size, size_t n, void* self) {
  static_cast<Transfer*>(self)->buf_.append(data, size * n);
  return size * n;
}

// An empty line ends a header block. An interim answer such as 100 has its own block, so with 100
// followed by 200 the flag is set at the second empty line.
size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) t->headers_done_ = true;
  }
  return size * n;
}

// Sets up the handle without sending anything; the first Step starts the connection. On an early
// return the destructor releases whatever had been created by then.
base::Result<std::unique_ptr<Transfer>> Transfer::Start(const base::Context& ctx, const TransferSpec& spec) {
  std::unique_ptr<Transfer> t(new Transfer(ctx));
  t->pin_.Pinned = spec.Pin;
  t->easy_ = curl_easy_init();
  t->multi_ = curl_multi_init();
  if (t->easy_ == nullptr || t->multi_ == nullptr) return base::New("curl: out of memory");
  CURL* e = t->easy_;
  // The context's deadline can only shorten the limit: 30 s with 12 s left gives 12000 ms. The
  // floor of 1 ms matters because curl takes 0 as no limit at all.
  milliseconds overall = spec.Overall;
  if (auto left = ctx.Remaining())
    overall = std::min(overall, std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(*left)));
  if (curl_easy_setopt(e, CURLOPT_URL, spec.URL.c_str()) != CURLE_OK)
    return base::Errorf("invalid URL %q", spec.URL);
  auto route = netguard::CurlPin::Pin(e, spec.Host, spec.Port, spec.Net);
  if (!route) return route.error();
  t->route_ = std::move(*route);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  // Keeps curl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Together with the next option this gives the request a connection of its own, so the pin is
  // checked in a handshake made for this request and not inherited from an earlier one.
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectLimit.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(overall.count()));
  // The chain and name checks are replaced by the pin check of PinCheck.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &PinCheck::SSLContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t->pin_);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf_.data());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  if (spec.Method == "POST") {
    t->body_ = spec.Body;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body_.c_str());
    // With the size given, curl does not search for a terminating zero, and an empty body is sent
    // as zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body_.size()));
  }
  for (const auto& h : spec.Headers) t->headers_ = curl_slist_append(t->headers_, h.c_str());
  // Without this, curl would add "Expect: 100-continue" to larger bodies.
  t->headers_ = curl_slist_append(t->headers_, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers_);
  if (curl_multi_add_handle(t->multi_, e) != CURLM_OK) return base::New("curl: cannot start the request");
  // The callback may run on another thread, and curl_multi_wakeup is the multi call made for that.
  // It holds the bare handle, so wake_ must be dropped before the handle is freed.
  CURLM* multi = t->multi_;
  t->wake_ = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });
  return t;
}

Transfer::~Transfer() {
  // The order matters: first the cancel callback goes, since it uses multi_, then the easy handle
  // leaves the multi handle before either is freed, and the header list goes last because the easy
  // handle refers to it. The null checks cover a Start that failed early.
  wake_ = {};
  if (multi_ != nullptr && easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  curl_slist_free_all(headers_);
}

// Goes from the most exact reason to the least: the pin check's error, then curl's detailed
// message, then the general text for the result code.
base::Error Transfer::Failure() const {
  if (pin_.Err) return pin_.Err;
  std::string why = errbuf_[0] != '\0' ? std::string(errbuf_.data()) : curl_easy_strerror(result_);
  return base::New(std::move(why));
}

// One round of work: let curl send and receive, collect the end of the transfer, then wait for
// activity if there is nothing to hand over. Status and Read call it in a loop, so returning
// without progress is fine.
base::Result<void> Transfer::Step() {
  if (ctx_.Done()) return ctx_.Err();
  int running = 0;
  curl_multi_perform(multi_, &running);
  int queued = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
    if (m->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = m->data.result;
    }
  }
  if (done_) return {};
  if (!headers_done_ && Clock::now() - start_ > kHeaderLimit + kConnectLimit)
    return base::New("no answer headers within 30s");
  // Bytes are ready for the reader, so waiting for the network would just delay them.
  if (off_ < buf_.size()) return {};
  // Waits at most a second at a time so that the context and the header limit are looked at again.
  // With 250 ms left on the context it waits 250 ms, and with less than one it still waits 1 ms
  // instead of spinning.
  int wait_ms = 1000;
  if (auto left = ctx_.Remaining())
    wait_ms = static_cast<int>(
        std::clamp<int64_t>(std::chrono::duration_cast<milliseconds>(*left).count(), 1, 1000));
  curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
  return {};
}

// Body bytes that arrive along with the headers stay in buf_ for Read. If the transfer breaks
// after the headers, the status is still returned and Read reports the failure once the buffer is
// empty.
base::Result<long> Transfer::Status() {
  while (!headers_done_ && !done_)
    if (auto ok = Step(); !ok) return ok.error();
  if (done_ && result_ != CURLE_OK && !headers_done_) return Failure();
  long code = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

// Runs the network only when the buffer is used up. With 100 bytes buffered and room for 64, two
// calls give 64 and 36 without a Step. out must not be empty, since 0 stands for the end of the
// answer.
base::Result<size_t> Transfer::Read(std::span<char> out) {
  while (off_ == buf_.size() && !done_) {
    buf_.clear();
    off_ = 0;
    if (auto ok = Step(); !ok) return ok.error();
  }
  // Checked after the buffered bytes are gone, so data received before a failure is delivered
  // first.
  if (off_ == buf_.size()) {
    if (result_ != CURLE_OK) return Failure();
    return size_t{0};
  }
  const size_t n = std::min(out.size(), buf_.size() - off_);
  std::memcpy(out.data(), buf_.data() + off_, n);
  off_ += n;
  return n;
}

// --- Client ----------------------------------------------------------------------------

DAClient::DAClient() {
  // curl counts these calls, so each client pairs one with the cleanup in its destructor, and the
  // client copy inside a backup stream keeps curl initialised for its own requests.
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

DAClient::~DAClient() {
  curl_global_cleanup();
}

std::string DAClient::BaseURL() const {
  const std::string host = Hostname.find(':') != std::string::npos ? "[" + Hostname + "]" : Hostname;
  return "https://" + host + ":" + std::to_string(Port != 0 ? Port : kDefaultPort);
}

std::string DAClient::BasicAuth() const {
  return "Authorization: Basic " + base::Base64Encode(User + ":" + LoginKey);
}

// Returns the body of a 2xx answer that does not report an error of its own. The parameters go
// into the body for POST and into the query for other methods. A failure names the path, and
// ProbeScope relies on the wording of these errors.
base::Result<std::string> DAClient::callRaw(const base::Context& ctx, std::string_view method,
                                            std::string_view path, const Params* params) {
  if (User.empty() || LoginKey.empty()) return base::New("daapi: user + login_key required");
  std::string_view rel = path;
  // The slash is added again when the URL is built, so paths work with and without it.
  if (rel.starts_with('/')) rel.remove_prefix(1);
  TransferSpec spec;
  spec.Method = std::string(method);
  spec.URL = BaseURL() + "/" + PathEscape(rel);
  Route(*this, spec);
  const std::string encoded = params != nullptr ? EncodeParams(*params) : std::string();
  if (method == "POST") {
    spec.Body = encoded;
  } else if (params != nullptr && !encoded.empty()) {
    spec.URL += "?" + encoded;
  }
  spec.Headers = {BasicAuth(), "Accept: text/plain", "User-Agent: " + std::string(kUserAgent)};
  if (method == "POST") spec.Headers.emplace_back("Content-Type: application/x-www-form-urlencoded");
  spec.Overall = Timeout.count() > 0 ? Timeout : kDefaultRequestLimit;
  spec.Pin = PinnedTLSFingerprint;
  auto t = Transfer::Start(ctx, spec);
  if (!t) return base::Errorf("daapi: build request: %w", t.error());
  auto status = (*t)->Status();
  // Done before the status is checked, so a rejected certificate's fingerprint is available to the
  // caller as well.
  if (!(*t)->Captured().empty()) captured_ = (*t)->Captured();
  if (!status) return base::Errorf("daapi: %s: %w", path, status.error());
  std::string body;
  std::array<char, 65536> chunk{};
  while (body.size() < kMaxAnswerBytes) {
    // Asks for no more than the room left under kMaxAnswerBytes, so body cannot grow past it. The
    // loop condition keeps that room above zero, as Transfer::Read needs.
    auto n = (*t)->Read({chunk.data(), std::min(chunk.size(), kMaxAnswerBytes - body.size())});
    if (!n) return base::Errorf("daapi: %s read: %w", path, n.error());
    if (*n == 0) break;
    body.append(chunk.data(), *n);
  }
  if (*status < 200 || *status > 299) {
    std::string quoted = body.substr(0, kQuotedAnswer);
    if (body.size() > kQuotedAnswer) quoted += "…";
    return base::Errorf("daapi: %s: HTTP %d: %s", path, *status, quoted);
  }
  // The server can report a failure with a 2xx status: "error=1&text=Denied&details=No+access"
  // becomes "Denied — No access". A body that does not parse as a query is not an error here and
  // is returned as it is.
  if (auto q = ParseQuery(body); q && FirstValue(*q, "error") == "1") {
    const std::string raw_text = FirstValue(*q, "text");
    const std::string raw_details = FirstValue(*q, "details");
    std::string text(base::Trim(raw_text));
    if (const std::string_view details = base::Trim(raw_details); !details.empty())
      text += " — " + std::string(details);
    return base::Errorf("daapi: %s: %s", path, text);
  }
  return body;
}

base::Result<std::string> DAClient::Probe(const base::Context& ctx) {
  auto body = callRaw(ctx, "GET", "/CMD_API_SHOW_USERS", nullptr);
  if (!body) return body.error();
  auto q = ParseQuery(*body);
  // Having got this far, the login has worked, so an answer of unknown form still counts as a
  // successful probe.
  if (!q) return std::string("DirectAdmin (response unparseable)");
  const auto it = q->find("list[]");
  return base::Format("DirectAdmin (%d users visible)", it == q->end() ? 0 : it->second.size());
}

// Requests the list of all users and judges by the outcome: success means "admin", a refusal means
// "reseller". Other failures, such as a broken connection, remain errors because they say nothing
// about the rights.
base::Result<std::string> DAClient::ProbeScope(const base::Context& ctx) {
  auto body = callRaw(ctx, "GET", "/CMD_API_SHOW_ALL_USERS", nullptr);
  if (body) return std::string("admin");
  const std::string text = base::AsciiLower(body.error().str());
  // Compared with lowered text, so entries must be lower case. "http 403" matches the "HTTP 403"
  // that callRaw writes into its error.
  static constexpr std::array<std::string_view, 6> kRefusals{
      "not authorized", "permission denied", "scope", "http 403", "unable to determine", "you cannot"};
  for (std::string_view r : kRefusals)
    if (text.find(r) != std::string::npos) return std::string("reseller");
  return base::Errorf("probe scope: %w", body.error());
}

namespace {

// Trims the values and drops blank ones. An answer without list[] gives an empty list, not an
// error. The trimmed views point into q, so the values are copied out before it goes away.
base::Result<std::vector<std::string>> ListValues(DAClient& c, const base::Context& ctx,
                                                  std::string_view path, std::string_view what) {
  auto body = c.callRaw(ctx, "GET", path, nullptr);
  if (!body) return body.error();
  auto q = ParseQuery(*body);
  if (!q) return base::Errorf("daapi: parse %s: %w", what, q.error());
  std::vector<std::string> out;
  if (const auto it = q->find("list[]"); it != q->end())
    for (const auto& v : it->second)
      if (const std::string_view t = base::Trim(v); !t.empty()) out.emplace_back(t);
  return out;
}

}  // namespace

// Fills in the user name alone; the other fields keep their defaults.
base::Result<std::vector<RemoteAccount>> DAClient::ListUsers(const base::Context& ctx) {
  auto names = ListValues(*this, ctx, "/CMD_API_SHOW_USERS", "SHOW_USERS");
  if (!names) return names.error();
  std::vector<RemoteAccount> out;
  for (auto& n : *names) out.push_back(RemoteAccount{.User = std::move(n)});
  return out;
}

base::Result<std::vector<RemotePackage>> DAClient::ListPackages(const base::Context& ctx) {
  auto names = ListValues(*this, ctx, "/CMD_API_PACKAGES_USER", "PACKAGES_USER");
  if (!names) return names.error();
  std::vector<RemotePackage> out;
  for (auto& n : *names) out.push_back(RemotePackage{.Name = std::move(n)});
  return out;
}

// Success means that the server took the request, not that the file exists, which is what
// WaitForBackup is for. The user is sent under both select0 and select[]. An empty backupType is
// sent as "admin".
base::Result<void> DAClient::CreateBackupForUser(const base::Context& ctx, std::string_view backupType,
                                                 std::string_view user) {
  const std::string u(user);
  const Params p{{"action", {"create"}}, {"who", {"selected"}},
                 {"select0", {u}},       {"select[]", {u}},
                 {"what", {"all"}},      {"when", {"now"}},
                 {"where", {"local"}},   {"local_path", {"/"}},
                 {"local", {"yes"}},     {"type", {backupType.empty() ? "admin" : std::string(backupType)}}};
  auto body = callRaw(ctx, "POST", "/CMD_API_USER_BACKUP", &p);
  if (!body) return body.error();
  return {};
}

base::Result<std::vector<std::string>> DAClient::listDir(const base::Context& ctx, std::string_view dir) {
  const Params p{{"action", {"list"}}, {"path", {std::string(dir)}}};
  auto body = callRaw(ctx, "GET", "/CMD_API_FILE_MANAGER", &p);
  if (!body) return body.error();
  auto q = ParseQuery(*body);
  // An unreadable listing counts as an empty one, so WaitForBackup simply polls again.
  if (!q) return std::vector<std::string>();
  const auto it = q->find("list[]");
  return it == q->end() ? std::vector<std::string>() : it->second;
}

// Polls the owner's backup directory until a matching name shows up. A failed listing is treated
// like an absent file, so the loop ends only with a match or with the context; callers who need a
// time limit must put it there.
base::Result<std::string> DAClient::WaitForBackup(const base::Context& ctx, std::string_view owner,
                                                  std::string_view user, std::chrono::milliseconds poll) {
  const std::string who = owner.empty() ? "admin" : std::string(owner);
  const std::string dir = "/home/" + who + "/user_backups";
  // For owner "admin" and user "bob" this is "user.admin.bob.tar", which also fits a ".tar.gz"
  // name. The ".tar" at the end keeps out a user whose name merely begins with "bob".
  const std::string prefix = "user." + who + "." + std::string(user) + ".tar";
  const milliseconds interval = poll.count() > 0 ? poll : kDefaultPoll;
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    if (auto names = listDir(ctx, dir)) {
      std::string best;
      for (const auto& n : *names)
        if (n.starts_with(prefix) && n > best) best = n;
      if (!best.empty()) return dir + "/" + best;
    }
    if (ctx.Wait(interval)) return ctx.Err();
  }
}

namespace {

class DownloadStream final : public archive::ByteSource {
 public:
  explicit DownloadStream(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (!t_) return base::New("daapi: read after close");
    return t_->Read(buf);
  }
  base::Result<void> Close() override {
    // Destroying the Transfer drops the connection, even in the middle of a download. Closing
    // twice does no harm.
    t_.reset();
    return {};
  }

 private:
  std::unique_ptr<Transfer> t_;
};

}  // namespace

// Waits for the status before returning, so an HTTP error shows up here and not in the middle of
// the stream. The content stays on the connection until the caller reads it. remotePath must begin
// with '/', because it is joined directly to the command's path.
base::Result<std::unique_ptr<archive::ByteSource>> DAClient::DownloadBackup(const base::Context& ctx,
                                                                            std::string_view remotePath) {
  if (remotePath.empty()) return base::New("daapi: empty remote path");
  if (User.empty() || LoginKey.empty()) return base::New("daapi: user + login_key required");
  TransferSpec spec;
  spec.Method = "GET";
  spec.URL = BaseURL() + "/CMD_FILE_MANAGER" + PathEscape(remotePath) + "?path=" + QueryEscape(remotePath);
  Route(*this, spec);
  // An entry with nothing after the colon makes curl leave out the Accept header it would
  // otherwise add.
  spec.Headers = {BasicAuth(), "User-Agent: " + std::string(kUserAgent), "Accept:"};
  // Covers the reading too, so a slow consumer uses up this time along with the network.
  spec.Overall = kDownloadLimit;
  spec.Pin = PinnedTLSFingerprint;
  auto t = Transfer::Start(ctx, spec);
  if (!t) return base::Errorf("daapi: build download request: %w", t.error());
  auto status = (*t)->Status();
  if (!(*t)->Captured().empty()) captured_ = (*t)->Captured();
  if (!status) return base::Errorf("daapi: download %s: %w", remotePath, status.error());
  if (*status < 200 || *status > 299) return base::Errorf("daapi: download %s: HTTP %d", remotePath, *status);
  return std::unique_ptr<archive::ByteSource>(std::make_unique<DownloadStream>(std::move(*t)));
}

// Splits the path into the directory and the name that the command expects: "/home/admin/x.tar"
// gives "/home/admin" and "x.tar", "/x.tar" gives "/" and "x.tar", and a bare "x.tar" gives ".".
// An empty path does nothing and succeeds.
base::Result<void> DAClient::DeleteBackup(const base::Context& ctx, std::string_view remotePath) {
  if (remotePath.empty()) return {};
  const size_t slash = remotePath.rfind('/');
  std::string dir = slash == std::string_view::npos ? "." : std::string(remotePath.substr(0, slash));
  if (dir.empty()) dir = "/";
  const std::string leaf(slash == std::string_view::npos ? remotePath : remotePath.substr(slash + 1));
  const Params p{{"action", {"multiple"}}, {"button", {"delete"}}, {"path", {dir}}, {"select0", {leaf}}};
  auto body = callRaw(ctx, "POST", "/CMD_API_FILE_MANAGER", &p);
  if (!body) return body.error();
  return {};
}

namespace {

// DeletingReader removes the fetched backup from the server once the download is closed,
// also when the request's context has ended by then.
class DeletingReader final : public archive::ByteSource {
 public:
  DeletingReader(std::unique_ptr<archive::ByteSource> body, base::Context ctx,
                 std::unique_ptr<DAClient> client, std::string path)
      : body_(std::move(body)), ctx_(std::move(ctx)), client_(std::move(client)), path_(std::move(path)) {}
  // A stream that is dropped without Close still removes the remote file, even if it was not read
  // to the end.
  ~DeletingReader() override { (void)Close(); }
  base::Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return base::New("daapi: read after close");
    return body_->Read(buf);
  }
  base::Result<void> Close() override {
    if (closed_) return {};
    // Set before the work starts, so the destructor's call after an explicit Close does not delete
    // a second time.
    closed_ = true;
    // The download connection is closed before the file is deleted. Its result is the one
    // returned; a failed deletion is ignored, as the content has already been handed over.
    auto res = body_->Close();
    if (!ctx_.Done()) {
      (void)client_->DeleteBackup(ctx_, path_);
    } else {
      // A request under the ended context would be refused by the first Step, so the deletion gets
      // a new one with its own time limit.
      auto [fresh, cancel] = base::WithTimeout(base::Context::Background(), kDeleteAfterCancelLimit);
      (void)client_->DeleteBackup(fresh, path_);
      cancel();
    }
    return res;
  }

 private:
  std::unique_ptr<archive::ByteSource> body_;
  base::Context ctx_;
  std::unique_ptr<DAClient> client_;
  std::string path_;
  bool closed_ = false;
};

}  // namespace

// The steps must run in this order, and ctx has to stay alive while the stream is read, since the
// transfer checks it in each Step. An error names the step that failed, except for the download,
// whose own text already does.
base::Result<std::unique_ptr<archive::ByteSource>> DAClient::StreamBackup(const base::Context& ctx,
                                                                          std::string_view scope,
                                                                          std::string_view creator,
                                                                          std::string_view user,
                                                                          std::chrono::milliseconds poll) {
  if (user.empty()) return base::New("daapi: user required");
  // WaitForBackup looks in this account's directory, so without a creator the login's own user is
  // taken as the owner.
  const std::string_view owner = creator.empty() ? std::string_view(User) : creator;
  if (auto ok = CreateBackupForUser(ctx, scope, user); !ok)
    return base::Errorf("create backup: %w", ok.error());
  auto path = WaitForBackup(ctx, owner, user, poll);
  if (!path) return base::Errorf("wait backup: %w", path.error());
  auto body = DownloadBackup(ctx, *path);
  if (!body) return body.error();
  // The stream may outlive this client, so it deletes through a copy of the settings.
  auto copy = std::make_unique<DAClient>();
  // A new connection setting in DAClient must be copied here as well, or the deletion would run
  // without it.
  copy->Hostname = Hostname;
  copy->Port = Port;
  copy->User = User;
  copy->LoginKey = LoginKey;
  copy->PinnedTLSFingerprint = PinnedTLSFingerprint;
  copy->Timeout = Timeout;
  copy->Net = Net;
  return std::unique_ptr<archive::ByteSource>(
      std::make_unique<DeletingReader>(std::move(*body), ctx, std::move(copy), std::move(*path)));
}

}  // namespace vestrion::dasrc
