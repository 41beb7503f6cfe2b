/*
 * Writes one hosting account into an archive, component by component, while filling in the
 * manifest that describes it. BuildAccount drives the run: the home tree, databases, mail and SSH
 * keys are read from the host by the Add methods, while zones, PHP settings and certificates
 * arrive as bytes in the input. Each step writes its entries first and records their archive names
 * afterwards. A failing step ends the build with its component's name before the error, though a
 * mailbox that can't be opened is only warned about and skipped.
 */
#include "agent/groups/backups/builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "agent/groups/backups/beneath.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/types/validate.h"

namespace vestrion::agent::backups {

namespace {

// The view borrows the vector's bytes, so the vector must outlive it. The explicit length keeps
// zero bytes intact.
std::string_view AsText(const std::vector<uint8_t>& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// OpenHomeDir opens the home itself (following what lies above it, as an administrator may
// keep homes behind a link).
base::Result<base::UniqueFd> OpenDir(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::PathError("open", path, errno);
  return fd;
}

}  // namespace

// The writer appends only the quoted hash to out; the rest is joined by hand. A hash of abc with
// quota 1024 gives {"password_hash":"abc","quota_bytes":1024}.
std::string MailboxRecord(const std::string& password_hash, int64_t quota_bytes) {
  std::string out = "{\"password_hash\":";
  base::json::Writer w(out, {.EscapeHTML = false});
  w.String(password_hash);
  return out + ",\"quota_bytes\":" + std::to_string(quota_bytes) + "}";
}

base::Result<void> Builder::BuildAccount(archive::Writer& w, archive::Manifest* m, const BuildInput& in) {
  if (m == nullptr) return base::New("archive: nil manifest");
  w.SetManifest(m);
  w.SetTreeOwner(m->Account.UID);
  m->CreatedAt = base::Time::Now();
  std::vector<std::string> included;
  const auto& c = in.Components;
  // An account with no home directory leaves files out of the included list instead of failing.
  if (c.Files && !m->Account.HomeDir.empty()) {
    if (auto ok = AddHome(w, *m); !ok) return base::Errorf("files: %w", ok.error());
    included.emplace_back("files");
  }
  if (c.Databases) {
    if (auto ok = AddDatabases(w, *m); !ok) return base::Errorf("databases: %w", ok.error());
    included.emplace_back("databases");
  }
  if (c.Mail) {
    if (auto ok = AddMail(w, *m, in.MailSourceDir); !ok) return base::Errorf("mail: %w", ok.error());
    included.emplace_back("mail");
  }
  if (c.DNS) {
    // Emptied first, so that the list names only zones written in this run, whatever the caller's
    // manifest held.
    m->DNSZones.clear();
    for (const auto& [zone, bytes] : in.Zones) {
      const std::string name = "dns/" + zone + ".json";
      if (auto ok = w.WriteFile(name, 0640, AsText(bytes)); !ok) return base::Errorf("dns: %w", ok.error());
      m->DNSZones.push_back({.Name = zone, .File = name});
    }
    included.emplace_back("dns");
  }
  if (c.SSH) {
    if (auto ok = AddSSHKeys(w, *m); !ok) return base::Errorf("ssh: %w", ok.error());
    included.emplace_back("ssh");
  }
  if (c.PHP) {
    m->PHP.clear();
    for (const auto& [domain, bytes] : in.PHP) {
      const std::string name = "php/" + domain + ".json";
      if (auto ok = w.WriteFile(name, 0640, AsText(bytes)); !ok) return base::Errorf("php: %w", ok.error());
      m->PHP.push_back({.Domain = domain, .ConfigFile = name});
    }
    included.emplace_back("php");
  }
  if (c.SSL) {
    m->SSL.clear();
    for (const auto& [domain, mat] : in.SSL) {
      archive::SSLRef ref{
          .Domain = domain, .CertFile = "ssl/" + domain + ".pem", .KeyFile = "ssl/" + domain + ".key"};
      // One result is carried through the writes, so the first failure stops those after it. The
      // reference joins the manifest only once the certificate, key and any metadata are written.
      auto ok = w.WriteFile(ref.CertFile, 0644, AsText(mat.CertPEM));
      if (ok) ok = w.WriteFile(ref.KeyFile, 0600, AsText(mat.KeyPEM));
      if (ok && !mat.Meta.empty()) {
        ref.MetaFile = "ssl/" + domain + ".json";
        ok = w.WriteFile(ref.MetaFile, 0640, AsText(mat.Meta));
      }
      if (!ok) return base::Errorf("ssl: %w", ok.error());
      m->SSL.push_back(std::move(ref));
    }
    included.emplace_back("ssl");
  }
  // Set only when every requested component has succeeded. After an error this list is as the
  // caller gave it, though other manifest fields may already have changed.
  m->ComponentsIncluded = std::move(included);
  return {};
}

base::Result<void> Builder::AddHome(archive::Writer& w, const archive::Manifest& m) {
  const std::string& home = m.Account.HomeDir;
  struct stat st {};
  if (::stat(home.c_str(), &st) != 0) return base::PathError("stat", home, errno);
  auto dir = OpenDir(home);
  if (!dir) return dir.error();
  // Matched as exact text against the full path: with home /home/a, /home/a/backups is left out
  // but /home/a/site/backups is kept.
  const std::string skip = home + "/backups";
  return w.AddTreeAt(base::Format("home/u%d", m.Account.UID), dir->get(), home,
                     [&](const std::string& p) { return p != skip; });
}

base::Result<void> Builder::AddDatabases(archive::Writer& w, archive::Manifest& m) {
  for (auto& db : m.DBs) {
    if (db.Engine == "mariadb") {
      const std::string entry = "mariadb/" + db.Name + ".sql.gz";
      auto dump = DumpMariaDB(db_, db.Name);
      if (!dump) return base::Errorf("mariadb %s: %w", db.Name, dump.error());
      // The size is needed before the stream is written, and must be read before the handle moves
      // into the source below.
      struct stat st {};
      if (::fstat(dump->get(), &st) != 0)
        return base::Errorf("mariadb %s: %w", db.Name, base::SysError(errno));
      archive::FdSource src(std::move(*dump));
      if (auto ok = w.WriteStream(entry, 0640, st.st_size, src); !ok)
        return base::Errorf("mariadb %s: %w", db.Name, ok.error());
      db.DumpFile = entry;
      db.SizeBytes = st.st_size;
    } else if (db.Engine == "mongodb") {
      return base::Errorf("mongodb %s: %w", db.Name, base::New("mongodb enabled but no MongoURI configured"));
    } else {
      Warn("unknown db engine; skipping", {{"engine", db.Engine}, {"name", db.Name}});
    }
  }
  return {};
}

base::Result<void> Builder::AddMail(archive::Writer& w, archive::Manifest& m, const std::string& source_dir) {
  const std::string& home = m.Account.HomeDir;
  for (auto& mb : m.Mailboxes) {
    // Names from the record become paths: only a valid domain and local part may.
    if (types::ValidateDomainName(mb.Domain) || types::ValidateMailLocalPart(mb.LocalPart)) {
      Warn("mailbox maildir missing; skipping",
           {{"dir", mb.Domain + "/" + mb.LocalPart}, {"err", "invalid mailbox name"}});
      continue;
    }
    const std::string rel = mb.Domain + "/" + mb.LocalPart;
    std::string dir_path;
    // A placeholder that every branch below replaces.
    base::Result<base::UniqueFd> dir = base::New("unset");
    if (!source_dir.empty()) {
      dir_path = source_dir + "/" + rel;
      auto base_dir = OpenDir(source_dir);
      dir = base_dir ? OpenBeneath(base_dir->get(), rel, O_RDONLY | O_DIRECTORY) : base_dir.error();
    } else {
      dir_path = mb.MaildirPath.empty() ? home + "/Maildir/" + rel : mb.MaildirPath;
      auto home_dir = OpenDir(home);
      // Home /home/a and maildir /home/a/Maildir/x.org/joe give Maildir/x.org/joe, opened from the
      // home's handle. A path outside the home, or the home itself, gives nothing and the mailbox
      // is skipped.
      if (auto below = Below(home, dir_path); below && home_dir) {
        dir = OpenBeneath(home_dir->get(), *below, O_RDONLY | O_DIRECTORY);
      } else {
        dir = base::New("maildir is not below the home");
      }
    }
    if (!dir) {
      Warn("mailbox maildir missing; skipping", {{"dir", dir_path}, {"err", dir.error().Message()}});
      continue;
    }
    const std::string prefix = "mail/" + rel;
    if (auto ok = w.AddTreeAt(prefix, dir->get(), dir_path); !ok) return ok;
    if (auto ok = w.WriteFile(prefix + "/mailbox.json", 0640, MailboxRecord(mb.PasswordHash, mb.QuotaBytes));
        !ok)
      return ok;
    // From here the field holds the archive path instead of the host directory, so it must be read
    // before this point.
    mb.MaildirPath = prefix;
  }
  return {};
}

base::Result<void> Builder::AddSSHKeys(archive::Writer& w, const archive::Manifest& m) {
  auto home = OpenDir(m.Account.HomeDir);
  if (!home) return home.error();
  // O_NONBLOCK keeps the open from waiting for a writer if the account has put a FIFO here. A
  // symbolic link in the path fails the open, and with it the build.
  auto fd = OpenBeneath(home->get(), ".ssh/authorized_keys", O_RDONLY | O_NONBLOCK);
  if (!fd) {
    // An account without the file is normal: nothing is written, yet ssh still counts as included.
    if (base::ErrnoOf(fd.error()) == ENOENT) return {};
    return fd.error();
  }
  auto text = base::ReadAll(fd->get());
  if (!text) return text.error();
  return w.WriteFile("ssh/authorized_keys", 0600, *text);
}

}  // namespace vestrion::agent::backups
