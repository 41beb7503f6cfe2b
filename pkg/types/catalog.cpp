/*
 * Holds the fixed tables behind the PHP, DNS and SSH choices and hands them out read-only. The
 * short lists are constexpr arrays returned as spans. The directive map and the extension catalog
 * own strings, so each is built from compile-time text on the first call of its accessor and then
 * shared by later callers. Directive checks and extension lookups go through those accessors,
 * which keeps one source for what is listed. The PHPExtension methods derive package and
 * shared-object file names from an entry's fields.
 */
#include <algorithm>
#include <array>

#include "pkg/types/validate.h"

namespace vestrion::types {
namespace {

// Kept as major.minor because PackageName inserts the version text unchanged between "php" and the
// dash.
constexpr std::string_view kSupportedPHPVersions[] = {"8.1", "8.2", "8.3", "8.4"};
constexpr std::string_view kDNSRecordTypes[] = {"A", "AAAA", "CNAME", "MX", "TXT", "SRV", "CAA", "NS"};
// These are the algorithm identifiers that open an OpenSSH public key line, so the spelling,
// including the @openssh.com suffixes, has to match exactly.
constexpr std::string_view kSSHKeyTypes[] = {
    "ssh-ed25519",
    "ssh-rsa",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
};

// Views over string literals let the table be constexpr; the owning strings are made later, in
// BuildExtensionCatalog.
struct ExtensionEntry {
  std::string_view Name;
  std::string_view Description;
};

// Table order becomes catalog order. Names should stay unique, since a lookup stops at the first
// match, and renaming an entry also changes the package and .so names derived from it.
constexpr ExtensionEntry kExtensions[] = {
    {"opcache", "Bytecode cache (recommended on every site)"},
    {"apcu", "In-memory user data cache"},
    {"redis", "Redis client (sessions and object cache)"},
    {"memcached", "Memcached client (libmemcached based)"},
    {"memcache", "Memcached client (classic API)"},
    {"yac", "Lock-free shared-memory user data cache"},
    {"bcmath", "Arbitrary-precision decimal arithmetic"},
    {"gmp", "GNU multiple-precision integer arithmetic"},
    {"decimal", "Correctly rounded arbitrary-precision decimals"},
    {"intl", "Internationalisation (ICU): collation, formatting, transliteration"},
    {"mbstring", "Multibyte string functions"},
    {"iconv", "Character set conversion"},
    {"enchant", "Spell checking through the Enchant library"},
    {"pspell", "Spell checking through Aspell"},
    {"tidy", "HTML clean-up and repair (HTML Tidy)"},
    {"imagick", "Image processing with ImageMagick"},
    {"gmagick", "Image processing with GraphicsMagick"},
    {"vips", "Fast, low-memory image processing (libvips)"},
    {"exif", "Read metadata of JPEG and TIFF images"},
    {"pgsql", "PostgreSQL driver (pgsql + pdo_pgsql)"},
    {"sqlite3", "SQLite3 driver (sqlite3 + pdo_sqlite)"},
    {"odbc", "ODBC database driver (odbc + pdo_odbc)"},
    {"sybase", "Sybase and MS SQL Server driver (pdo_dblib)"},
    {"mongodb", "MongoDB driver"},
    {"interbase", "Firebird/InterBase driver"},
    {"dba", "Berkeley-style key-value databases (dbm, cdb, lmdb)"},
    {"soap", "SOAP client and server"},
    {"xmlrpc", "XML-RPC client and server"},
    {"ldap", "LDAP directory client"},
    {"imap", "IMAP, POP3 and NNTP mailbox access"},
    {"snmp", "SNMP network management client"},
    {"ssh2", "SSH2 client (libssh2 bindings)"},
    {"ftp", "FTP client"},
    {"smbclient", "SMB/CIFS file share client"},
    {"stomp", "STOMP message broker client"},
    {"amqp", "AMQP message broker client (RabbitMQ)"},
    {"zmq", "ZeroMQ messaging"},
    {"gearman", "Gearman job server client"},
    {"grpc", "gRPC client"},
    {"http", "Extended HTTP support (pecl_http)"},
    {"oauth", "OAuth 1.0 consumer and provider"},
    {"solr", "Apache Solr search client"},
    {"msgpack", "MessagePack serialisation"},
    {"igbinary", "Compact binary serialiser"},
    {"yaml", "YAML parsing and emitting"},
    {"rar", "Read RAR archives"},
    {"lz4", "LZ4 compression"},
    {"zstd", "Zstandard compression"},
    {"sodium", "Modern cryptography (libsodium)"},
    {"gnupg", "GnuPG encryption and signing"},
    {"mcrypt", "Legacy mcrypt (deprecated)"},
    {"uuid", "UUID generation (libuuid)"},
    {"swoole", "Asynchronous coroutine networking framework"},
    {"ev", "Event loop (libev)"},
    {"event", "Event loop (libevent)"},
    {"inotify", "File system change notification"},
    {"xdebug", "Step debugger + profiler (dev only)"},
    {"xhprof", "Hierarchical function-level profiler"},
    {"pcov", "Fast code coverage for tests"},
    {"uopz", "User operations for Zend (testing aid)"},
    {"geoip", "Legacy GeoIP location lookup"},
    {"maxminddb", "MaxMind DB (GeoIP2) reader"},
    {"mailparse", "Email message parsing"},
    {"rrd", "RRDtool round-robin database bindings"},
    {"ast", "Abstract syntax tree of PHP code (for static analysis)"},
    {"ds", "Efficient data structures"},
    {"uploadprogress", "Track the progress of file uploads"},
    {"psr", "PSR interfaces as native classes"},
    {"xlswriter", "Fast Excel XLSX writer"},
    {"yaf", "Yet Another Framework (MVC framework in C)"},
    {"yar", "Yet Another RPC framework"},
    {"yaconf", "Read-only configuration container"},
};

std::vector<PHPExtension> BuildExtensionCatalog() {
  std::vector<PHPExtension> out;
  out.reserve(std::size(kExtensions));
  for (const ExtensionEntry& e : kExtensions) {
    // The name is passed twice because it also serves as the package suffix. The last member is
    // left empty, so SOFileName falls back to the name plus ".so".
    out.push_back(PHPExtension{std::string(e.Name), std::string(e.Description), std::string(e.Name), {}});
  }
  return out;
}

// The kind strings set here are what CheckPHPIniValue branches on: "size", "int" and "bool" have
// their own checks, and any other kind is treated as text. A misspelled kind would therefore
// quietly get the text check.
PHPDirectiveMap BuildDirectives() {
  auto size = [](std::string def) { return PHPDirectiveSpec{"size", std::move(def), 0, 0}; };
  // Both bounds are inclusive and are read for the "int" kind only, hence the zeros in the other
  // helpers. With 1 to 3600, max_execution_time refuses 0, which PHP would take as no time limit.
  auto integer = [](std::string def, int64_t lo, int64_t hi) {
    return PHPDirectiveSpec{"int", std::move(def), lo, hi};
  };
  auto boolean = [](std::string def) { return PHPDirectiveSpec{"bool", std::move(def), 0, 0}; };
  auto text = [](std::string def) { return PHPDirectiveSpec{"string", std::move(def), 0, 0}; };
  return PHPDirectiveMap{
      {"memory_limit", size("128M")},
      {"upload_max_filesize", size("64M")},
      {"post_max_size", size("64M")},
      {"max_execution_time", integer("30", 1, 3600)},
      {"max_input_time", integer("60", 1, 3600)},
      {"max_input_vars", integer("1000", 100, 100000)},
      {"display_errors", boolean("Off")},
      {"display_startup_errors", boolean("Off")},
      {"error_reporting", text("E_ALL & ~E_DEPRECATED & ~E_STRICT")},
      {"log_errors", boolean("On")},
      {"date.timezone", text("UTC")},
      {"short_open_tag", boolean("Off")},
      {"expose_php", boolean("Off")},
      {"default_charset", text("UTF-8")},
      {"session.gc_maxlifetime", integer("1440", 60, 86400)},
  };
}

}  // namespace

std::span<const std::string_view> SupportedPHPVersions() {
  return kSupportedPHPVersions;
}
std::span<const std::string_view> DNSRecordTypes() {
  return kDNSRecordTypes;
}
std::span<const std::string_view> SSHKeyTypes() {
  return kSSHKeyTypes;
}

const PHPDirectiveMap& PHPDirectives() {
  // A function-local static is initialised once, even if several threads make the first call
  // together, and does not depend on the initialisation order of other files.
  static const PHPDirectiveMap kDirectives = BuildDirectives();
  return kDirectives;
}

bool IsSafePHPDirective(std::string_view name) {
  // Uses the same map as CheckPHPIniValue, so a name accepted here is not turned down there as not
  // allowed, though its value may still be.
  return PHPDirectives().contains(name);
}

const std::vector<PHPExtension>& PHPExtensionCatalog() {
  static const std::vector<PHPExtension> kCatalog = BuildExtensionCatalog();
  return kCatalog;
}

// Scans the catalog linearly and compares case-sensitively, so "Redis" finds nothing while "redis"
// matches. The caller gets its own copy, or nullopt for an unknown name.
std::optional<PHPExtension> LookupPHPExtension(std::string_view name) {
  const auto& catalog = PHPExtensionCatalog();
  const auto it = std::ranges::find(catalog, name, &PHPExtension::Name);
  if (it == catalog.end()) return std::nullopt;
  return *it;
}

// Version "8.3" with Package "redis" gives "php8.3-redis". The version is not checked against the
// supported list here.
std::string PHPExtension::PackageName(std::string_view php_version) const {
  std::string out = "php";
  out += php_version;
  out += '-';
  out += Package;
  return out;
}

std::string PHPExtension::SOFileName() const {
  // A set SOName is returned as it stands, so it must already carry its extension; an empty one
  // turns "redis" into "redis.so".
  return SOName.empty() ? Name + ".so" : SOName;
}

}  // namespace vestrion::types
