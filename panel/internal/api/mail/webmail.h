// Webmail sign-on: the one-time tokens that let a browser into a mailbox's webmail, and the
// panel's own login to the host's webmail as that mailbox through the mail server's master
// user, whose session cookies the browser then takes over.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"

namespace vestrion::httpclient {
class Client;
}

namespace vestrion::api::mail {

inline constexpr auto kWebmailTokenLife = std::chrono::seconds(60);
// kWebmailMasterSuffix turns a mailbox address into the master user's login for it.
inline constexpr std::string_view kWebmailMasterSuffix = "*vestrion-master";
// kWebmailBase is the address of the panel's login to the webmail: its client takes every
// request to the webmail's own socket, so the host here names no server.
inline constexpr std::string_view kWebmailBase = "http://localhost";

// WebmailTokens is the process's store of sign-on tokens, in memory only. A token works once
// and for a minute; presenting it removes it, whether it was still good or not.
class WebmailTokens {
 public:
  // clock may be empty: the system's clock.
  explicit WebmailTokens(std::shared_ptr<const base::Clock> clock);

  // Put issues a token for address (48 lower-case hex characters) and drops the expired ones.
  base::Result<std::string> Put(const std::string& address);
  // Consume gives the token's address, none when it is unknown or has expired.
  std::optional<std::string> Consume(std::string_view token);
  // Size counts the tokens held, expired ones included.
  size_t Size() const;

 private:
  struct Entry {
    std::string Address;
    base::Time ExpiresAt;
  };
  base::Time Now() const;

  const std::shared_ptr<const base::Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> tokens_;
};

struct WebmailCookie {
  std::string Name;
  std::string Value;
};

// WebmailLogin signs in to the webmail at base, with host as its Host header, as user with
// password through client, and gives the session cookies the webmail set. The client's channel
// is the panel's own, so cookies marked Secure count as they would over TLS.
struct WebmailLoginRequest {
  std::string Base;
  std::string Host;
  std::string User;
  std::string Password;
};
base::Result<std::vector<WebmailCookie>> WebmailServerLogin(const base::Context& ctx,
                                                            httpclient::Client& client,
                                                            const WebmailLoginRequest& req);

// ExtractLoginToken is the value of the login form's hidden "_token" field, as it stands in the
// page; empty when the page has none.
std::string ExtractLoginToken(std::string_view page);

}  // namespace vestrion::api::mail
