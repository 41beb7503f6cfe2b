// The mail routes: the mail stack and its host name for administrators (/api/mail/install,
// /api/mail/hostname(s)), the status for everyone; mail domains, mailboxes, aliases, spam
// policy and sender lists for the owner of each and for administrators, who create nothing
// themselves; the webmail, DKIM and spam filter installs for administrators; the webmail
// sign-on of a mailbox for its owner (/webmail-sso, which its one-time token alone guards).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "panel/internal/api/api.h"
#include "panel/internal/api/mail/records.h"
#include "panel/internal/http/server/mux.h"
#include "panel/internal/services/dnsbuild/dnsbuild.h"
#include "panel/internal/services/mailbackend/mailbackend.h"
#include "panel/internal/services/platformnames/holds.h"
#include "panel/internal/services/platformnames/source.h"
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

namespace vestrion::httpclient {
class Client;
}

namespace vestrion::api::mail {

class WebmailTokens;

// Register serves the routes above.
void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps);

// ValidDomain is a DNS name of at least two labels: each of 1 to 63 letters, digits or inner
// hyphens, the last of at least two letters; at most 253 bytes, no final dot.
bool ValidDomain(std::string_view name);
// ValidLocalPart is 1 to 64 of letters, digits and . _ % + -.
bool ValidLocalPart(std::string_view local_part);
using dnsbuild::DKIMTXTContent;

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
  std::string PanelHostname;  // offered as the mail host name when it is a full one
  int64_t MailDefaultQuotaBytes = 0;
  mailbackend::NodeDialer NodeDial;  // empty: paired mail nodes cannot be reached from here
  std::string NodeSigningKey;
  const backupkey::Material* BackupKey = nullptr;  // opens the node's sealed token
  std::function<std::string()> SystemHostname;     // the operating system's host name
  base::Duration InstallWindow{};                  // how long an installation may take
  std::shared_ptr<WebmailTokens> Tokens;           // the process's webmail sign-on tokens
  // The panel's own login to the webmail, bound to the socket of the webmail's own server.
  std::shared_ptr<httpclient::Client> WebmailClient;
  base::Logger Log;
  platformnames::Source PlatformNames;  // the names in force
  platformnames::Holds Holds;           // what accounts hold of a new mail host name
};

}  // namespace vestrion::api::mail
