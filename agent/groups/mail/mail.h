// The mail handler groups: the mail stack's installation and status, mail domains,
// mailboxes and their Maildirs, DKIM keys (group Mail), and the OpenDKIM install (group
// OpenDKIM). Both serve either role of the agent, so a mail node is configured by the same
// methods as a main node.
#pragma once

#include <memory>

#include "agent/groups/group.h"
#include "agent/groups/mail/manager.h"
#include "agent/server/rpc/rpc.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"
#include "pkg/base/runner.h"
#include "pkg/rpc/messages_mail.h"
#include "pkg/rpc/messages_opendkim.h"

namespace vestrion::agent::mail {

class Handlers final : public HandlerGroup {
 public:
  using Group = rpc::group::Mail;

  // runner runs the manager's programs and the follow-ups of a new DKIM key.
  Handlers(base::Logger logger, base::Runner& runner, Paths paths = {});

  void Register(Dispatcher& dispatcher) override;

  base::Result<rpc::InstallMailStackResp> InstallMailStack(const base::Context& ctx,
                                                           const rpc::InstallMailStackReq& req);
  base::Result<rpc::EnsureMailDomainResp> EnsureMailDomain(const base::Context& ctx,
                                                           const rpc::EnsureMailDomainReq& req);
  // RemoveMailDomain removes the domain's Maildirs from the owner's home and its DKIM key.
  base::Result<rpc::RemoveMailDomainResp> RemoveMailDomain(const base::Context& ctx,
                                                           const rpc::RemoveMailDomainReq& req);
  base::Result<rpc::CreateMailboxResp> CreateMailbox(const base::Context& ctx,
                                                     const rpc::CreateMailboxReq& req);
  base::Result<rpc::DeleteMailboxResp> DeleteMailbox(const base::Context& ctx,
                                                     const rpc::DeleteMailboxReq& req);
  // Passwords and quotas live in the panel database, which Postfix and Dovecot read: these
  // two answer success without reading their params.
  base::Result<rpc::SetMailboxPasswordResp> SetMailboxPassword(const base::Context& ctx,
                                                               const rpc::SetMailboxPasswordReq& req);
  base::Result<rpc::SetMailboxQuotaResp> SetMailboxQuota(const base::Context& ctx,
                                                         const rpc::SetMailboxQuotaReq& req);
  base::Result<rpc::MailboxUsageResp> MailboxUsage(const base::Context& ctx, const rpc::MailboxUsageReq& req);
  base::Result<rpc::MailStatusResp> MailStatus(const base::Context& ctx, const rpc::MailStatusReq& req);
  // ReloadMailMaps reloads Postfix; a failure is only logged.
  base::Result<rpc::ReloadMailMapsResp> ReloadMailMaps(const base::Context& ctx,
                                                       const rpc::ReloadMailMapsReq& req);
  base::Result<rpc::EnsureDKIMKeyResp> EnsureDKIMKey(const base::Context& ctx,
                                                     const rpc::EnsureDKIMKeyReq& req);
  base::Result<rpc::GetDKIMPublicKeyResp> GetDKIMPublicKey(const base::Context& ctx,
                                                           const rpc::GetDKIMPublicKeyReq& req);
  base::Result<rpc::MailExportMaildirResp> MailExportMaildir(const base::Context& ctx,
                                                             const rpc::MailExportMaildirReq& req);
  base::Result<rpc::MailImportMaildirResp> MailImportMaildir(const base::Context& ctx,
                                                             const rpc::MailImportMaildirReq& req);

  Manager& manager() { return manager_; }

 private:
  // RemoveDKIMKey deletes the domain's key and takes it out of the signer's tables.
  base::Result<void> RemoveDKIMKey(std::string_view domain);

  base::Logger logger_;
  Manager manager_;
};

class OpenDKIMHandlers final : public HandlerGroup {
 public:
  using Group = rpc::group::OpenDKIM;

  OpenDKIMHandlers(base::Logger logger, base::Runner& runner, Paths paths = {});

  void Register(Dispatcher& dispatcher) override;

  base::Result<rpc::InstallOpenDKIMResp> InstallOpenDKIM(const base::Context& ctx,
                                                         const rpc::InstallOpenDKIMReq& req);

 private:
  base::Logger logger_;
  Manager manager_;  // its own: the install's lock is not the mail group's
};

// NewGroup and NewOpenDKIMGroup build the groups for the main routine's list, on the host's
// real paths.
std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps);
std::unique_ptr<HandlerGroup> NewOpenDKIMGroup(const NodeDeps& deps);

}  // namespace vestrion::agent::mail
