// The conversion of a DirectAdmin user backup: one forward pass copies bulk content (web
// files, Maildirs, dumps, everything not understood) straight into the archive and holds the
// small description files in memory; the assembly then turns those into the manifest.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/base/timeutil.h"
#include "pkg/directadmin/directadmin.h"
#include "pkg/directadmin/paths.h"
#include "pkg/directadmin/tarstream.h"

namespace vestrion::directadmin {

namespace {

// The limits bound how much of a description file is held in memory for the parsers. They do not
// shorten what is archived: Hold copies a longer entry whole.
constexpr size_t kUserConfLimit = 65536;
constexpr size_t kListLimit = 1048576;  // domains.conf, crontab, database configurations, certificates
constexpr size_t kDomainFileLimit = 262144;
constexpr size_t kMailFileLimit = 4194304;  // passwd, aliases, zones
constexpr std::string_view kExtraPrefix = "extra/directadmin/";

// Domain holds a database name instead for the items of db_confs_.
struct Held {
  std::string Domain;
  std::string Body;
};

// Leaf is the dump's name as found, still with any account prefix; the prefix comes off in
// AssembleDatabases, when the account name is known.
struct SQLEntry {
  std::string Leaf;
  std::string Dst;
  int64_t Size = 0;
};

// The parts of a certificate come as separate entries and may come in any order, so they are
// gathered per domain until the pass is over.
struct SSLMaterial {
  std::string Cert;
  std::string CABundle;
  std::string Key;
};

// Keeps the nine permission bits and drops setuid, setgid and sticky: 04755 becomes 0755. A mode
// with no permission bits becomes 0644, so the file stays readable.
uint32_t EntryMode(const archive::EntryHeader& h) {
  const uint32_t perm = h.Mode & 0777;
  return perm != 0 ? perm : 0644;
}

std::string StripPrefix(std::string_view name, std::string_view prefix) {
  return std::string(name.starts_with(prefix) ? name.substr(prefix.size()) : name);
}

// PrefixedSource serves bytes already read from an entry, then the rest of the entry.
class PrefixedSource final : public archive::ByteSource {
 public:
  // Both arguments are borrowed and must outlive the object.
  PrefixedSource(std::string_view head, archive::ByteSource& rest) : head_(head), rest_(rest) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    // A call serves from the head or from the rest, not both, so it may return fewer bytes than
    // asked for before the entry ends.
    if (head_.empty()) return rest_.Read(buf);
    const size_t n = std::min(buf.size(), head_.size());
    std::copy_n(head_.data(), n, buf.data());
    head_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view head_;
  archive::ByteSource& rest_;
};

// Works in two steps that must run in this order. Pass walks the tar once, writing bulk content at
// once and collecting description files in the fields below; Assemble then parses them and fills
// the manifest. The split is needed because entries may come in any order: a dump can precede the
// user.conf that names the account.
class Converter {
 public:
  Converter(archive::Writer& w, int64_t max_bytes, const WarnFn& warn)
      : w_(w), max_bytes_(max_bytes), warn_(warn) {}

  base::Result<void> Pass(TarStream& tar);
  base::Result<void> Assemble();

  // The writer is given this object's address before Pass, so the converter must stay where it is
  // until the archive is closed.
  archive::Manifest Manifest;
  ConvertResult Summary;

 private:
  base::Result<void> Entry(const archive::EntryHeader& h, const std::string& n, archive::ByteSource& content);
  base::Result<void> CheckCap(int64_t size) const;
  base::Result<void> Stream(const std::string& dst, const archive::EntryHeader& h,
                            archive::ByteSource& content);
  // counted tells whether the held bytes add to BytesCopied. The part past limit adds to it in
  // either case.
  base::Result<std::string> Hold(const std::string& n, const archive::EntryHeader& h,
                                 archive::ByteSource& content, size_t limit, bool counted,
                                 std::string_view read_err);
  // Warn fills the %s and %v placeholders of format with args, in order.
  void Warn(std::string_view format, const std::vector<std::string>& args) const;
  void EmitDomain(const std::string& name, const std::string& type, const std::string& parent);
  void AssembleDatabases(const std::string& user);
  std::optional<std::string> MailboxFile(std::string_view n);
  base::Result<void> AssembleMail();
  void AssembleZones();
  void AssembleSSL();
  void AssembleCrons();
  void FinishSummary();

