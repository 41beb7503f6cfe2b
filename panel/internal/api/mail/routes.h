// The mail routes: the mail stack and its host name for administrators (/api/mail/install,
// /api/mail/hostname(s)), the status for everyone; mail domains, mailboxes and aliases for the
// owner of each and for administrators, who create nothing themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "panel/internal/api/api.h"
#include "panel/internal/api/mail/records.h"
#include "panel/internal/http/server/mux.h"
#include "panel/internal/services/mailbackend/mailbackend.h"
#include "pkg/base/log.h"
#include "pkg/base/timeutil.h"

namespace vestrion::store {
class AccountRepo;
class PackageRepo;
class DomainRepo;
class DNSRepo;
class MailRepo;
class SettingsRepo;
class UnitOfWork;
}  // namespace vestrion::store

namespace vestrion::api::mail {

// Register serves the routes above.
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

// ValidDomain is a DNS name of at least two labels: each of 1 to 63 letters, digits or inner
// hyphens, the last of at least two letters; at most 253 bytes, no final dot.
bool ValidDomain(std::string_view name);
// ValidLocalPart is 1 to 64 of letters, digits and . _ % + -.
bool ValidLocalPart(std::string_view local_part);
// DKIMTXTContent is the DKIM record's text as TXT content: one quoted string up to 250
// characters, else quoted pieces of 250 joined by a blank.
std::string DKIMTXTContent(std::string_view text);

struct MailRoutes {
  store::MailRepo& Mail;
  store::AccountRepo& Accounts;
  store::PackageRepo& Packages;   // mailbox limits
  store::DomainRepo& Domains;     // which hosting domains an account owns
  store::DNSRepo& DNS;            // the zone the mail records go to
  store::SettingsRepo& Settings;  // "mail.hostname" and the audit log
  store::UnitOfWork& Work;        // the mail records with the jobs that serve them
  agentclient::Interface* Agent = nullptr;
  jobs::Waker* Worker = nullptr;
  std::string MailHostname;  // config.yaml mail_hostname: the name the DNS records use
  std::string MailTLSCert;
  std::string MailTLSKey;
  std::string PanelDBPath;
  int64_t MailDefaultQuotaBytes = 0;
  mailbackend::NodeDialer NodeDial;  // empty: paired mail nodes cannot be reached from here
  std::string NodeSigningKey;
  std::function<std::string()> SystemHostname;  // the operating system's host name
  base::Duration InstallWindow{};               // how long an installation may take
  base::Logger Log;
};

}  // namespace vestrion::api::mail
