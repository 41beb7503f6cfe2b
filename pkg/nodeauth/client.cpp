/*
 * Sends requests to a node through libcurl and turns each outcome into a value or an error. The
 * client's methods build an Outgoing with Prepare, which also signs it, and pass it with an
 * Exchange to Perform, the one place that runs a transfer. The libcurl and OpenSSL callbacks reach
 * that Exchange by pointer to check the pin, route the body, feed an upload and notice
 * cancellation, so it must outlive the transfer. Handles come from the transport's Pool and go
 * back to it; the pool belongs to one transport, so connections opened under one pin serve no
 * other.
 */
#include "pkg/nodeauth/client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <system_error>
#include <vector>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/nodeauth/nodeauth.h"
#include "pkg/pki/pki.h"

namespace vestrion::nodeauth {

using Easy = std::unique_ptr<CURL, decltype(&::curl_easy_cleanup)>;

// Pool keeps the easy handles of finished requests: each holds its open connections, so the
// next request of the same transport reuses them.
class Transport::Pool {
 public:
  // The handle given back last is taken first. A new one is made only when none is idle, after the
  // lock is released; curl_easy_init can fail, so the result may be null and Perform checks it.
  Easy Take() {
    {
      const std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Easy e = std::move(idle_.back());
        idle_.pop_back();
        return e;
      }
    }
    return {::curl_easy_init(), &::curl_easy_cleanup};
  }
  // Takes ownership either way: with four handles already idle, a fifth is destroyed along with
  // its connections. The reset also drops the pointers to the finished request's Exchange and
  // error buffer, which are gone by the next use.
  void Give(Easy e) {
    if (!e) return;
    ::curl_easy_reset(e.get());  // keeps the connections, drops the request's settings
    const std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(e));
  }

 private:
  static constexpr size_t kMaxIdle = 4;
  std::mutex mu_;  // guards idle_
  std::vector<Easy> idle_;
};

