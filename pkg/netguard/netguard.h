// Connections to servers that users name (an archive's URL, a migration source's host): the
// panel must not be made to reach itself, the host's other services or the internal network.
// A name is resolved once and refused when any of its addresses is internal, and the
// connection goes to the address that passed, so that a second lookup cannot answer otherwise.
//
//   auto pin = netguard::CurlPin::Pin(easy, host, port);   // before curl_easy_perform
//   if (!pin) return pin.error();   // "refusing to connect to private/link-local <host> (<ip>)"
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/result.h"

namespace vestrion::netguard {

// IsUnsafeIP reports whether a connection must not go to the address (text form, brackets and
// a zone allowed): unspecified, loopback, private, shared, link-local, multicast and reserved
// ranges, and an IPv6 address that carries such an IPv4 address. Text that is no address is
// unsafe.
bool IsUnsafeIP(std::string_view addr);

// Resolver gives every address of a host name, in the order to try them.
using Resolver = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;
// Redirect turns the vetted address and port into the address and port actually dialled.
using Redirect = std::function<std::pair<std::string, int>(const std::string& addr, int port)>;

// Seams stand in for the system's resolver and for where a connection lands. They are set by
// tests alone, to reach a server on loopback under an address that passes the check; the
// panel leaves them empty, and nothing a user or a stored record holds reaches them.
struct Seams {
  Resolver Resolve;  // empty: the system's resolver
  Redirect Dial;     // empty: the vetted address itself
};

// SystemResolve gives the IPv4 and IPv6 addresses of host from the system's resolver, each
// once; a literal address gives itself.
base::Result<std::vector<std::string>> SystemResolve(const std::string& host);

// The causes of a refused host that callers tell apart; Vet's errors wrap them under their
// own text.
inline const base::Error ErrNoAddress = base::Sentinel("host name does not resolve");
inline const base::Error ErrInternalAddress = base::Sentinel("host name leads into the internal network");

// Vet resolves host (resolve, else the system's resolver) and gives the one address to
// connect to. One unsafe address refuses the host even beside public ones. Errors:
// "resolve <host>: <cause>", "refusing to connect to private/link-local <host> (<address>)"
// naming the first unsafe address, "no public IP for <host>".
base::Result<std::string> Vet(const std::string& host, const Resolver& resolve = {});

// CurlPin keeps one curl transfer on one vetted address: curl takes host:port to be that
// address (no lookup of its own), its socket callback refuses any other, and no proxy is used.
// The pin must outlive the transfer.
class CurlPin {
 public:
  // Pin vets host and sets easy up to connect to it at port (the URL's).
  static base::Result<std::unique_ptr<CurlPin>> Pin(CURL* easy, std::string_view host, int port,
                                                    const Seams& seams = {});
  ~CurlPin();
  CurlPin(const CurlPin&) = delete;
  CurlPin& operator=(const CurlPin&) = delete;

  // Address is the vetted address the transfer connects to.
  const std::string& Address() const { return vetted_; }

 private:
  CurlPin(std::string vetted, Redirect dial) : vetted_(std::move(vetted)), dial_(std::move(dial)) {}
  static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* addr);

  const std::string vetted_;
  const Redirect dial_;
  curl_slist* resolve_ = nullptr;  // host:port:address, owned
};

}  // namespace vestrion::netguard
