// The panel's operations on the agent's Accounts handler group, the agent methods for the hosting
// accounts' users, limits, quotas, cages and homes. Operation X sends the agent method X; its records
// rpc::XReq and rpc::XResp, and what it does, are in pkg/rpc/messages_accounts.h.
#pragma once

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_fwd.h"

namespace vestrion::agentclient {

// AccountsInterface is the seam to the Accounts group, part of Interface (agentclient.h). Code that acts
// on this group only holds it, and a backend that serves this group alone implements it.
class AccountsInterface {
 public:
  virtual ~AccountsInterface() = default;

  virtual base::Result<rpc::CageStatusResp> CageStatus(const base::Context& ctx,
                                                       const rpc::CageStatusReq& req) = 0;
  virtual base::Result<rpc::CreateAccountResp> CreateAccount(const base::Context& ctx,
                                                             const rpc::CreateAccountReq& req) = 0;
  virtual base::Result<rpc::DeleteAccountResp> DeleteAccount(const base::Context& ctx,
                                                             const rpc::DeleteAccountReq& req) = 0;
  virtual base::Result<rpc::EndAccountProcessesResp> EndAccountProcesses(
      const base::Context& ctx, const rpc::EndAccountProcessesReq& req) = 0;
  virtual base::Result<rpc::HostQuotaInspectResp> HostQuotaInspect(const base::Context& ctx,
                                                                   const rpc::HostQuotaInspectReq& req) = 0;
  virtual base::Result<rpc::QuotaStatusResp> QuotaStatus(const base::Context& ctx,
                                                         const rpc::QuotaStatusReq& req) = 0;
  virtual base::Result<rpc::SetLimitsResp> SetLimits(const base::Context& ctx,
                                                     const rpc::SetLimitsReq& req) = 0;
  virtual base::Result<rpc::WipeAccountHomeResp> WipeAccountHome(const base::Context& ctx,
                                                                 const rpc::WipeAccountHomeReq& req) = 0;
};

}  // namespace vestrion::agentclient
