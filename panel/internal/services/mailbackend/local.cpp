/*
 * Carries out mail operations for mail kept on this host. A method either sends the agent a
 * request built from its arguments, answers success at once because the state is in panel.db, or
 * returns an error for an operation not served here. Most agent answers pass through Done, which
 * keeps only success or failure; DKIMPublicKey and GetRspamdStatus pick fields out of theirs. The
 * methods share only the agent_ pointer and change no member, so the one order that matters is
 * inside ImportMaildir.
 */
#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/services/mailbackend/mailbackend.h"
#include "pkg/rpc/messages_mail.h"
#include "pkg/rpc/messages_rspamd.h"

namespace vestrion::mailbackend {
namespace {

// Unserved is the answer of an operation that nothing routes to this backend.
base::Error HostUnserved(std::string_view op) {
  return base::Errorf("mail: %s is not carried out on this host's agent", op);
}

// An Error that tests false means no error, so it becomes success.
base::Result<void> Done(const base::Error& err) {
  if (err) return err;
  return {};
}

// Drops the agent's typed payload and keeps its error unchanged, so methods returning Result<void>
// can forward any kind of answer.
template <typename R>
base::Result<void> Done(const base::Result<R>& r) {
  if (!r) return r.error();
  return {};
}

}  // namespace

base::Result<void> LocalMailBackend::CreateAlias(const base::Context& /*ctx*/, std::string_view /*domain*/,
                                                 std::string_view /*local_part*/,
                                                 std::string_view /*target*/) {
  return {};  // aliases are rows of panel.db, which Postfix reads
}

// Password and Quota of the spec are not sent: Dovecot takes both from panel.db, so success here
// does not mean they are stored.
base::Result<void> LocalMailBackend::CreateMailbox(const base::Context& ctx, const MailboxSpec& spec) {
  return Done(agent_->CreateMailbox(
      ctx, rpc::CreateMailboxReq{.UID = spec.UID, .Domain = spec.Domain, .LocalPart = spec.LocalPart}));
}

// The key is asked for through EnsureDKIMKey, not a plain read, so do not assume this call is free
// of side effects on the agent.
base::Result<std::string> LocalMailBackend::DKIMPublicKey(const base::Context& ctx, std::string_view domain) {
  auto key = agent_->EnsureDKIMKey(ctx, rpc::EnsureDKIMKeyReq{.Domain = std::string(domain)});
  if (!key) return key.error();
  return key->PublicKey;
}

// Touches no alias row, so success says nothing about whether the alias existed or is gone.
base::Result<void> LocalMailBackend::DeleteAlias(const base::Context& /*ctx*/, std::string_view /*domain*/,
                                                 std::string_view /*local_part*/) {
  return {};
}

base::Result<void> LocalMailBackend::DeleteMailbox(const base::Context& ctx, uint32_t uid,
                                                   std::string_view domain, std::string_view local_part) {
  return Done(agent_->DeleteMailbox(
      ctx, rpc::DeleteMailboxReq{
               .UID = uid, .Domain = std::string(domain), .LocalPart = std::string(local_part)}));
}

// ImportMaildir sends this same request itself, so its callers need not call EnsureDomain first.
base::Result<void> LocalMailBackend::EnsureDomain(const base::Context& ctx, uint32_t uid,
                                                  std::string_view domain) {
  return Done(
      agent_->EnsureMailDomain(ctx, rpc::EnsureMailDomainReq{.UID = uid, .Domain = std::string(domain)}));
}

base::Result<void> LocalMailBackend::ExportMaildir(const base::Context& ctx, uint32_t uid,
                                                   std::string_view domain, std::string_view local_part,
                                                   const std::string& out_tar) {
  // Missing arguments are refused before the agent is contacted; uid 0 counts as missing.
  if (uid == 0 || domain.empty() || local_part.empty() || out_tar.empty()) {
    return base::Errorf("mail: uid, domain, local_part, out_tar_path required");
  }
  return Done(agent_->MailExportMaildir(ctx, rpc::MailExportMaildirReq{.UID = uid,
                                                                       .Domain = std::string(domain),
                                                                       .LocalPart = std::string(local_part),
                                                                       .OutPath = out_tar}));
}

base::Result<void> LocalMailBackend::ImportMaildir(const base::Context& ctx, const MailboxImportSpec& spec) {
  // UID defaults to 0 in the spec, so one left unset is caught here, before the domain request
  // below. PasswordHash and QuotaBytes are neither checked nor sent.
  if (spec.UID == 0 || spec.Domain.empty() || spec.LocalPart.empty() || spec.SourceTar.empty()) {
    return base::Errorf("mail: uid, domain, local_part, source_tar required");
  }
  // The domain is prepared before the tar is unpacked into it, and a failure stops the import. If
  // the import itself fails afterwards, nothing here undoes this step.
  if (auto dir =
          agent_->EnsureMailDomain(ctx, rpc::EnsureMailDomainReq{.UID = spec.UID, .Domain = spec.Domain});
      !dir) {
    // The prefix tells the caller which of the two requests failed; an error of the import request
    // comes back without it.
    return base::Wrap(dir.error(), "mail: ensure domain");
  }
  return Done(agent_->MailImportMaildir(
      ctx,
      rpc::MailImportMaildirReq{
          .UID = spec.UID, .Domain = spec.Domain, .LocalPart = spec.LocalPart, .SrcPath = spec.SourceTar}));
}

base::Result<void> LocalMailBackend::InstallRspamd(const base::Context& ctx) {
  return Done(agent_->InstallRspamd(ctx, rpc::InstallRspamdReq{}));
}

base::Result<void> LocalMailBackend::RemoveDomain(const base::Context& /*ctx*/, std::string_view /*domain*/) {
  // HostUnserved gives an Error, so the non-template Done is chosen and every call fails without
  // reaching the agent.
  return Done(HostUnserved("RemoveDomain"));  // the agent needs the owner's uid, which only the handlers know
}

base::Result<void> LocalMailBackend::RemoveDomainSpamConfig(const base::Context& ctx,
                                                            std::string_view domain) {
  return Done(agent_->RemoveRspamdMaps(ctx, rpc::RemoveRspamdMapsReq{.Domain = std::string(domain)}));
}

base::Result<RspamdStatus> LocalMailBackend::GetRspamdStatus(const base::Context& ctx) {
  auto status = agent_->RspamdStatus(ctx, rpc::RspamdStatusReq{});
  // An agent failure stays an error, so callers can tell it from a status saying rspamd is not
  // installed.
  if (!status) return status.error();
  return RspamdStatus{.Installed = status->Installed, .Active = status->Active};
}

// Both lists have the same type, so swapping them still compiles: allow becomes Whitelist and
// block becomes Blacklist. Empty lists are sent as they are; only an empty domain is refused.
base::Result<void> LocalMailBackend::SetDomainSpamLists(const base::Context& ctx, std::string_view domain,
                                                        const std::vector<std::string>& allow,
                                                        const std::vector<std::string>& block) {
  if (domain.empty()) return base::Errorf("mail: domain required");
  return Done(agent_->RenderRspamdMaps(
      ctx, rpc::RenderRspamdMapsReq{.Domain = std::string(domain), .Whitelist = allow, .Blacklist = block}));
}

// The policy is not sent anywhere, yet an empty domain fails with the same message as in
// SetDomainSpamLists.
base::Result<void> LocalMailBackend::SetDomainSpamPolicy(const base::Context& /*ctx*/,
                                                         std::string_view domain,
                                                         const SpamPolicy& /*policy*/) {
  // rspamd on this host reads the policy from panel.db.
  if (domain.empty()) return base::Errorf("mail: domain required");
  return {};
}

// The password is neither hashed nor stored by this call, so success does not mean it has changed.
base::Result<void> LocalMailBackend::SetPassword(const base::Context& /*ctx*/, std::string_view /*domain*/,
                                                 std::string_view /*local_part*/,
                                                 std::string_view /*password*/) {
  return {};  // Dovecot reads the hash from panel.db
}

// The value is not looked at, so zero or negative quotas also succeed.
base::Result<void> LocalMailBackend::SetQuota(const base::Context& /*ctx*/, std::string_view /*domain*/,
                                              std::string_view /*local_part*/, int64_t /*quota_bytes*/) {
  return {};  // Dovecot reads the quota from panel.db
}

base::Result<UsageInfo> LocalMailBackend::Usage(const base::Context& /*ctx*/, uint32_t /*uid*/,
                                                std::string_view /*domain*/,
                                                std::string_view /*local_part*/) {
  // The Error converts straight to a failed result. Callers get a failure rather than a zero
  // UsageInfo, which would look like an empty mailbox.
  return HostUnserved("Usage");
}

}  // namespace vestrion::mailbackend
