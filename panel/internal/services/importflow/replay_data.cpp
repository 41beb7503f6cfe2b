// The mail alias, database, database-user and cron steps: the agent has put the databases
// and mail back; these record them in the panel, make the users and grants, and write the
// crontab.
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>

#include "panel/internal/api/cron/routes.h"
#include "panel/internal/services/importflow/steps.h"
#include "panel/internal/store/accountsettings.h"
#include "pkg/base/crypto.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages_databases.h"
#include "pkg/rpc/messages_mail.h"
#include "pkg/types/checks.h"
#include "pkg/types/validate.h"

namespace vestrion::importflow {
namespace {

constexpr size_t kPasswordLength = 24;
constexpr std::string_view kPasswordAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

const std::regex& ForeignPrefix() {
  static const std::regex re("^u[0-9]+_");
  return re;
}

std::string AccountPrefix(const types::Account& acct) {
  return base::Format("u%d_", acct.UID);
}

// OwnMailDomain is the account's mail domain of that name, made when missing, but only for a
// domain the account owns: an alias must not capture mail of another account's domain.
std::optional<int64_t> OwnMailDomain(Run& r, std::map<std::string, int64_t>& memo, const std::string& name) {
  if (const auto it = memo.find(name); it != memo.end()) return it->second;
  auto dom = r.Store.Domains.GetDomainByName(r.Ctx, name);
  if (!dom || dom->AccountID != r.Acct.ID) return std::nullopt;
  auto md = r.Store.Mail.GetMailDomainByName(r.Ctx, dom->Name);
  std::optional<int64_t> id;
  if (md) {
    if (md->AccountID != r.Acct.ID) return std::nullopt;
    id = md->ID;
  } else {
    auto made = r.Store.Mail.CreateMailDomain(r.Ctx, r.Acct.ID, dom->Name);
    if (!made) return std::nullopt;
    id = *made;
  }
  memo[name] = *id;
  return id;
}

std::string JoinTargets(const std::vector<std::string>& targets) {
  std::string out;
  for (const std::string& t : targets) {
    if (!out.empty()) out += ',';
    out += t;
  }
  return out;
}

}  // namespace

// RandomPassword is length characters of the alphabet, drawn from the kernel's random source.
base::Result<std::string> RandomPassword(size_t length) {
  auto bytes = base::RandomBytes(length);
  if (!bytes) return bytes.error();
  std::string out;
  out.reserve(length);
  for (const auto b : *bytes) out += kPasswordAlphabet[static_cast<uint8_t>(b) % kPasswordAlphabet.size()];
  return out;
}

void ReplayMailAliases(Run& r) {
  if (r.M.MailAliases.empty()) return;
  std::map<std::string, int64_t> memo;
  for (const archive::MailAlias& a : r.M.MailAliases) {
    const std::string target = JoinTargets(a.Targets);
    const auto md = OwnMailDomain(r, memo, a.Domain);
    if (!md || !types::ValidAliasLocalPart(a.LocalPart) || !types::ValidAliasTarget(target)) {
      ++r.Report.AliasesSkipped;
      continue;
    }
    if (!r.Store.Mail.CreateMailAlias(r.Ctx, *md, a.LocalPart, target)) {
      ++r.Report.AliasesSkipped;
      continue;
    }
    ++r.Report.AliasesImported;
  }
  if (r.Report.AliasesImported > 0) (void)r.Agent.ReloadMailMaps(r.Ctx, rpc::ReloadMailMapsReq{});
}

void ReplayDatabases(Run& r) {
  const std::string prefix = AccountPrefix(r.Acct);
  for (const archive::Database& db : r.M.DBs) {
    if (!db.Engine.empty() && db.Engine != "mariadb") continue;
    std::smatch m;
    const std::string short_name =
        std::regex_search(db.Name, m, ForeignPrefix()) ? m.suffix().str() : db.Name;
    const std::string full = prefix + short_name;
    // The name reaches the database server: only what the databases routes would accept.
    if (base::Error bad = types::ValidateDBName(full)) {
      r.Report.DBsFailed.push_back(full + ": " + bad.Message());
      continue;
    }
    if (r.Store.Databases.GetMariaDBDatabaseByName(r.Ctx, r.Acct.ID, full)) continue;
    if (const auto why = r.D.SkippedReasons.find(full); why != r.D.SkippedReasons.end()) {
      r.Report.DBsFailed.push_back(full + ": " + why->second);
      continue;
    }
    // A database the restore left out for the limit has no contents here to record.
    const auto room = packagelimits::DatabaseRoom(r.Ctx, r.Store.Databases, r.Plan, r.Acct.ID);
    if (!room || room->Full() ||
        std::ranges::find(r.D.SkippedDatabases, full) != r.D.SkippedDatabases.end()) {
      r.Report.DBsFailed.push_back(LimitExceeded(full, room));
      continue;
    }
    auto id = r.Store.Databases.CreateMariaDBDatabase(r.Ctx, r.Acct.ID, full, short_name);
    if (!id) {
      r.Report.DBsFailed.push_back(full + ": " + id.error().Message());
      continue;
    }
    if (auto on = r.Store.Databases.SetMariaDBDatabaseState(r.Ctx, *id, "active"); !on) {
      r.Report.DBsFailed.push_back(full + ": activate: " + on.error().Message());
      continue;
    }
    ++r.Report.DBsCreated;
  }
}

namespace {

// CreateDBUser makes the user on the server and mirrors it; false when the server refused.
bool CreateDBUser(Run& r, const std::string& full, const std::string& user, const std::string& old_user) {
  const std::string swap_key =
      !old_user.empty() && !user.starts_with(old_user + "_") ? old_user + "_" + user : user;
  std::string password;
  if (const auto it = r.D.DBUserSwaps.find(swap_key);
      it != r.D.DBUserSwaps.end() && !it->second.NewPassword.empty()) {
    password = it->second.NewPassword;
  } else {
    auto fresh = RandomPassword(kPasswordLength);
    if (!fresh) {
      r.Report.DBUsersFailed.push_back(full + ": rng: " + fresh.error().Message());
      return false;
    }
    password = std::move(*fresh);
  }
  if (auto made =
          r.Agent.CreateDBUserNamed(r.Ctx, rpc::CreateDBUserNamedReq{.Username = full, .Password = password});
      !made) {
    r.Report.DBUsersFailed.push_back(full + ": " + made.error().Message());
    return false;
  }
  auto id = r.Store.Databases.CreateMariaDBUserSuffixed(
      r.Ctx, store::NewMariaDBUser{.AccountID = r.Acct.ID, .Username = full, .Suffix = user});
  if (id) {
    (void)r.Store.Databases.SetMariaDBUserState(r.Ctx, *id, "active");
  } else if (!store::IsUniqueViolation(id.error())) {
    r.Report.DBUsersFailed.push_back(full + ": panel mirror: " + id.error().Message());
  }
  ++r.Report.DBUsersCreated;
  return true;
}

void Grant(Run& r, const std::string& full, const archive::DBGrant& g, const std::string& prefix) {
  if (g.Database.empty() || g.Database == "*") return;
  const std::string db = prefix + g.Database;
  if (base::Error bad = types::ValidateDBName(db)) {
    r.Report.DBUsersFailed.push_back(base::Format("%s ON %s: %v", full, db, bad));
    return;
  }
  if (auto granted = r.Agent.GrantDBPrivileges(
          r.Ctx, rpc::GrantDBPrivilegesReq{.Username = full, .DBName = db, .Privileges = g.Privileges});
      !granted) {
    r.Report.DBUsersFailed.push_back(base::Format("%s ON %s: %v", full, db, granted.error()));
    return;
  }
  auto row = r.Store.Databases.GetMariaDBDatabaseByName(r.Ctx, r.Acct.ID, db);
  auto user = r.Store.Databases.GetMariaDBUserByUsername(r.Ctx, full);
  if (!row || !user || user->AccountID != r.Acct.ID) return;
  if (auto kept = r.Store.Databases.UpsertMariaDBGrant(r.Ctx, row->ID, user->ID, g.Privileges); !kept) {
    r.Report.DBUsersFailed.push_back(
        base::Format("%s ON %s: panel grant mirror: %v", full, db, kept.error()));
  }
}

}  // namespace

void ReplayDBUsers(Run& r) {
  if (r.M.DBs.empty()) return;
  const std::string prefix = AccountPrefix(r.Acct);
  const std::string old_user(base::Trim(r.M.Account.Username));
  std::set<std::string> seen;
  std::set<std::string> refused;
  for (const archive::Database& db : r.M.DBs) {
    for (const archive::DBUser& u : db.Users) {
      const std::string full = prefix + u.User;
      if (!seen.contains(full)) {
        seen.insert(full);
        // The name reaches the database server: only what the databases routes would accept.
        if (base::Error bad = types::ValidateDBName(full)) {
          r.Report.DBUsersFailed.push_back(full + ": " + bad.Message());
          refused.insert(full);
          continue;
        }
        if (!CreateDBUser(r, full, u.User, old_user)) {
          refused.insert(full);
          continue;
        }
      }
      if (refused.contains(full)) continue;
      for (const archive::DBGrant& g : u.Grants) Grant(r, full, g, prefix);
    }
  }
}

void ReplayCrons(Run& r) {
  if (r.M.Crons.empty()) return;
  const api::cron::CronStore crons{.Accounts = r.Store.Accounts,
                                   .Domains = r.Store.Domains,
                                   .Crons = r.Store.AccountSettings,
                                   .Agent = r.Agent};
  // The account may hold the archive's jobs already (the import as a new account stored them,
  // or an earlier restore of this archive did): each is stored once, a job the archive holds
  // twice twice.
  std::multiset<std::pair<std::string, std::string>> held;
  if (auto rows = r.Store.AccountSettings.ListCrons(r.Ctx, r.Acct.ID)) {
    for (const types::AccountCron& c : *rows) held.emplace(c.Schedule, c.Command);
  }
  std::vector<api::cron::ManifestCronEntry> entries;
  std::vector<size_t> place;  // of each entry in the manifest
  bool already = false;
  for (size_t i = 0; i < r.M.Crons.size(); ++i) {
    const archive::CronEntryRef& c = r.M.Crons[i];
    if (const auto it = held.find({c.Schedule, c.Command}); it != held.end()) {
      held.erase(it);
      already = true;
      continue;
    }
    place.push_back(i);
    entries.push_back(api::cron::ManifestCronEntry{.Schedule = c.Schedule,
                                                   .Command = c.Command,
                                                   .Comment = c.Comment,
                                                   .State = c.State,
                                                   .PHPVersion = c.PHPVersion});
  }
  const std::optional<types::Limits> cap = r.D.NewAccount ? std::nullopt : std::optional(r.Plan);
  const api::cron::CronIngest done = api::cron::IngestImportedCrons(
      crons, r.Ctx, r.Acct.ID, cap, api::cron::AskHostPHP(r.Agent, r.Ctx), entries);
  // Jobs stored before the account's user existed reach its crontab now.
  if (done.Stored == 0 && already) (void)api::cron::PushCrontab(crons, r.Ctx, r.Acct.ID);
  r.Report.CronsImported += done.Stored;
  r.Report.CronsFailed += done.Refused;
  // Named by their place in the manifest: a command may carry a secret.
  for (const size_t i : done.OverLimit) {
    r.Report.CronsRefused.push_back(
        base::Format("cron %d: limit_exceeded: %s", place[i] + 1, done.LimitRefusal));
  }
  for (api::cron::PHPSwap swap : done.PHPSwaps) {
    swap.Place = place[swap.Place];
    r.Report.CronsPHPChanged.push_back(api::cron::PHPSwapNote(swap));
  }
}

}  // namespace vestrion::importflow