namespace {

// 24 random bytes become 32 characters of unpadded base64, 4 for every 3 bytes.
constexpr size_t kNonceBytes = 24;
constexpr size_t kSeedBytes = 32;
// The seed comes first and the public key after it: bytes 0 to 31 make the signing key, bytes 32
// to 63 go out as the public key.
constexpr size_t kPrivateBytes = 64;
// Prepare recognises an absent key by comparing the error's message with this text, so SignRequest
// must return it unwrapped.
constexpr std::string_view kSigningDisabled = "nodeauth: signing disabled";

// libcurl's global setup must come before the first handle, and concurrent requests may arrive
// here together, hence the once flag. Perform calls this ahead of Take.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { ::curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Exchange is one request's state, reached from libcurl's callbacks.
struct Exchange {
  // Perform fills in the handle, context, pin and descriptor, all borrowed; its callers set only
  // Sink.
  CURL* Handle = nullptr;
  const base::Context* Ctx = nullptr;
  const std::optional<std::string>* Pin = nullptr;
  std::string PinError;  // why the handshake was refused by the pin check
  int Status = 0;        // known once the first body byte arrives
  // Where the body of an answer below 400 goes; answers of 400 and above are kept in Error.
  std::function<bool(std::string_view)> Sink;
  std::string ErrorBody;
  // Set when Sink returned false, so that Perform can tell this from libcurl's own failures.
  bool SinkFailed = false;
  int UploadFD = -1;
  bool ReadFailed = false;
};

// One slot number for the whole process, reserved on the first call. OnSSLContext stores under it
// and VerifyLeaf reads from it.
int ExchangeIndex() {
  static const int index = ::SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// VerifyLeaf replaces the certificate's verification: the chain, name and dates do not
// matter, only that the leaf is the pinned certificate.
int VerifyLeaf(int /*preverify_ok*/, X509_STORE_CTX* store) {
  // Depth 0 is the leaf. Issuers above it pass whatever OpenSSL found, since the pin is compared
  // with the leaf alone.
  if (::X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  // The callback gets no user pointer of its own, so it goes from the store to the connection and
  // on to its SSL_CTX, where OnSSLContext left the Exchange.
  auto* ssl = static_cast<SSL*>(::X509_STORE_CTX_get_ex_data(store, ::SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* ex = static_cast<Exchange*>(::SSL_CTX_get_ex_data(::SSL_get_SSL_CTX(ssl), ExchangeIndex()));
  // A transport without a pin accepts what it is shown. An empty pin is different: it has a value,
  // so it goes on to the comparison and matches no fingerprint.
  if (ex == nullptr || ex->Pin == nullptr || !ex->Pin->has_value()) return 1;
  X509* leaf = ::X509_STORE_CTX_get_current_cert(store);
  if (leaf == nullptr) {
    ex->PinError = "nodeauth: peer presented no certs";
    return 0;
  }
  // Given a null pointer, i2d_X509 allocates the buffer itself, so it has to be freed with
  // OPENSSL_free once the fingerprint is taken.
  unsigned char* der = nullptr;
  const int n = ::i2d_X509(leaf, &der);
  if (n <= 0) {
    ex->PinError = "nodeauth: peer presented no certs";
    return 0;
  }
  const std::string got = FingerprintCert(std::string_view(reinterpret_cast<const char*>(der),  // NOLINT
                                                           static_cast<size_t>(n)));
  ::OPENSSL_free(der);
  if (got != **ex->Pin) {
    ex->PinError = base::Format("nodeauth: cert fingerprint mismatch: got %s want %s", got, **ex->Pin);
    return 0;
  }
  // OpenSSL may call back more than once for the same leaf, so a match leaves no earlier message
  // behind.
  ex->PinError.clear();
  return 1;
}

// libcurl runs this for a new TLS connection after applying its own options, so the verify mode
// set here is the one that counts. A request on a reused connection makes no handshake; it relies
// on the check made when that connection was opened.
CURLcode OnSSLContext(CURL* /*handle*/, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (::SSL_CTX_set_ex_data(ctx, ExchangeIndex(), user) != 1) return CURLE_SSL_CERTPROBLEM;
  ::SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &VerifyLeaf);
  return CURLE_OK;
}

size_t OnBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * nmemb;
  // The status is final once body bytes arrive, so it is asked for once and then decides where
  // each piece goes.
  if (ex->Status == 0) {
    long status = 0;
    ::curl_easy_getinfo(ex->Handle, CURLINFO_RESPONSE_CODE, &status);
    ex->Status = static_cast<int>(status);
  }
  if (ex->Status >= 400) {
    ex->ErrorBody.append(data, n);
    return n;
  }
  if (ex->Sink && !ex->Sink(std::string_view(data, n))) {
    ex->SinkFailed = true;
    return 0;  // stops the transfer
  }
  return n;
}

// Returns 0 at the end of the file, which libcurl takes as the end of the body. A read interrupted
// by a signal is repeated; another failure aborts the transfer, and ReadFailed tells Perform why.
size_t OnUpload(char* buf, size_t size, size_t nitems, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  while (true) {
    const ssize_t n = ::read(ex->UploadFD, buf, size * nitems);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    ex->ReadFailed = true;
    return CURL_READFUNC_ABORT;
  }
}

// A non-zero answer makes libcurl abort. It polls this even while no data moves, so cancelling the
// context also ends a stalled transfer that has no time limit.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->Ctx->Done() ? 1 : 0;
}

std::string Lower(std::string_view s) {
  return base::AsciiLower(s);
}

// HeaderSet keeps one value per header name, whatever its case; a later value replaces it.
class HeaderSet {
 public:
  // The key is in lower case while the entry keeps the spelling given last: after "Authorization"
  // and then "authorization", one line goes out, with the second name and value.
  void Set(std::string_view name, std::string value) {
    auto& slot = values_[Lower(name)];
    slot = {std::string(name), std::move(value)};
  }
  base::Result<std::unique_ptr<curl_slist, decltype(&::curl_slist_free_all)>> List() const {
    std::unique_ptr<curl_slist, decltype(&::curl_slist_free_all)> list(nullptr, &::curl_slist_free_all);
    for (const auto& [key, entry] : values_) {
      // "Name:" with nothing after it tells libcurl to send no such header at all.
      const std::string line = entry.second.empty() ? entry.first + ":" : entry.first + ": " + entry.second;
      curl_slist* grown = ::curl_slist_append(list.get(), line.c_str());
      // A failed append leaves the old list as it was, still owned by the pointer above and freed
      // with it.
      if (grown == nullptr) return base::Errorf("cannot build the request headers");
      (void)list.release();  // extended in place
      // Once the list has an entry, append returns the same head. Without the release, reset would
      // free that very list and keep a dangling pointer.
      list.reset(grown);
    }
    return list;
  }

 private:
  std::map<std::string, std::pair<std::string, std::string>> values_;
};

// The caller must have checked the key's length, as 32 bytes are read from it unconditionally.
// Ed25519 hashes internally, so the digest argument stays null and the message is signed in one
// call.
base::Result<std::string> Ed25519Sign(const base::Bytes& key, std::string_view msg) {
  const pki::PKey pkey(::EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.data(), kSeedBytes));
  const pki::MdCtx md(::EVP_MD_CTX_new());
  std::array<unsigned char, 64> sig{};
  size_t len = sig.size();
  if (!pkey || !md || ::EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      ::EVP_DigestSign(md.get(), sig.data(), &len, pki::Uchars(msg), msg.size()) != 1) {
    return pki::OpenSSLError("ed25519 sign");
  }
  return std::string(reinterpret_cast<const char*>(sig.data()), len);  // NOLINT
}

base::Result<std::string> NewNonce() {
  auto raw = base::RandomBytes(kNonceBytes);
  if (!raw) return base::Errorf("nodeauth: nonce: %w", raw.error());
  return base::Base64Encode(*raw, base::B64::kRawUrl);
}

// SignRequest adds the four signature headers over method, the URL's path and body.
base::Result<void> SignRequest(HeaderSet& headers, std::string_view method, std::string_view url,
                               const base::Bytes& key, std::string_view body) {
  if (key.empty()) return base::New(std::string(kSigningDisabled));
  if (key.size() != kPrivateBytes) return base::Errorf("bad signing key length %d", key.size());
  const base::Bytes pub(key.begin() + kSeedBytes, key.end());
  const std::string ts = std::to_string(static_cast<int64_t>(std::time(nullptr)));
  auto nonce = NewNonce();
  if (!nonce) return nonce.error();
  // Taken from the full URL, so a path prefix in BaseURL is signed as well.
  auto path = CanonicalPathOf(url);
  if (!path) return path.error();
  auto sig = Ed25519Sign(key, CanonicalSigInput(method, *path, ts, *nonce, base::Sha256(body)));
  if (!sig) return sig.error();
  // The headers are set only when nothing can fail any more, so an error leaves none of the four
  // behind.
  headers.Set(kHeaderPubkey, base::Base64Encode(pub));
  headers.Set(kHeaderTimestamp, ts);
  headers.Set(kHeaderNonce, *nonce);
  headers.Set(kHeaderSig, base::Base64Encode(*sig));
  return {};
}

// Outgoing is one request as the client builds it.
struct Outgoing {
  // A view, like Body: the caller's text must live until Perform returns.
  std::string_view Method;
  std::string URL;
  HeaderSet Headers;
  std::optional<std::string_view> Body;  // in memory
  int UploadFD = -1;                     // streamed instead, UploadSize bytes
  int64_t UploadSize = 0;
  bool Bounded = true;  // the transport's overall limit applies
};

// Answer is what came back: the status and, for 400 and above, the trimmed body text.
struct Answer {
  int Status = 0;
  std::string ErrorText;
};

void SetMethod(CURL* e, const Outgoing& out) {
  if (out.UploadFD >= 0) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(out.UploadSize));
    // Upload mode alone would send PUT; this replaces the word and leaves the streaming as it is.
    // libcurl copies the string, so a temporary will do.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(out.Method).c_str());
    return;
  }
  if (out.Method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else if (out.Method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(out.Method).c_str());
  }
  if (out.Method == "POST" || out.Body) {
    const std::string_view body = out.Body.value_or(std::string_view());
    // libcurl does not copy these bytes, so they must stay in place until the transfer ends. The
    // size is passed because a view need not end in a zero byte.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
}

