// The panel's operations on the agent's Mail handler group, the agent methods for mail domains, mailboxes
// and the mail stack. Operation X sends the agent method X; its records rpc::XReq and rpc::XResp, and what
// it does, are in pkg/rpc/messages_mail.h.
#pragma once

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/messages_fwd.h"

namespace vestrion::agentclient {

// MailInterface is the seam to the Mail group, part of Interface (agentclient.h). Code that acts
// on this group only holds it, and a backend that serves this group alone implements it.
class MailInterface {
 public:
  virtual ~MailInterface() = default;

  virtual base::Result<rpc::CreateMailboxResp> CreateMailbox(const base::Context& ctx,
                                                             const rpc::CreateMailboxReq& req) = 0;
  virtual base::Result<rpc::DeleteMailboxResp> DeleteMailbox(const base::Context& ctx,
                                                             const rpc::DeleteMailboxReq& req) = 0;
  virtual base::Result<rpc::EnsureDKIMKeyResp> EnsureDKIMKey(const base::Context& ctx,
                                                             const rpc::EnsureDKIMKeyReq& req) = 0;
  virtual base::Result<rpc::EnsureMailDomainResp> EnsureMailDomain(const base::Context& ctx,
                                                                   const rpc::EnsureMailDomainReq& req) = 0;
  virtual base::Result<rpc::GetDKIMPublicKeyResp> GetDKIMPublicKey(const base::Context& ctx,
                                                                   const rpc::GetDKIMPublicKeyReq& req) = 0;
  virtual base::Result<rpc::InstallMailStackResp> InstallMailStack(const base::Context& ctx,
                                                                   const rpc::InstallMailStackReq& req) = 0;
  virtual base::Result<rpc::MailExportMaildirResp> MailExportMaildir(
      const base::Context& ctx, const rpc::MailExportMaildirReq& req) = 0;
  virtual base::Result<rpc::MailImportMaildirResp> MailImportMaildir(
      const base::Context& ctx, const rpc::MailImportMaildirReq& req) = 0;
  virtual base::Result<rpc::MailStatusResp> MailStatus(const base::Context& ctx,
                                                       const rpc::MailStatusReq& req) = 0;
  virtual base::Result<rpc::MailboxUsageResp> MailboxUsage(const base::Context& ctx,
                                                           const rpc::MailboxUsageReq& req) = 0;
  virtual base::Result<rpc::ReloadMailMapsResp> ReloadMailMaps(const base::Context& ctx,
                                                               const rpc::ReloadMailMapsReq& req) = 0;
  virtual base::Result<rpc::RemoveMailDomainResp> RemoveMailDomain(const base::Context& ctx,
                                                                   const rpc::RemoveMailDomainReq& req) = 0;
  virtual base::Result<rpc::SetMailboxPasswordResp> SetMailboxPassword(
      const base::Context& ctx, const rpc::SetMailboxPasswordReq& req) = 0;
  virtual base::Result<rpc::SetMailboxQuotaResp> SetMailboxQuota(const base::Context& ctx,
                                                                 const rpc::SetMailboxQuotaReq& req) = 0;
};

}  // namespace vestrion::agentclient
