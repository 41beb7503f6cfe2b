/*
 * Sends one HTTP request per call through libcurl and gathers the answer in memory. Do sets up a
 * fresh handle, derives its time limit from the options and the context, and blocks while libcurl
 * feeds the header, body and progress callbacks, which share one Transfer. The callbacks can stop
 * the transfer early, and Do then works out the cause: the context, the size bound or the
 * transport. Calls share nothing but the options.
 */
#include "pkg/httpclient/httpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>

#include "pkg/base/strings.h"

namespace vestrion::httpclient {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return base::AsciiLower(x) == base::AsciiLower(y); });
}

std::string Find(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return "";
}

// Lives on Do's stack and reaches the callbacks as their user pointer, so it is valid just for the
// one transfer.
struct Transfer {
  const base::Context* Ctx = nullptr;
  size_t MaxBody = 0;
  bool TooLong = false;
  Response Resp;
};

size_t OnBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  // Checked before appending, so Body never grows past MaxBody; an answer of exactly that size
  // still passes.
  if (t->Resp.Body.size() + n > t->MaxBody) {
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
  // A new status line (after a 100 Continue or a redirect) starts a new set of headers.
  if (line.starts_with("HTTP/")) {
    t->Resp.Headers.clear();
    return n;
  }
  const size_t colon = line.find(':');
  // The blank line that ends the headers has no colon. It still has to be reported as consumed, or
  // libcurl would fail the transfer.
  if (colon == std::string_view::npos) return n;
  t->Resp.Headers.emplace_back(base::AsciiLower(base::Trim(line.substr(0, colon))),
                               std::string(base::Trim(line.substr(colon + 1))));
  return n;
}

// A non-zero answer makes libcurl abort, which is how a cancelled context ends a running request.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->Ctx->Done() ? 1 : 0;
}

using Easy = std::unique_ptr<CURL, decltype(&::curl_easy_cleanup)>;
using Slist = std::unique_ptr<curl_slist, decltype(&::curl_slist_free_all)>;

base::Result<Slist> BuildHeaders(const HeaderList& headers) {
  Slist list(nullptr, &::curl_slist_free_all);
  for (const auto& [name, value] : headers) {
    const std::string line = name + ": " + value;
    curl_slist* grown = ::curl_slist_append(list.get(), line.c_str());
    // A failed append leaves the old list intact, and Slist still frees it.
    if (grown == nullptr) return base::Errorf("cannot build the request headers");
    (void)list.release();  // curl_slist_append extended the list in place
    // Without the release, this reset would free the very nodes that grown points to.
    list.reset(grown);
  }
  return list;
}

void SetMethod(CURL* e, const Request& req) {
  if (req.Method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    return;
  }
  if (req.Method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else if (req.Method != "GET") {
    // Only the verb is replaced, so a PUT whose body is set below still goes out as PUT.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  }
  if (req.Method == "POST" || !req.Body.empty()) {
    // libcurl does not copy these bytes, so req must outlive the transfer. The explicit size lets
    // a body contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  }
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  return Find(Headers, name);
}

std::string Response::Header(std::string_view name) const {
  return Find(Headers, name);
}

CurlClient::CurlClient(CurlOptions opts) : opts_(std::move(opts)) {
  ::curl_global_init(CURL_GLOBAL_DEFAULT);
}

CurlClient::~CurlClient() {
  ::curl_global_cleanup();
}

base::Result<Response> CurlClient::Do(const base::Context& ctx, const Request& req) {
  if (ctx.Done()) return base::Errorf("%s %s: %w", req.Method, req.URL, ctx.Err());
  const Easy h(::curl_easy_init(), &::curl_easy_cleanup);
  if (!h) return base::Errorf("%s %s: cannot start an HTTP request", req.Method, req.URL);
  auto headers = BuildHeaders(req.Headers);
  if (!headers) return base::Errorf("%s %s: %w", req.Method, req.URL, headers.error());

  // The shorter limit wins: with 30000 ms in the options and 5000 ms left in the context, the
  // budget is 5000 and context_bound is true.
  auto budget = opts_.RequestTimeout;
  bool context_bound = false;  // the context's deadline, not the client's own bound, limits it
  if (auto left = ctx.Remaining()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*left);
    context_bound = ms <= budget;
    budget = std::min(budget, ms);
  }
  Transfer t{.Ctx = &ctx, .MaxBody = opts_.MaxBody};
  CURL* e = h.get();
  std::array<char, CURL_ERROR_SIZE> detail{};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, detail.data());
  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, opts_.Protocols.c_str());
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, opts_.Protocols.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, opts_.MaxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, opts_.MaxRedirects);
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, opts_.PathAsIs ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, opts_.VerifyPeer ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, opts_.VerifyPeer ? 2L : 0L);
  if (!opts_.CABundle.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts_.CABundle.c_str());
  if (!opts_.UnixSocket.empty()) curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, opts_.UnixSocket.c_str());
  // Keeps libcurl from using signals for its timeouts, which matters when several threads share
  // the client.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // libcurl reads 0 as no limit, so a used-up budget is raised to 1 ms.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, budget.count())));
  curl_easy_setopt(e, CURLOPT_USERAGENT, opts_.UserAgent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers->get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  // The progress callback runs only when this is switched off.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  SetMethod(e, req);

  const CURLcode rc = ::curl_easy_perform(e);
  if (rc != CURLE_OK) {
    // The context is asked first, because an abort from OnProgress would otherwise look like a
    // libcurl failure.
    if (ctx.Done()) return base::Errorf("%s %s: %w", req.Method, req.URL, ctx.Err());
    // libcurl's timer can end the transfer a moment before the context sees its deadline.
    if (rc == CURLE_OPERATION_TIMEDOUT && context_bound)
      return base::Errorf("%s %s: %w", req.Method, req.URL, base::ErrDeadlineExceeded);
    if (t.TooLong)
      return base::Errorf("%s %s: answer longer than %d bytes", req.Method, req.URL, opts_.MaxBody);
    // The error buffer says more than the code's text ("SSL certificate problem: ...").
    const std::string why =
        detail[0] != '\0' ? std::string(detail.data()) : std::string(::curl_easy_strerror(rc));
    return base::Error::WithCauses(base::Format("%s %s: %s", req.Method, req.URL, why), {ErrTransport});
  }
  // After redirects this is the status of the last answer, matching the headers that OnHeader
  // kept.
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.Resp.Status = static_cast<int>(status);
  return std::move(t.Resp);
}

}  // namespace vestrion::httpclient
