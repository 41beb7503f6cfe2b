#include "agent/groups/mail/postfix/postfix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::postfix {
namespace {

constexpr std::string_view kDomainsQuery =
    "SELECT 1 FROM mail_domains md "
    "JOIN accounts a ON md.account_id = a.id "
    "WHERE md.domain = '%s' AND md.state = 'active' AND a.suspended = 0 LIMIT 1";
constexpr std::string_view kMailboxesQuery =
    "SELECT 1 FROM mailboxes m "
    "JOIN mail_domains d ON m.domain_id = d.id "
    "JOIN accounts a ON d.account_id = a.id "
    "WHERE d.domain = '%d' AND m.local_part = '%u' "
    "AND m.state = 'active' AND a.suspended = 0 LIMIT 1";
constexpr std::string_view kAliasesQuery =
    "SELECT a.target FROM mail_aliases a "
    "JOIN mail_domains d ON a.domain_id = d.id "
    "JOIN accounts ac ON d.account_id = ac.id "
    "WHERE d.domain = '%d' AND a.local_part = '%u' "
    "AND d.state = 'active' AND ac.suspended = 0 LIMIT 1";
// Ownership holds whatever the state: a suspended account's addresses stay its own. An address
// in a domain below a mail domain is that domain's account's too: no one else's mail comes from
// a name the account holds the zone above.
constexpr std::string_view kSendersQuery =
    "SELECT m.local_part || '@' || d.domain FROM mailboxes m "
    "JOIN mail_domains d ON m.domain_id = d.id "
    "WHERE d.domain = '%d' AND m.local_part = '%u' "
    "UNION SELECT m.local_part || '@' || md.domain FROM mail_aliases al "
    "JOIN mail_domains d ON al.domain_id = d.id "
    "JOIN mail_domains md ON md.account_id = d.account_id "
    "JOIN mailboxes m ON m.domain_id = md.id "
    "WHERE d.domain = '%d' AND al.local_part = '%u' "
    "UNION SELECT 'uid:' || a.uid FROM mail_domains d "
    "JOIN accounts a ON d.account_id = a.id "
    "WHERE d.domain = '%d' OR substr('%d', -length(d.domain) - 1) = '.' || d.domain";

constexpr std::string_view kMasterServices =
    R"(# service type  private unpriv  chroot  wakeup  maxproc command + args
smtp      inet  n       -       n       -       -       smtpd
submission inet n       -       n       -       -       smtpd
  -o syslog_name=postfix/submission
  -o smtpd_tls_security_level=encrypt
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_tls_auth_only=yes
  -o smtpd_reject_unlisted_recipient=no
  -o smtpd_client_restrictions=permit_sasl_authenticated,reject
  -o smtpd_relay_restrictions=permit_sasl_authenticated,reject
  -o smtpd_recipient_restrictions=permit_sasl_authenticated,reject
  -o smtpd_sender_restrictions=reject_sender_login_mismatch
  -o milter_macro_daemon_name=ORIGINATING
pickup    unix  n       -       n       60      1       pickup
  -o content_filter=vestrion-gate:local
  -o receive_override_options=no_address_mappings,no_header_body_checks,no_milters
cleanup   unix  n       -       n       -       0       cleanup
qmgr      unix  n       -       n       300     1       qmgr
tlsmgr    unix  -       -       n       1000?   1       tlsmgr
rewrite   unix  -       -       n       -       -       trivial-rewrite
bounce    unix  -       -       n       -       0       bounce
defer     unix  -       -       n       -       0       bounce
trace     unix  -       -       n       -       0       bounce
verify    unix  -       -       n       -       1       verify
flush     unix  n       -       n       1000?   0       flush
proxymap  unix  -       -       n       -       -       proxymap
proxywrite unix -       -       n       -       1       proxymap
smtp      unix  -       -       n       -       -       smtp
relay     unix  -       -       n       -       -       smtp
showq     unix  n       -       n       -       -       showq
error     unix  -       -       n       -       -       error
retry     unix  -       -       n       -       -       error
discard   unix  -       -       n       -       -       discard
local     unix  -       n       n       -       -       local
virtual   unix  -       n       n       -       -       virtual
lmtp      unix  -       -       n       -       -       lmtp
anvil     unix  -       -       n       -       1       anvil
scache    unix  -       -       n       -       1       scache
postlog   unix-dgram n  -       n       -       1       postlogd
)";

