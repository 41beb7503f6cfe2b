// The mail stack's optional components: the webmail and the DKIM signer on this host, the spam
// filter wherever the mail lives. The installs run package installs on the host, so they keep
// their request open as long as an agent call may take.
#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/mail/handlers.h"
#include "panel/internal/store/settings.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages_opendkim.h"
#include "pkg/rpc/messages_roundcube.h"

namespace vestrion::api::mail {
namespace {

// Where the outcome of the last webmail install is kept: "installed" or "failed".
constexpr std::string_view kWebmailInstallKey = "mail.webmail_install";

// The code differs by caller: the installs pass "install_failed" and the webmail status
// "agent_error", the same codes they use when the agent's call fails.
base::Error ComponentAgentMissing(std::string_view code) {
  return handler::APIError(500, code, "the agent is not connected");
}

// Replaces whatever error MailBackendFor gave, so the caller sees one fixed text and not the
// cause.
base::Error NoBackend() {
  return handler::APIError(500, "internal", "no mail backend available");
}

}  // namespace

// Tries every domain even after one fails, and reports the failures together in one error. Two
// failed domains read as "first (reason), second (reason)". Only a failure to list the domains
// ends it at once.
base::Result<void> PushAllSpamLists(const MailRoutes& d, const base::Context& ctx,
                                    mailbackend::MailBackend& backend) {
  auto domains = d.Mail.ListMailDomains(ctx, 0);
  if (!domains) return domains.error();
  std::vector<std::string> failed;
  for (const store::MailDomain& md : *domains) {
    auto entries = d.Mail.ListSpamListEntries(ctx, md.ID);
    // Entries that could not be read must not be pushed as empty lists, so the domain is noted as
    // failed and skipped.
    if (!entries) {
      failed.push_back(md.Domain + " (" + entries.error().Message() + ")");
      continue;
    }
    const SpamLists lists = SplitSpamLists(*entries);
    if (auto pushed = backend.SetDomainSpamLists(ctx, md.Domain, lists.Whitelist, lists.Blacklist); !pushed) {
      failed.push_back(md.Domain + " (" + pushed.error().Message() + ")");
    }
  }
  if (failed.empty()) return {};
  std::string names;
  for (const std::string& f : failed) names += (names.empty() ? "" : ", ") + f;
  return base::New("sender lists not pushed for " + names);
}

// Picks the place where the mail lives: the remote backend if there is one, otherwise this host
// through the agent. The caller owns the result, but the local one holds a pointer to d.Mail and
// must not outlive it.
base::Result<std::unique_ptr<mailbackend::MailBackend>> MailBackendFor(const MailRoutes& d,
                                                                       const base::Context& ctx) {
  auto remote = RemoteBackend(d, ctx);
  // An error is passed on and not read as "no remote", since falling back would act on this host
  // while the mail may live elsewhere.
  if (!remote) return remote.error();
  if (*remote) return std::move(*remote);
  // Needed only for the local backend, which dereferences the agent; a remote one is returned
  // before this test.
  if (d.Agent == nullptr) return base::New("mail: the agent is not connected");
  return std::unique_ptr<mailbackend::MailBackend>(
      std::make_unique<mailbackend::LocalMailBackend>(&d.Mail, *d.Agent));
}

base::Result<Answer> InstallRoundcube(const MailRoutes& d, httpserver::Request& r) {
  r.ExtendDeadlines(d.InstallWindow);
  if (d.Agent == nullptr) return ComponentAgentMissing("install_failed");
  auto installed =
      d.Agent->InstallRoundcube(r.Context(), rpc::InstallRoundcubeReq{.ServerHostname = d.MailHostname});
  // Success takes both a call that went through and an answer that says installed; anything else
  // is kept as "failed" for RoundcubeStatus to read.
  const bool done = installed && installed->Installed;
  // The package can be in place after an install that failed half-way: the pages show what the
  // last install did, not what the package manager holds.
  if (auto kept = d.Settings.SetSetting(r.Context(), kWebmailInstallKey, done ? "installed" : "failed");
      !kept)
    d.Log.Warn("webmail install outcome not kept", {{"err", kept.error()}});
  // Two kinds of failure are told apart from here on: the call itself failed, or the agent
  // answered without reporting an install. Both are audited as "failed" and answered with the same
  // code.
  if (!installed) {
    Audit(d.Settings, r, "mail.roundcube_install", "", "failed", installed.error().Message());
    return handler::Relabel(installed.error(), 500, "install_failed");
  }
  if (!done) {
    Audit(d.Settings, r, "mail.roundcube_install", "", "failed",
          "the agent did not report the webmail installed");
    return handler::APIError(500, "install_failed", "the webmail install did not complete");
  }
  Audit(d.Settings, r, "mail.roundcube_install", "", "ok", installed->URL);
  return handler::JSON(200,
                       InstallRoundcubeResponse{.URL = installed->URL, .Installed = installed->Installed});
}

base::Result<Answer> RoundcubeStatus(const MailRoutes& d, httpserver::Request& r) {
  if (d.Agent == nullptr) return ComponentAgentMissing("agent_error");
  auto status = d.Agent->RoundcubeStatus(r.Context(), rpc::RoundcubeStatusReq{});
  if (!status) return handler::Relabel(status.error(), 500, "agent_error");
  // A setting that is absent or cannot be read counts as not failed, so the agent's own report
  // then decides.
  const bool last_failed = d.Settings.GetSetting(r.Context(), kWebmailInstallKey).value_or("") == "failed";
  // The last outcome outranks the agent: if it reports the webmail installed but the last install
  // failed, the answer has Installed false, an empty URL and LastInstallFailed true.
  RoundcubeStatusResponse out{.Installed = status->Installed && !last_failed,
                              .URL = last_failed ? "" : status->URL,
                              .PanelHostname = d.PanelHostname,
                              .LastInstallFailed = last_failed};
  // Ready asks for more than Installed: the mail stack on this host must be running too. It is not
  // looked up for a webmail that is shown as not installed.
  if (out.Installed) {
    auto stack = LocalStack(d, r.Context());
    if (!stack) return handler::Relabel(stack.error(), 500, "internal");
    out.Ready = stack->Running();
  }
  return handler::JSON(200, out);
}

// Unlike the webmail install, a call that returns without an error is taken as success, and no
// outcome is kept.
base::Result<Answer> InstallOpenDKIM(const MailRoutes& d, httpserver::Request& r) {
  r.ExtendDeadlines(d.InstallWindow);
  if (d.Agent == nullptr) return ComponentAgentMissing("install_failed");
  if (auto installed = d.Agent->InstallOpenDKIM(r.Context(), rpc::InstallOpenDKIMReq{}); !installed) {
    return handler::Relabel(installed.error(), 500, "install_failed");
  }
  Audit(d.Settings, r, "mail.opendkim_install", "", "ok", "");
  return handler::JSON(200, InstallStatusResponse{.Status = "installed"});
}

// Installs where the mail lives, then sends the sender lists of all domains, since those stored
// earlier have yet to reach the new filter.
base::Result<Answer> InstallRspamd(const MailRoutes& d, httpserver::Request& r) {
  r.ExtendDeadlines(d.InstallWindow);
  auto backend = MailBackendFor(d, r.Context());
  if (!backend) return NoBackend();
  if (auto installed = (*backend)->InstallRspamd(r.Context()); !installed) {
    return handler::Relabel(installed.error(), 500, "install_failed");
  }
  // The filter is in place either way; lists that did not arrive are named, and the next
  // change of a domain's lists or a new install sends them again.
  if (auto pushed = PushAllSpamLists(d, r.Context(), **backend); !pushed) {
    Audit(d.Settings, r, "mail.rspamd_install", "", "partial", pushed.error().Message());
    return handler::JSON(
        200, InstallStatusResponse{.Status = "installed_with_warnings", .Warning = pushed.error().Message()});
  }
  Audit(d.Settings, r, "mail.rspamd_install", "", "ok", "");
  return handler::JSON(200, InstallStatusResponse{.Status = "installed"});
}

// Chooses its backend as InstallRspamd does, so it reports on the host where an install would act.
base::Result<Answer> RspamdStatus(const MailRoutes& d, httpserver::Request& r) {
  auto backend = MailBackendFor(d, r.Context());
  if (!backend) return NoBackend();
  auto status = (*backend)->GetRspamdStatus(r.Context());
  if (!status) return handler::Relabel(status.error(), 500, "agent_error");
  return handler::JSON(200, RspamdStatusResponse{.Installed = status->Installed, .Active = status->Active});
}

}  // namespace vestrion::api::mail
