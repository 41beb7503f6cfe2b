#include "panel/internal/api/archives/urlfetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "panel/internal/http/server/http.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/base/timeutil.h"

namespace vestrion::api::archives {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&::curl_url_cleanup)>;
using EasyHandle = std::unique_ptr<CURL, decltype(&::curl_easy_cleanup)>;

constexpr int kMaxRedirects = 4;
constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr auto kHeaderWait = std::chrono::seconds(60);
constexpr auto kExchangeLimit = std::chrono::minutes(30);
constexpr long kKeepAliveSeconds = 30;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { ::curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (::curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  ::curl_free(out);
  return s;
}

std::string Unbracket(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Exchange is one request and what came back of it.
struct Exchange {
  const base::Context* Ctx = nullptr;
  const FetchOptions* Opts = nullptr;
  std::string StageName;  // the staged file's name, used once a 2xx answer starts
  std::chrono::steady_clock::time_point Start;

  int Status = 0;
  std::string StatusLine;
  std::string Location;
  std::optional<int64_t> Declared;
  bool Gzip = false;
  bool HeadersDone = false;
  base::Error Err;  // our own reason to stop, before curl's
  std::optional<StagedFile> File;
  std::optional<StageQuota> Quota;
  int64_t Bytes = 0;

  void Reset() {
    Status = 0;
    StatusLine.clear();
    Location.clear();
    Declared.reset();
    Gzip = false;
  }
};

// EndOfHeaders decides what the answer's body is for; false stops the transfer.
bool EndOfHeaders(Exchange& x) {
  if (x.Status >= 100 && x.Status < 200) {
    x.Reset();
    return true;
  }
  x.HeadersDone = true;
  if (x.Status < 200 || x.Status > 299) return false;  // a redirect or a failure: no body wanted
  const int64_t cap = x.Opts->Cap;
  if (x.Declared && !x.Gzip && *x.Declared > cap) {
    x.Err = base::Errorf("archive content-length %d exceeds %d-byte cap", *x.Declared, cap);
    return false;
  }
  if (auto made = EnsureDir(x.Opts->StagingDir); !made) {
    x.Err = base::Errorf("stage mkdir: %w", made.error());
    return false;
  }
  auto file = CreateStaged(x.Opts->StagingDir, x.StageName);
  if (!file) {
    x.Err = base::Errorf("stage open: %w", file.error());
    return false;
  }
  x.File.emplace(std::move(*file));
  x.Quota.emplace(x.Opts->StagingDir, x.Opts->Owner, x.Opts->Bounds);
  if (auto ok = x.Quota->Check(); !ok) {
    x.Err = ok.error();
    x.File.reset();
    return false;
  }
  return true;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t len = size * n;
  const std::string_view line = base::Trim(std::string_view(data, len));
  if (line.starts_with("HTTP/")) {
    x.Reset();
    const size_t sp = line.find(' ');
    const std::string_view rest =
        sp == std::string_view::npos ? std::string_view() : base::Trim(line.substr(sp + 1));
    x.Status = std::atoi(std::string(rest.substr(0, 3)).c_str());
    x.StatusLine = std::string(rest);
    if (rest.size() <= 3) {
      x.StatusLine = base::Format("%d %s", x.Status, httpserver::StatusText(x.Status));
    }
    return len;
  }
  if (line.empty()) return EndOfHeaders(x) ? len : 0;
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  const std::string name = base::AsciiLower(base::Trim(line.substr(0, colon)));
  const std::string_view value = base::Trim(line.substr(colon + 1));
  if (name == "location") {
    x.Location = std::string(value);
  } else if (name == "content-length") {
    try {
      x.Declared = std::stoll(std::string(value));
    } catch (const std::exception&) {
      x.Declared.reset();
    }
  } else if (name == "content-encoding") {
    x.Gzip = base::AsciiLower(value) == "gzip";
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto& x = *static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (!x.File) return 0;
  x.Bytes += static_cast<int64_t>(len);
  if (x.Bytes > x.Opts->Cap) {
    x.Err = base::Errorf("archive exceeded %d-byte cap during stream", x.Opts->Cap);
    return 0;
  }
  if (auto w = base::WriteAll(x.File->Fd(), std::string_view(data, len)); !w) {
    x.Err = base::Errorf("stage write: %w", w.error());
    return 0;
  }
  if (auto ok = x.Quota->Wrote(static_cast<int64_t>(len)); !ok) {
    x.Err = ok.error();
    return 0;
  }
  return len;
}

int OnProgress(void* user, curl_off_t /*dltotal*/, curl_off_t /*dlnow*/, curl_off_t /*ultotal*/,
               curl_off_t /*ulnow*/) {
  const auto& x = *static_cast<Exchange*>(user);
  if (x.Ctx->Done()) return 1;
  // The answer's head must come within its wait once connected; the body may take longer.
  return !x.HeadersDone && std::chrono::steady_clock::now() - x.Start > kConnectTimeout + kHeaderWait ? 1 : 0;
}

bool SameSite(std::string_view host, std::string_view first) {
  const std::string h = base::AsciiLower(host), f = base::AsciiLower(first);
  return h == f || (h.size() > f.size() && h.ends_with(f) && h[h.size() - f.size() - 1] == '.');
}

struct Credentials {
  std::string User;
  std::string Pass;
  std::string FirstHost;
};

// RunExchange sends one GET to the URL u holds now.
base::Result<void> RunExchange(Exchange& x, CURLU* u, const Credentials& creds,
                               std::chrono::milliseconds left) {
  const std::string url = Part(u, CURLUPART_URL).value_or("");
  const std::string host = Unbracket(Part(u, CURLUPART_HOST).value_or(""));
  const int port = std::atoi(Part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("0").c_str());
  const auto failed = [&](const base::Error& why) { return base::Errorf("fetch: Get %q: %w", url, why); };
  EasyHandle h(::curl_easy_init(), &::curl_easy_cleanup);
  if (!h) return failed(base::New("cannot start an HTTP request"));
  CURL* e = h.get();
  // The pin outlives the transfer, which ends within this call.
  auto pin = netguard::CurlPin::Pin(e, host, port, {.Resolve = x.Opts->Resolve, .Dial = x.Opts->Dial});
  if (!pin) return failed(pin.error());
  std::array<char, CURL_ERROR_SIZE> detail{};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail.data());
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_USERAGENT, std::string(kFetchUserAgent).c_str());
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
  if ((!creds.User.empty() || !creds.Pass.empty()) && SameSite(host, creds.FirstHost)) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, creds.User.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, creds.Pass.c_str());
  }
  x.Start = std::chrono::steady_clock::now();
  const CURLcode rc = ::curl_easy_perform(e);
  if (x.Err) return x.Err;
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && x.HeadersDone)) return {};
  if (x.Ctx->Done()) return failed(x.Ctx->Err());
  if (rc == CURLE_COULDNT_CONNECT && detail[0] == '\0') return failed(base::New("connection refused"));
  return failed(base::New(detail[0] != '\0' ? std::string(detail.data()) : ::curl_easy_strerror(rc)));
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

