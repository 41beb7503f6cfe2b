// The conversion: one pass over the pkgacct tar stream that copies home files, dumps and
// unknown files straight to the archive and holds the small metadata files, then the
// assembly of the manifest from what was held.
#include <map>
#include <set>

#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/cpanel/cpanel.h"
#include "pkg/cpanel/names.h"
#include "pkg/cpanel/tarinput.h"

namespace vestrion::cpanel {

namespace {

// Home files go below this prefix, and Start gives the account the matching HomeDir "/home/u%d"
// with the same number. The two must change together.
const std::string kHomePrefix = base::Format("home/u%d/", kPlaceholderUID);
constexpr std::string_view kExtra = "extra/cpanel/";

// The parts of one certificate arrive as separate tar entries in whatever order the archive has
// them, so they are gathered here until AssembleCertificates. Cert and Key are needed there;
// CABundle may stay empty.
struct SSLMaterial {
  std::string Cert;
  std::string CABundle;
  std::string Key;
};

enum class SSLKind { kCABundle, kCert, kKey };

struct SSLPath {
  std::string Name;
  SSLKind Kind;
};

// Finds the name a certificate file belongs to and which part it is. "sslcerts/example.com.crt"
// gives "example.com" and kCert from the file name, while "apache_tls/example.com/x.key" gives
// "example.com" and kKey from the directory name. Other paths give nullopt.
std::optional<SSLPath> ClassifySSLPath(std::string_view name) {
  const auto suffixed = [](std::string_view rest, std::string_view suffix) -> std::optional<std::string> {
    // The strict comparison turns away a bare ".crt", which would leave an empty name.
    if (rest.size() > suffix.size() && rest.ends_with(suffix))
      return std::string(rest.substr(0, rest.size() - suffix.size()));
    return std::nullopt;
  };
  if (name.starts_with("sslcerts/")) {
    const std::string_view rest = name.substr(9);
    if (auto n = suffixed(rest, ".cabundle")) return SSLPath{*n, SSLKind::kCABundle};
    if (auto n = suffixed(rest, ".crt")) return SSLPath{*n, SSLKind::kCert};
    return std::nullopt;
  }
  if (name.starts_with("sslkeys/")) {
    if (auto n = suffixed(name.substr(8), ".key")) return SSLPath{*n, SSLKind::kKey};
    return std::nullopt;
  }
  if (name.starts_with("apache_tls/")) {
    const std::string_view rest = name.substr(11);
    const size_t slash = rest.find('/');
    // The directory is the name here, so a file directly below apache_tls/ or an empty directory
    // name cannot be assigned.
    if (slash == std::string_view::npos || slash == 0) return std::nullopt;
    const std::string domain(rest.substr(0, slash));
    const std::string_view file = rest.substr(slash + 1);
    if (file.ends_with(".cabundle")) return SSLPath{domain, SSLKind::kCABundle};
    if (file.ends_with(".crt")) return SSLPath{domain, SSLKind::kCert};
    if (file.ends_with(".key")) return SSLPath{domain, SSLKind::kKey};
  }
  return std::nullopt;
}

// MailDomainFile recognises "etc/<domain>/<file>" below the home.
std::optional<std::string> MailDomainFile(std::string_view path, std::string_view file) {
  if (!path.starts_with("etc/")) return std::nullopt;
  const std::string_view rest = path.substr(4);
  const size_t slash = rest.find('/');
  // The whole remainder is compared, so "etc/example.com/shadow" matches "shadow" but
  // "etc/example.com/old/shadow" does not.
  if (slash == 0 || slash == std::string_view::npos || rest.substr(slash + 1) != file) return std::nullopt;
  return std::string(rest.substr(0, slash));
}

// Keeps the nine permission bits and drops setuid, setgid and sticky, so 04755 becomes 0755. An
// entry with no permission bits gets 0644 rather than becoming an unreadable file.
uint32_t EntryMode(const archive::EntryHeader& h) {
  const uint32_t perm = h.Mode & 0777;
  return perm == 0 ? 0644 : perm;
}

// Carries the state of one conversion through Start, Pass and Assemble, called once each in that
// order. Pass writes file contents and fills the held fields; Assemble turns those fields into the
// manifest and closes the writer. The input, the writer and the warning function are held by
// reference and must outlive the converter.
class Converter {
 public:
  Converter(TarInput& in, archive::Writer& w, int64_t max_bytes, const WarnFn& warn)
      : in_(in), w_(w), max_bytes_(max_bytes), warn_(warn) {}