// Perform sends out through transport; the cause of a transport failure comes back as the error.
base::Result<Answer> Perform(const base::Context& ctx, const Transport& transport, const Outgoing& out,
                             Exchange& ex) {
  if (ctx.Done()) return ctx.Err();
  GlobalInit();
  Easy h = transport.Connections().Take();
  if (!h) return base::New("cannot start an HTTP request");
  auto headers = out.Headers.List();
  if (!headers) return headers.error();
  CURL* e = h.get();
  ex.Handle = e;
  ex.Ctx = &ctx;
  ex.Pin = &transport.Pin();
  ex.UploadFD = out.UploadFD;

  // The smaller of the two limits wins: 20000 ms from the transport and 5 s left in the context
  // give 5000. The context's share is at least 1 ms, since a remainder of 0.4 ms would round to 0
  // and lift the limit.
  int64_t budget_ms = 0;  // 0: no limit
  if (out.Bounded && transport.Timeout().count() > 0) budget_ms = transport.Timeout().count();
  if (auto left = ctx.Remaining()) {
    const int64_t ms =
        std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(*left).count());
    budget_ms = budget_ms == 0 ? ms : std::min(budget_ms, ms);
  }
  const std::string method(out.Method);
  std::array<char, CURL_ERROR_SIZE> detail{};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail.data());
  curl_easy_setopt(e, CURLOPT_URL, out.URL.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // the path goes out as it was signed
  // An empty string turns proxies off, including those set in environment variables.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);  // VerifyLeaf decides instead
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  // A resumed session skips the certificate check, so every connection shows its certificate.
  curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &OnSSLContext);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &ex);
  // Requests may run on several threads, so libcurl must not use signals for its timeouts.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(budget_ms));
  curl_easy_setopt(e, CURLOPT_USERAGENT, "vestrion");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers->get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &OnUpload);
  curl_easy_setopt(e, CURLOPT_READDATA, &ex);
  // OnProgress runs only with this switch at 0, and cancellation during a transfer depends on it.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ex);
  SetMethod(e, out);

  const CURLcode rc = ::curl_easy_perform(e);
  // Read before the handle is given back: from then on another request may be using it.
  long status = 0;
  ::curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // A connection whose handshake failed is not kept; the handle itself is reusable.
  transport.Connections().Give(std::move(h));
  ::ERR_clear_error();
  if (rc != CURLE_OK) {
    // The most specific cause comes first. For a refused pin libcurl knows only that the handshake
    // failed, and for a cancelled context only that a callback aborted.
    if (!ex.PinError.empty()) return base::New(ex.PinError);
    if (ctx.Done()) return ctx.Err();
    if (ex.SinkFailed) return base::New("write body failed");
    if (ex.ReadFailed) return base::New("read src failed");
    return base::New(detail[0] != '\0' ? std::string(detail.data()) : std::string(::curl_easy_strerror(rc)));
  }
  Answer answer{.Status = static_cast<int>(status)};
  if (answer.Status >= 400) answer.ErrorText = std::string(base::Trim(ex.ErrorBody));
  return answer;
}