// The gate and the service it resubmits to, which only the gate's user can reach (an ACL on
// public/; smtpd sees a unix socket's client as 127.0.0.1): so it takes XCLIENT's login and
// relays for its client. A login ("uid:<n>") sends only as addresses it owns or nobody owns;
// the gate logs in for every submitter but root and Postfix itself (a requeue). Unknown
// recipients are taken and bounced by delivery, so that a message's recipients pass or fail
// together.
constexpr std::string_view kLocalGateServices =
    R"(vestrion-gate unix -  n       n       -       -       pipe
  flags=q null_sender= user=%s argv=%s %s/public/%s ${sender} ${recipient}
%s unix n -   n       -       -       smtpd
  -o syslog_name=postfix/%s
  -o mynetworks=127.0.0.1/32
  -o smtpd_authorized_xclient_hosts=127.0.0.1/32
  -o smtpd_sasl_auth_enable=yes
  -o smtpd_tls_security_level=none
  -o smtpd_restriction_classes=vestrion_local_login
  -o vestrion_local_login=reject_known_sender_login_mismatch
  -o smtpd_client_restrictions=
  -o smtpd_helo_restrictions=
  -o smtpd_sender_restrictions=check_sasl_access,static:vestrion_local_login
  -o smtpd_relay_restrictions=permit_mynetworks,reject
  -o smtpd_recipient_restrictions=
  -o smtpd_reject_unlisted_recipient=no
  -o milter_macro_daemon_name=ORIGINATING
)";

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// LineEnd is the offset of the line feed that ends the line starting at start, or the end.
size_t LineEnd(std::string_view text, size_t start) {
  const size_t nl = text.find('\n', start);
  return nl == std::string_view::npos ? text.size() : nl;
}

bool HasSetting(std::string_view text, std::string_view name) {
  const std::string spaced = std::string(name) + " =";
  return text.starts_with(spaced) || text.find("\n" + spaced) != std::string_view::npos;
}

std::string EndWithLineFeed(std::string text) {
  if (!text.ends_with('\n')) text += '\n';
  return text;
}

std::string PolicyCheck(std::string_view address) {
  return "check_policy_service " + std::string(address);
}

// ListItems splits a comma list of main.cf into its trimmed items.
std::vector<std::string_view> ListItems(std::string_view value) {
  std::vector<std::string_view> items;
  for (size_t from = 0; from <= value.size();) {
    const size_t comma = std::min(value.find(',', from), value.size());
    items.push_back(base::Trim(value.substr(from, comma - from)));
    from = comma + 1;
  }
  return items;
}

}  // namespace

std::string_view LookupFile(Lookup table) {
  switch (table) {
    case Lookup::kDomains:
      return "sqlite-domains.cf";
    case Lookup::kMailboxes:
      return "sqlite-mailboxes.cf";
    case Lookup::kAliases:
      return "sqlite-aliases.cf";
    case Lookup::kSenders:
      return "sqlite-senders.cf";
  }
  return {};
}

std::string RenderLookup(Lookup table, std::string_view db_path) {
  std::string_view query;
  switch (table) {
    case Lookup::kDomains:
      query = kDomainsQuery;
      break;
    case Lookup::kMailboxes:
      query = kMailboxesQuery;
      break;
    case Lookup::kAliases:
      query = kAliasesQuery;
      break;
    case Lookup::kSenders:
      query = kSendersQuery;
      break;
  }
  return base::Format("%s\ndbpath = %s\nquery = %s\n", kMarker, db_path, query);
}

