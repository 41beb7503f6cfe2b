/*
 * Takes a connection string apart from the right: the last slash cuts off the database name, the
 * last "@" before it ends the credentials, and the rest is a network with an optional address in
 * parentheses. ParseDSN makes these cuts and handles unix sockets itself; for tcp it passes the
 * address to ParseTCPAddress, which fills in host and port or their defaults.
 */
#include "panel/internal/services/dbwatcher/dsn.h"

#include "pkg/base/error.h"
#include "pkg/base/parseint.h"

namespace vestrion::dbwatcher {
namespace {

constexpr std::string_view kDefaultHost = "127.0.0.1";
constexpr uint16_t kDefaultPort = 3306;

base::Result<void> ParseTCPAddress(std::string_view addr, DSN& dsn) {
  std::string_view host = addr;
  std::string_view port;
  if (addr.starts_with('[')) {  // [v6]:port
    const size_t close = addr.find(']');
    if (close == std::string_view::npos) return base::Errorf("invalid DSN: bad address %q", addr);
    host = addr.substr(1, close - 1);
    // For "[::1]:3307" this is ":3307"; for "[::1]" it is empty and the default port stays.
    const std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) return base::Errorf("invalid DSN: bad address %q", addr);
      port = rest.substr(1);
    }
  } else if (const size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  dsn.Host = host.empty() ? std::string(kDefaultHost) : std::string(host);
  dsn.Port = kDefaultPort;
  if (!port.empty()) {
    const auto number = base::ParseInt<uint16_t>(port);
    if (!number || *number == 0) return base::Errorf("invalid DSN: bad port %q", port);
    dsn.Port = *number;
  }
  return {};
}

}  // namespace

base::Result<DSN> ParseDSN(std::string_view text) {
  // Searching from the end leaves the slashes of a socket path inside the address.
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) {
    return base::New("invalid DSN: missing the slash separating the database name");
  }
  DSN dsn;
  std::string_view db = text.substr(slash + 1);
  if (db.find('?') != std::string_view::npos) return base::New("invalid DSN: parameters are not supported");
  dsn.DBName = db;

  std::string_view head = text.substr(0, slash);
  if (const size_t at = head.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = head.substr(0, at);
    const size_t colon = credentials.find(':');
    // The first colon ends the user, so "a:b:c" gives user "a" and password "b:c". Without a
    // colon, substr takes the whole text as the user.
    dsn.User = credentials.substr(0, colon);
    if (colon != std::string_view::npos) dsn.Password = credentials.substr(colon + 1);
    head.remove_prefix(at + 1);
  }

  std::string_view net = head;
  std::string_view addr;
  if (const size_t open = head.find('('); open != std::string_view::npos) {
    if (!head.ends_with(')'))
      return base::New("invalid DSN: network address not terminated (missing closing brace)");
    net = head.substr(0, open);
    // The 2 stands for the two parentheses: "tcp(h:1)" has 8 characters with "(" at 3, leaving 3
    // for "h:1".
    addr = head.substr(open + 1, head.size() - open - 2);
  }
  if (net.empty() || net == "tcp") {
    if (auto r = ParseTCPAddress(addr, dsn); !r) return r.error();
    return dsn;
  }
  if (net == "unix") {
    if (addr.empty()) return base::New("invalid DSN: unix socket path is missing");
    dsn.Socket = addr;
    return dsn;
  }
  return base::Errorf("invalid DSN: unknown network %q", net);
}

}  // namespace vestrion::dbwatcher
