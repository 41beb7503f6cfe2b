/*
 * Sends HTTPS requests through libcurl and collects each answer in memory. Do creates a new curl
 * handle and a Transfer on its stack per request, and blocks the calling thread until the transfer
 * ends. The body and header callbacks fill the Transfer's response while the progress callback
 * watches the caller's context. A callback ends the transfer through its return value, and Do then
 * works out from the context and the Transfer which error to report. Between calls the client
 * keeps only its options.
 */
#include "panel/internal/acme/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>

#include "pkg/base/strings.h"

namespace vestrion::acme {
namespace {

struct Transfer {
  const base::Context* Ctx = nullptr;
  size_t MaxBody = 0;
  bool TooLong = false;
  HttpResponse Resp;
};

size_t OnBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  // Checked before appending, so the body never grows past the limit. With a limit of 10 and 8
  // bytes held, 2 more are taken and 3 are refused.
  if (t->Resp.Body.size() + n > t->MaxBody) {
    // libcurl reports the short return as a mere write error; the flag lets Do name the real
    // cause.
    t->TooLong = true;
    return 0;  // stops the transfer
  }
  t->Resp.Body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  const std::string_view line(data, n);
  // A new status line (after a 100 Continue) starts a new set of headers.
  if (line.starts_with("HTTP/")) {
    t->Resp.Headers.clear();
    return n;
  }
  const size_t colon = line.find(':');
  // The blank line that ends the headers comes through here too. It has to return n, since any
  // other count aborts the transfer.
  if (colon == std::string_view::npos) return n;
  t->Resp.Headers.emplace_back(base::AsciiLower(base::Trim(line.substr(0, colon))),
                               std::string(base::Trim(line.substr(colon + 1))));
  return n;
}

// A non-zero return makes libcurl abort, which lets a cancelled context end a transfer that is
// waiting for data.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->Ctx->Done() ? 1 : 0;
}

using Easy = std::unique_ptr<CURL, decltype(&::curl_easy_cleanup)>;
using Slist = std::unique_ptr<curl_slist, decltype(&::curl_slist_free_all)>;

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (k == name) return v;
  }
  return "";
}

CurlHttpClient::CurlHttpClient(CurlOptions opts) : opts_(std::move(opts)) {
  ::curl_global_init(CURL_GLOBAL_DEFAULT);
}

CurlHttpClient::~CurlHttpClient() {
  ::curl_global_cleanup();
}

base::Result<HttpResponse> CurlHttpClient::Do(const base::Context& ctx, const HttpRequest& req) {
  if (ctx.Done()) return base::Errorf("%s %s: %w", req.Method, req.URL, ctx.Err());
  const Easy h(::curl_easy_init(), &::curl_easy_cleanup);
  if (!h) return base::Errorf("%s %s: cannot start an HTTP request", req.Method, req.URL);
  Transfer t{.Ctx = &ctx, .MaxBody = opts_.MaxBody};

  curl_slist* raw_headers = nullptr;
  if (!req.ContentType.empty())
    raw_headers = ::curl_slist_append(raw_headers, ("Content-Type: " + req.ContentType).c_str());
  if (!req.Accept.empty()) raw_headers = ::curl_slist_append(raw_headers, ("Accept: " + req.Accept).c_str());
  // libcurl keeps only a pointer to the list, so it must live until the transfer is over.
  const Slist headers(raw_headers, &::curl_slist_free_all);

  auto budget = opts_.RequestTimeout;
  if (auto left = ctx.Remaining()) {
    // The shorter bound wins: a 30 s limit with 12 s left in the context gives 12 s.
    budget = std::min(budget, std::chrono::duration_cast<std::chrono::milliseconds>(*left));
  }
  CURL* e = h.get();
  std::array<char, CURL_ERROR_SIZE> detail{};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail.data());
  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts_.CABundle.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts_.CABundle.c_str());
  // Keeps libcurl from using signals for its timeouts, which is not workable with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Zero would mean no timeout to libcurl, so a remainder of 0.4 ms, cut to 0 by the cast, becomes
  // 1.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, budget.count())));
  curl_easy_setopt(e, CURLOPT_USERAGENT, opts_.UserAgent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  // Progress reporting is off by default, and OnProgress would then never be called.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  if (req.Method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.Method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl does not copy the body, so req must stay unchanged during the call. The explicit
    // size lets it contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  }

  const CURLcode rc = ::curl_easy_perform(e);
  if (rc != CURLE_OK) {
    // Asked first, because a cancelled or expired context reaches this point as an ordinary curl
    // error. Wrapping ctx.Err() lets the caller recognise it.
    if (ctx.Done()) return base::Errorf("%s %s: %w", req.Method, req.URL, ctx.Err());
    if (t.TooLong)
      return base::Errorf("%s %s: answer longer than %d bytes", req.Method, req.URL, opts_.MaxBody);
    // The error buffer says more than the code's text ("SSL certificate problem: ...").
    const std::string why =
        detail[0] != '\0' ? std::string(detail.data()) : std::string(::curl_easy_strerror(rc));
    return base::Errorf("%s %s: %s", req.Method, req.URL, why);
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &t.Resp.Status);
  return std::move(t.Resp);
}

}  // namespace vestrion::acme
