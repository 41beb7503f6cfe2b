// Hosting accounts' users, databases and grants.
#include "agent/groups/databases/mariadb/mariadb.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::mariadb {
namespace {

// The '!' after ESCAPE must stay the character that PrefixPattern writes before wildcards.
constexpr std::string_view kListDatabases =
    "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE ? ESCAPE '!' ORDER BY "
    "SCHEMA_NAME";

constexpr std::string_view kFindLocalUser =
    "SELECT User FROM mysql.user WHERE User = ? AND Host = 'localhost'";

// PrefixPattern is a LIKE pattern (with "!" as its escape) of the names that begin with
// prefix, the prefix's own wildcard characters matching only themselves.
std::string PrefixPattern(std::string_view prefix) {
  std::string out;
  for (const char c : prefix) {
    // '!' is escaped too, or one inside the prefix would escape the character after it. For
    // "u20000_" the result is "u20000!_%".
    if (c == '!' || c == '_' || c == '%') out += '!';
    out += c;
  }
  return out + "%";
}

// Literal names match case-insensitively in information_schema; the prefix does not.
std::vector<std::string> WithPrefix(std::vector<std::string> names, std::string_view prefix) {
  // Drops what the server matched by letter case alone: with the prefix u20000_, a schema
  // U20000_blog goes.
  std::erase_if(names, [&](const std::string& n) { return !n.starts_with(prefix); });
  return names;
}

}  // namespace

std::string AccountUser(uint32_t uid) {
  return base::Format("u%d", uid);
}

// For uid 20000 the user is u20000 and the prefix u20000_. The underscore closes the number, so
// the names of account 200001 do not begin with it.
AccountNames AccountNamesOf(uint32_t uid) {
  return {.User = AccountUser(uid), .Prefix = base::Format("u%d_", uid)};
}

// An unknown resource group is refused before the lock and before a statement runs. If the user
// exists already, IF NOT EXISTS leaves its password as it was, but the limits are still applied. A
// failure in SetLimitsLocked leaves the new user in place.
base::Result<void> Manager::CreateUser(const base::Context& ctx, const std::string& name,
                                       const std::string& password, const Limits& limits) {
  if (base::Error e = ValidateResourceGroup(limits.ResourceGroup))
    return base::Errorf("mariadb: create user %s: %w", name, e);
  const std::lock_guard lock(mu_);
  auto pw = conn_.Literal(ctx, password);
  if (!pw) return base::Errorf("mariadb: create user %s: %w", name, pw.error());
  if (auto r = conn_.Exec(ctx, "CREATE USER IF NOT EXISTS " + Account(name) + " IDENTIFIED BY " + *pw); !r)
    return base::Errorf("mariadb: create user %s: %w", name, r.error());
  return SetLimitsLocked(ctx, name, limits);
}

// Needs mu_ held and limits.ResourceGroup already validated. Connection and query limits go in one
// ALTER USER, which must succeed; the resource group follows in a second, since a server that
// lacks the clause would otherwise refuse the limits with it.
base::Result<void> Manager::SetLimitsLocked(const base::Context& ctx, const std::string& name,
                                            const Limits& limits) {
  const std::string limit_sql =
      base::Format("ALTER USER %s WITH MAX_USER_CONNECTIONS %d MAX_QUERIES_PER_HOUR %d", Account(name),
                   limits.MaxUserConnections, limits.MaxQueriesPerHour);
  if (auto r = conn_.Exec(ctx, limit_sql); !r)
    return base::Errorf("mariadb: set limits %s: %w", name, r.error());
  // An empty name leaves any group set earlier unchanged.
  if (limits.ResourceGroup.empty()) return {};
  // The group is one of the known names (checked by the caller): safe unquoted.
  auto r = conn_.Exec(ctx, "ALTER USER " + Account(name) + " RESOURCE GROUP " + limits.ResourceGroup);
  // Unsupported syntax counts as success: the limits above are already in force.
  if (!r && !IsUnsupportedSyntax(r.error()))
    return base::Errorf("mariadb: set resource group %s: %w", name, r.error());
  return {};
}

base::Result<void> Manager::SetUserPassword(const base::Context& ctx, const std::string& name,
                                            const std::string& password) {
  const std::lock_guard lock(mu_);
  auto pw = conn_.Literal(ctx, password);
  if (!pw) return base::Errorf("mariadb: set password %s: %w", name, pw.error());
  if (auto r = conn_.Exec(ctx, "ALTER USER " + Account(name) + " IDENTIFIED BY " + *pw); !r)
    return base::Errorf("mariadb: set password %s: %w", name, r.error());
  return {};
}

base::Result<void> Manager::SetUserLimits(const base::Context& ctx, const std::string& name,
                                          const Limits& limits) {
  if (base::Error e = ValidateResourceGroup(limits.ResourceGroup))
    return base::Errorf("mariadb: set limits %s: %w", name, e);
  const std::lock_guard lock(mu_);
  return SetLimitsLocked(ctx, name, limits);
}