std::string RenderMainCf(std::string_view hostname, std::string_view cert_path, std::string_view key_path) {
  std::string out = base::Format(
      "%s\n"
      "compatibility_level = 3.6\n"
      "\n"
      "myhostname = %s\n"
      "mydomain = %s\n"
      "myorigin = $mydomain\n"
      "mydestination = localhost\n"
      "inet_interfaces = all\n"
      "inet_protocols = all\n"
      "\n"
      "smtpd_banner = $myhostname ESMTP\n"
      "biff = no\n"
      "append_dot_mydomain = no\n"
      "\n"
      "# Size limits.\n"
      "message_size_limit = 52428800\n"
      "mailbox_size_limit = 0\n"
      "\n"
      "# Domains, mailboxes and aliases come from the panel database.\n"
      "virtual_mailbox_domains = sqlite:%s/%s\n"
      "virtual_mailbox_maps = sqlite:%s/%s\n"
      "virtual_alias_maps = sqlite:%s/%s\n"
      "virtual_transport = lmtp:unix:private/dovecot-lmtp\n"
      "virtual_minimum_uid = 1000\n"
      "# Required by Postfix although delivery goes over LMTP.\n"
      "virtual_mailbox_base = /var/mail/vhosts\n"
      "\n"
      "# SASL via dovecot for submission.\n"
      "smtpd_sasl_type = dovecot\n"
      "smtpd_sasl_path = private/auth\n"
      "smtpd_sasl_auth_enable = yes\n"
      "smtpd_sasl_security_options = noanonymous\n"
      "smtpd_sasl_local_domain = $myhostname\n"
      "broken_sasl_auth_clients = yes\n"
      "# A login sends only as the addresses it owns.\n"
      "smtpd_sender_login_maps = sqlite:%s/%s\n"
      "smtpd_sender_restrictions = reject_authenticated_sender_login_mismatch\n"
      "\n"
      "# Only logins relay: a local process on port 25 is as anonymous as any other client, and\n"
      "# the sendmail command's mail passes the local gate (master.cf).\n"
      "smtpd_relay_restrictions = permit_sasl_authenticated, reject_unauth_destination\n"
      "smtpd_recipient_restrictions = permit_sasl_authenticated, reject_unauth_destination\n"
      "\n",
      kMarker, hostname, hostname, kConfDir, LookupFile(Lookup::kDomains), kConfDir,
      LookupFile(Lookup::kMailboxes), kConfDir, LookupFile(Lookup::kAliases), kConfDir,
      LookupFile(Lookup::kSenders));
  if (!cert_path.empty() && !key_path.empty()) {
    out += base::Format(
        "smtpd_tls_cert_file = %s\n"
        "smtpd_tls_key_file = %s\n"
        "smtpd_tls_security_level = may\n"
        "smtpd_tls_loglevel = 1\n"
        "smtp_tls_security_level = may\n"
        "\n",
        cert_path, key_path);
  }
  out +=
      "# Standard Debian/Ubuntu paths.\n"
      "alias_maps = hash:/etc/aliases\n"
      "alias_database = hash:/etc/aliases\n"
      "readme_directory = no\n"
      "mail_spool_directory = /var/mail\n";
  return out;
}

std::string RenderMasterCf(const LocalGate& gate) {
  return std::string(kMarker) + "\n" + std::string(kMasterServices) +
         base::Format(kLocalGateServices, gate.User, gate.Program, kQueueDir, kLocalSubmission,
                      kLocalSubmission, kLocalSubmission);
}

std::optional<size_t> FindKeyLine(std::string_view text, std::string_view name) {
  const std::string spaced = std::string(name) + " =";
  const std::string tight = std::string(name) + "=";
  if (text.starts_with(spaced) || text.starts_with(tight)) return 0;
  for (const std::string& form : {spaced, tight}) {
    const size_t at = text.find("\n" + form);
    if (at != std::string_view::npos) return at + 1;
  }
  return std::nullopt;
}

std::string EnsureScalar(std::string text, std::string_view name, std::string_view value) {
  if (HasSetting(text, name)) return text;
  text += base::Format("\n%s = %s", name, value);
  return text;
}

std::string EnsureMilterSocket(std::string text, std::string_view name, std::string_view address,
                               std::span<const std::string_view> retired) {
  const auto start = FindKeyLine(text, name);
  if (!start) {
    text += base::Format("\n%s = %s", name, address);
    return text;
  }
  const size_t end = LineEnd(text, *start);
  const std::string_view line = std::string_view(text).substr(*start, end - *start);
  const std::string_view value = base::Trim(line.substr(line.find('=') + 1));
  const std::vector<std::string_view> items = ListItems(value);
  const bool listed = std::ranges::find(items, address) != items.end();
  const auto is_retired = [&](std::string_view item) {
    return std::ranges::find(retired, item) != retired.end();
  };
  if (!std::ranges::any_of(items, is_retired)) {
    if (listed) return text;
    text.replace(*start, end - *start, base::Format("%s = %s, %s", name, value, address));
    return text;
  }
  std::string list;
  bool placed = listed;
  for (const std::string_view item : items) {
    std::string_view kept = item;
    if (is_retired(item)) {
      if (placed) continue;
      kept = address;
      placed = true;
    }
    list += list.empty() ? "" : ", ";
    list += kept;
  }
  text.replace(*start, end - *start, base::Format("%s = %s", name, list));
  return text;
}

std::string EnsurePolicyService(std::string text, std::string_view address,
                                std::span<const std::string_view> retired) {
  const std::string item = PolicyCheck(address);
  const auto start = FindKeyLine(text, kEndOfData);
  if (!start) {
    text += base::Format("\n%s = %s, permit", kEndOfData, item);
    return text;
  }
  const size_t end = LineEnd(text, *start);
  const std::string_view line = std::string_view(text).substr(*start, end - *start);
  const std::string_view value = base::Trim(line.substr(line.find('=') + 1));
  const std::vector<std::string_view> items = ListItems(value);
  const auto is_retired = [&](std::string_view entry) {
    return std::ranges::any_of(retired,
                               [&](std::string_view former) { return entry == PolicyCheck(former); });
  };
  if (!std::ranges::any_of(items, is_retired)) {
    if (line.find(item) != std::string_view::npos) return text;
    text.replace(*start, end - *start, base::Format("%s = %s, %s", kEndOfData, item, value));
    return text;
  }
  // The service's former address gives its place to the new one: the checks keep their order.
  std::string list;
  bool placed = std::ranges::find(items, item) != items.end();
  for (const std::string_view entry : items) {
    std::string_view kept = entry;
    if (is_retired(entry)) {
      if (placed) continue;
      kept = item;
      placed = true;
    }
    list += list.empty() ? "" : ", ";
    list += kept;
  }
  text.replace(*start, end - *start, base::Format("%s = %s", kEndOfData, list));
  return text;
}

