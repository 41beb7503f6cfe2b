// The echo service ask, over libcurl.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>

#include "panel/internal/publicip/publicip.h"
#include "pkg/base/strings.h"

namespace vestrion::publicip {
namespace {

// Nothing longer than this is an address; the rest of an answer is not read.
constexpr size_t kMaxAnswer = 64;

// State shared by the two curl callbacks. The context is borrowed and has to outlive the transfer.
struct Transfer {
  std::string body;
  const base::Context* ctx = nullptr;
};

// Keeps at most kMaxAnswer bytes, so the subtraction below cannot wrap. With 40 bytes stored and
// 30 arriving, 24 are appended, the size reaches 64 and 0 is returned, which curl reports as
// CURLE_WRITE_ERROR.
size_t OnData(char* data, size_t size, size_t nmemb, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * nmemb;
  t->body.append(data, std::min(n, kMaxAnswer - t->body.size()));
  // Returning less than n stops the transfer once enough has arrived.
  return t->body.size() >= kMaxAnswer ? 0 : n;
}

// A nonzero return makes curl abort, so a cancelled context ends the transfer before the timeout
// does.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// The buffer has the size of an IPv6 address, the larger of the two forms. inet_pton takes the
// whole string, so text after an address makes it fail.
bool IsIP(const std::string& s) {
  std::array<unsigned char, sizeof(in6_addr)> buf{};
  return ::inet_pton(AF_INET, s.c_str(), buf.data()) == 1 ||
         ::inet_pton(AF_INET6, s.c_str(), buf.data()) == 1;
}

}  // namespace

base::Result<std::string> Resolver::externalPublicIP(const base::Context& parent) const {
  auto [ctx, cancel] = base::WithTimeout(parent, timeout_);
  const std::unique_ptr<CURL, decltype(&::curl_easy_cleanup)> h(::curl_easy_init(), &::curl_easy_cleanup);
  if (!h) return base::Errorf("public ip: cannot start an HTTP request");
  Transfer t{.ctx = &ctx};
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining().value_or(timeout_));
  curl_easy_setopt(h.get(), CURLOPT_URL, echo_url_.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  // Zero would mean no timeout at all to curl, hence the floor of 1 ms when the time left has run
  // out.
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
  curl_easy_setopt(h.get(), CURLOPT_USERAGENT, "vestrion");
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &t);
  // Curl calls the progress function only while NOPROGRESS is off.
  curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &t);
  const CURLcode rc = curl_easy_perform(h.get());
  // OnData's own stop looks like a write error, so it is told apart by the full buffer and goes on
  // to the status and address checks.
  const bool cut_short = rc == CURLE_WRITE_ERROR && t.body.size() >= kMaxAnswer;
  if (rc != CURLE_OK && !cut_short) {
    // The context is asked first, so that a cancellation or deadline is reported as such and not
    // as curl's abort text.
    if (ctx.Done()) return base::Errorf("public ip: get %s: %w", echo_url_, ctx.Err());
    return base::Errorf("public ip: get %s: %s", echo_url_, curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return base::Errorf("public ip: echo service answered status %d", status);
  std::string text(base::Trim(t.body));
  if (!IsIP(text)) return base::Errorf("public ip: echo service answered %q, not an IP address", text);
  return text;
}

}  // namespace vestrion::publicip
