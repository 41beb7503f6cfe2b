#include "panel/internal/jobs/dr_host.h"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/services/dnsbuild/dnsbuild.h"
#include "panel/internal/services/mailbackend/mailbackend.h"
#include "panel/internal/services/packagelimits/packagelimits.h"
#include "panel/internal/store/databases.h"
#include "panel/internal/store/dns.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/mail.h"
#include "pkg/base/crypto.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages_databases.h"
#include "pkg/rpc/messages_dns.h"
#include "pkg/rpc/messages_mail.h"

namespace vestrion::jobs {
namespace {

constexpr size_t kFreshPasswordBytes = 16;
constexpr std::string_view kAllPrivileges = "ALL";

// SetKey names a record set: its owner as the DNS server compares it, and its type.
std::string SetKey(std::string_view name, std::string_view type) {
  if (name.ends_with('.')) name.remove_suffix(1);
  return base::AsciiLower(name) + "|" + std::string(type);
}

struct Password {
  std::string Text;
  bool Fresh = false;  // the stored one could not be opened
};

class Recreation {
 public:
  Recreation(const KindDeps& deps, const base::Context& ctx, const types::Account& acc,
             const types::Limits& limits)
      : deps_(deps), ctx_(ctx), acc_(acc), user_limits_(packagelimits::DBUserLimitsOf(limits)) {}

  std::vector<std::string> Run() && {
    LoadZones();
    DatabaseUsers();
    // Mail before the zones are served: a new DKIM key changes a record of them.
    Mail();
    for (auto& [zone, records] : zones_) ServeZone(zone, records);
    return std::move(missed_);
  }

 private:
  void Miss(std::string line) { missed_.push_back(std::move(line)); }

  // --- Database users and grants

  // PasswordOf opens the user's sealed password as the routes kept it. One that was never kept,
  // or was sealed under the lost server's backup key, cannot come back: the user gets a new one.
  base::Result<Password> PasswordOf(const store::MariaDBUser& user) {
    auto sealed = deps_.Databases->GetMariaDBUserPasswordEnc(ctx_, user.ID);
    if (sealed && !sealed->empty() && deps_.BackupKey != nullptr) {
      if (auto plain = deps_.BackupKey->OpenText(*sealed)) return Password{.Text = std::move(*plain)};
    }
    auto raw = base::RandomBytes(kFreshPasswordBytes);
    if (!raw) return raw.error();
    return Password{.Text = base::HexEncode(*raw), .Fresh = true};
  }

  // Limited gives a user request the limits of the account's package, as the routes do.
  template <typename Request>
  Request Limited(Request req) const {
    req.MaxUserConnections = user_limits_.MaxConnections;
    req.MaxQueriesPerHour = user_limits_.MaxQueriesPerHour;
    req.ResourceGroup = user_limits_.ResourceGroup;
    return req;
  }

  // MakeUser sends what the routes send for the user: the account's own user by its uid, a
  // named one by its name.
  base::Result<void> MakeUser(const store::MariaDBUser& user, const std::string& password) {
    if (user.Suffix.empty()) {
      auto made = deps_.Agent.CreateDBUser(
          ctx_, Limited(rpc::CreateDBUserReq{.UID = acc_.UID, .Password = password}));
      if (!made) return made.error();
      return {};
    }
    // The name reaches the database server: only a name of this account's own.
    if (user.Username != base::Format("u%d_%s", acc_.UID, user.Suffix))
      return base::New("not a database user of this account");
    auto made = deps_.Agent.CreateDBUserNamed(
        ctx_, Limited(rpc::CreateDBUserNamedReq{.Username = user.Username, .Password = password}));
    if (!made) return made.error();
    return {};
  }

  // MakeUserAsStored makes the user with its own password; false when it is not on the server.
  bool MakeUserAsStored(const store::MariaDBUser& user) {
    auto password = PasswordOf(user);
    if (!password) {
      Miss(base::Format("database user %s: %v", user.Username, password.error()));
      return false;
    }
    if (auto made = MakeUser(user, password->Text); !made) {
      Miss(base::Format("database user %s: %v", user.Username, made.error()));
      return false;
    }
    if (!password->Fresh) return true;
    // Kept under this panel's key, so that sign-on works and the operator can set it again.
    if (auto sealed = deps_.BackupKey != nullptr ? deps_.BackupKey->SealText(password->Text)
                                                 : base::Result<std::string>(base::New("no backup key"));
        sealed) {
      (void)deps_.Databases->SetMariaDBUserPasswordEnc(ctx_, user.ID, *sealed);
    }
    Miss(base::Format(
        "database user %s: password not recovered (never kept, or sealed under the lost server's backup "
        "key); made with a new one: set the password its sites use",
        user.Username));
    return true;
  }

