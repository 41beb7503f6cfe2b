/*
 * Answers the mail RPC methods by passing each request to a Manager and turning its result into a
 * response. NewGroup or NewOpenDKIMGroup builds a group, Register binds its methods to that
 * object, and the dispatcher calls them from then on. The classes keep no state of their own
 * beyond a logger and their Manager, and the two groups do not share one. Failures that make a
 * request fail are returned as errors; follow-up steps such as reloads are logged or dropped
 * instead, because the main change has already been made.
 */
#include "agent/groups/mail/mail.h"

#include <vector>

namespace vestrion::agent::mail {

Handlers::Handlers(base::Logger logger, base::Runner& runner, Paths paths)
    : logger_(std::move(logger)), manager_(runner, std::move(paths)) {}

// The strings are the same names that the handlers put before their own errors, so keep both in
// step. IgnoreParams marks the methods whose handlers leave the request unread.
void Handlers::Register(Dispatcher& d) {
  d.Register<&Handlers::InstallMailStack>(*this, "install_mail_stack");
  d.Register<&Handlers::EnsureMailDomain>(*this, "ensure_mail_domain");
  d.Register<&Handlers::RemoveMailDomain>(*this, "remove_mail_domain");
  d.Register<&Handlers::CreateMailbox>(*this, "create_mailbox");
  d.Register<&Handlers::DeleteMailbox>(*this, "delete_mailbox");
  d.Register<&Handlers::SetMailboxPassword>(*this, IgnoreParams{});
  d.Register<&Handlers::SetMailboxQuota>(*this, IgnoreParams{});
  d.Register<&Handlers::MailboxUsage>(*this, "mailbox_usage");
  d.Register<&Handlers::MailStatus>(*this, IgnoreParams{});
  d.Register<&Handlers::ReloadMailMaps>(*this, IgnoreParams{});
  d.Register<&Handlers::EnsureDKIMKey>(*this, "ensure_dkim_key");
  d.Register<&Handlers::GetDKIMPublicKey>(*this, "get_dkim_public_key");
  d.Register<&Handlers::MailExportMaildir>(*this, "mail_export_maildir");
  d.Register<&Handlers::MailImportMaildir>(*this, "mail_import_maildir");
}

base::Result<rpc::InstallMailStackResp> Handlers::InstallMailStack(const base::Context& ctx,
                                                                   const rpc::InstallMailStackReq& req) {
  // The TLS paths may be empty: Dovecot's drop-in then turns TLS off, as it does when only one is
  // given.
  if (req.Hostname.empty() || req.PanelDBPath.empty())
    return base::New("install_mail_stack: hostname and panel_db_path are required");
  // An existing installation is a success, not an error, so the caller can repeat the request, for
  // example with a new host name.
  auto already = manager_.Install(ctx, {.Hostname = req.Hostname,
                                        .PanelDBPath = req.PanelDBPath,
                                        .TLSCertPath = req.TLSCertPath,
                                        .TLSKeyPath = req.TLSKeyPath});
  if (!already) return base::Errorf("install_mail_stack: %w", already.error());
  // The state is asked for after the install, so a success can still report a service as not
  // ready; callers must look at both flags.
  const StackStatus status = manager_.Status(ctx);
  logger_.Info("mail stack installed", {{"already_installed", *already},
                                        {"postfix", status.PostfixActive},
                                        {"dovecot", status.DovecotActive}});
  return rpc::InstallMailStackResp{.AlreadyInstalled = *already,
                                   .PostfixReady = status.PostfixActive,
                                   .DovecotReady = status.DovecotActive};
}

base::Result<rpc::EnsureMailDomainResp> Handlers::EnsureMailDomain(const base::Context& /*ctx*/,
                                                                   const rpc::EnsureMailDomainReq& req) {
  // Uid 0 counts as not given, so no mail domain is ever made for root.
  if (req.UID == 0 || req.Domain.empty()) return base::New("ensure_mail_domain: uid and domain are required");
  if (auto r = manager_.Maildirs().EnsureDomain(req.UID, req.Domain); !r)
    return base::Errorf("ensure_mail_domain: %w", r.error());
  return rpc::EnsureMailDomainResp{};
}

base::Result<rpc::RemoveMailDomainResp> Handlers::RemoveMailDomain(const base::Context& /*ctx*/,
                                                                   const rpc::RemoveMailDomainReq& req) {
  if (req.UID == 0 || req.Domain.empty()) return base::New("remove_mail_domain: uid and domain are required");
  // Both go whatever the other did, so that a repeated request finishes a partial removal.
  std::vector<base::Error> errs;
  // The errors are collected rather than returned at once. If the Maildirs fail and the key goes,
  // the answer is an error with the first cause alone, and on a repeat the missing key counts as
  // success.
  if (auto r = manager_.Maildirs().RemoveDomain(req.UID, req.Domain); !r) errs.push_back(r.error());
  if (auto r = RemoveDKIMKey(req.Domain); !r) errs.push_back(r.error());
  if (!errs.empty()) return base::Errorf("remove_mail_domain: %w", base::Join(errs));
  return rpc::RemoveMailDomainResp{};
}

// Remove tells three cases apart: an error, false for a domain that had no key, and true for a
// deleted one. Only the last goes on to the tables and the signer, so removing a domain without a
// key does not disturb OpenDKIM.
base::Result<void> Handlers::RemoveDKIMKey(std::string_view domain) {
  auto removed = manager_.DKIM().Remove(domain);
  if (!removed) return removed.error();
  if (!*removed) return {};
  logger_.Info("dkim key removed", {{"domain", domain}});
  // The signer must stop naming a key file that is gone, or it fails every message it signs.
  if (auto r = manager_.DKIM().RebuildTables(); !r) return r.error();
  // The reload is not bound to the request, and its result is dropped: the key and its table
  // entries are gone by now, so a failed reload does not fail the removal.
  const base::Context background;
  (void)manager_.ReloadOpenDKIM(background);
  return {};
}

base::Result<rpc::CreateMailboxResp> Handlers::CreateMailbox(const base::Context& /*ctx*/,
                                                             const rpc::CreateMailboxReq& req) {
  if (req.UID == 0 || req.Domain.empty() || req.LocalPart.empty())
    return base::New("create_mailbox: uid, domain, local_part required");
  // The domain's directory is made first, so a mailbox can be created without an earlier
  // ensure_mail_domain. It stays if the next step fails, and a repeated request passes through
  // here again.
  if (auto r = manager_.Maildirs().EnsureDomain(req.UID, req.Domain); !r)
    return base::Errorf("create_mailbox: ensure domain: %w", r.error());
  // No password or quota is passed on, since Dovecot reads both from the panel database.
  auto path = manager_.Maildirs().CreateMailbox(req.UID, req.Domain, req.LocalPart);
  if (!path) return base::Errorf("create_mailbox: %w", path.error());
  logger_.Info("mailbox created",
               {{"uid", req.UID}, {"domain", req.Domain}, {"local_part", req.LocalPart}, {"path", *path}});
  // The path is moved out here, so the log line that uses it has to come first.
  return rpc::CreateMailboxResp{.MaildirPath = std::move(*path)};
}

base::Result<rpc::DeleteMailboxResp> Handlers::DeleteMailbox(const base::Context& /*ctx*/,
                                                             const rpc::DeleteMailboxReq& req) {
  // The local part must be checked: mailboxes lie at Maildir/domain/local part, so an empty one
  // would leave the path of the whole domain.
  if (req.UID == 0 || req.Domain.empty() || req.LocalPart.empty())
    return base::New("delete_mailbox: uid, domain, local_part required");
  if (auto r = manager_.Maildirs().DeleteMailbox(req.UID, req.Domain, req.LocalPart); !r)
    return base::Errorf("delete_mailbox: %w", r.error());
  logger_.Info("mailbox deleted", {{"uid", req.UID}, {"domain", req.Domain}, {"local_part", req.LocalPart}});
  return rpc::DeleteMailboxResp{};
}

// Nothing is left to do here because Dovecot's password_query fetches the hash from the panel
// database; the method exists so that the caller gets an answer.
base::Result<rpc::SetMailboxPasswordResp> Handlers::SetMailboxPassword(
    const base::Context& /*ctx*/, const rpc::SetMailboxPasswordReq& /*req*/) {
  return rpc::SetMailboxPasswordResp{};
}

// The user_query builds the quota rule from quota_bytes in the panel database, so the new limit
// needs no step of the agent.
base::Result<rpc::SetMailboxQuotaResp> Handlers::SetMailboxQuota(const base::Context& /*ctx*/,
                                                                 const rpc::SetMailboxQuotaReq& /*req*/) {
  return rpc::SetMailboxQuotaResp{};
}

base::Result<rpc::MailboxUsageResp> Handlers::MailboxUsage(const base::Context& /*ctx*/,
                                                           const rpc::MailboxUsageReq& req) {
  // The usage is asked of the Maildirs on each call; this class keeps no earlier figure.
  auto usage = manager_.Maildirs().MeasureUsage(req.UID, req.Domain, req.LocalPart);
  if (!usage) return base::Errorf("mailbox_usage: %w", usage.error());
  return rpc::MailboxUsageResp{.Bytes = usage->Bytes, .Messages = usage->Messages};
}

// Status gives a plain value and not a Result, so a stopped or missing service shows as false in
// the answer and never as an error.
base::Result<rpc::MailStatusResp> Handlers::MailStatus(const base::Context& ctx,
                                                       const rpc::MailStatusReq& /*req*/) {
  const StackStatus status = manager_.Status(ctx);
  return rpc::MailStatusResp{.Installed = status.Installed,
                             .PostfixActive = status.PostfixActive,
                             .DovecotActive = status.DovecotActive};
}

base::Result<rpc::ReloadMailMapsResp> Handlers::ReloadMailMaps(const base::Context& ctx,
                                                               const rpc::ReloadMailMapsReq& /*req*/) {
  // Postfix's running processes keep their last answer for an address, so a change such as a
  // suspension needs this reload to take effect. As a failure is only logged, a success does not
  // prove that Postfix reloaded.
  if (auto r = manager_.ReloadPostfix(ctx); !r)
    logger_.Warn("postfix reload after maps change", {{"err", r.error()}});
  return rpc::ReloadMailMapsResp{};
}

// Repeating the request for a domain that has a key gives the same kind of answer, with Existed
// true, and leaves the tables and the signer alone.
base::Result<rpc::EnsureDKIMKeyResp> Handlers::EnsureDKIMKey(const base::Context& /*ctx*/,
                                                             const rpc::EnsureDKIMKeyReq& req) {
  auto key = manager_.DKIM().Ensure(req.Domain);
  if (!key) return base::Errorf("ensure_dkim_key: %w", key.error());
  if (!key->Existed) {
    logger_.Info("dkim key generated", {{"domain", req.Domain}});
    // A failure from here on is not returned: the key exists, and the caller needs its DNS record
    // whatever the signer's state is.
    if (auto r = manager_.DKIM().RebuildTables(); !r)
      logger_.Warn("rebuild opendkim tables", {{"err", r.error()}});
    // The request may end before the signer has the key; these run to their end regardless.
    const base::Context background;
    // The order matters: the tables must name the key and its files must have the right owner
    // before the reload makes OpenDKIM read them.
    manager_.FixDKIMOwnership(background);
    (void)manager_.ReloadOpenDKIM(background);
  }
  // The selector is one constant for all domains. The record belongs at the name
  // selector._domainkey.domain, where receivers look for the public key.
  return rpc::EnsureDKIMKeyResp{.Existed = key->Existed,
                                .Selector = std::string(opendkim::kSelector),
                                .PublicKey = key->Public.PublicKey,
                                .DNSRecord = key->Public.DNSRecord};
}

base::Result<rpc::GetDKIMPublicKeyResp> Handlers::GetDKIMPublicKey(const base::Context& /*ctx*/,
                                                                   const rpc::GetDKIMPublicKeyReq& req) {
  // This only looks the key up: unlike EnsureDKIMKey it rebuilds no tables and reloads nothing,
  // and a failed lookup is the caller's error.
  auto material = manager_.DKIM().PublicOf(req.Domain);
  if (!material) return base::Errorf("get_dkim_public_key: %w", material.error());
  return rpc::GetDKIMPublicKeyResp{.Selector = std::string(opendkim::kSelector),
                                   .PublicKey = material->PublicKey,
                                   .DNSRecord = material->DNSRecord};
}

base::Result<rpc::MailExportMaildirResp> Handlers::MailExportMaildir(const base::Context& /*ctx*/,
                                                                     const rpc::MailExportMaildirReq& req) {
  // Export is not given the request's context, so the end of the request does not cancel it by
  // that way; Import below does get it.
  auto size = manager_.Maildirs().Export(req.UID, req.Domain, req.LocalPart, req.OutPath);
  if (!size) return base::Errorf("mail_export_maildir: %w", size.error());
  return rpc::MailExportMaildirResp{.SizeBytes = *size};
}

base::Result<rpc::MailImportMaildirResp> Handlers::MailImportMaildir(const base::Context& ctx,
                                                                     const rpc::MailImportMaildirReq& req) {
  // The counts of entries and bytes let the caller compare what arrived with what was sent.
  auto done = manager_.Maildirs().Import(ctx, req.UID, req.Domain, req.LocalPart, req.SrcPath);
  if (!done) return base::Errorf("mail_import_maildir: %w", done.error());
  return rpc::MailImportMaildirResp{.Entries = done->Entries, .Bytes = done->Bytes};
}

OpenDKIMHandlers::OpenDKIMHandlers(base::Logger logger, base::Runner& runner, Paths paths)
    : logger_(std::move(logger)), manager_(runner, std::move(paths)) {}

void OpenDKIMHandlers::Register(Dispatcher& d) {
  d.Register<&OpenDKIMHandlers::InstallOpenDKIM>(*this, IgnoreParams{});
}

// The error goes back as it is, without the method's name that the mail group's handlers put
// before theirs. The install may be repeated; on a host where Postfix reached the signer over TCP
// it changes the wiring to the unix socket.
base::Result<rpc::InstallOpenDKIMResp> OpenDKIMHandlers::InstallOpenDKIM(
    const base::Context& ctx, const rpc::InstallOpenDKIMReq& /*req*/) {
  if (auto r = manager_.InstallOpenDKIM(ctx); !r) return r.error();
  logger_.Info("opendkim installed and wired into postfix");
  return rpc::InstallOpenDKIMResp{};
}

// Only UnpackProgram is taken from deps and the other paths keep their defaults. It may be empty,
// which stands for the program beside the agent's own. The runner is the one with LC_ALL=C, so
// program output does not vary with the host's language.
std::unique_ptr<HandlerGroup> NewGroup(const NodeDeps& deps) {
  return std::make_unique<Handlers>(deps.Logger, deps.Runner, Paths{.UnpackProgram = deps.UnpackProgram});
}

// No paths are given, so the constructor's default applies, UnpackProgram included.
std::unique_ptr<HandlerGroup> NewOpenDKIMGroup(const NodeDeps& deps) {
  return std::make_unique<OpenDKIMHandlers>(deps.Logger, deps.Runner);
}

}  // namespace vestrion::agent::mail
