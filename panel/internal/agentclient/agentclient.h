// The panel's seam to the agent: one interface per handler group of methods.inc, each in its
// own header (accounts.h, web.h, ...) with one operation per agent method of that group that
// the panel may call, and Interface, their union with Close. Everything in the panel that
// acts on the host holds an Interface, or the one group interface it uses; Client is the
// implementation over the agent's RPC socket, and a backend that serves one group (a
// dedicated mail node) implements that group's alone.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "panel/internal/agentclient/accounts.h"   // IWYU pragma: export
#include "panel/internal/agentclient/backups.h"    // IWYU pragma: export
#include "panel/internal/agentclient/core.h"       // IWYU pragma: export
#include "panel/internal/agentclient/cron.h"       // IWYU pragma: export
#include "panel/internal/agentclient/crowdsec.h"   // IWYU pragma: export
#include "panel/internal/agentclient/databases.h"  // IWYU pragma: export
#include "panel/internal/agentclient/dns.h"        // IWYU pragma: export
#include "panel/internal/agentclient/files.h"      // IWYU pragma: export
#include "panel/internal/agentclient/mail.h"       // IWYU pragma: export
#include "panel/internal/agentclient/malware.h"    // IWYU pragma: export
#include "panel/internal/agentclient/metrics.h"    // IWYU pragma: export
#include "panel/internal/agentclient/opendkim.h"   // IWYU pragma: export
#include "panel/internal/agentclient/phpini.h"     // IWYU pragma: export
#include "panel/internal/agentclient/roundcube.h"  // IWYU pragma: export
#include "panel/internal/agentclient/rspamd.h"     // IWYU pragma: export
#include "panel/internal/agentclient/ssh.h"        // IWYU pragma: export
#include "panel/internal/agentclient/waf.h"        // IWYU pragma: export
#include "panel/internal/agentclient/web.h"        // IWYU pragma: export
#include "panel/internal/agentclient/wordpress.h"  // IWYU pragma: export
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/catalogue.h"
#include "pkg/rpc/messages_fwd.h"

namespace vestrion::rpc {
class Client;
}

namespace vestrion::agentclient {

// Interface is the whole seam: every group's operations, and Close.
class Interface : public AccountsInterface,
                  public BackupsInterface,
                  public CoreInterface,
                  public CronInterface,
                  public CrowdSecInterface,
                  public DNSInterface,
                  public DatabasesInterface,
                  public FilesInterface,
                  public MailInterface,
                  public MalwareInterface,
                  public MetricsInterface,
                  public OpenDKIMInterface,
                  public PHPIniInterface,
                  public RoundcubeInterface,
                  public RspamdInterface,
                  public SSHInterface,
                  public WAFInterface,
                  public WebInterface,
                  public WordPressInterface {
 public:
  // Close ends the connection to the agent; later operations fail.
  virtual base::Result<void> Close() = 0;
};

// Client hands every operation unchanged to the RPC client's operation of the same name:
// the status reads (kStatusReads) to status when there is one, the others to rpc.
class Client final : public Interface {
 public:
  explicit Client(std::unique_ptr<rpc::Client> rpc, std::unique_ptr<rpc::Client> status = nullptr);
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

#define VESTRION_RPC_METHOD(grp, Name, ReqT, RespT, notes) \
  base::Result<rpc::RespT> Name(const base::Context& ctx, const rpc::ReqT& req) override;
#define VESTRION_RPC_METHOD_NOREQ(grp, Name, RespT, notes) \
  base::Result<rpc::RespT> Name(const base::Context& ctx) override;
#include "pkg/rpc/methods.inc"
  base::Result<void> Close() override;

 private:
  rpc::Client& For(std::string_view method);

  std::unique_ptr<rpc::Client> rpc_;
  std::unique_ptr<rpc::Client> status_;  // nullptr: the status reads go to rpc_
};

// kStatusReads are the reads that pages poll for an account's or the host's state. They
// have a bound of their own (status_timeout, at most the call timeout): a page shows them
// only when they come quickly, and a slow host must not hold the page's request or a
// connection for long.
inline constexpr std::array<std::string_view, 3> kStatusReads = {"CageStatus", "HostQuotaInspect",
                                                                 "QuotaStatus"};
inline constexpr std::chrono::seconds kStatusTimeout{5};

struct DialOptions {
  std::chrono::nanoseconds CallTimeout = std::chrono::minutes(10);  // each call's bound
  std::chrono::nanoseconds StatusTimeout = kStatusTimeout;          // the bound of kStatusReads
  // Calls that may run at once, each on a connection of its own; more wait for a free one
  // in order of arrival.
  size_t Connections = 1;
  // Connections of the status reads' own (0: they share the ones above). Reads that pages
  // poll then never take a connection that host work waits for.
  size_t StatusConnections = 0;
};

// Dial makes a client for the agent socket at path. It does not connect; it fails only for
// an empty path. An operation that cannot reach the agent fails with an error that
// Is(rpc::ErrUnreachable) (pkg/rpc/client.h); cancelling an operation's context ends it.
base::Result<std::unique_ptr<Client>> Dial(std::string path, const DialOptions& opts);

// DialWithCallTimeout is Dial with one connection whose calls are each bounded by call_timeout.
base::Result<std::unique_ptr<Client>> DialWithCallTimeout(std::string path,
                                                          std::chrono::nanoseconds call_timeout);

// kMethods is the catalogue of every method the agent serves.
inline constexpr std::span<const rpc::MethodInfo> kMethods = rpc::kMethods;

}  // namespace vestrion::agentclient