  void Grant(const std::string& user, const std::string& database, const std::string& privileges) {
    if (auto granted = deps_.Agent.GrantDBPrivileges(
            ctx_, rpc::GrantDBPrivilegesReq{.Username = user, .DBName = database, .Privileges = privileges});
        !granted) {
      Miss(base::Format("grant %s on %s: %v", user, database, granted.error()));
    }
  }

  void DatabaseUsers() {
    auto users = deps_.Databases->ListMariaDBUsers(ctx_, acc_.ID);
    if (!users) return Miss(base::Format("database users: %v", users.error()));
    std::set<int64_t> made;
    std::optional<std::string> own;  // the account's own user, once it is on the server
    for (const store::MariaDBUser& user : *users) {
      if (!MakeUserAsStored(user)) continue;
      made.insert(user.ID);
      if (user.Suffix.empty()) own = user.Username;
    }
    auto dbs = deps_.Databases->ListMariaDBDatabases(ctx_, acc_.ID);
    if (!dbs) return Miss(base::Format("database grants: %v", dbs.error()));
    for (const store::MariaDBDatabase& db : *dbs) {
      // The account's own user holds each of its databases, as the database's creation granted.
      if (own) Grant(*own, db.Name, std::string(kAllPrivileges));
      auto grants = deps_.Databases->ListGrantsForDatabase(ctx_, db.ID);
      if (!grants) {
        Miss(base::Format("grants on %s: %v", db.Name, grants.error()));
        continue;
      }
      // A user not made has its own line already.
      for (const store::MariaDBGrantDetail& g : *grants) {
        if (made.contains(g.DBUserID)) Grant(g.Username, db.Name, g.Privileges);
      }
    }
  }

  // --- Mail

  // Mail goes through this host's mail backend, as the mail routes' does.
  void Mail() {
    // Mailboxes kept on a paired mail node are there still: nothing of them is on this host.
    if (deps_.Mail->GetMailNodeInForce(ctx_)) return;
    auto domains = deps_.Mail->ListMailDomains(ctx_, acc_.ID);
    if (!domains) return Miss(base::Format("mail domains: %v", domains.error()));
    if (domains->empty()) return;
    mailbackend::LocalMailBackend host(deps_.Mail, deps_.Agent);
    std::set<std::string> ready;
    for (const store::MailDomain& md : *domains) {
      if (auto made = host.EnsureDomain(ctx_, acc_.UID, md.Domain); !made) {
        Miss(base::Format("mail domain %s: %v", md.Domain, made.error()));
        continue;
      }
      ready.insert(md.Domain);
      if (SignedByDKIM(md.Domain)) DKIMKey(md.Domain);
      SpamLists(host, md);
    }
    auto boxes = deps_.Mail->ListMailboxes(ctx_, acc_.ID);
    if (!boxes) return Miss(base::Format("mailboxes: %v", boxes.error()));
    for (const store::Mailbox& box : *boxes) {
      if (!ready.contains(box.Domain)) {
        Miss(base::Format("mailbox %s: its mail domain is not on the host", box.Address));
        continue;
      }
      // Postfix and Dovecot read the mailbox, its password hash, quota and aliases from
      // panel.db; the host holds its Maildir.
      if (auto made = host.CreateMailbox(
              ctx_,
              mailbackend::MailboxSpec{.UID = acc_.UID, .Domain = box.Domain, .LocalPart = box.LocalPart});
          !made) {
        Miss(base::Format("mailbox %s: %v", box.Address, made.error()));
      }
    }
  }

  // SpamLists gives the domain's spam filter the sender lists the store holds; the policy the
  // filter reads from panel.db.
  void SpamLists(mailbackend::MailBackend& host, const store::MailDomain& md) {
    auto entries = deps_.Mail->ListSpamListEntries(ctx_, md.ID);
    if (!entries) return Miss(base::Format("spam lists of %s: %v", md.Domain, entries.error()));
    if (entries->empty()) return;
    const mailbackend::SpamLists lists = mailbackend::SplitSpamLists(*entries);
    if (auto pushed = host.SetDomainSpamLists(ctx_, md.Domain, lists.Whitelist, lists.Blacklist); !pushed) {
      Miss(base::Format("spam lists of %s: %v", md.Domain, pushed.error()));
    }
  }

  // SignedByDKIM: the lost server published a DKIM key of the domain in a zone of the account.
  bool SignedByDKIM(const std::string& domain) const {
    const std::string suffix = base::AsciiLower("._domainkey." + domain);
    for (const auto& [zone, records] : zones_) {
      for (const store::DNSRecord& rec : records) {
        if (rec.Type == "TXT" && base::AsciiLower(rec.Name).ends_with(suffix)) return true;
      }
    }
    return false;
  }

