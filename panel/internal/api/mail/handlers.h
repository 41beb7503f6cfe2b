// The mail group's handlers, each in the file of its resource, and what they share.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "panel/internal/api/mail/routes.h"
#include "panel/internal/http/handler/handler.h"
#include "panel/internal/store/mail.h"
#include "pkg/types/types.h"

namespace vestrion::api::mail {

using handler::Answer;

// The mail stack (stack.cpp).
// StackState is this host's Postfix and Dovecot: installed by the panel, and whether they run.
struct StackState {
  bool Installed = false;
  std::string Hostname;  // as the last installation recorded it
  bool PostfixActive = false;
  bool DovecotActive = false;
  bool Running() const { return Installed && PostfixActive && DovecotActive; }
};
// LocalStack reads the install state, and asks the agent whether the services run only once an
// installation succeeded; an agent that does not answer reads as both stopped.
base::Result<StackState> LocalStack(const MailRoutes& d, const base::Context& ctx);
base::Result<Answer> InstallMailStack(const MailRoutes& d, httpserver::Request& r);
base::Result<Answer> MailStatus(const MailRoutes& d, httpserver::Request& r);
base::Result<Answer> HostnameOptions(const MailRoutes& d, httpserver::Request& r);
base::Result<Answer> SetMailHostname(const MailRoutes& d, httpserver::Request& r);

// Mail domains (domains.cpp).
base::Result<Answer> ListMailDomains(const MailRoutes& d, httpserver::Request& r);
base::Result<Answer> CreateMailDomain(const MailRoutes& d, httpserver::Request& r);
base::Result<Answer> DeleteMailDomain(const MailRoutes& d, httpserver::Request& r);
// EnsureMailDomainForName finds or makes the account's mail domain of name, its directory
// and its DNS records; its error is the answer the caller gives.
base::Result<store::MailDomain> EnsureMailDomainForName(const MailRoutes& d, httpserver::Request& r,
                                                        int64_t account_id, std::string_view name);
// PublishMailDNS serves the MX, SPF, DKIM and DMARC records of a hosting domain; failures are
// logged and leave what was published before them.
void PublishMailDNS(const MailRoutes& d, const base::Context& ctx, const types::Domain& dom);

// Mailboxes (mailboxes.cpp).
base::Result<Answer> ListMailboxes(const MailRoutes& d, httpserver::Request& r);
base::Result<Answer> CreateMailbox(const MailRoutes& d, httpserver::Request& r);
base::Result<Answer> GetMailbox(const MailRoutes& d, httpserver::Request& r);
base::Result<Answer> SetMailboxPassword(const MailRoutes& d, httpserver::Request& r);
base::Result<Answer> SetMailboxQuota(const MailRoutes& d, httpserver::Request& r);
base::Result<Answer> DeleteMailbox(const MailRoutes& d, httpserver::Request& r);

// Aliases (aliases.cpp).
base::Result<Answer> ListMailAliases(const MailRoutes& d, httpserver::Request& r);
base::Result<Answer> CreateMailAlias(const MailRoutes& d, httpserver::Request& r);
base::Result<Answer> UpdateMailAlias(const MailRoutes& d, httpserver::Request& r);
base::Result<Answer> DeleteMailAlias(const MailRoutes& d, httpserver::Request& r);

// Spam policy and sender lists (spam.cpp).
base::Result<Answer> GetSpamConfig(const MailRoutes& d, httpserver::Request& r);
base::Result<Answer> PutSpamConfig(const MailRoutes& d, httpserver::Request& r);
base::Result<Answer> ListSpamEntries(const MailRoutes& d, httpserver::Request& r);
base::Result<Answer> CreateSpamEntry(const MailRoutes& d, httpserver::Request& r);
base::Result<Answer> DeleteSpamEntry(const MailRoutes& d, httpserver::Request& r);

using mailbackend::SpamLists;
using mailbackend::SplitSpamLists;
// PushDomainSpamLists sends the domain's lists as the store holds them to the mail backend.
base::Result<void> PushDomainSpamLists(const MailRoutes& d, const base::Context& ctx,
                                       const store::MailDomain& md);
// PushAllSpamLists sends every mail domain's lists to backend; its error names each domain
// whose lists were not sent.
base::Result<void> PushAllSpamLists(const MailRoutes& d, const base::Context& ctx,
                                    mailbackend::MailBackend& backend);

// The optional components (components.cpp).
base::Result<Answer> InstallRoundcube(const MailRoutes& d, httpserver::Request& r);
base::Result<Answer> RoundcubeStatus(const MailRoutes& d, httpserver::Request& r);
base::Result<Answer> InstallOpenDKIM(const MailRoutes& d, httpserver::Request& r);
base::Result<Answer> InstallRspamd(const MailRoutes& d, httpserver::Request& r);
base::Result<Answer> RspamdStatus(const MailRoutes& d, httpserver::Request& r);

// Webmail sign-on (webmail.cpp).
base::Result<Answer> WebmailLogin(const MailRoutes& d, httpserver::Request& r);
void WebmailSSOPage(const MailRoutes& d, httpserver::ResponseWriter& w, httpserver::Request& r);

// MailBackendFor is the active mail node's backend, else this host's through the agent.
base::Result<std::unique_ptr<mailbackend::MailBackend>> MailBackendFor(const MailRoutes& d,
                                                                       const base::Context& ctx);
// RemoteBackend is the active mail node's backend; none without one. A node that cannot be
// reached is its error.
base::Result<std::unique_ptr<mailbackend::MailBackend>> RemoteBackend(const MailRoutes& d,
                                                                      const base::Context& ctx);
// OnNode runs op on the mail node in force, when there is one: the node's refusal, or a node
// that cannot be reached, answers 502 "remote_mail_error" naming what was refused.
base::Result<void> OnNode(const MailRoutes& d, const base::Context& ctx, std::string_view what,
                          const std::function<base::Result<void>(mailbackend::MailBackend&)>& op);
// ReloadMailMaps asks the host's Postfix to read the mail tables again; its outcome only logs.
void ReloadMailMaps(const MailRoutes& d, const base::Context& ctx);

}  // namespace vestrion::api::mail
