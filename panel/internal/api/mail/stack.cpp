// The mail stack: its installation, its status and the host name it presents.
#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/dns/build.h"
#include "panel/internal/api/mail/handlers.h"
#include "panel/internal/store/mail.h"
#include "panel/internal/store/settings.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages_mail.h"

namespace vestrion::api::mail {
namespace {

// Decides which host name the mail server uses, installs the stack under it and reports what is
// running. Resolve picks the name from the request, the stored override, the configuration or the
// system. InstallMailStack validates that choice, stores it, passes it to the agent and then
// records the installation, while SetMailHostname changes the stored override alone. LocalStack
// combines the recorded installation with the agent's live view and serves both MailStatus and the
// webmail sign-on. The override under this key links the handlers: what one request stores, the
// next Resolve finds.
constexpr std::string_view kHostnameKey = store::kMailHostnameKey;
constexpr std::string_view kHostnameExample = "must be a valid FQDN like mail.example.com";

// Source is more than a label: the install skips saving a name that came from "settings", and
// Recommended hands it on to the caller. Both fields are empty when no source has a name.
struct ResolvedName {
  std::string Name;
  std::string Source;
};

// The lookup is optional; when it is unset the system simply offers no name, and Resolve ends with
// an empty result.
std::string SystemName(const MailRoutes& d) {
  return d.SystemHostname ? d.SystemHostname() : std::string();
}

// Resolve is the mail host name in force: the requested one, the stored override, the
// configured one, the system's; first that is not empty.
ResolvedName Resolve(const MailRoutes& d, const base::Context& ctx, std::string_view requested) {
  // Trimming comes first, so a name made of blanks counts as not given and the next source is
  // tried.
  if (const std::string_view name = base::Trim(requested); !name.empty())
    return {std::string(name), "request"};
  // A failed read is treated like a missing override and falls through to the configuration. An
  // empty stored value does the same, which is how clearing the override works.
  if (auto stored = d.Settings.GetSetting(ctx, kHostnameKey); stored && !stored->empty()) {
    return {*stored, "settings"};
  }
  if (!d.MailHostname.empty()) return {d.MailHostname, "config"};
  std::string system = SystemName(d);
  if (system.empty()) return {};
  return {std::move(system), "system"};
}

// SourceWords names where a resolved name came from, for a refusal a person reads.
std::string_view SourceWords(std::string_view source) {
  if (source == "settings") return "the stored mail host name";
  if (source == "config") return "mail_hostname in config.yaml";
  if (source == "system") return "the system's host name";
  // What is left is "request", the one remaining source that Resolve gives to a name.
  return "the name given";
}

// Recommended is the source of a name the install takes, preferring the one in force.
std::string Recommended(const MailRoutes& d, const ResolvedName& effective, std::string_view system) {
  // If the name in force is a valid domain, its own source wins. Otherwise the others are tried in
  // turn: with an invalid override and a valid configured name the result is "config". "panel" can
  // appear here although Resolve does not use the panel's name. An empty result means that no
  // candidate is valid.
  if (ValidDomain(effective.Name)) return effective.Source;
  if (ValidDomain(d.MailHostname)) return "config";
  if (ValidDomain(d.PanelHostname)) return "panel";
  if (ValidDomain(system)) return "system";
  return {};
}

}  // namespace

base::Result<StackState> LocalStack(const MailRoutes& d, const base::Context& ctx) {
  auto state = d.Mail.MailInstalled(ctx);
  if (!state) return state.error();
  StackState out{.Installed = state->Installed, .Hostname = state->Hostname};
  // The agent is not asked about a stack that was never recorded as installed, nor when there is
  // no agent; the recorded part is still a complete answer.
  if (!out.Installed || d.Agent == nullptr) return out;
  // A failed status call is not an error for the caller: the installation data is returned, and
  // the two service flags keep their initial values.
  if (auto status = d.Agent->MailStatus(ctx, rpc::MailStatusReq{})) {
    out.PostfixActive = status->PostfixActive;
    out.DovecotActive = status->DovecotActive;
  }
  return out;
}

base::Result<Answer> InstallMailStack(const MailRoutes& d, httpserver::Request& r) {
  // Installing runs apt-get and may outlast the server's usual request deadline.
  r.ExtendDeadlines(d.InstallWindow);
  std::string requested;
  // The body is optional. An absent, unreadable or malformed one leaves the requested name empty,
  // and Resolve goes on to the stored and configured names.
  if (auto body = ReadJSONBody(r); body && !body->empty()) {
    if (auto decoded = base::json::Unmarshal<HostnameBody>(*body)) requested = decoded->Hostname;
  }
  const ResolvedName name = Resolve(d, r.Context(), requested);
  if (name.Name.empty()) {
    return handler::APIError(400, "no_hostname",
                             "no mail hostname available — none provided, config.yaml sets no mail_hostname "
                             "and the system hostname is unavailable");
  }
  // The name ends up in main.cf and Dovecot's configuration, whatever its source.
  if (!ValidDomain(name.Name)) {
    return handler::APIError(
        400, "bad_hostname",
        base::Format("\"%s\" (%s) is not a full host name: give one such as mail.example.com", name.Name,
                     SourceWords(name.Source)));
  }
  // A name an account holds would stay answered by it: its site, or records it can take away.
  if (auto free = dns::CheckNotHeld(r.Context(), d.PlatformNames, d.Holds, std::span(&name.Name, 1),
                                    platformnames::Role::kMail);
      !free) {
    return free.error();
  }
  // A name from "settings" is already stored. Another one is saved before the agent runs, so if
  // the install fails, a retry without a body resolves to the same name. Failing to save it is
  // audited but does not stop the install.
  if (name.Source != "settings") {
    // The audit log knows "ok" and "error" alone: a failed override is an error of its own.
    if (auto kept = d.Settings.SetSetting(r.Context(), kHostnameKey, name.Name); !kept) {
      Audit(d.Settings, r, "mail.hostname.persist_failed", "mail:" + name.Name, "error",
            kept.error().Message());
    }
  }
  if (d.Agent == nullptr) return handler::APIError(503, "agent_unavailable", "the agent is not connected");
  auto installed =
      d.Agent->InstallMailStack(r.Context(), rpc::InstallMailStackReq{.Hostname = name.Name,
                                                                      .PanelDBPath = d.PanelDBPath,
                                                                      .TLSCertPath = d.MailTLSCert,
                                                                      .TLSKeyPath = d.MailTLSKey});
  if (!installed) return handler::Relabel(installed.error(), 500, "install_failed");
  // Recorded only after the agent has succeeded, so a failed install does not make MailInstalled
  // report a host name that was not set up.
  if (auto recorded = d.Mail.SetMailInstalled(r.Context(), name.Name); !recorded) {
    return handler::Relabel(recorded.error(), 500, "internal");
  }
  Audit(d.Settings, r, "mail.install", "mail:" + name.Name, "ok", "");
  return handler::JSON(200, InstallMailResponse{.AlreadyInstalled = installed->AlreadyInstalled,
                                                .PostfixReady = installed->PostfixReady,
                                                .DovecotReady = installed->DovecotReady,
                                                .Hostname = name.Name});
}

base::Result<Answer> MailStatus(const MailRoutes& d, httpserver::Request& r) {
  auto stack = LocalStack(d, r.Context());
  if (!stack) return handler::Relabel(stack.error(), 500, "internal");
  MailStatusResponse out{.Installed = stack->Installed,
                         .Hostname = stack->Hostname,
                         .PostfixActive = stack->PostfixActive,
                         .DovecotActive = stack->DovecotActive,
                         .Running = stack->Running()};
  // Once a node is paired the mailboxes live there, whatever runs on this host.
  auto node = d.Mail.GetMailNodeInForce(r.Context());
  // A paired node replaces the local verdict: Running then depends on the node's state being
  // "active", while the Postfix and Dovecot flags go on describing this host. Having no node is
  // the ordinary case and keeps the local values; another error gives 500, because the true
  // location of the mailboxes is then unknown.
  if (node) {
    out.MailNode = node->Label;
    out.Running = node->State == "active";
  } else if (!node.error().Is(store::ErrNotFound)) {
    return handler::Relabel(node.error(), 500, "internal");
  }
  return handler::JSON(200, out);
}

base::Result<Answer> HostnameOptions(const MailRoutes& d, httpserver::Request& r) {
  MailHostnameOptions out{.System = SystemName(d), .Config = d.MailHostname, .Panel = d.PanelHostname};
  // Failed reads here and below leave their fields empty or at their defaults, so the page still
  // gets the other candidates.
  out.Override = d.Settings.GetSetting(r.Context(), kHostnameKey).value_or("");
  if (auto state = d.Mail.MailInstalled(r.Context())) {
    out.Installed = state->Installed;
    out.InstalledOn = state->Hostname;
  }
  // With nothing requested, this is the name an install without a body would use, so the source
  // shown is never "request".
  const ResolvedName effective = Resolve(d, r.Context(), "");
  out.Effective = effective.Name;
  out.Source = effective.Source;
  out.Recommended = Recommended(d, effective, out.System);
  return handler::JSON(200, out);
}

base::Result<Answer> SetMailHostname(const MailRoutes& d, httpserver::Request& r) {
  auto body = ReadJSONBody(r);
  if (!body) return body.error();
  auto decoded = base::json::Unmarshal<HostnameBody>(*body);
  if (!decoded) return handler::APIError(400, "bad_request", R"(expected {"hostname":"..."})");
  const std::string name(base::Trim(decoded->Hostname));
  if (name.empty()) {
    // Clearing stores an empty value, which Resolve skips, so the configured or system name takes
    // over again.
    if (auto cleared = d.Settings.SetSetting(r.Context(), kHostnameKey, ""); !cleared) {
      return handler::Relabel(cleared.error(), 500, "internal");
    }
    Audit(d.Settings, r, "mail.hostname.cleared", "mail.hostname", "ok", "");
    return handler::JSON(200, SetMailHostnameResponse{});
  }
  if (!ValidDomain(name)) return handler::APIError(400, "bad_hostname", std::string(kHostnameExample));
  if (auto free = dns::CheckNotHeld(r.Context(), d.PlatformNames, d.Holds, std::span(&name, 1),
                                    platformnames::Role::kMail);
      !free) {
    return free.error();
  }
  if (auto set = d.Settings.SetSetting(r.Context(), kHostnameKey, name); !set) {
    return handler::Relabel(set.error(), 500, "internal");
  }
  auto state = d.Mail.MailInstalled(r.Context());
  // Saving the override does not touch the running mail server. If it was installed as
  // a.example.com and the new name is b.example.com, the result is true, and the name takes effect
  // with the next install. An unreadable state gives false.
  const bool reinstall = state && state->Installed && state->Hostname != name;
  Audit(d.Settings, r, "mail.hostname.set", "mail:" + name, "ok",
        std::string("reinstall_required=") + (reinstall ? "true" : "false"));
  return handler::JSON(200, SetMailHostnameResponse{.Hostname = name, .ReinstallRequired = reinstall});
}

}  // namespace vestrion::api::mail
