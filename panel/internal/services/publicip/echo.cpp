// The echo service ask.
#include <arpa/inet.h>

#include <array>

#include "panel/internal/services/publicip/publicip.h"
#include "pkg/base/strings.h"
#include "pkg/httpclient/httpclient.h"

namespace vestrion::publicip {
namespace {

// Nothing longer than this is an address with the blanks around it.
constexpr size_t kMaxAnswer = 64;

// inet_pton takes a complete numeric address with nothing around it, so the text must be trimmed
// first. The buffer is sized for IPv6, which also holds the four bytes of an IPv4 address; the
// parsed bytes are dropped.
bool IsIP(const std::string& s) {
  std::array<unsigned char, sizeof(in6_addr)> buf{};
  return ::inet_pton(AF_INET, s.c_str(), buf.data()) == 1 ||
         ::inet_pton(AF_INET6, s.c_str(), buf.data()) == 1;
}

}  // namespace

base::Result<std::string> Resolver::ExternalPublicIP(const base::Context& ctx) const {
  httpclient::CurlClient client(
      {.Protocols = "http,https",
       .RequestTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout_),
       .MaxBody = kMaxAnswer,
       .MaxRedirects = 10});
  auto resp = client.Do(ctx, {.Method = "GET", .URL = echo_url_});
  if (!resp) return base::Errorf("public ip: %w", resp.error());
  if (resp->Status != 200) return base::Errorf("public ip: echo service answered status %d", resp->Status);
  std::string text(base::Trim(resp->Body));
  if (!IsIP(text)) return base::Errorf("public ip: echo service answered %q, not an IP address", text);
  return text;
}

}  // namespace vestrion::publicip