  archive::Writer& w_;
  // Zero or less means no cap.
  int64_t max_bytes_;
  const WarnFn& warn_;

  std::string user_conf_;
  std::string domains_conf_;
  std::string crontab_;
  std::vector<Held> passwd_;
  std::vector<Held> aliases_;
  std::vector<Held> db_confs_;
  std::vector<Held> zones_;
  std::vector<Held> domain_confs_;
  std::map<std::string, std::string> sub_lists_;
  std::map<std::string, std::string> pointer_lists_;
  std::vector<SQLEntry> sqls_;
  std::map<std::string, SSLMaterial> ssl_;
  std::set<std::string> domains_;
  std::set<std::string> dbs_;
  // Keys have the form example.com/info. They come from Maildir paths during the pass and from
  // passwd files in AssembleMail.
  std::set<std::string> mailboxes_;
  std::map<std::string, DomainConf> parsed_confs_;
};

// Tests the total before the write, so the cap itself may be reached but not passed: with a cap of
// 100 and 90 copied, 10 more bytes pass and 11 give ErrMaxBytes.
base::Result<void> Converter::CheckCap(int64_t size) const {
  if (max_bytes_ > 0 && Summary.BytesCopied + size > max_bytes_) return ErrMaxBytes;
  return {};
}

base::Result<void> Converter::Stream(const std::string& dst, const archive::EntryHeader& h,
                                     archive::ByteSource& content) {
  if (auto ok = CheckCap(h.Size); !ok) return ok;
  if (auto ok = w_.WriteStream(dst, EntryMode(h), h.Size, content); !ok) return ok;
  Summary.BytesCopied += h.Size;
  return {};
}

base::Result<std::string> Converter::Hold(const std::string& n, const archive::EntryHeader& h,
                                          archive::ByteSource& content, size_t limit, bool counted,
                                          std::string_view read_err) {
  auto body = ReadUpTo(content, limit);
  if (!body) return base::Wrap(body.error(), "%s", read_err);
  if (counted) Summary.BytesCopied += static_cast<int64_t>(body->size());
  const std::string extra = std::string(kExtraPrefix) + n;
  if (h.Size <= static_cast<int64_t>(limit)) {
    // The copy of an interpreted file is a courtesy; its failure does not stop the conversion.
    (void)w_.WriteFile(extra, EntryMode(h), *body);
    return body;
  }
  // Longer than its read limit: the parsers see the first bytes, the archive keeps the whole
  // entry, so its declared size and its content agree.
  const int64_t rest = h.Size - static_cast<int64_t>(body->size());
  // With a limit of 262144 and an entry of 300000 bytes, 262144 are in body and rest is 37856.
  // Only rest is tested and added here, since counted has already settled the held part.
  if (auto ok = CheckCap(rest); !ok) return ok.error();
  PrefixedSource whole(*body, content);
  if (auto ok = w_.WriteStream(extra, EntryMode(h), h.Size, whole); !ok) return ok.error();
  Summary.BytesCopied += rest;
  return body;
}

base::Result<void> Converter::Pass(TarStream& tar) {
  for (;;) {
    auto h = tar.Next();
    if (!h) return base::Errorf("directadmin.convert: tar: %w", h.error());
    if (!*h) return {};
    const std::string n(StripLeadingDots((*h)->Name));
    // Directories are passed over without a warning; links, devices and other special entries get
    // one below.
    if (n.empty() || (*h)->Type == archive::EntryType::kDir) continue;
    if ((*h)->Type != archive::EntryType::kFile) {
      Warn("directadmin.convert: skip non-regular %s", {n});
      continue;
    }
    if (!SafeEntryPath(n)) {
      Warn("directadmin.convert: skip unsafe path %s", {n});
      continue;
    }
    if (auto ok = Entry(**h, n, tar.Content()); !ok) return ok;
  }
}

// The first test that matches decides where an entry goes, so their order matters: the exact names
// come before the wider patterns, and what none of them takes is kept under the extra prefix. An
// error from here ends the whole conversion.
base::Result<void> Converter::Entry(const archive::EntryHeader& h, const std::string& n,
                                    archive::ByteSource& content) {
  const std::string extra = std::string(kExtraPrefix) + n;
  if (n == "backup/user.conf") {
    auto b = Hold(n, h, content, kUserConfLimit, false, "directadmin.convert: read user.conf");
    if (!b) return b.error();
    user_conf_ = std::move(*b);
    return {};
  }
  if (n == "backup/domains.conf") {
    auto b = Hold(n, h, content, kListLimit, false, "directadmin.convert: read domains.conf");
    if (!b) return b.error();
    domains_conf_ = std::move(*b);
    return {};
  }
  for (const auto& [file, list, what] :
       {std::tuple{"passwd", &passwd_, "mail passwd"}, std::tuple{"aliases", &aliases_, "aliases"}}) {
    if (!isEmailDomainPath(n, file)) continue;
    const std::string_view domain = matchEmailDomainFile(n, file);
    if (domain.empty()) return Stream(extra, h, content);
    auto b =
        Hold(n, h, content, kMailFileLimit, true, base::Format("directadmin.convert: read %s %s", what, n));
    if (!b) return b.error();
    list->push_back({std::string(domain), std::move(*b)});
    return {};
  }
  if (n.starts_with("backup/") && n.ends_with(".sql")) {
    // Cuts the 7 characters of backup/ and the 4 of .sql: backup/bob_wp.sql is 17 long and leaves
    // the 6 of bob_wp.
    const std::string_view leaf = std::string_view(n).substr(7, n.size() - 7 - 4);
    if (leaf.empty() || leaf.find('/') != std::string_view::npos) return Stream(extra, h, content);
    // The dump's name becomes a database name on restore.
    if (leaf.find("..") != std::string_view::npos) {
      Warn("directadmin.convert: skip unsafe path %s", {n});
      return {};
    }
    const std::string dst = "mariadb/" + std::string(leaf) + ".sql";
    // The dump is noted only once it is written, so the manifest does not name a dump the archive
    // lacks.
    if (auto ok = Stream(dst, h, content); !ok) return ok;
    sqls_.push_back({std::string(leaf), dst, h.Size});
    return {};
  }
  // One slash means that the file lies directly in backup/. Such a .conf is taken as a database's
  // unless its name is among those listed below.
  if (n.starts_with("backup/") && n.ends_with(".conf") && std::ranges::count(n, '/') == 1) {
    const std::string part = n.substr(7);
    if (part != "ftp.conf" && part != "user.conf" && part != "ticket.conf" && part != "crontab.conf" &&
        part != "domains.conf") {
      auto b =
          Hold(n, h, content, kListLimit, false, base::Format("directadmin.convert: read db conf %s", n));
      if (!b) return b.error();
      // Drops the 5 characters of .conf: bob_wp.conf is held as bob_wp, which AssembleDatabases
      // matches with the dump of that name.
      db_confs_.push_back({part.substr(0, part.size() - 5), std::move(*b)});
      return {};
    }
  }
  if (n == "backup/crontab") {
    auto b = Hold(n, h, content, kListLimit, false, "directadmin.convert: read crontab");
    if (!b) return b.error();
    crontab_ = std::move(*b);
    return {};
  }
  if (isPerDomainMetaPath(n)) {
    const auto sub = *parseDomainSubpath(n);
    const std::string domain(sub.Domain);
    const std::string rest(sub.Rest);
    auto b = Hold(n, h, content, kDomainFileLimit, false, base::Format("directadmin.convert: read %s", n));
    if (!b) return b.error();
    if (rest == "domain.conf") {
      domains_.insert(domain);
      domain_confs_.push_back({domain, std::move(*b)});
    } else if (rest == "subdomain.list") {
      sub_lists_[domain] = std::move(*b);
    } else {
      pointer_lists_[domain] = std::move(*b);
    }
    return {};
  }
  if (const SSLPath ssl = classifySSLPath(n); ssl.Part != SSLPart::kNone) {
    const std::string domain(ssl.Domain);
    auto b = Hold(n, h, content, kListLimit, true, base::Format("directadmin.convert: read ssl %s", n));
    if (!b) return b.error();
    SSLMaterial& m = ssl_[domain];
    (ssl.Part == SSLPart::kCert ? m.Cert : ssl.Part == SSLPart::kKey ? m.Key : m.CABundle) = std::move(*b);
    return {};
  }
  if (isDNSZonePath(n)) {
    const std::string domain(dnsZoneDomain(n));
    if (domain.empty()) return Stream(extra, h, content);
    auto b = Hold(n, h, content, kMailFileLimit, true, base::Format("directadmin.convert: read dns %s", n));
    if (!b) return b.error();
    domains_.insert(domain);
    zones_.push_back({domain, std::move(*b)});
    return {};
  }
  if (n.starts_with("domains/") && bodyBearingDomainPath(n)) {
    // A file over the cap stops here, before its domain and mailbox are recorded; Stream tests
    // again before it writes.
    if (auto ok = CheckCap(h.Size); !ok) return ok;
    domains_.insert(std::string(parseDomainSubpath(n)->Domain));
    // A Maildir file that fits a mailbox leaves the home tree and goes to the mail section; the
    // rest go under the placeholder home.
    if (auto mail = MailboxFile(n)) return Stream(*mail, h, content);
    return Stream(base::Format("home/u%d/", kPlaceholderUID) + n, h, content);
  }
  return Stream(extra, h, content);
}

}  // namespace

// Makes a document root relative to the home directory: /home/bob/domains/example.com/public_html
// becomes domains/example.com/public_html. The search starts at 6, the first character after
// /home/, to find the end of the user name. A path with no slash after that name, or outside
// /home, only loses its leading slash.
std::string rebaseDocroot(std::string_view path) {
  if (path.starts_with("/home/")) {
    const size_t slash = path.find('/', 6);
    if (slash != std::string_view::npos) return std::string(path.substr(slash + 1));
  }
  if (path.starts_with('/')) path.remove_prefix(1);
  return std::string(path);
}

namespace {

void Converter::Warn(std::string_view format, const std::vector<std::string>& args) const {
  if (!warn_) return;
  std::string out;
  size_t arg = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    // Arguments are copied without being scanned, so a % in a file name stays as it is. A
    // placeholder with no argument left is printed as written.
    if (format[i] == '%' && i + 1 < format.size() && (format[i + 1] == 's' || format[i + 1] == 'v') &&
        arg < args.size()) {
      out += args[arg++];
      ++i;
      continue;
    }
    out += format[i];
  }
  warn_(out);
}

void Converter::EmitDomain(const std::string& name, const std::string& type, const std::string& parent) {
  archive::Domain d;
  d.Name = name;
  d.Type = type;
  d.ParentName = parent;
  // The default document root, kept when the domain has no parsed domain.conf or that file names
  // none.
  d.Docroot = "domains/" + name + "/public_html";
  if (const auto it = parsed_confs_.find(name); it != parsed_confs_.end()) {
    if (!it->second.Docroot.empty()) d.Docroot = rebaseDocroot(it->second.Docroot);
    if (!it->second.PHPVersion.empty()) d.PHPVersion = it->second.PHPVersion;
    d.SSLEnabled = it->second.SSLEnabled;
  }
  Manifest.Domains.push_back(std::move(d));
  ++Summary.DomainCounts[type];
}

void Converter::AssembleDatabases(const std::string& user) {
  const std::string prefix = user + "_";
  std::map<std::string, std::vector<archive::DBUser>> users;
  for (const Held& conf : db_confs_) {
    const std::string name = StripPrefix(conf.Domain, prefix);
    if (name.empty()) continue;
    auto parsed = ParseDBConf(conf.Body, user);
    if (!parsed) {
      Warn("directadmin.convert: parse db conf %s: %v", {conf.Domain, parsed.error().str()});
      continue;
    }
    users[name] = std::move(*parsed);
  }
  for (const SQLEntry& sql : sqls_) {
    const std::string name = StripPrefix(sql.Leaf, prefix);
    if (name.empty()) {
      Warn("directadmin.convert: skip %s (empty after prefix strip)", {sql.Dst});
      continue;
    }
    // Two dumps can end up with one name: for the account bob, both bob_wp.sql and wp.sql give wp.
    // The first in the backup wins; the other stays in the archive but not in the manifest.
    if (!dbs_.insert(name).second) continue;
    archive::Database db;
    db.Engine = "mariadb";
    db.Name = name;
    if (const auto it = users.find(name); it != users.end()) db.Users = it->second;
    db.DumpFile = sql.Dst;
    db.SizeBytes = sql.Size;
    Manifest.DBs.push_back(std::move(db));
  }
}

// MailboxFile answers where a file of "domains/<domain>/Maildir/<local part>/" goes: into the
// mailbox's own section of the archive, which a restore puts where the mail server reads it.
// Names that are no mailbox's stay in the home.
std::optional<std::string> Converter::MailboxFile(std::string_view n) {
  const auto md = parseMaildirPath(n);
  if (!md) return std::nullopt;
  // Rebuilds the part before the mailbox's own files to learn its length. For
  // domains/example.com/Maildir/info/cur/1 it is 33 characters, which leaves cur/1.
  const size_t head = base::Format("domains/%s/Maildir/%s/", md->Domain, md->LocalPart).size();
  if (n.size() <= head) return std::nullopt;
  const std::string_view file = n.substr(head);
  auto name = importparse::MailboxEntryName(md->Domain, md->LocalPart, file);
  // The mailbox's record is written from the manifest, once.
  if (!name || file == importparse::kMailboxRecordName) return std::nullopt;
  // Recording the key here is what lets AssembleMail make a mailbox for mail no passwd file lists.
  mailboxes_.insert(std::string(md->Domain) + "/" + std::string(md->LocalPart));
  return name;
}

base::Result<void> Converter::AssembleMail() {
  std::set<std::string> listed;
  // A passwd file that does not parse is only warned about; its mailboxes that had mail come back
  // locked through the second loop.
  for (const Held& file : passwd_) {
    auto creds = ParseMailPasswd(file.Body);
    if (!creds) {
      Warn("directadmin.convert: parse mail passwd %s: %v", {file.Domain, creds.error().str()});
      continue;
    }
    for (const MailboxCred& c : *creds) {
      const std::string key = file.Domain + "/" + c.LocalPart;
      // For a mailbox listed twice the first line wins.
      if (!listed.insert(key).second) continue;
      mailboxes_.insert(key);
      archive::Mailbox mb;
      mb.Domain = file.Domain;
      mb.LocalPart = c.LocalPart;
      mb.PasswordHash = importparse::MailServerHash(c.PasswordHash, c.Scheme, c.Importable);
      mb.MaildirPath = "mail/" + key;
      Manifest.Mailboxes.push_back(std::move(mb));
      if (!c.Importable) Summary.NeedsReset.push_back(key);
    }
  }
  // Mail whose mailbox no passwd file lists is in the archive's mail all the same: it comes
  // back in a mailbox that waits for a password.
  for (const std::string& key : mailboxes_) {
    if (listed.contains(key)) continue;
    const size_t slash = key.find('/');
    archive::Mailbox mb;
    mb.Domain = key.substr(0, slash);
    mb.LocalPart = key.substr(slash + 1);
    mb.PasswordHash = std::string(importparse::kLockedMailboxHash);
    mb.MaildirPath = "mail/" + key;
    Manifest.Mailboxes.push_back(std::move(mb));
    Summary.NeedsReset.push_back(key);
  }
  // Runs after both loops, so listed and unlisted mailboxes each get one record.
  for (const archive::Mailbox& mb : Manifest.Mailboxes) {
    if (auto ok = importparse::WriteMailboxRecord(w_, mb); !ok) return ok;
  }
  for (const Held& file : aliases_) {
    auto parsed = importparse::ParseAliases(file.Domain, file.Body);
    if (!parsed) {
      Warn("directadmin.convert: aliases %s: %v", {file.Domain, parsed.error().str()});
      continue;
    }
    std::ranges::move(parsed->Dropped, std::back_inserter(Summary.DroppedAliases));
    std::ranges::move(parsed->Aliases, std::back_inserter(Manifest.MailAliases));
  }
  Summary.MailAliasesCount = static_cast<int>(Manifest.MailAliases.size());
  return {};
}

void Converter::AssembleZones() {
  for (const Held& zone : zones_) {
    auto parsed = importparse::ParseBINDZone(zone.Domain, zone.Body);
    if (!parsed) {
      Warn("directadmin.convert: dns %s: %v", {zone.Domain, parsed.error().str()});
      continue;
    }
    std::ranges::move(parsed->Dropped, std::back_inserter(Summary.DroppedDNSRecords));
    archive::DNSZoneRef ref = std::move(parsed->Ref);
    ref.File = base::Format("dns/%s.json", zone.Domain);
    if (auto json = base::json::Marshal(ref)) (void)w_.WriteFile(ref.File, 0644, *json);
    ++Summary.DNSZonesParsed;
    Summary.DNSRecordsParsed += static_cast<int>(ref.Records.size());
    Manifest.DNSZones.push_back(std::move(ref));
  }
}

void Converter::AssembleSSL() {
  for (const auto& [domain, m] : ssl_) {
    // A certificate and its key are of use only together, so a domain with just one of them is
    // passed over; the CA bundle may be missing.
    if (m.Cert.empty() || m.Key.empty()) continue;
    auto bundle = importparse::BuildSSLBundle(domain, m.Cert, m.CABundle, m.Key);
    if (!bundle) continue;
    archive::SSLRef ref;
    ref.Domain = domain;
    ref.CertFile = base::Format("ssl/%s.pem", domain);
    ref.KeyFile = base::Format("ssl/%s.key", domain);
    (void)w_.WriteFile(ref.CertFile, 0644, bundle->Cert);
    (void)w_.WriteFile(ref.KeyFile, 0600, bundle->Key);
    ref.Issuer = bundle->Issuer;
    ref.NotAfter = bundle->NotAfter;
    Manifest.SSL.push_back(std::move(ref));
    ++Summary.SSLCertsCount;
    if (bundle->Expired) ++Summary.ExpiredSSLCount;
  }
}

void Converter::AssembleCrons() {
  if (crontab_.empty()) return;
  auto parsed = importparse::ParseCrontab(crontab_);
  if (!parsed) return;
  Summary.CronEntries = static_cast<int>(parsed->Entries.size());
  Manifest.Crons = std::move(parsed->Entries);
  Summary.InvalidCrons = std::move(parsed->Invalid);
}

// Must run last, as it reads the finished manifest and sets. Files are listed as a component
// without a test; the others appear only when the manifest has some. The sets give names in sorted
// order, without duplicates.
void Converter::FinishSummary() {
  auto& c = Manifest.ComponentsIncluded;
  c = {"files"};
  if (!Manifest.DBs.empty()) c.emplace_back("databases");
  if (!Manifest.Mailboxes.empty()) c.emplace_back("mail");
  if (!Manifest.MailAliases.empty()) c.emplace_back("mail_aliases");
  if (!Manifest.Crons.empty()) c.emplace_back("crons");
  if (!Manifest.DNSZones.empty()) c.emplace_back("dns");
  if (!Manifest.SSL.empty()) c.emplace_back("ssl");
  Summary.Username = Manifest.Account.Username;
  Summary.Domains.assign(domains_.begin(), domains_.end());
  Summary.Databases.assign(dbs_.begin(), dbs_.end());
  Summary.Mailboxes.assign(mailboxes_.begin(), mailboxes_.end());
}

base::Result<void> Converter::Assemble() {
  if (!user_conf_.empty()) {
    const UserConf u = ParseUserConf(user_conf_);
    if (!u.Username.empty()) Manifest.Account.Username = u.Username;
    if (!u.Domain.empty()) {
      Summary.MainDomain = u.Domain;
      domains_.insert(u.Domain);
    }
    if (!u.Package.empty()) Manifest.Account.PackageName = u.Package;
  }
  const std::string user = Manifest.Account.Username;
  // The account name is needed to strip the database prefixes and to name the account in the
  // manifest, and user.conf is its one source here, so the conversion cannot go on without it.
  if (user.empty()) return base::New("directadmin.convert: backup/user.conf missing or has no username=");
  AssembleDatabases(user);
  // Must come before the first EmitDomain, which looks up each domain's settings in parsed_confs_.
  for (const Held& conf : domain_confs_) parsed_confs_[conf.Domain] = ParseDomainConf(conf.Domain, conf.Body);
  const std::vector<std::string> listed =
      domains_conf_.empty() ? std::vector<std::string>() : ParseDomainsConf(domains_conf_);
  const std::string& main = Summary.MainDomain;
  if (!main.empty()) EmitDomain(main, "primary", "");
  for (const std::string& name : listed)
    if (name != main) EmitDomain(name, "addon", main);
  for (const auto& [parent, body] : sub_lists_) {
    for (const std::string& label : parseSimpleList(body)) {
      // blog in the list of example.com becomes blog.example.com; names in the pointer lists are
      // complete already and are used as they stand.
      const std::string name = label + "." + parent;
      EmitDomain(name, "subdomain", parent);
      domains_.insert(name);
    }
  }
  for (const auto& [parent, body] : pointer_lists_) {
    for (const std::string& name : parseSimpleList(body)) {
      EmitDomain(name, "parked", parent);
      domains_.insert(name);
    }
  }
  // Of these last steps only this one can fail the conversion; the others warn or leave the item
  // out.
  if (auto ok = AssembleMail(); !ok) return ok;
  AssembleZones();
  AssembleSSL();
  AssembleCrons();
  FinishSummary();
  return {};
}

}  // namespace

