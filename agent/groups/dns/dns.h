// The DNS handler group: installation of the local PowerDNS server, and its zones and record
// sets, for the panel's DNS pages and jobs.
#pragma once

#include <memory>

#include "agent/groups/dns/powerdns/powerdns.h"
#include "agent/groups/group.h"
#include "agent/server/rpc/rpc.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/rpc/messages_dns.h"

namespace vestrion::agent::dns {

struct Deps {
  base::Logger Logger;
  powerdns::Manager& PowerDNS;
};

class Handlers {
 public:
  using Group = rpc::group::DNS;

  explicit Handlers(Deps deps) : logger_(std::move(deps.Logger)), pdns_(deps.PowerDNS) {}
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

  // Register adds the group's methods. The handlers must outlive the dispatcher's use.
  void Register(Dispatcher& dispatcher);
  // Start moves a server an earlier agent installed onto the drop-in an install writes now:
  // its API off the unprivileged port any local process could take.
  void Start(const base::Context& ctx);

  base::Result<rpc::InstallPowerDNSResp> InstallPowerDNS(const base::Context& ctx,
                                                         const rpc::InstallPowerDNSReq& req);
  base::Result<rpc::CreateDNSZoneResp> CreateDNSZone(const base::Context& ctx,
                                                     const rpc::CreateDNSZoneReq& req);
  base::Result<rpc::DeleteDNSZoneResp> DeleteDNSZone(const base::Context& ctx,
                                                     const rpc::DeleteDNSZoneReq& req);
  base::Result<rpc::GetDNSZoneResp> GetDNSZone(const base::Context& ctx, const rpc::GetDNSZoneReq& req);
  base::Result<rpc::SetDNSZoneSOAResp> SetDNSZoneSOA(const base::Context& ctx,
                                                     const rpc::SetDNSZoneSOAReq& req);
  // UpsertDNSRecord makes the request's contents (else its one content) the whole set of its
  // name and type. A set the server refuses is answered with a code of its own:
  // dns_record_conflict, dns_bad_content or dns_refused.
  base::Result<rpc::UpsertDNSRecordResp> UpsertDNSRecord(const base::Context& ctx,
                                                         const rpc::UpsertDNSRecordReq& req);
  // DeleteDNSRecord leaves the request's contents as the set of its name and type, or, when
  // it names none, deletes the set.
  base::Result<rpc::DeleteDNSRecordResp> DeleteDNSRecord(const base::Context& ctx,
                                                         const rpc::DeleteDNSRecordReq& req);

 private:
  base::Logger logger_;
  powerdns::Manager& pdns_;
};

// Stack owns the group as the agent's main routine builds it: the real HTTP client and the
// manager behind the handlers.
class Stack final : public HandlerGroup {
 public:
  // runner runs the manager's programs (with LC_ALL=C in production).
  Stack(base::Runner& runner, base::Logger logger, powerdns::Config config = {});

  void Register(Dispatcher& dispatcher) override { handlers_.Register(dispatcher); }
  void Start(const base::Context& ctx) override { handlers_.Start(ctx); }

 private:
  httpclient::CurlClient client_{powerdns::APIClientOptions()};
  powerdns::Manager manager_;
  Handlers handlers_;  // last: it holds a reference to the manager
};

// NewGroup builds the group for the main routine's list, on the host's real paths.
std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps);

}  // namespace vestrion::agent::dns