  // DKIMKey has the host sign the domain's mail. The lost server's key is in no backup, so the
  // key is this host's own, and the domain's DKIM record must name it before its zone is served.
  void DKIMKey(const std::string& domain) {
    auto key = deps_.Agent.EnsureDKIMKey(ctx_, rpc::EnsureDKIMKeyReq{.Domain = domain});
    if (!key) return Miss(base::Format("dkim key of %s: %v", domain, key.error()));
    dkim_records_[SetKey(key->Selector + "._domainkey." + domain, "TXT")] =
        dnsbuild::DKIMTXTContent(key->DNSRecord);
  }

  // --- DNS

  // FollowDKIM gives the zone's DKIM records the content of this host's keys, in the store first.
  void FollowDKIM(const store::DNSZone& zone, std::vector<store::DNSRecord>& records) {
    for (store::DNSRecord& rec : records) {
      const auto it = dkim_records_.find(SetKey(rec.Name, rec.Type));
      if (it == dkim_records_.end() || rec.Content == it->second) continue;
      if (auto kept = deps_.DNS->UpdateDNSRecord(ctx_, rec.ID, it->second, rec.TTL); !kept) {
        Miss(base::Format("zone %s: %s %s: %v", zone.ZoneName, rec.Type, rec.Name, kept.error()));
        continue;
      }
      rec.Content = it->second;
    }
  }

  void LoadZones() {
    auto domains = deps_.Domains->ListDomains(ctx_, acc_.ID, "");
    if (!domains) return Miss(base::Format("dns zones: %v", domains.error()));
    for (const types::Domain& dom : *domains) {
      auto zone = deps_.DNS->GetDNSZoneByDomain(ctx_, dom.ID);
      if (!zone) {
        if (!zone.error().Is(store::ErrNotFound))
          Miss(base::Format("zone of %s: %v", dom.Name, zone.error()));
        continue;
      }
      auto records = deps_.DNS->ListDNSRecords(ctx_, zone->ID);
      if (!records) {
        Miss(base::Format("zone %s: %v", zone->ZoneName, records.error()));
        continue;
      }
      zones_.emplace_back(std::move(*zone), std::move(*records));
    }
  }

  void ServeZone(const store::DNSZone& zone, std::vector<store::DNSRecord>& records) {
    FollowDKIM(zone, records);
    // Every record is served as the store holds it, the apex address too.
    const store::DNSSettings settings =
        dnsbuild::ResolveDNSSettings(ctx_, deps_.DNS,
                                     store::DNSSettings{.ServerIP = deps_.ServerIP,
                                                        .Nameservers = deps_.DefaultNameservers,
                                                        .SOAEmail = deps_.AdminEmail});
    rpc::CreateDNSZoneReq req = dnsbuild::BuildCreateDNSZoneReq(zone.ZoneName, settings);
    req.InitialA.clear();
    req.InitialAAAA.clear();
    if (auto made = deps_.Agent.CreateDNSZone(ctx_, req); !made) {
      return Miss(base::Format("zone %s: %v", zone.ZoneName, made.error()));
    }
    std::set<std::string> served;
    for (const store::DNSRecord& rec : records) {
      // The zone's creation wrote its SOA from the settings.
      if (rec.Type == "SOA" || !served.insert(SetKey(rec.Name, rec.Type)).second) continue;
      const rpc::UpsertDNSRecordReq set =
          dnsbuild::UpsertDNSRecordReqFor(zone.ZoneName, rec.Name, rec.Type, rec.TTL, rec.Content, records);
      if (auto sent = deps_.Agent.UpsertDNSRecord(ctx_, set); !sent) {
        Miss(base::Format("zone %s: %s %s: %v", zone.ZoneName, rec.Type, rec.Name, sent.error()));
      }
    }
  }

  const KindDeps& deps_;
  const base::Context& ctx_;
  const types::Account& acc_;
  const packagelimits::DBUserLimits user_limits_;
  std::vector<std::pair<store::DNSZone, std::vector<store::DNSRecord>>> zones_;  // the account's, as stored
  std::map<std::string, std::string> dkim_records_;  // set key -> TXT content of this host's key
  std::vector<std::string> missed_;
};

}  // namespace

std::vector<std::string> RecreateAccountHost(const KindDeps& deps, const base::Context& ctx,
                                             const types::Account& acc, const types::Limits& limits) {
  return Recreation(deps, ctx, acc, limits).Run();
}

}  // namespace vestrion::jobs