base::Result<void> Manager::DropUser(const base::Context& ctx, const std::string& name) {
  const std::lock_guard lock(mu_);
  if (auto r = conn_.Exec(ctx, "DROP USER IF EXISTS " + Account(name)); !r)
    return base::Errorf("mariadb: drop user %s: %w", name, r.error());
  return {};
}

// The steps run in order, and an error stops the rest without undoing what is done. A retry
// completes the work: an existing database is kept with its character set, and the grant is issued
// again.
base::Result<void> Manager::CreateDatabase(const base::Context& ctx, const std::string& db,
                                           const std::string& owner) {
  const std::lock_guard lock(mu_);
  // The owner first: a grant to a missing user fails only after the database is made, and
  // where the server's sql_mode lacks NO_AUTO_CREATE_USER it makes a login without a password.
  auto owners = conn_.StringsWith(ctx, kFindLocalUser, owner);
  if (!owners) return base::Errorf("mariadb: create db %s: find owner %s: %w", db, owner, owners.error());
  if (owners->empty()) return base::Errorf("mariadb: create db %s: its owner %s does not exist", db, owner);
  if (auto r = conn_.Exec(ctx, "CREATE DATABASE IF NOT EXISTS " + QuoteIdentifier(db) +
                                   " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
      !r) {
    return base::Errorf("mariadb: create db %s: %w", db, r.error());
  }
  if (auto r =
          conn_.Exec(ctx, "GRANT ALL PRIVILEGES ON " + QuoteGrantDatabase(db) + ".* TO " + Account(owner));
      !r) {
    return base::Errorf("mariadb: grant %s to %s: %w", db, owner, r.error());
  }
  (void)conn_.Exec(ctx, "FLUSH PRIVILEGES");
  return {};
}

base::Result<void> Manager::DropDatabase(const base::Context& ctx, const std::string& db) {
  const std::lock_guard lock(mu_);
  if (auto r = conn_.Exec(ctx, "DROP DATABASE IF EXISTS " + QuoteIdentifier(db)); !r)
    return base::Errorf("mariadb: drop db %s: %w", db, r.error());
  return {};
}

// The server narrows the list with LIKE, and WithPrefix then compares exactly. An empty prefix
// gives the pattern "%" and so every schema the connection can see.
base::Result<std::vector<std::string>> Manager::ListDatabases(const base::Context& ctx,
                                                              const std::string& prefix) {
  const std::lock_guard lock(mu_);
  auto names = conn_.StringsWith(ctx, kListDatabases, PrefixPattern(prefix));
  if (!names) return base::Errorf("mariadb: list databases: %w", names.error());
  return WithPrefix(std::move(*names), prefix);
}

// Replaces what the user holds on db instead of adding to it: after "select, insert", a call with
// "select" leaves only SELECT.
base::Result<void> Manager::GrantPrivileges(const base::Context& ctx, const std::string& user,
                                            const std::string& db, const std::string& privileges) {
  // Built before the revoke, so that a misspelt privilege leaves the present grants untouched.
  auto clause = BuildPrivilegeClause(privileges);
  if (!clause) return base::Errorf("mariadb: grant %s on %s: %w", user, db, clause.error());
  const std::lock_guard lock(mu_);
  // REVOKE must name the database in the same escaped form as GRANT, or the server finds no such
  // grant.
  const std::string on = QuoteGrantDatabase(db) + ".*";
  // Having no grant to revoke is the normal case for a first grant; other errors stop here, before
  // GRANT.
  if (auto r = conn_.Exec(ctx, "REVOKE ALL PRIVILEGES ON " + on + " FROM " + Account(user));
      !r && !IsNoSuchGrant(r.error())) {
    return base::Errorf("mariadb: pre-grant revoke %s on %s: %w", user, db, r.error());
  }
  if (auto r = conn_.Exec(ctx, "GRANT " + *clause + " ON " + on + " TO " + Account(user)); !r)
    return base::Errorf("mariadb: grant %s on %s: %w", user, db, r.error());
  (void)conn_.Exec(ctx, "FLUSH PRIVILEGES");
  return {};
}

// Ends in success when there was nothing to revoke, so it can be repeated. The user itself and its
// limits stay.
base::Result<void> Manager::RevokePrivileges(const base::Context& ctx, const std::string& user,
                                             const std::string& db) {
  const std::lock_guard lock(mu_);
  auto r = conn_.Exec(ctx, "REVOKE ALL PRIVILEGES ON " + QuoteGrantDatabase(db) + ".* FROM " + Account(user));
  if (!r && !IsNoSuchGrant(r.error()))
    return base::Errorf("mariadb: revoke %s on %s: %w", user, db, r.error());
  (void)conn_.Exec(ctx, "FLUSH PRIVILEGES");
  return {};
}

// Needs mu_ held. ErrNotInService is returned bare, apart from ordinary failures, when the server
// does not answer and its unit is not enabled.
base::Result<std::vector<std::string>> Manager::AccountUsersLocked(const base::Context& ctx,
                                                                   const AccountNames& account) {
  auto users = conn_.Strings(ctx, "SELECT User FROM mysql.user WHERE Host = 'localhost' ORDER BY User");
  if (!users) {
    if (!users.error().Is(ErrUnreachable)) return base::Errorf("mariadb: list users: %w", users.error());
    // Unreachable: an account can only have something there if the server is meant to run.
    auto enabled = runner_.Run(ctx, {.Argv = {"systemctl", "is-enabled", paths_.Service}});
    // is-enabled can succeed with other words, such as "static", so the printed state is compared
    // too; Trim removes the newline after it.
    if (!RunError(enabled) && base::Trim(enabled->StdoutData) == "enabled")
      return base::Errorf("mariadb: list users: %w", users.error());
    return ErrNotInService;
  }
  std::erase_if(*users,
                [&](const std::string& u) { return u != account.User && !u.starts_with(account.Prefix); });
  return users;
}

// Needs mu_ held. Sessions are matched by user name alone, whatever host they come from. Failing
// to list them is an error, failing to end one is not.
base::Result<void> Manager::EndSessionsLocked(const base::Context& ctx,
                                              const std::vector<std::string>& users) {
  // An empty list would make IN (), which is a syntax error.
  if (users.empty()) return {};
  std::string in;
  for (const std::string& u : users) {
    auto lit = conn_.Literal(ctx, u);
    if (!lit) return lit.error();
    in += (in.empty() ? "" : ", ") + *lit;
  }
  auto ids = conn_.Strings(ctx, "SELECT ID FROM information_schema.PROCESSLIST WHERE USER IN (" + in + ")");
  if (!ids) return base::Errorf("mariadb: list sessions: %w", ids.error());
  for (const std::string& id : *ids) {
    // A session that ended meanwhile is no failure; the ids are the server's own numbers.
    (void)conn_.Exec(ctx, "KILL CONNECTION " + id);
  }
  return {};
}

// Returns how many users were found, 0 for an account without any. The first failing ALTER USER
// stops the loop; users before it keep their new state, and the call can be repeated.
base::Result<int> Manager::SetAccountLocked(const base::Context& ctx, const AccountNames& account,
                                            bool locked) {
  const std::lock_guard lock(mu_);
  auto users = AccountUsersLocked(ctx, account);
  if (!users) return users.error();
  const std::string_view phrase = locked ? "ACCOUNT LOCK" : "ACCOUNT UNLOCK";
  for (const std::string& u : *users) {
    if (auto r = conn_.Exec(ctx, "ALTER USER IF EXISTS " + Account(u) + " " + std::string(phrase)); !r)
      return base::Errorf("mariadb: %s %s: %w", phrase, u, r.error());
  }
  // A lock refuses new logins only; the sessions already open end here.
  if (locked) {
    if (auto ended = EndSessionsLocked(ctx, *users); !ended) return ended.error();
  }
  return static_cast<int>(users->size());
}

// Goes on after a failed step and returns the errors joined, so one user that cannot be dropped
// does not keep the databases. Only a failure to list the users returns at once, with nothing
// removed. IF EXISTS lets a later call finish the work.
base::Result<void> Manager::RemoveAccount(const base::Context& ctx, const AccountNames& account) {
  const std::lock_guard lock(mu_);
  auto users = AccountUsersLocked(ctx, account);
  if (!users) return users.error();
  std::vector<base::Error> errs;
  // Users first, so that no new session starts; then the sessions, which outlive a drop.
  for (const std::string& u : *users) {
    if (auto r = conn_.Exec(ctx, "DROP USER IF EXISTS " + Account(u)); !r)
      errs.push_back(base::Errorf("mariadb: drop user %s: %w", u, r.error()));
  }
  // The list read before the drops is used, as the dropped names are no longer in mysql.user.
  if (auto ended = EndSessionsLocked(ctx, *users); !ended) errs.push_back(ended.error());
  auto dbs = conn_.StringsWith(ctx, kListDatabases, PrefixPattern(account.Prefix));
  if (!dbs) {
    errs.push_back(base::Errorf("mariadb: list databases: %w", dbs.error()));
  } else {
    // Chosen by prefix alone: a database named just u20000 is not removed.
    for (const std::string& db : WithPrefix(std::move(*dbs), account.Prefix)) {
      if (auto r = conn_.Exec(ctx, "DROP DATABASE IF EXISTS " + QuoteIdentifier(db)); !r)
        errs.push_back(base::Errorf("mariadb: drop db %s: %w", db, r.error()));
    }
  }
  if (base::Error err = base::Join(errs)) return err;
  return {};
}

}  // namespace vestrion::agent::mariadb