std::string CarryOver(std::string rendered, std::string_view previous) {
  const auto line_of = [&](std::string_view name) -> std::optional<std::string_view> {
    const auto start = FindKeyLine(previous, name);
    if (!start) return std::nullopt;
    return previous.substr(*start, LineEnd(previous, *start) - *start);
  };
  rendered = EndWithLineFeed(std::move(rendered));
  bool milters = false;
  for (std::string_view name : kMilterSettings) {
    const auto line = line_of(name);
    if (!line) continue;
    rendered += "\n";
    rendered += *line;
    milters = true;
  }
  if (milters) rendered += "\n";
  if (const auto line = line_of(kEndOfData)) {
    rendered += "\n";
    rendered += *line;
    rendered += "\n";
  }
  return rendered;
}

MainCf::MainCf(std::string postfix_dir)
    : path_(postfix_dir + "/main.cf"), lock_path_(postfix_dir + "/.main.cf.lock") {}

base::Result<base::UniqueFd> MainCf::Lock() const {
  if (auto made = base::MkdirAll(DirOf(lock_path_), 0755); !made) return made.error();
  base::UniqueFd fd(::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::PathError("open", lock_path_, errno);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return base::PathError("flock", lock_path_, errno);
  }
  return fd;
}

base::Result<std::string> MainCf::Read() const {
  auto text = base::ReadFile(path_);
  if (!text) return base::Errorf("postfix: read main.cf: %w", text.error());
  return text;
}

base::Result<void> MainCf::Store(std::string_view text) const {
  // Replaced whole by rename: Postfix's daemons may read the file at any moment.
  if (auto wrote = base::WriteFileAtomic(path_, text, {.Mode = 0644}); !wrote)
    return base::Errorf("postfix: write main.cf: %w", wrote.error());
  return {};
}

base::Result<bool> MainCf::Write(std::string rendered) const {
  std::string previous;
  if (auto text = base::ReadFile(path_)) previous = std::move(*text);
  const std::string text = CarryOver(std::move(rendered), previous);
  if (text == previous) return false;
  if (auto made = base::MkdirAll(DirOf(path_), 0755); !made) return made.error();
  if (auto wrote = base::WriteFileAtomic(path_, text, {.Mode = 0644}); !wrote) return wrote.error();
  return true;
}

base::Result<bool> MainCf::Edit(const std::function<std::string(std::string)>& edit) const {
  auto lock = Lock();
  if (!lock) return base::Errorf("postfix: lock main.cf: %w", lock.error());
  auto read = Read();
  if (!read) return read.error();
  const std::string text = EndWithLineFeed(edit(*read));
  if (text == *read) return false;
  if (auto stored = Store(text); !stored) return stored.error();
  return true;
}

base::Result<bool> MainCf::EnsureMilters(const std::vector<std::string>& addresses) const {
  return Edit([&](std::string text) {
    text = EnsureScalar(std::move(text), "milter_default_action", "accept");
    text = EnsureScalar(std::move(text), "milter_protocol", "6");
    for (const std::string& address : addresses) {
      text = EnsureMilterSocket(std::move(text), "smtpd_milters", address);
      text = EnsureMilterSocket(std::move(text), "non_smtpd_milters", address);
    }
    return text;
  });
}

base::Result<bool> MainCf::EnsureMilter(std::string_view address,
                                        std::span<const std::string_view> retired) const {
  return Edit([&](std::string text) {
    text = EnsureScalar(std::move(text), "milter_default_action", "accept");
    text = EnsureScalar(std::move(text), "milter_protocol", "6");
    text = EnsureMilterSocket(std::move(text), "smtpd_milters", address, retired);
    return EnsureMilterSocket(std::move(text), "non_smtpd_milters", address, retired);
  });
}

base::Result<bool> MainCf::EnsureRatePolicy(std::string_view address,
                                            std::span<const std::string_view> retired) const {
  return Edit([&](std::string text) { return EnsurePolicyService(std::move(text), address, retired); });
}

}  // namespace vestrion::agent::postfix
