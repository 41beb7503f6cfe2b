// The panel's operations on the agent's DNS handler group, the agent methods for the authoritative DNS
// server and its zones. Operation X sends the agent method X; its records rpc::XReq and rpc::XResp, and
// what it does, are in pkg/rpc/messages_dns.h.
#pragma once

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_fwd.h"

namespace vestrion::agentclient {

// DNSInterface is the seam to the DNS group, part of Interface (agentclient.h). Code that acts
// on this group only holds it, and a backend that serves this group alone implements it.
class DNSInterface {
 public:
  virtual ~DNSInterface() = default;

  virtual base::Result<rpc::CreateDNSZoneResp> CreateDNSZone(const base::Context& ctx,
                                                             const rpc::CreateDNSZoneReq& req) = 0;
  virtual base::Result<rpc::DeleteDNSRecordResp> DeleteDNSRecord(const base::Context& ctx,
                                                                 const rpc::DeleteDNSRecordReq& req) = 0;
  virtual base::Result<rpc::DeleteDNSZoneResp> DeleteDNSZone(const base::Context& ctx,
                                                             const rpc::DeleteDNSZoneReq& req) = 0;
  virtual base::Result<rpc::GetDNSZoneResp> GetDNSZone(const base::Context& ctx,
                                                       const rpc::GetDNSZoneReq& req) = 0;
  virtual base::Result<rpc::InstallPowerDNSResp> InstallPowerDNS(const base::Context& ctx,
                                                                 const rpc::InstallPowerDNSReq& req) = 0;
  virtual base::Result<rpc::SetDNSZoneSOAResp> SetDNSZoneSOA(const base::Context& ctx,
                                                             const rpc::SetDNSZoneSOAReq& req) = 0;
  virtual base::Result<rpc::UpsertDNSRecordResp> UpsertDNSRecord(const base::Context& ctx,
                                                                 const rpc::UpsertDNSRecordReq& req) = 0;
};

}  // namespace vestrion::agentclient
