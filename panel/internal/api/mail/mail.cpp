// The mail group's table, the checks of names its routes share, and the choice of backend.
#include <algorithm>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/dns/build.h"
#include "panel/internal/api/mail/handlers.h"
#include "panel/internal/api/mail/webmail.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/store/repos.h"
#include "pkg/base/parseint.h"
#include "pkg/httpclient/httpclient.h"
#include "pkg/rpc/messages_mail.h"
#include "pkg/rpc/messages_roundcube.h"
#include "pkg/types/checks.h"

namespace vestrion::api::mail {
namespace {

// Compares plain ASCII ranges, so the result doesn't depend on the locale, and a byte above 127 is
// refused even where char is signed.
bool Alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool Alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A label has 1 to 63 characters and a hyphen only inside it: "a-b" passes, "-a" and "a-" don't.
// The empty test must come first, since front() and back() are undefined on an empty view.
bool ValidInnerLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (!Alnum(label.front()) || !Alnum(label.back())) return false;
  return std::ranges::all_of(label, [](char c) { return Alnum(c) || c == '-'; });
}

// WebmailClient is the client of the panel's login to the webmail on this host: every request
// goes to the socket of the webmail's own server (empty: the agent's), which only root and the
// panel reach, never by a host name that a site could hold.
std::shared_ptr<httpclient::Client> WebmailClient(std::string_view socket) {
  // Each request is limited to 5 seconds, and MaxBody is 1 << 20 = 1048576 bytes.
  return std::make_shared<httpclient::CurlClient>(httpclient::CurlOptions{
      .Protocols = "http",
      .RequestTimeout = std::chrono::seconds(5),
      .MaxBody = size_t{1} << 20,
      .UnixSocket = std::string(socket.empty() ? rpc::kWebmailSignOnSocket : socket)});
}

}  // namespace

