// The password-check daemon: sshd's PAM stack runs the password helper, which cannot read the
// panel database itself and asks here over a unix socket, one request per connection:
//
//   client: "AUTH\n<user>\n<password>\n"
//   daemon: "OK\n" | "NO\n" | "BAD\n" | "RATELIMIT\n", then it closes the connection.
//
// Only hosting accounts pass: the account row must have the role "user" and a uid in the
// hosting range, and the Linux user of that name must have the same uid and belong to the
// hosting group. The hook heads sshd's stack for every Linux user, so without this a Linux
// user named like a panel administrator would log in with the administrator's password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/host/hostuser/hostuser.h"
#include "agent/server/authd/buckets.h"
#include "pkg/base/context.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/timeutil.h"

namespace vestrion::agent::authd {

inline constexpr std::string_view kDefaultSocketPath = "/run/vestrion/authd.sock";
inline constexpr uint32_t kFirstHostingUID = 20000;

// HostUser is what the host's user database says about a login name.
using HostUser = hostuser::HostUser;

// LookupHostUser reads the host's user and group database (NSS); nullopt when no such user.
std::optional<HostUser> LookupHostUser(const std::string& name);

struct Config {
  std::string SocketPath;  // empty: kDefaultSocketPath
  std::string DBPath;      // the panel database, opened read-only per request; required
  base::Logger Logger = base::Logger::Discard();
  // Seams; empty or null: the real ones.
  const base::Clock* Clock = nullptr;
  std::function<std::optional<uint32_t>(int fd)> PeerUID;
  std::function<std::optional<HostUser>(const std::string&)> HostUsers;
  size_t MaxBuckets = 65536;  // per table
};

class Server {
 public:
  explicit Server(Config cfg);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Run serves until ctx ends, then waits for the connections in progress (each bounded by
  // its deadline) and returns without error. Start-up failures are returned.
  base::Result<void> Run(const base::Context& ctx);

 private:
  struct Verdict {
    bool OK = false;
    std::string_view Reason;
  };

  void HandleConn(base::UniqueFd fd);
  Verdict Verify(const std::string& user, const std::string& password) const;
  bool AllowPeer(uint32_t uid);
  bool AllowUser(const std::string& user);

  Config cfg_;
  base::SystemClock system_clock_;
  const base::Clock& clock_;

  std::mutex rate_mu_;  // guards the two tables below, never held over I/O or hashing
  Buckets peer_rate_;
  Buckets user_rate_;
};

}  // namespace vestrion::agent::authd
