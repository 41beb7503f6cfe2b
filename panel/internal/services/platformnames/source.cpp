/*
 * Gathers the platform's names from the configuration and the store into one list without repeats.
 * List takes the configured names first, then the mail host setting, the installed mail stack's
 * host, the stored name servers and the mail node in force, passing each through Add. A missing
 * setting or node is read as none, but any other store failure ends in an error, so a caller never
 * takes a partial list for the whole.
 */
#include "panel/internal/services/platformnames/source.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "panel/internal/services/mailbackend/mailbackend.h"
#include "panel/internal/store/dns.h"
#include "panel/internal/store/errors.h"
#include "panel/internal/store/mail.h"
#include "panel/internal/store/settings.h"
#include "pkg/base/strings.h"

namespace vestrion::platformnames {
namespace {

// An address is no name an account could hold.
bool IsAddress(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

void Add(std::vector<Name>& out, std::string_view raw, Role what) {
  std::string host(base::Trim(raw));
  if (host.empty() || host == "." || IsAddress(host)) return;
  // The first role given to a host stays: one that serves as both panel and mail host is listed as
  // kPanel only, because List adds the panel first. A host above or below an earlier one is still
  // added.
  if (auto same = Reaches(out, host); same && same->How == Reach::kSame) return;
  out.push_back(Name{.Host = std::move(host), .What = what});
}

// Absent reads a missing row as none, and passes any other failure on.
template <typename T>
base::Result<std::optional<T>> Absent(base::Result<T> got) {
  if (got) return std::optional<T>(std::move(*got));
  if (got.error().Is(store::ErrNotFound)) return std::optional<T>();
  return got.error();
}

}  // namespace

// The repositories are borrowed and must outlive the source.
Source::Source(Config config, store::SettingsRepo& settings, store::DNSRepo& dns, store::MailRepo& mail)
    : config_(std::move(config)), settings_(&settings), dns_(&dns), mail_(&mail) {}

base::Result<std::vector<Name>> Source::List(const base::Context& ctx) const {
  std::vector<Name> out;
  Add(out, config_.PanelHostname, Role::kPanel);
  Add(out, config_.MailHostname, Role::kMail);
  for (const std::string& ns : config_.Nameservers) Add(out, ns, Role::kNameServer);
  // Called on each List, so a changed system name shows up in the next one; skipped when it is not
  // set.
  if (config_.SystemHostname) Add(out, config_.SystemHostname(), Role::kServer);

  auto chosen = Absent(settings_->GetSetting(ctx, store::kMailHostnameKey));
  if (!chosen) return base::Wrap(chosen.error(), "platform names: the mail host name");
  // The outer result says that the read worked, the inner optional that a value is set. The
  // configured mail host stays in the list beside this one when they differ.
  if (*chosen) Add(out, **chosen, Role::kMail);
  auto installed = mail_->MailInstalled(ctx);
  if (!installed) return base::Wrap(installed.error(), "platform names: the mail stack");
  // Needs no check for an empty host name, since Add drops it.
  Add(out, installed->Hostname, Role::kMail);
  auto dns = dns_->GetDNSSettings(ctx);
  if (!dns) return base::Wrap(dns.error(), "platform names: the name servers");
  for (const std::string& ns : dns->Nameservers) Add(out, ns, Role::kNameServer);
  auto node = Absent(mail_->GetMailNodeInForce(ctx));
  if (!node) return base::Wrap(node.error(), "platform names: the mail node");
  if (*node) Add(out, mailbackend::NodeHost((*node)->BaseURL), Role::kMailNode);
  return out;
}

}  // namespace vestrion::platformnames
