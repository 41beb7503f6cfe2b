// DKIM signing keys, one RSA key per mail domain, and the files of OpenDKIM that sign with
// them: its configuration, its trusted hosts and the key and signing tables.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace vestrion::agent::opendkim {

// Every key is published under this selector: default._domainkey.<domain>.
inline constexpr std::string_view kSelector = "default";
// OpenDKIM listens on a unix socket in a directory of its own under Postfix's queue directory:
// over TCP each message waited out delayed ACKs (tens of ms on loopback, seconds on a loaded
// host). Postfix's daemons work in the queue directory, chrooted or not, so main.cf names the
// socket relative to it. The directory is opendkim's with Postfix's group, set-group-ID so the
// socket takes that group too: Postfix's daemons drop their supplementary groups.
inline constexpr std::string_view kSocketDir = "/var/spool/postfix/opendkim";
inline constexpr std::string_view kSocket = "local:/var/spool/postfix/opendkim/opendkim.sock";
inline constexpr std::string_view kMilterAddress = "unix:opendkim/opendkim.sock";
// The TCP addresses earlier installs put in main.cf (the second in OpenDKIM's notation, which
// Postfix refuses); an install puts kMilterAddress in their place.
inline constexpr std::array<std::string_view, 2> kFormerMilterAddresses = {"inet:localhost:8891",
                                                                           "inet:8891@localhost"};
inline constexpr unsigned kKeyBits = 2048;

struct Paths {
  std::string KeyDir = "/etc/vestrion/dkim";  // <domain>/dkim.key and dkim.txt
  std::string ConfPath = "/etc/opendkim.conf";
  std::string TableDir = "/etc/opendkim";  // TrustedHosts, InternalHosts, KeyTable, SigningTable
  std::string SocketDir = std::string(kSocketDir);
};

// PublicMaterial is what the DNS gets of a key: the SubjectPublicKeyInfo in standard base64
// and the TXT value "v=DKIM1; k=rsa; p=<that>".
struct PublicMaterial {
  std::string PublicKey;
  std::string DNSRecord;
};

struct EnsuredKey {
  bool Existed = false;
  PublicMaterial Public;
};

std::string RenderConf();
std::string RenderTrustedHosts();
// RenderInternalHosts is the empty set of hosts whose mail OpenDKIM signs for their address
// (its default would be 127.0.0.1); OpenDKIM signs the mail of logins.
std::string RenderInternalHosts();

class Keys {
 public:
  explicit Keys(Paths paths = {}) : paths_(std::move(paths)) {}

  const Paths& paths() const { return paths_; }

  // Ensure gives the domain's key, making it when there is none. A new key is put in place
  // only where no other is: of two callers for one new domain, the second reads the first's
  // key and answers Existed, so the published TXT always matches the signing key.
  base::Result<EnsuredKey> Ensure(std::string_view domain) const;
  // PublicOf gives the public material of the domain's existing key (PKCS #1 only).
  base::Result<PublicMaterial> PublicOf(std::string_view domain) const;
  // Remove deletes the domain's key directory and answers whether there was one; a domain
  // without a key is no error. The tables still name the key until RebuildTables.
  base::Result<bool> Remove(std::string_view domain) const;
  // RebuildTables writes KeyTable and SigningTable from the keys on disk, in byte order of
  // the domains.
  base::Result<void> RebuildTables() const;

  std::string KeyPath(std::string_view domain) const;

 private:
  base::Result<EnsuredKey> ReadExisting(const std::string& path) const;

  Paths paths_;
};

}  // namespace vestrion::agent::opendkim
