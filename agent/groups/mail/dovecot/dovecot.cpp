/*
 * Renders the text of Dovecot's configuration and returns it as strings; nothing here touches the
 * disk or the service, so placing the files and reloading Dovecot is left to the caller. The fixed
 * parts are constants joined in a set order, and only the database path and the certificate paths
 * vary. The SQL text and the drop-in depend on each other: the drop-in's userdb and passdb name
 * the SQL file, whose queries decide who exists. All four texts begin with postfix::kMarker.
 */
#include "agent/groups/mail/dovecot/dovecot.h"

#include "agent/groups/mail/postfix/postfix.h"
#include "pkg/base/format.h"

namespace vestrion::agent::dovecot {
namespace {

// The trailing backslashes continue a Dovecot setting on the next line. This part ends with one
// too, so a WHERE line must follow it directly.
constexpr std::string_view kFromMailbox =
    "  FROM mailboxes m \\\n"
    "  JOIN mail_domains d ON m.domain_id = d.id \\\n"
    "  JOIN accounts a ON d.account_id = a.id \\\n";

// Dovecot replaces %n with the part before the @ and %d with the domain. This text is therefore
// appended as it is and must not pass through base::Format, which would take the percent signs for
// its own. The last line has no backslash and so ends the query. A suspended account gives no row,
// which stops its logins and its user lookups alike.
constexpr std::string_view kMailboxWhere =
    "  WHERE m.local_part = '%n' AND d.domain = '%d' \\\n"
    "  AND m.state = 'active' AND a.suspended = 0\n";

// Port 143 starts in plain text and can be upgraded by STARTTLS; on 993 TLS begins with the
// connection.
constexpr std::string_view kImap =
    "service imap-login {\n"
    "  inet_listener imap {\n"
    "    port = 143\n"
    "  }\n"
    "  inet_listener imaps {\n"
    "    port = 993\n"
    "    ssl = yes\n"
    "  }\n"
    "}\n";

// The empty mail_uid and mail_gid leave the ids to the user query. Both sockets for Postfix lie
// below its queue directory, where its daemons still reach them when they run chrooted.
constexpr std::string_view kHead =
    "# The mailbox's Maildir is its home: the user query gives the path, the uid and the gid.\n"
    "mail_location = maildir:~\n"
    "mail_uid =\n"
    "mail_gid =\n"
    "# Accounts' uids start at 1000 and have no upper bound.\n"
    "first_valid_uid = 1000\n"
    "last_valid_uid = 0\n"
    "\n"
    "service auth {\n"
    "  unix_listener auth-userdb {\n"
    "    mode = 0600\n"
    "    user = dovecot\n"
    "  }\n"
    "  # Postfix asks here whether a submission's login is good (SASL).\n"
    "  unix_listener /var/spool/postfix/private/auth {\n"
    "    mode = 0666\n"
    "    user = postfix\n"
    "    group = postfix\n"
    "  }\n"
    "}\n"
    "\n"
    "# Postfix hands every message for a mailbox over here. LMTP delivers to any mailbox for\n"
    "# whoever connects, so Dovecot's own listener (everyone's by default) is root's alone.\n"
    "service lmtp {\n"
    "  unix_listener /var/spool/postfix/private/dovecot-lmtp {\n"
    "    mode = 0600\n"
    "    user = postfix\n"
    "    group = postfix\n"
    "  }\n"
    "  unix_listener lmtp {\n"
    "    mode = 0600\n"
    "  }\n"
    "}\n"
    "\n";

// $mail_plugins expands to the value set so far, so the global line must stand before the protocol
// blocks that extend it. The two imapsieve rules are told apart by direction: a copy from INBOX to
// Spam matches the first, one from Spam to INBOX the second.
constexpr std::string_view kTail =
    "\n"
    "# ManageSieve on its standard port.\n"
    "service managesieve-login {\n"
    "  inet_listener sieve {\n"
    "    port = 4190\n"
    "  }\n"
    "}\n"
    "service managesieve {\n"
    "}\n"
    "\n"
    "userdb {\n"
    "  driver = sql\n"
    "  args = /etc/dovecot/dovecot-sql.conf.ext\n"
    "}\n"
    "passdb {\n"
    "  driver = sql\n"
    "  args = /etc/dovecot/dovecot-sql.conf.ext\n"
    "}\n"
    "\n"
    "auth_mechanisms = plain login\n"
    "\n"
    "# The quota rule of each mailbox comes from the user query.\n"
    "mail_plugins = $mail_plugins quota\n"
    "\n"
    "plugin {\n"
    "  quota = maildir:User quota\n"
    "  quota_status_success = DUNNO\n"
    "  quota_status_nouser = DUNNO\n"
    "  quota_status_overquota = \"552 5.2.2 Mailbox is full\"\n"
    "  sieve = file:~/sieve;active=~/.sieve.active\n"
    "  # Moving mail into Spam teaches the filter spam; moving it out teaches ham.\n"
    "  imapsieve_mailbox1_name = Spam\n"
    "  imapsieve_mailbox1_causes = COPY APPEND\n"
    "  imapsieve_mailbox1_before = file:/var/lib/dovecot/sieve-global/learn-spam.sieve\n"
    "  imapsieve_mailbox2_name = *\n"
    "  imapsieve_mailbox2_from = Spam\n"
    "  imapsieve_mailbox2_causes = COPY\n"
    "  imapsieve_mailbox2_before = file:/var/lib/dovecot/sieve-global/learn-ham.sieve\n"
    "  sieve_plugins = sieve_imapsieve sieve_extprograms\n"
    "  sieve_global_extensions = +vnd.dovecot.pipe +vnd.dovecot.environment\n"
    "  sieve_pipe_bin_dir = /usr/local/bin\n"
    "}\n"
    "\n"
    "protocol imap {\n"
    "  mail_plugins = $mail_plugins imap_quota imap_sieve\n"
    "}\n"
    "protocol lmtp {\n"
    "  mail_plugins = $mail_plugins quota\n"
    "}\n"
    "\n"
    "namespace inbox {\n"
    "  type = private\n"
    "  separator = /\n"
    "  prefix =\n"
    "  inbox = yes\n"
    "}\n"
    "\n"
    "auth_verbose = yes\n";

}  // namespace

std::string RenderSQLConf(std::string_view db_path) {
  std::string out = base::Format(
      "%s\n"
      "driver = sqlite\n"
      "connect = %s\n"
      "default_pass_scheme = BLF-CRYPT\n"
      "\n",
      postfix::kMarker, db_path);
  // A hash stored without a scheme prefix in braces is read as default_pass_scheme says,
  // BLF-CRYPT.
  out +=
      "password_query = \\\n"
      "  SELECT m.local_part || '@' || d.domain AS user, \\\n"
      "  m.password_hash AS password \\\n";
  out += kFromMailbox;
  out += kMailboxWhere;
  out +=
      "\n"
      "user_query = \\\n"
      "  SELECT '/home/u' || a.uid || '/Maildir/' || d.domain || '/' || m.local_part AS home, \\\n"
      "  a.uid AS uid, a.uid AS gid, \\\n"
      "  CASE WHEN m.quota_bytes > 0 \\\n"
      "  THEN '*:bytes=' || m.quota_bytes \\\n"
      "  ELSE '*:bytes=0' END AS quota_rule \\\n";
  out += kFromMailbox;
  out += kMailboxWhere;
  out +=
      "\n"
      "iterate_query = \\\n"
      "  SELECT m.local_part || '@' || d.domain AS user \\\n";
  out += kFromMailbox;
  // A listing has no single user, so %n and %d cannot be used here. The other two conditions must
  // stay those of kMailboxWhere, or the list would name mailboxes that the lookups do not find.
  out += "  WHERE m.state = 'active' AND a.suspended = 0\n";
  return out;
}

std::string RenderDropIn(std::string_view cert_path, std::string_view key_path) {
  // One path without the other counts as none, since Dovecot needs both the certificate and its
  // key.
  const bool tls = !cert_path.empty() && !key_path.empty();
  std::string out = base::Format("%s\nprotocols = imap lmtp sieve\nlisten = *, ::\n\n", postfix::kMarker);
  if (tls) {
    // The < before a path makes Dovecot read the file's contents; without it the path itself would
    // be taken for the certificate.
    out += base::Format("ssl = yes\nssl_cert = <%s\nssl_key = <%s\nssl_min_protocol = TLSv1.2\n", cert_path,
                        key_path);
  } else {
    out += "ssl = no\n";
  }
  out += "\n";
  out += kHead;
  out += kImap;
  out += kTail;
  return out;
}

// Allowing plain-text authentication lets PLAIN and LOGIN work on connections without TLS, the
// only kind there is when RenderDropIn wrote ssl = no.
std::string RenderAuth() {
  return base::Format(
      "%s\n"
      "disable_plaintext_auth = no\n"
      "auth_mechanisms = plain login\n"
      "# The distribution's authentication includes (auth-system.conf.ext and the others) are\n"
      "# left out: passdb and userdb are configured in conf.d/90-vestrion.conf.\n",
      postfix::kMarker);
}

std::string RenderSSL() {
  return base::Format("%s\n# TLS is configured in conf.d/90-vestrion.conf.\n", postfix::kMarker);
}

}  // namespace vestrion::agent::dovecot