// Prepare is a request to path with the Authorization header and extra, signed over body.
base::Result<Outgoing> Prepare(const Client& c, std::string_view method, std::string_view path,
                               std::string_view signed_body, const Headers& extra,
                               std::string_view content_type) {
  // Later settings win: extra replaces the content type and token set before it, and the signature
  // headers, set last, replace any of the same name in extra.
  Outgoing out{.Method = method, .URL = c.BaseURL + std::string(path)};
  if (!content_type.empty()) out.Headers.Set("Content-Type", std::string(content_type));
  if (!c.Token.empty()) out.Headers.Set("Authorization", "Bearer " + c.Token);
  for (const auto& [name, value] : extra) out.Headers.Set(name, value);
  if (auto signed_ = SignRequest(out.Headers, method, out.URL, c.SigningKey, signed_body); !signed_) {
    // Only an absent key disables signing; the request then goes out with the token alone.
    if (signed_.error().Message() != kSigningDisabled)
      return base::Errorf("nodeauth: sign: %w", signed_.error());
  }
  return out;
}

// Signs and sends the same bytes. A missing body is signed as an empty one and gets no
// Content-Type, while a present but empty body is still labelled as JSON.
base::Result<std::string> Send(const Client& c, const base::Context& ctx, std::string_view method,
                               std::string_view path, std::optional<std::string_view> body, bool bounded) {
  if (!c.HTTP) return base::Errorf("nodeauth: %s %s: %s", method, path, "no transport");
  auto out = Prepare(c, method, path, body.value_or(""), {}, body ? "application/json" : "");
  if (!out) return out.error();
  out->Body = body;
  out->Bounded = bounded;
  std::string answer_body;
  Exchange ex{.Sink = [&](std::string_view data) {
    answer_body.append(data);
    return true;
  }};
  auto answer = Perform(ctx, *c.HTTP, *out, ex);
  if (!answer) return base::Errorf("nodeauth: %s %s: %w", method, path, answer.error());
  if (answer->Status >= 400) {
    return base::Errorf("nodeauth: %s %s: status %d: %s", method, path, answer->Status, answer->ErrorText);
  }
  return answer_body;
}