  void Start(std::string_view source_host) {
    manifest_.CreatedAt = base::Time::Now();
    manifest_.SourceServer = {std::string(source_host), "", "cpanel-import"};
    manifest_.Account.UID = kPlaceholderUID;
    manifest_.Account.GID = kPlaceholderUID;
    manifest_.Account.HomeDir = base::Format("/home/u%d", kPlaceholderUID);
    // The writer gets the address of a manifest that is still nearly empty. Later steps fill this
    // same object, so the converter must stay in place until Assemble closes the writer.
    w_.SetManifest(&manifest_);
  }

  base::Error Pass() {
    archive::EntryHeader h;
    while (true) {
      auto more = in_.Next(h);
      if (!more) return base::Errorf("cpanel.convert: tar: %w", more.error());
      // A false value is the normal end of the archive, as opposed to the read error handled
      // above.
      if (!*more) return {};
      if (base::Error err = Entry(h)) return err;
    }
  }

  base::Error Assemble();
  ConvertResult& Result() { return result_; }

 private:
  template <typename... Args>
  void Warn(base::FormatString<Args...> fmt, const Args&... args) {
    // An empty warn function drops the message. A warning does not stop the conversion by itself.
    if (warn_) warn_(base::Format(base::RuntimeFormat(fmt.text()), args...));
  }

  // Tests the declared size before the entry is read. A limit below 1 means no limit. With a limit
  // of 100 and 60 bytes copied, an entry of 40 still fits and one of 41 gives ErrMaxBytes.
  base::Error LimitCheck(int64_t size) const {
    if (max_bytes_ >= 1 && result_.BytesCopied + size > max_bytes_) return ErrMaxBytes;
    return {};
  }

  // Keep reads at most limit bytes of the entry; read errors come back with context.
  template <typename... Args>
  base::Result<std::string> Keep(int64_t limit, base::FormatString<Args...> fmt, const Args&... args) {
    // An entry longer than the limit comes back cut, not as an error; WriteKept notices it by
    // comparing the length with the header's size.
    auto kept = in_.ReadUpTo(limit);
    if (!kept) return base::Wrap(kept.error(), fmt, args...);
    return kept;
  }

  // WriteKept writes held bytes under the entry's own size: a file cut at its cap fails here
  // instead of reaching the archive damaged.
  base::Error WriteKept(const std::string& name, const archive::EntryHeader& h, const std::string& kept) {
    if (static_cast<int64_t>(kept.size()) != h.Size)
      return base::Errorf("cpanel.convert: %s: %d bytes are more than the %d kept", name, h.Size,
                          kept.size());
    archive::StringSource src(kept);
    return base::ErrorOf(w_.WriteStream(name, EntryMode(h), h.Size, src));
  }

  // Streams the entry's body from the tar to the archive without holding it in memory. The limit
  // is tested first, so an entry over it is not begun, and the bytes are counted after the write
  // has succeeded.
  base::Error Copy(const std::string& name, const archive::EntryHeader& h) {
    if (base::Error err = LimitCheck(h.Size)) return err;
    EntrySource src(in_);
    if (auto r = w_.WriteStream(name, EntryMode(h), h.Size, src); !r) return r.error();
    result_.BytesCopied += h.Size;
    return {};
  }

  base::Error Entry(const archive::EntryHeader& h);
  base::Error Home(const archive::EntryHeader& h, std::string_view path);
  std::optional<std::string> MailboxFile(std::string_view path);
  base::Error Dump(const archive::EntryHeader& h, std::string_view name);
  base::Error Held(const archive::EntryHeader& h, std::string_view name);

  void AssembleDomains();
  base::Error AssembleMail();
  void AssembleCrons();
  base::Error AssembleZones();
  void AssembleAliases();
  void AssembleDatabaseUsers();
  base::Error AssembleCertificates();
  void AssembleComponents();

  TarInput& in_;
  archive::Writer& w_;
  const int64_t max_bytes_;
  const WarnFn& warn_;
  archive::Manifest manifest_;
  ConvertResult result_;

