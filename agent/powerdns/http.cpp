/*
 * Sends one HTTP request per call on a fresh libcurl handle and returns the status with the whole
 * body held in memory. While curl_easy_perform blocks, libcurl calls OnData to collect the body
 * and OnProgress to watch the context; both reach the call's own Transfer through a user pointer.
 * A call changes no member of the client.
 */
#include "agent/powerdns/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace vestrion::agent::powerdns {
namespace {

struct Transfer {
  std::string body;
  const base::Context* ctx = nullptr;
};

// libcurl takes any other return value than the byte count as a write error and ends the transfer.
size_t OnData(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->body.append(data, size * nmemb);
  return size * nmemb;
}

// A nonzero return makes libcurl abort, which Do sees as a failed perform with the context done.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

using Easy = std::unique_ptr<CURL, decltype(&::curl_easy_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&::curl_slist_free_all)>;

}  // namespace

// libcurl's global state is set up here, before requests run on several threads at once;
// it counts its users.
CurlClient::CurlClient(std::chrono::milliseconds timeout) : timeout_(timeout) {
  ::curl_global_init(CURL_GLOBAL_DEFAULT);
}

CurlClient::~CurlClient() {
  ::curl_global_cleanup();
}

base::Result<HTTPResponse> CurlClient::Do(const base::Context& parent, const HTTPRequest& req) {
  auto [ctx, cancel] = base::WithTimeout(parent, timeout_);
  const Easy h(::curl_easy_init(), &::curl_easy_cleanup);
  if (!h) return base::Errorf("http: cannot start a request");

  HeaderList headers(nullptr, &::curl_slist_free_all);
  for (const auto& [name, value] : req.Headers) {
    const std::string line = name + ": " + value;
    // On failure the old list is untouched and headers still frees it. On success headers must let
    // go of the old list first, or reset would free nodes that grown contains.
    curl_slist* grown = ::curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return base::Errorf("http: cannot build the request headers");
    (void)headers.release();
    headers.reset(grown);
  }

  Transfer t{.ctx = &ctx};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining().value_or(timeout_));
  curl_easy_setopt(h.get(), CURLOPT_URL, req.URL.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // The path is sent as built: a zone name escaped into it must not be reinterpreted.
  curl_easy_setopt(h.get(), CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, req.Method.c_str());
  if (!req.Body.empty()) {
    // libcurl keeps only this pointer, so req.Body must stay unchanged until perform returns. The
    // explicit size lets a body contain zero bytes.
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, req.Body.data());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
  }
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  // Zero would mean no timeout to libcurl, so a deadline already reached becomes 1 ms.
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
  curl_easy_setopt(h.get(), CURLOPT_USERAGENT, "vestrion-agent");
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
  // libcurl calls the progress function only while this option is 0.
  curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &t);

  const CURLcode rc = ::curl_easy_perform(h.get());
  if (rc != CURLE_OK) {
    if (ctx.Done()) return base::Errorf("%s %s: %w", req.Method, req.URL, ctx.Err());
    return base::Errorf("%s %s: %s", req.Method, req.URL, ::curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  return HTTPResponse{.Status = static_cast<int>(status), .Body = std::move(t.body)};
}

}  // namespace vestrion::agent::powerdns
