// Dovecot's configuration as the mail stack keeps it: the SQL driver file over the panel
// database, the drop-in that serves the mailboxes, and the authentication file that replaces
// the distribution's.
#pragma once

#include <string>
#include <string_view>

namespace vestrion::agent::dovecot {

inline constexpr std::string_view kSQLConfFile = "dovecot-sql.conf.ext";
inline constexpr std::string_view kDropInFile = "conf.d/90-vestrion.conf";
inline constexpr std::string_view kAuthFile = "conf.d/10-auth.conf";
inline constexpr std::string_view kSSLFile = "conf.d/10-ssl.conf";

// RenderSQLConf is dovecot-sql.conf.ext for the panel database at db_path: passwords, users
// (a mailbox's home is its Maildir, its uid and gid the account's) and the user list.
std::string RenderSQLConf(std::string_view db_path);
// RenderDropIn is conf.d/90-vestrion.conf; TLS is on only with both paths.
std::string RenderDropIn(std::string_view cert_path, std::string_view key_path);
// RenderAuth is conf.d/10-auth.conf.
std::string RenderAuth();
// RenderSSL is conf.d/10-ssl.conf, which sets nothing: the distribution's names a certificate
// that a host installed without the package's recommends lacks, and Dovecot refuses to start
// over it even where the drop-in turns TLS off or names another one.
std::string RenderSSL();

}  // namespace vestrion::agent::dovecot