// FD closes a descriptor when it goes.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }
  // A negative value stands for no descriptor, which is how DownloadFile starts before it opens
  // its file.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

base::Error Errno(std::string_view what, int err) {
  return base::Errorf("%s: %s", what, std::error_code(err, std::generic_category()).message());
}

}  // namespace

// The pin is put in lower case once, here, because VerifyLeaf compares it byte by byte.
Transport::Transport(std::optional<std::string> pin, std::chrono::milliseconds timeout)
    : pin_(pin ? std::optional<std::string>(Lower(*pin)) : std::nullopt),
      timeout_(timeout),
      pool_(std::make_unique<Pool>()) {}

// Defined here, where Pool is a complete type: the header only declares it, and unique_ptr needs
// the full type to delete it.
Transport::~Transport() = default;

std::shared_ptr<Transport> PinnedDialer(std::string_view pin) {
  return std::make_shared<Transport>(std::string(pin), kRequestTimeout);
}

std::shared_ptr<Transport> UnverifiedDialer(std::chrono::milliseconds timeout) {
  return std::make_shared<Transport>(std::nullopt, timeout);
}

Client New(std::string_view base_url, std::string token, std::string_view pin) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return Client{.BaseURL = std::string(base_url), .Token = std::move(token), .HTTP = PinnedDialer(pin)};
}

base::Result<std::string> CanonicalPathOf(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&::curl_url_cleanup)> u(::curl_url(), &::curl_url_cleanup);
  if (!u) return base::New("cannot parse URL");
  const std::string text(url);
  // Dot segments as in /a/../b stay as they are, matching the same option in Perform; otherwise
  // the signed path and the one sent would differ.
  if (::curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    return base::Errorf("cannot parse URL %q", text);
  }
  char* path = nullptr;
  // Decoding turns /a%2Fb/c?d=%20 into /a/b/c. An escape for a byte below 32, such as %00, makes
  // this call fail, so the C string copied below is not cut short.
  if (::curl_url_get(u.get(), CURLUPART_PATH, &path, CURLU_URLDECODE) != CURLUE_OK || path == nullptr) {
    return base::Errorf("cannot read the path of %q", text);
  }
  std::string out(path);
  ::curl_free(path);
  return out;
}

base::Result<std::string> Client::Do(const base::Context& ctx, std::string_view method, std::string_view path,
                                     std::optional<std::string_view> body) const {
  return Send(*this, ctx, method, path, body, true);
}