std::string RedactedURL(std::string_view url) {
  GlobalInit();
  UrlHandle u(::curl_url(), &::curl_url_cleanup);
  const std::string text(url);
  if (!u || ::curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return text.find('@') == std::string::npos ? text : std::string();
  }
  ::curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  return Part(u.get(), CURLUPART_URL).value_or("");
}

base::Result<Fetched> StageArchiveFromURL(const base::Context& ctx, std::string_view url,
                                          std::string_view basic_user, std::string_view basic_pass,
                                          const FetchOptions& opts) {
  if (url.empty()) return base::New("url is required");
  GlobalInit();
  UrlHandle u(::curl_url(), &::curl_url_cleanup);
  if (!u) return base::New("invalid url: cannot parse");
  const std::string text(url);
  if (const CURLUcode rc = ::curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return base::Errorf("invalid url: %s", ::curl_url_strerror(rc));
  }
  const std::string scheme = Part(u.get(), CURLUPART_SCHEME).value_or("");
  if (scheme != "http" && scheme != "https")
    return base::Errorf("only http/https urls supported, got %q", scheme);
  const Credentials creds{.User = std::string(basic_user),
                          .Pass = std::string(basic_pass),
                          .FirstHost = Unbracket(Part(u.get(), CURLUPART_HOST).value_or(""))};
  std::string name = BaseName(Part(u.get(), CURLUPART_PATH, CURLU_URLDECODE).value_or(""));
  if (name.empty() || name == "/" || name == ".") name = "fetched.tar.gz";
  const auto deadline = std::chrono::steady_clock::now() + kExchangeLimit;

  for (int redirects = 0;; ++redirects) {
    Exchange x{.Ctx = &ctx, .Opts = &opts};
    x.StageName = base::Format("import-url-%d-%d-%s", opts.Owner, base::Time::Now().Unix(), name);
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (auto ctx_left = ctx.Remaining()) {
      left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(*ctx_left));
    }
    if (auto ran = RunExchange(x, u.get(), creds, left); !ran) return ran.error();
    if (IsRedirect(x.Status) && !x.Location.empty()) {
      const std::string from = Part(u.get(), CURLUPART_URL).value_or("");
      if (redirects == kMaxRedirects) return base::Errorf("fetch: Get %q: too many redirects", x.Location);
      if (const CURLUcode rc =
              ::curl_url_set(u.get(), CURLUPART_URL, x.Location.c_str(), CURLU_NON_SUPPORT_SCHEME);
          rc != CURLUE_OK) {
        return base::Errorf("fetch: Get %q: invalid redirect: %s", x.Location, ::curl_url_strerror(rc));
      }
      const std::string next = Part(u.get(), CURLUPART_SCHEME).value_or("");
      if (next != "http" && next != "https") {
        return base::Errorf("fetch: Get %q: redirect to non-http scheme %q rejected", from, next);
      }
      continue;
    }
    if (x.Status < 200 || x.Status > 299) return base::Errorf("server returned %s", x.StatusLine);
    if (!x.File) return base::New("stage open: no file");
    if (auto closed = x.File->Close(); !closed) return base::Errorf("stage close: %w", closed.error());
    if (x.Bytes == 0) return base::New("server returned an empty body");
    if (auto ok = x.Quota->Check(); !ok) return ok.error();
    return Fetched{.File = std::move(*x.File), .Bytes = x.Bytes};
  }
}

}  // namespace vestrion::api::archives