// Splits off the last label, then checks the others from left to right. For "mail.example.com" top
// is "com" and rest is "mail.example", so the loop checks "mail", then "example". At least one dot
// is needed, so "localhost" fails. Upper case passes and spaces don't: callers that store or
// compare the name trim and lower it first.
bool ValidDomain(std::string_view name) {
  if (name.size() > 253) return false;
  const size_t last_dot = name.rfind('.');
  if (last_dot == std::string_view::npos) return false;
  const std::string_view top = name.substr(last_dot + 1);
  if (top.size() < 2 || !std::ranges::all_of(top, Alpha)) return false;
  std::string_view rest = name.substr(0, last_dot);
  while (true) {
    const size_t dot = rest.find('.');
    // With no dot left, dot is npos and substr takes all of rest, so the final label is checked
    // before the loop returns true. Empty labels fail here: "a..com" leaves rest as "a.", then as
    // "".
    if (!ValidInnerLabel(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

bool ValidLocalPart(std::string_view local_part) {
  return types::ValidMailboxLocalPart(local_part);
}

// Success can hold a null pointer, meaning no mail node is active, so a caller has to test the
// result and then the pointer before using the backend.
base::Result<std::unique_ptr<mailbackend::MailBackend>> RemoteBackend(const MailRoutes& d,
                                                                      const base::Context& ctx) {
  // The loader below captures its own copy of the key, so it doesn't depend on d staying alive.
  const std::string key = d.NodeSigningKey;
  return mailbackend::Resolve(
      ctx, mailbackend::Sources{.Store = &d.Mail,
                                .Agent = d.Agent,
                                .Dial = d.NodeDial,
                                .LoadSigningKey = [key] { return base::Result<std::string>(key); },
                                .BackupKey = d.BackupKey});
}

base::Result<void> OnNode(const MailRoutes& d, const base::Context& ctx, std::string_view what,
                          const std::function<base::Result<void>(mailbackend::MailBackend&)>& op) {
  auto remote = RemoteBackend(d, ctx);
  // Starts as success, so when no node is active op is skipped and the caller goes on as if it had
  // worked.
  base::Result<void> done;
  if (!remote) {
    done = remote.error();
  } else if (*remote) {
    done = op(**remote);
  }
  if (done) return {};
  // Only the message of the failure survives; its own status and code are replaced by the 502.
  // With what as "domain delete" the text reads "mail node rejected domain delete — " and then the
  // cause.
  return handler::APIError(502, "remote_mail_error",
                           "contact your hosting provider: mail node rejected " + std::string(what) + " — " +
                               done.error().Message());
}

void ReloadMailMaps(const MailRoutes& d, const base::Context& ctx) {
  if (d.Agent == nullptr) return;
  if (auto reloaded = d.Agent->ReloadMailMaps(ctx, rpc::ReloadMailMapsReq{}); !reloaded) {
    d.Log.Warn("reload mail maps", {{"err", reloaded.error()}});
  }
}

void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps) {
  store::Repos& repos = deps.Repos;
  // Designated initializers must follow the order in which MailRoutes declares its fields. Tokens
  // is a shared pointer, so every copy of d uses the same WebmailTokens.
  const MailRoutes d{.Mail = repos.Mail,
                     .Accounts = repos.Accounts,
                     .Packages = repos.Packages,
                     .Domains = repos.Domains,
                     .DNS = repos.DNS,
                     .Settings = repos.Settings,
                     .Work = repos.Work,
                     .Agent = deps.Agent,
                     .Worker = deps.Worker,
                     .MailHostname = deps.MailHostname,
                     .MailTLSCert = deps.MailTLSCert,
                     .MailTLSKey = deps.MailTLSKey,
                     .PanelDBPath = deps.PanelDBPath,
                     .PanelHostname = deps.PanelHostname,
                     .MailDefaultQuotaBytes = deps.MailDefaultQuotaBytes,
                     .NodeDial = deps.MailNodeDial,
                     .NodeSigningKey = deps.NodeSigningKey,
                     .BackupKey = deps.BackupKey,
                     .SystemHostname = deps.SystemHostname,
                     .InstallWindow = deps.AgentCallTimeout,
                     .Tokens = std::make_shared<WebmailTokens>(deps.Clock),
                     .WebmailClient = WebmailClient(deps.WebmailSocket),
                     .Log = deps.Log,
                     .PlatformNames = dns::PlatformNamesOf(deps),
                     .Holds = platformnames::Holds(repos.Domains, repos.DNS, repos.Accounts)};
  using Fn = handler::Func<MailRoutes>;
  // Asks for a session only, so whether the caller may touch a given account is left to the
  // handler, as DeleteMailDomain does with OwnAccountOrAdmin.
  const auto session = [&](Fn fn) { return guards.RequireSession(handler::Serve(d, fn)); };
  // The session guard is the outer one, so it comes before the role check.
  const auto admin = [&](Fn fn) {
    return guards.RequireSession(guards.RequireRole(types::kRoleAdmin, handler::Serve(d, fn)));
  };
  mux.Handle("POST /api/mail/install", admin(InstallMailStack));
  mux.Handle("GET /api/mail/status", session(MailStatus));
  mux.Handle("GET /api/mail/hostnames", admin(HostnameOptions));
  mux.Handle("POST /api/mail/hostname", admin(SetMailHostname));
  mux.Handle("GET /api/mail/domains", session(ListMailDomains));
  mux.Handle("POST /api/mail/domains", session(CreateMailDomain));
  mux.Handle("DELETE /api/mail/domains/{id}", session(DeleteMailDomain));
  mux.Handle("GET /api/mailboxes", session(ListMailboxes));
  mux.Handle("POST /api/mailboxes", session(CreateMailbox));
  mux.Handle("GET /api/mailboxes/{id}", session(GetMailbox));
  mux.Handle("PATCH /api/mailboxes/{id}/password", session(SetMailboxPassword));
  mux.Handle("PATCH /api/mailboxes/{id}/quota", session(SetMailboxQuota));
  mux.Handle("DELETE /api/mailboxes/{id}", session(DeleteMailbox));
  mux.Handle("POST /api/mail/roundcube/install", admin(InstallRoundcube));
  mux.Handle("GET /api/mail/roundcube/status", session(RoundcubeStatus));
  mux.Handle("POST /api/mailboxes/{id}/webmail", session(WebmailLogin));
  // Registered without a session guard, and not through Serve, as the handler writes the response
  // itself instead of returning an Answer. The lambda copies d, a local that ends with Register.
  mux.Handle("GET /webmail-sso",
             [d](httpserver::ResponseWriter& w, httpserver::Request& r) { WebmailSSOPage(d, w, r); });
  mux.Handle("POST /api/mail/opendkim/install", admin(InstallOpenDKIM));
  mux.Handle("POST /api/mail/rspamd/install", admin(InstallRspamd));
  mux.Handle("GET /api/mail/rspamd/status", session(RspamdStatus));
  mux.Handle("GET /api/mail/domains/{id}/aliases", session(ListMailAliases));
  mux.Handle("POST /api/mail/aliases", session(CreateMailAlias));
  mux.Handle("PATCH /api/mail/aliases/{id}", session(UpdateMailAlias));
  mux.Handle("DELETE /api/mail/aliases/{id}", session(DeleteMailAlias));
  mux.Handle("GET /api/mail/domains/{id}/spam", session(GetSpamConfig));
  mux.Handle("PUT /api/mail/domains/{id}/spam", session(PutSpamConfig));
  mux.Handle("GET /api/mail/domains/{id}/spam/lists", session(ListSpamEntries));
  mux.Handle("POST /api/mail/domains/{id}/spam/lists", session(CreateSpamEntry));
  // The path carries no domain id, unlike the two list routes above, so the handler can't take the
  // domain from it.
  mux.Handle("DELETE /api/mail/spam/lists/{id}", session(DeleteSpamEntry));
}

}  // namespace vestrion::api::mail