base::Result<std::string> Client::DoLong(const base::Context& ctx, std::string_view method,
                                         std::string_view path, std::optional<std::string_view> body) const {
  return Send(*this, ctx, method, path, body, false);
}

base::Result<int64_t> Client::DownloadFile(const base::Context& ctx, std::string_view path,
                                           const std::string& out_path, const Headers& extra) const {
  if (!HTTP) return base::Errorf("nodeauth: GET %s: %s", path, "no transport");
  auto out = Prepare(*this, "GET", path, "", extra, "");
  if (!out) return out.error();
  out->Bounded = false;
  FD file(-1);
  int64_t written = 0;
  int open_errno = 0;
  // Runs on the first piece of body, which reaches the sink only below status 400, so a refused
  // download neither creates nor truncates the file. A failure is remembered and the open is not
  // tried again.
  const auto open_out = [&] {
    if (file.get() >= 0 || open_errno != 0) return file.get() >= 0;
    file.reset(::open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) open_errno = errno;
    return file.get() >= 0;
  };
  int write_errno = 0;
  Exchange ex{.Sink = [&](std::string_view data) {
    if (!open_out()) return false;
    while (!data.empty()) {
      // write may take fewer bytes than offered: if 10000 of 16384 are taken, the next round
      // offers the other 6384.
      const ssize_t n = ::write(file.get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        write_errno = errno;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
      written += n;
    }
    return true;
  }};
  auto answer = Perform(ctx, *HTTP, *out, ex);
  // Checked before the answer, because Perform sees a failed open only as a false from the sink
  // and reports it as a plain write failure.
  if (open_errno != 0) return base::Errorf("nodeauth: create out: %w", Errno("open " + out_path, open_errno));
  if (!answer) {
    // Once the file is begun, a failure leaves it as far as it got.
    if (file.get() >= 0) {
      return base::Errorf("nodeauth: write body: %w",
                          write_errno != 0 ? Errno("write " + out_path, write_errno) : answer.error());
    }
    return base::Errorf("nodeauth: GET %s: %w", path, answer.error());
  }
  if (answer->Status >= 400) {
    return base::Errorf("nodeauth: GET %s: status %d: %s", path, answer->Status, answer->ErrorText);
  }
  // An answer without a body does not call the sink, so the empty file is made here and the result
  // is 0.
  if (!open_out()) return base::Errorf("nodeauth: create out: %w", Errno("open " + out_path, open_errno));
  return written;
}

base::Result<void> Client::UploadFile(const base::Context& ctx, std::string_view method,
                                      std::string_view path, const std::string& src_path,
                                      const Headers& extra) const {
  // Lives until the method returns, so the descriptor stays open throughout Perform.
  const FD src(::open(src_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.get() < 0) return base::Errorf("nodeauth: open src: %w", Errno("open " + src_path, errno));
  struct stat st {};
  if (::fstat(src.get(), &st) != 0)
    return base::Errorf("nodeauth: stat src: %w", Errno("stat " + src_path, errno));
  if (!HTTP) return base::Errorf("nodeauth: %s %s: %s", method, path, "no transport");
  // The caller's map is const, so the addition goes to a copy; a value the caller gave under
  // "Expect" is kept.
  Headers headers = extra;
  // A large body waits for no "100 Continue" that the node need not send.
  headers.try_emplace("Expect", "");
  auto out = Prepare(*this, method, path, "", headers, "application/octet-stream");
  if (!out) return out.error();
  out->Bounded = false;
  out->UploadFD = src.get();
  out->UploadSize = st.st_size;
  // The body of an answer below 400 is read and dropped, as only the status matters.
  Exchange ex{.Sink = [](std::string_view) { return true; }};
  auto answer = Perform(ctx, *HTTP, *out, ex);
  if (!answer) return base::Errorf("nodeauth: %s %s: %w", method, path, answer.error());
  if (answer->Status >= 400) {
    return base::Errorf("nodeauth: %s %s: status %d: %s", method, path, answer->Status, answer->ErrorText);
  }
  return {};
}

}  // namespace vestrion::nodeauth