// Runs the whole conversion: open the tar, pass, assemble, close. Each step runs only if the one
// before it succeeded. Once the pass has begun, the summary is returned on failure too, with what
// was counted so far, so a caller must look at Err before using it.
Conversion Convert(archive::ByteSource& in, archive::ByteSink& out, std::string_view sourceHostname,
                   int64_t maxBytes, const WarnFn& warn) {
  Conversion conv;
  // Opened before the writer exists, so input that cannot be opened as a tar leaves the output
  // untouched.
  auto tar = openCompressedTar(in);
  if (!tar) {
    conv.Err = base::Errorf("directadmin.convert: %w", tar.error());
    return conv;
  }
  auto w = archive::Writer::New(out);
  if (!w) {
    conv.Err = base::Errorf("directadmin.convert: vra writer: %w", w.error());
    return conv;
  }
  Converter c(**w, maxBytes, warn);
  archive::Manifest& m = c.Manifest;
  m.SchemaVersion = archive::kSchemaVersion;
  m.CreatedAt = base::Time::Now();
  m.SourceServer.Hostname = sourceHostname;
  m.SourceServer.Version = "directadmin-import";
  m.Account.UID = kPlaceholderUID;
  m.Account.GID = kPlaceholderUID;
  m.Account.HomeDir = base::Format("/home/u%d", kPlaceholderUID);
  (*w)->SetManifest(&m);
  auto ok = c.Pass(**tar);
  if (ok) ok = c.Assemble();
  if (ok) {
    // Close is not called after a failure, nor before the manifest is complete.
    if (auto closed = (*w)->Close(); !closed)
      ok = base::Result<void>(base::Errorf("directadmin.convert: vra close: %w", closed.error()));
  }
  conv.Result = std::move(c.Summary);
  if (!ok) conv.Err = ok.error();
  return conv;
}

}  // namespace vestrion::directadmin