  // Learned from the first entry name that RecognisePrefix accepts. prefix_ is cut from entry
  // names; prefix_user_ supplies the account name and the prefix cut from database names.
  std::string prefix_;
  std::string prefix_user_;
  bool prefix_known_ = false;
  std::vector<std::pair<std::string, std::string>> shadows_;  // domain, text
  std::vector<std::pair<std::string, std::string>> aliases_;
  // Zone name without ".db", then the zone's text.
  std::vector<std::pair<std::string, std::string>> zones_;
  std::optional<std::string> crontab_;
  std::optional<std::string> cpuser_;
  std::optional<std::string> grants_;
  // Keyed by file name; a missing key means the archive had no such file, which AssembleDomains
  // treats as nothing to add.
  std::map<std::string, std::string> flat_;  // "addons", "sds", "sds2", "pds"
  std::optional<UserdataMain> main_;
  // Keyed by the file name below userdata/.
  std::map<std::string, DomainConfig> configs_;
  // Keyed by the name ClassifySSLPath returns, which brings the parts of one certificate together.
  std::map<std::string, SSLMaterial> ssl_;
  // These sets drop duplicates, since the same domain or mailbox can turn up in several sources,
  // and give the result lists a sorted order.
  std::set<std::string> domains_;
  std::set<std::string> databases_;
  // Keys are "domain/local part". MailboxFile adds those that have mail and AssembleMail those the
  // shadow files list.
  std::set<std::string> mailboxes_;
};

// Reduces an entry's name to its path inside the backup and routes it: home files to Home,
// database dumps to Dump, the rest to Held.
base::Error Converter::Entry(const archive::EntryHeader& h) {
  std::string_view name = TrimLeadingDotsAndSlashes(h.Name);
  if (!prefix_known_) {
    // Tried on each entry until one name is recognised; after that the prefix stays fixed for the
    // whole pass.
    if (auto p = RecognisePrefix(name)) {
      prefix_known_ = true;
      prefix_ = p->Prefix;
      prefix_user_ = p->User;
      if (manifest_.Account.Username.empty()) manifest_.Account.Username = prefix_user_;
    }
  }
  if (prefix_known_ && name.starts_with(prefix_)) name.remove_prefix(prefix_.size());
  // The top directory and the home directory itself carry no content to copy.
  if (name.empty() || name == "/" || name == "homedir") return {};
  // A ".." element would land outside its place in the archive or fail the whole restore.
  if (HasDotDotElement(name)) {
    Warn("cpanel.convert: skip unsafe path %s", name);
    return {};
  }
  if (name.starts_with("homedir/")) return Home(h, name.substr(8));
  // The size of 10 is "mysql/" plus ".sql", the two pieces Dump cuts off, so its length
  // subtraction cannot go below zero. "mysql/.sql" just passes and is turned away in Dump as an
  // empty name. "mysql.sql" has no slash and goes to Held.
  if (name.starts_with("mysql/") && name.ends_with(".sql") && name.size() >= 10) return Dump(h, name);
  return Held(h, name);
}

// The mail password and alias files are both archived and held for the assembly. Other regular
// files are streamed, into a mailbox's section if MailboxFile names one and below kHomePrefix
// otherwise.
base::Error Converter::Home(const archive::EntryHeader& h, std::string_view path) {
  if (path.empty()) return {};
  const bool regular = h.Type == archive::EntryType::kFile;
  const std::string target = kHomePrefix + std::string(path);
  for (const auto& [file, held] : {std::pair{"shadow", &shadows_}, std::pair{"aliases", &aliases_}}) {
    auto domain = MailDomainFile(path, file);
    if (!domain || !regular) continue;
    auto kept = Keep(kMaxHeldBytes, "cpanel.convert: read %s %s", file, path);
    if (!kept) return kept.error();
    if (base::Error err = WriteKept(target, h, *kept)) return err;
    result_.BytesCopied += static_cast<int64_t>(kept->size());
    // The moves empty both strings, so the write and the byte count above have to come first.
    held->emplace_back(std::move(*domain), std::move(*kept));
    return {};
  }
  // Directories get no entry of their own and no warning, so an empty one leaves no trace in the
  // archive.
  if (h.Type == archive::EntryType::kDir) return {};
  if (!regular) {
    Warn("cpanel.convert: skip non-regular %s", path);
    return {};
  }
  // MailboxFile also records the domain and the mailbox, so it is asked after directories and
  // non-regular entries are out of the way.
  if (auto mail = MailboxFile(path)) return Copy(*mail, h);
  return Copy(target, h);
}

// MailboxFile answers where a file of "mail/<domain>/<local part>/" goes: into the mailbox's
// own section of the archive, which a restore puts where the mail server reads it. The
// account's own folders ("mail/cur", "mail/.Sent") and names that are no mailbox's stay in
// the home.
std::optional<std::string> Converter::MailboxFile(std::string_view path) {
  if (!path.starts_with("mail/")) return std::nullopt;
  // "mail/example.com/info/cur/1" splits into domain "example.com", local part "info" and file
  // "cur/1". "mail/cur/1" has one slash too few and stays in the home.
  const std::string_view rest = path.substr(5);
  const size_t first = rest.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = rest.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view domain = rest.substr(0, first);
  const std::string_view local = rest.substr(first + 1, second - first - 1);
  const std::string_view file = rest.substr(second + 1);
  auto name = importparse::MailboxEntryName(domain, local, file);
  // The mailbox's record is written from the manifest, once.
  if (!name || file == importparse::kMailboxRecordName) return std::nullopt;
  // Recorded once the name is accepted. AssembleMail relies on this to create mailboxes that have
  // mail but no line in a shadow file.
  domains_.emplace(domain);
  mailboxes_.insert(std::string(domain) + "/" + std::string(local));
  return name;
}

base::Error Converter::Dump(const archive::EntryHeader& h, std::string_view name) {
  // For "mysql/acct_shop.sql", 19 characters long, this takes 9 characters from position 6:
  // "acct_shop". With the user "acct" the next step leaves "shop", and the dump becomes
  // "mariadb/shop.sql".
  const std::string_view x = name.substr(6, name.size() - 10);
  std::string db(x);
  // AssembleDatabaseUsers gives the same user to ParseGrantsSQL and looks databases up by name, so
  // both sides have to shorten names alike.
  if (!prefix_user_.empty() && db.starts_with(prefix_user_ + "_")) db.erase(0, prefix_user_.size() + 1);
  if (db.empty()) {
    Warn("cpanel.convert: skip mysql/%s (empty after prefix strip)", x);
    return {};
  }
  // Stricter than the check in Entry: the name must be a single path element, and ".." is refused
  // even inside a name such as "a..b".
  if (db.find('/') != std::string::npos || db.find("..") != std::string::npos) {
    Warn("cpanel.convert: skip unsafe path %s", name);
    return {};
  }
  if (h.Type != archive::EntryType::kFile) {
    Warn("cpanel.convert: skip non-regular %s", name);
    return {};
  }
  const std::string entry = "mariadb/" + db + ".sql";
  if (base::Error err = Copy(entry, h)) return err;
  // The manifest lists a database name once, even if two dumps reduce to it.
  if (databases_.insert(db).second) {
    manifest_.DBs.push_back({.Engine = "mariadb", .Name = db, .DumpFile = entry, .SizeBytes = h.Size});
  }
  return {};
}

// Held handles the metadata files kept for the assembly and everything else outside the home.
base::Error Converter::Held(const archive::EntryHeader& h, std::string_view name) {
  // Outside the home, directories and special entries are passed over without a warning.
  if (h.Type != archive::EntryType::kFile) return {};
  const std::string extra = std::string(kExtra) + std::string(name);
  if (name == "mysql.sql") {
    if (base::Error err = LimitCheck(h.Size)) return err;
    auto kept = Keep(kMaxGrantsBytes, "cpanel.convert: read mysql.sql");
    if (!kept) return kept.error();
    if (base::Error err = WriteKept(extra, h, *kept)) return err;
    result_.BytesCopied += h.Size;
    // Moved out after the write, which still needed the text.
    grants_ = std::move(*kept);
    return {};
  }
  // Unlike the other held files, the crontab's own text is not written to the archive; its parsed
  // entries reach it through the manifest.
  if (name.starts_with("cron/")) {
    if (base::Error err = LimitCheck(h.Size)) return err;
    auto kept = Keep(kMaxHeldBytes, "cpanel.convert: read cron");
    if (!kept) return kept.error();
    result_.BytesCopied += static_cast<int64_t>(kept->size());
    crontab_ = std::move(*kept);
    return {};
  }
  if (name.starts_with("cp/")) {
    auto kept = Keep(kMaxHeldBytes, "cpanel.convert: read cpuser");
    if (!kept) return kept.error();
    // Whatever name follows "cp/", the copy is stored under the fixed name "cpuser".
    if (base::Error err = WriteKept(std::string(kExtra) + "cpuser", h, *kept)) return err;
    cpuser_ = std::move(*kept);
    return {};
  }
  if (name.starts_with("sslcerts/") || name.starts_with("sslkeys/") || name.starts_with("apache_tls/")) {
    if (base::Error err = LimitCheck(h.Size)) return err;
    auto kept = Keep(kMaxHeldBytes, "cpanel.convert: read ssl %s", name);
    if (!kept) return kept.error();
    if (base::Error err = WriteKept(extra, h, *kept)) return err;
    result_.BytesCopied += h.Size;
    // The raw file is already archived at this point, so one with an unknown name or suffix is
    // still kept below extra/cpanel/ but takes no part in building certificates.
    if (auto p = ClassifySSLPath(name)) {
      // A later file with the same name and kind replaces the earlier one, also across the
      // sslcerts/ and apache_tls/ directories.
      SSLMaterial& m = ssl_[p->Name];
      (p->Kind == SSLKind::kCert ? m.Cert : p->Kind == SSLKind::kKey ? m.Key : m.CABundle) = std::move(*kept);
    }
    return {};
  }
  if (name.starts_with("dnszones/")) {
    if (base::Error err = LimitCheck(h.Size)) return err;
    auto kept = Keep(kMaxZoneBytes, "cpanel.convert: read dns %s", name);
    if (!kept) return kept.error();
    if (base::Error err = WriteKept(extra, h, *kept)) return err;
    result_.BytesCopied += h.Size;
    // "dnszones/example.com.db" gives the zone "example.com". A file called just ".db" leaves an
    // empty name and is archived without being parsed later.
    std::string zone(name.substr(9));
    if (zone.ends_with(".db")) zone.resize(zone.size() - 3);
    if (!zone.empty()) {
      // Copies the name before the next line moves it away.
      domains_.insert(zone);
      zones_.emplace_back(std::move(zone), std::move(*kept));
    }
    return {};
  }
  if (name == "userdata/main" || name == "userdata/main.yaml") {
    auto kept = Keep(kMaxHeldBytes, "cpanel.convert: read userdata/main");
    if (!kept) return kept.error();
    // A file that cannot be parsed costs a warning, not the conversion: main_ stays unset,
    // AssembleDomains works from the other sources, and the raw text is archived all the same.
    if (auto m = ParseMain(*kept)) {
      main_ = std::move(*m);
    } else {
      Warn("cpanel.convert: parse userdata/main: %v", m.error());
    }
    return WriteKept(extra, h, *kept);
  }
  if (name.starts_with("userdata/")) {
    auto kept = Keep(kMaxHeldBytes, "cpanel.convert: read %s", name);
    if (!kept) return kept.error();
    const std::string_view file = name.substr(9);
    // Files in subdirectories and those with ".cache" in the name are archived but not read as
    // domain settings. A file that ParseDomain rejects is treated the same way.
    if (file.find('/') == std::string_view::npos && file.find(".cache") == std::string_view::npos) {
      if (auto d = ParseDomain(*kept)) {
        configs_[std::string(file)] =
            DomainConfig{RebaseDocroot(d->DocumentRoot, d->HomeDir), d->PHPVersion, {}, {}};
      }
    }
    return WriteKept(extra, h, *kept);
  }
  if (name == "addons" || name == "sds" || name == "sds2" || name == "pds") {
    auto kept = in_.ReadUpTo(kMaxHeldBytes);
    if (!kept) return kept.error();
    // Copied, not moved, because WriteKept needs the text on the next line.
    flat_[std::string(name)] = *kept;
    return WriteKept(extra, h, *kept);
  }
  return Copy(extra, h);
}

// Merges the domain sources from cpuser, userdata/main and the flat files, in that order. The
// order decides conflicts: a main domain from userdata/main replaces the one from cpuser, and a
// pair in the addons file replaces the pair from userdata/main.
void Converter::AssembleDomains() {
  DomainInputs in;
  if (cpuser_) {
    if (auto u = ParseCPUser(*cpuser_)) {
      if (!u->MainDomain.empty()) {
        result_.MainDomain = u->MainDomain;
        domains_.insert(u->MainDomain);
        in.MainDomain = u->MainDomain;
      }
      // The name taken from the archive's prefix wins over the one in cpuser.
      if (!u->Username.empty() && manifest_.Account.Username.empty())
        manifest_.Account.Username = u->Username;
    }
  }
  if (main_) {
    if (!main_->MainDomain.empty()) in.MainDomain = main_->MainDomain;
    for (const auto& [addon, sub] : main_->AddonDomains) in.Addons[addon] = sub;
    // userdata/main lists subdomains without a value, so they start empty and sds2 can fill them
    // in below.
    for (const std::string& s : main_->SubDomains) in.Subdomains[s] = "";
    in.Parked = main_->ParkedDomains;
  }
  if (auto f = flat_.find("addons"); f != flat_.end()) {
    for (auto& [k, v] : ParseKeyValueFile(f->second)) in.Addons[k] = v;
  }
  if (auto f = flat_.find("sds"); f != flat_.end()) {
    // try_emplace adds missing subdomains and leaves known ones as they are, whereas sds2
    // overwrites because it brings a value for each name.
    for (const std::string& s : ParseFlatList(f->second)) in.Subdomains.try_emplace(s, "");
  }
  if (auto f = flat_.find("sds2"); f != flat_.end()) {
    for (auto& [k, v] : ParseKeyValueFile(f->second)) in.Subdomains[k] = v;
  }
  if (auto f = flat_.find("pds"); f != flat_.end()) {
    for (std::string& p : ParseFlatList(f->second)) in.Parked.push_back(std::move(p));
  }
  in.Configs = configs_;
  // Without a main domain the manifest gets no domain list; names found through mail and zones
  // still reach result_.Domains.
  if (in.MainDomain.empty()) return;
  manifest_.Domains = EmitDomains(in);
  for (const archive::Domain& d : manifest_.Domains) {
    domains_.insert(d.Name);
    ++result_.DomainCounts[d.Type];
  }
}

// Builds the mailbox list in two rounds, first from the shadow files and then from mailboxes that
// merely have mail, and writes a record for each one. Mailboxes without a usable password hash are
// reported in NeedsReset.
base::Error Converter::AssembleMail() {
  std::set<std::string> listed;
  for (const auto& [domain, text] : shadows_) {
    auto creds = ParseShadow(text);
    // A shadow file that cannot be parsed is skipped; those of its mailboxes that have mail are
    // picked up by the second loop with a locked password.
    if (!creds) continue;
    for (const MailboxCred& c : *creds) {
      const std::string key = domain + "/" + c.LocalPart;
      // The first line for a mailbox wins; repeats would give it two manifest entries.
      if (!listed.insert(key).second) continue;
      mailboxes_.insert(key);
      manifest_.Mailboxes.push_back(
          {.Domain = domain,
           .LocalPart = c.LocalPart,
           .PasswordHash = importparse::MailServerHash(c.PasswordHash, c.Scheme, c.Importable),
           .MaildirPath = "mail/" + key});
      if (!c.Importable) result_.NeedsReset.push_back(key);
    }
  }
  // Mail whose mailbox the shadow files do not list is in the archive's mail all the same: it
  // comes back in a mailbox that waits for a password.
  for (const std::string& key : mailboxes_) {
    if (listed.contains(key)) continue;
    // The domain was itself cut at a slash and cannot contain one, so the first slash is the
    // separator.
    const size_t slash = key.find('/');
    manifest_.Mailboxes.push_back({.Domain = key.substr(0, slash),
                                   .LocalPart = key.substr(slash + 1),
                                   .PasswordHash = std::string(importparse::kLockedMailboxHash),
                                   .MaildirPath = "mail/" + key});
    result_.NeedsReset.push_back(key);
  }
  for (const archive::Mailbox& mb : manifest_.Mailboxes) {
    if (auto r = importparse::WriteMailboxRecord(w_, mb); !r) return r.error();
  }
  return {};
}

// A crontab that cannot be parsed leaves the manifest without crons. Lines the parser sets aside
// as invalid go to the result.
void Converter::AssembleCrons() {
  if (!crontab_ || crontab_->empty()) return;
  auto cron = importparse::ParseCrontab(*crontab_);
  if (!cron) return;
  // Counted before the next line moves the entries away.
  result_.CronEntries = static_cast<int64_t>(cron->Entries.size());
  manifest_.Crons = std::move(cron->Entries);
  result_.InvalidCrons = std::move(cron->Invalid);
}

base::Error Converter::AssembleZones() {
  for (const auto& [zone_name, text] : zones_) {
    auto zone = importparse::ParseBINDZone(zone_name, text);
    // A zone that cannot be parsed is skipped with a warning, while a failure to encode or write
    // one ends the conversion.
    if (!zone) {
      Warn("cpanel.convert: dns %s: %v", zone_name, zone.error());
      continue;
    }
    result_.DroppedDNSRecords.insert(result_.DroppedDNSRecords.end(), zone->Dropped.begin(),
                                     zone->Dropped.end());
    // The manifest entry and the written file share this path, for example "dns/example.com.json".
    zone->Ref.File = "dns/" + zone_name + ".json";
    auto json = base::json::Marshal(zone->Ref);
    if (!json) return json.error();
    if (auto r = w_.WriteFile(zone->Ref.File, 0644, *json); !r) return r.error();
    ++result_.DNSZonesParsed;
    // Has to precede the move into the manifest, which takes the records along.
    result_.DNSRecordsParsed += static_cast<int64_t>(zone->Ref.Records.size());
    manifest_.DNSZones.push_back(std::move(zone->Ref));
  }
  return {};
}

void Converter::AssembleAliases() {
  for (const auto& [domain, text] : aliases_) {
    auto parsed = importparse::ParseAliases(domain, text);
    if (!parsed) {
      Warn("cpanel.convert: aliases %s: %v", domain, parsed.error());
      continue;
    }
    result_.DroppedAliases.insert(result_.DroppedAliases.end(), parsed->Dropped.begin(),
                                  parsed->Dropped.end());
    for (archive::MailAlias& a : parsed->Aliases) manifest_.MailAliases.push_back(std::move(a));
  }
  result_.MailAliasesCount = static_cast<int64_t>(manifest_.MailAliases.size());
}

// Attaches each user from the grants to the databases found in the dumps. Without grants text or
// parsed users the manifest's databases stay without users.
void Converter::AssembleDatabaseUsers() {
  if (!grants_ || grants_->empty()) return;
  const std::vector<ParsedDBUser> users = ParseGrantsSQL(*grants_, prefix_user_);
  if (users.empty()) return;
  std::map<std::string, size_t> by_name;
  // Stores positions in manifest_.DBs, which does not grow during this step.
  for (size_t i = 0; i < manifest_.DBs.size(); ++i) by_name.try_emplace(manifest_.DBs[i].Name, i);
  for (const ParsedDBUser& u : users) {
    const archive::DBUser user{u.User, u.Host, u.PasswordHash, "", u.Grants};
    // One DBUser per database it holds grants on, however many grants name that database.
    std::set<size_t> attached;
    for (const archive::DBGrant& g : u.Grants) {
      // A grant on "*" names no single database, so it attaches the user to none.
      if (g.Database == "*") continue;
      const auto db = by_name.find(g.Database);
      if (db == by_name.end() || !attached.insert(db->second).second) continue;
      manifest_.DBs[db->second].Users.push_back(user);
    }
    // A user whose grants match no dumped database is put on the first one so that it is not lost.
    // Without databases there is nowhere to record it.
    if (attached.empty() && !manifest_.DBs.empty()) manifest_.DBs.front().Users.push_back(user);
    // Counts users with more than one grant, even if both grants are on the same database.
    if (u.Grants.size() > 1) ++result_.MultiUserGrantsCount;
  }
}

base::Error Converter::AssembleCertificates() {
  for (const auto& [name, m] : ssl_) {
    // A certificate without its key, or a key without its certificate, cannot be installed; the
    // raw files remain below extra/cpanel/.
    if (m.Cert.empty() || m.Key.empty()) continue;
    auto bundle = importparse::BuildSSLBundle(name, m.Cert, m.CABundle, m.Key);
    if (!bundle) continue;
    archive::SSLRef ref{name, "ssl/" + name + ".pem", "ssl/" + name + ".key",
                        "",   bundle->Issuer,         bundle->NotAfter};
    if (auto r = w_.WriteFile(ref.CertFile, 0644, bundle->Cert); !r) return r.error();
    // The key is readable by its owner alone, unlike the certificate above.
    if (auto r = w_.WriteFile(ref.KeyFile, 0600, bundle->Key); !r) return r.error();
    manifest_.SSL.push_back(std::move(ref));
    ++result_.SSLCertsCount;
    // An expired certificate is still included and is counted in both totals.
    if (bundle->Expired) ++result_.ExpiredSSLCount;
  }
  return {};
}

// Lists "files" unconditionally and the other components if the manifest has something for them,
// so it must run after the steps that fill those lists.
void Converter::AssembleComponents() {
  std::vector<std::string>& c = manifest_.ComponentsIncluded;
  c = {"files"};
  if (!manifest_.DBs.empty()) c.emplace_back("databases");
  if (!manifest_.Mailboxes.empty()) c.emplace_back("mail");
  if (!manifest_.MailAliases.empty()) c.emplace_back("mail_aliases");
  if (!manifest_.Crons.empty()) c.emplace_back("crons");
  if (!manifest_.DNSZones.empty()) c.emplace_back("dns");
  if (!manifest_.SSL.empty()) c.emplace_back("ssl");
}

// Turns the held data into the manifest, fills the result and closes the archive. An error in
// between returns at once and leaves the writer unclosed.
base::Error Converter::Assemble() {
  AssembleDomains();
  if (base::Error err = AssembleMail()) return err;
  AssembleCrons();
  if (base::Error err = AssembleZones()) return err;
  AssembleAliases();
  AssembleDatabaseUsers();
  if (base::Error err = AssembleCertificates()) return err;
  if (manifest_.Account.Username.empty()) manifest_.Account.Username = prefix_user_;
  // Taken after AssembleDomains and AssembleMail, which still add to these sets. They also precede
  // the username check, so a caller gets the lists together with that error.
  result_.Domains.assign(domains_.begin(), domains_.end());
  result_.Databases.assign(databases_.begin(), databases_.end());
  result_.Mailboxes.assign(mailboxes_.begin(), mailboxes_.end());
  if (manifest_.Account.Username.empty())
    return base::New("cpanel.convert: could not determine cPanel username from archive");
  AssembleComponents();
  result_.Username = manifest_.Account.Username;
  // Closing comes last because the manifest the writer points to is complete only now.
  if (auto r = w_.Close(); !r) return base::Errorf("cpanel.convert: vra close: %w", r.error());
  return {};
}

}  // namespace

// Opens the input and the writer, then runs the converter. If opening fails the result is empty; a
// later failure returns what had been gathered so far along with the error, so callers must check
// the error before relying on the result.
Conversion Convert(archive::ByteSource& in, archive::ByteSink& out, std::string_view source_host,
                   int64_t max_bytes, const WarnFn& warn) {
  TarInput::Failure failed = TarInput::Failure::kNone;
  auto tar = TarInput::Open(in, &failed);
  // The failure kind tells a broken tar from a broken compressed stream; other kinds are reported
  // as gzip errors.
  if (!tar && failed == TarInput::Failure::kTar)
    return {{}, base::Errorf("cpanel.convert: tar: %w", tar.error())};
  if (!tar) return {{}, base::Errorf("cpanel.convert: gzip: %w", tar.error())};
  auto writer = archive::Writer::New(out);
  if (!writer) return {{}, base::Errorf("cpanel.convert: vra writer: %w", writer.error())};
  Converter c(**tar, **writer, max_bytes, warn);
  c.Start(source_host);
  base::Error err = c.Pass();
  // Assembly runs after a complete pass only, so a pass that failed does not close the archive.
  if (!err) err = c.Assemble();
  return {std::move(c.Result()), std::move(err)};
}

}  // namespace vestrion::cpanel
