// The application installer: its catalogue, an account's installs, and WordPress installs. An
// install prepares the account's database access while the request runs and leaves the files
// to a job, queued with the install's row.
#include <regex>
#include <span>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/api/core/json.h"
#include "panel/internal/api/core/scope.h"
#include "panel/internal/api/core/worker.h"
#include "panel/internal/api/installer/internal.h"
#include "panel/internal/api/installer/records.h"
#include "panel/internal/api/installer/routes.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/jobs/enqueue.h"
#include "panel/internal/jobs/kinds_installer.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/databases.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/errors.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/repos.h"
#include "pkg/base/crypto.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages_databases.h"
#include "pkg/rpc/messages_wordpress.h"

namespace vestrion::api::installer {
namespace {

constexpr size_t kMaxAdminUser = 60;
constexpr size_t kMinAdminPass = 8;
// Used when a plan's MaxDBConnections is 0. The agent's request and the user's row both get the
// replaced value, so they agree on 10.
constexpr int64_t kDefaultDBConnections = 10;

// The whole string must match, and the empty string does not, so callers with an optional value
// test for empty first. The pattern is compiled on the first call and shared by later ones.
bool MatchesWord(std::string_view s) {
  static const std::regex kWord("^[A-Za-z0-9_]+$");
  return std::regex_match(s.begin(), s.end(), kWord);
}

// ResourceGroup sorts an account's database user by its plan's query budget.
std::string ResourceGroup(int64_t max_queries_per_hour) {
  // Zero has to be caught here, before the low test, or it would land in rg_low as a number under
  // 5000. By the bounds, 0 and 100000 give rg_high, 4999 gives rg_low, and 5000 and 99999 give
  // rg_normal.
  if (max_queries_per_hour == 0 || max_queries_per_hour >= 100000) return "rg_high";
  if (max_queries_per_hour < 5000) return "rg_low";
  return "rg_normal";
}

base::Result<handler::Answer> Catalog(const InstallerRoutes& /*d*/, httpserver::Request& /*r*/) {
  // Built on the first request and shared by the later ones; nothing in it depends on the caller
  // or the host.
  static const std::vector<CatalogEntry> kCatalog = {{
      .Kind = "wordpress",
      .Title = "WordPress",
      .Summary = "Blog and CMS. Installs the latest core release via WP-CLI; the panel auto-provisions a "
                 "MariaDB database and user for you.",
      .Category = "cms",
      .NeedsDB = true,
      .DBEngine = "mariadb",
      .DocsURL = "https://wordpress.org/documentation/",
      .PHPVersions = {"8.1", "8.2", "8.3", "8.4"},
      .Available = true,
  }};
  return handler::JSON(200, kCatalog);
}

// ForCaller keeps an install's failure text for administrators alone: it is the host's own,
// with its paths and programs' output. The code stays, for the page to word.
store::ScriptInstall ForCaller(const httpserver::Request& r, store::ScriptInstall inst) {
  // The install came in by value, so clearing the text touches this copy alone and the stored row
  // keeps it for administrators.
  if (!HasRole(auth::AccountFromContext(r), types::kRoleAdmin)) inst.Error.clear();
  return inst;
}

// Readiness asks the host whether it can install WordPress now. An agent that cannot be asked,
// or does not know the question, leaves it unknown: the install then tells what it met.
HostReadiness Readiness(const InstallerRoutes& d, const base::Context& ctx) {
  auto seen = d.WordPress.CheckWordPressHost(ctx, rpc::CheckWordPressHostReq{});
  // A failed question is logged and not passed on. The result then has an empty Lacks, which
  // InstallWordPress reads as no objection, so an agent that cannot answer does not block
  // installs.
  if (!seen) {
    d.Log.Warn("installer: host check", {{"err", seen.error()}});
    return {};
  }
  return HostReadiness{.Checked = true, .Lacks = std::move(seen->Lacks)};
}

// The answer is 200 even when the agent could not be asked. Checked is set only after a real
// answer, so it separates a host that lacks nothing from one that was never inspected.
base::Result<handler::Answer> CheckHost(const InstallerRoutes& d, httpserver::Request& r) {
  return handler::JSON(200, Readiness(d, r.Context()));
}

base::Result<handler::Answer> ListInstalls(const InstallerRoutes& d, httpserver::Request& r) {
  const auto scope = OwnScopeFromQuery(r, "account_id must be integer");
  if (!scope) return scope.error();
  // ListInScope gets both queries, one bound to a set of account ids and one over the installs at
  // large, and the scope settles which is used. A new filter has to go into both.
  auto list = ListInScope<store::ScriptInstall>(
      *scope,
      [&](std::span<const int64_t> ids) { return d.Installs.ListScriptInstallsOfAccounts(r.Context(), ids); },
      [&] { return d.Installs.ListScriptInstalls(r.Context(), 0); });
  if (!list) return handler::Relabel(list.error(), 500, "internal");
  // Each install is moved out, stripped for the caller and put back in its place, before the list
  // is encoded.
  for (auto& inst : *list) inst = ForCaller(r, std::move(inst));
  return handler::JSON(200, *list);
}

base::Result<handler::Answer> GetInstall(const InstallerRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  auto inst = InstallOf(d, r, *id);
  if (!inst) return inst.error();
  return handler::JSON(200, ForCaller(r, std::move(*inst)));
}

// Removal forgets the install: its files and database stay on the host.
base::Result<handler::Answer> DeleteInstall(const InstallerRoutes& d, httpserver::Request& r) {
  const auto id = PathID(r);
  if (!id) return id.error();
  // The row is read first because the request names only the install; its AccountID is what the
  // ownership check needs. That check must stay between the read and the delete.
  auto inst = d.Installs.GetScriptInstall(r.Context(), *id);
  if (!inst) return handler::NotFoundAs(inst.error(), "install not found");
  if (!OwnAccountOrAdmin(r, inst->AccountID)) return Forbidden();
  if (auto del = d.Installs.DeleteScriptInstall(r.Context(), *id); !del) {
    return handler::Relabel(del.error(), 500, "internal");
  }
  // Reached only after the delete succeeded, so the "ok" entry is not written for a refused or
  // failed removal.
  Audit(d.Audit, r, "installer.delete", InstallTarget(*id), "ok", "");
  return handler::NoContent();
}

// Validates the body and also completes it: an empty site title and an empty admin password are
// filled in place. It must therefore run before anything is built from the body. Ids are only
// tested for zero here; ReadTarget looks them up.
base::Result<void> CheckBody(InstallWordPressBody& b) {
  if (b.AccountID == 0 || b.DomainID == 0) {
    return handler::APIError(400, "bad_request", "account_id and domain_id required");
  }
  if (b.SiteTitle.empty()) b.SiteTitle = "WordPress";
  if (b.AdminUser.empty() || b.AdminEmail.empty()) {
    return handler::APIError(400, "bad_request", "admin_user and admin_email required");
  }
  // An empty name was refused above with its own message. What passes the pattern is plain ASCII,
  // so size() counts characters: 60 are accepted, 61 are not.
  if (!MatchesWord(b.AdminUser) || b.AdminUser.size() > kMaxAdminUser) {
    return handler::APIError(400, "bad_admin_user", "admin_user must be [A-Za-z0-9_]+, <=60 chars");
  }
  // The prefix is optional, and an empty one goes to the agent as it is. "wp_" passes, "wp" fails
  // for its ending and "my-wp_" for the hyphen.
  if (!b.DBPrefix.empty() && (!MatchesWord(b.DBPrefix) || !b.DBPrefix.ends_with('_'))) {
    return handler::APIError(400, "bad_db_prefix", "db_prefix must be [A-Za-z0-9_]+ ending in '_'");
  }
  // An empty password asks for a generated one, which the caller learns from AdminPass in the
  // install's answer. The length test applies only to a password the caller chose: 7 bytes are
  // refused, 8 accepted.
  if (b.AdminPass.empty()) {
    auto pass = RandomHex(16);
    if (!pass) return handler::Relabel(pass.error(), 500, "internal");
    b.AdminPass = std::move(*pass);
  } else if (b.AdminPass.size() < kMinAdminPass) {
    return handler::APIError(400, "weak_password", "admin_pass must be at least 8 chars");
  }
  return {};
}

// OpenSealed opens the primary user's kept password; empty when there is none or it cannot be
// opened.
std::string OpenSealed(const InstallerRoutes& d, const base::Context& ctx, int64_t user_id) {
  // No key, no stored password and a failed opening all give the same empty string, and
  // PrimaryUserPassword answers each of them by setting a new password.
  if (d.Key == nullptr) return "";
  auto sealed = d.Databases.GetMariaDBUserPasswordEnc(ctx, user_id);
  if (!sealed || sealed->empty()) return "";
  return d.Key->OpenText(*sealed).value_or("");
}

// KeepSealed stores the password sealed, for the next install and sign-on; without the key
// nothing is kept and the next install sets a new one.
void KeepSealed(const InstallerRoutes& d, const base::Context& ctx, int64_t user_id,
                std::string_view password) {
  if (d.Key == nullptr) return;
  auto sealed = d.Key->SealText(password);
  // Keeping the password is best effort: it is already in force on the host, so a failed seal or
  // write does not stop the install that is using it.
  if (!sealed) return;
  (void)d.Databases.SetMariaDBUserPasswordEnc(ctx, user_id, *sealed);
}

// PrimaryUserPassword gives the password of the account's primary database user. An existing
// user keeps its password when the panel holds it sealed: setting a new one would break the
// account's other sites, which log in with the old one.
base::Result<std::string> PrimaryUserPassword(const InstallerRoutes& d, const base::Context& ctx,
                                              const types::Account& acc, const types::Package& pkg) {
  // Three ways lead on from here: an existing user whose password can be opened keeps it, an
  // existing user without one gets a new password, and a missing user is created. Only ErrNotFound
  // means missing; treating another store error that way would ask the host to create a user that
  // may already exist.
  auto user = d.Databases.GetMariaDBUser(ctx, acc.ID);
  if (!user && !user.error().Is(store::ErrNotFound)) return handler::Relabel(user.error(), 500, "internal");
  if (user) {
    if (std::string kept = OpenSealed(d, ctx, user->ID); !kept.empty()) return kept;
  }
  auto password = RandomHex(16);
  if (!password) return handler::Relabel(password.error(), 500, "internal");
  if (user) {
    // The host is changed before the sealed copy. If the agent refuses, the function returns here
    // and the panel does not record a password that was never set.
    auto set =
        d.Agent.SetDBUserPassword(ctx, rpc::SetDBUserPasswordReq{.UID = acc.UID, .Password = *password});
    if (!set) return handler::Relabel(set.error(), 500, "agent_error");
    KeepSealed(d, ctx, user->ID, *password);
    return password;
  }
  // Only the connection limit has a default; the query budget is passed on unchanged, zero
  // included. A plan with 0 connections and 3000 queries an hour gives 10, 3000 and rg_low.
  const int64_t max_conn =
      pkg.Limits.MaxDBConnections == 0 ? kDefaultDBConnections : pkg.Limits.MaxDBConnections;
  const int64_t max_qph = pkg.Limits.MaxDBQueriesPerHour;
  auto made = d.Agent.CreateDBUser(ctx, rpc::CreateDBUserReq{.UID = acc.UID,
                                                             .Password = *password,
                                                             .MaxUserConnections = max_conn,
                                                             .MaxQueriesPerHour = max_qph,
                                                             .ResourceGroup = ResourceGroup(max_qph)});
  if (!made) return handler::Relabel(made.error(), 500, "agent_error");
  // The row is written once the host has the user, with the same limits the agent was given. A UID
  // of 1001 gives the name "u1001", which InstallWordPress spells the same way for the site's
  // login; change both together.
  auto id = d.Databases.CreateMariaDBUserSuffixed(
      ctx, store::NewMariaDBUser{.AccountID = acc.ID,
                                 .Username = "u" + std::to_string(acc.UID),
                                 .MaxConn = max_conn,
                                 .MaxQPH = max_qph});
  if (!id) return handler::Relabel(id.error(), 500, "internal");
  (void)d.Databases.SetMariaDBUserState(ctx, *id, "active");
  // Sealing waits for the insert because the password is stored under the new row's id.
  KeepSealed(d, ctx, *id, *password);
  return password;
}

// CreateAccountDatabase makes a new database for the account on the host and records it.
base::Result<DatabaseName> CreateAccountDatabase(const InstallerRoutes& d, const base::Context& ctx,
                                                 const types::Account& acc) {
  // The name comes in two forms. The agent gets Short along with the UID, the row keeps both, and
  // the site's configuration and the answer use Full.
  auto name = NewDatabaseName(acc.UID);
  if (!name) return handler::Relabel(name.error(), 500, "internal");
  // The host comes first and the row second, so a refusal by the agent leaves no record of a
  // database that does not exist.
  auto made = d.Agent.CreateDatabase(ctx, rpc::CreateDatabaseReq{.UID = acc.UID, .Name = name->Short});
  if (!made) return handler::Relabel(made.error(), 500, "agent_error");
  auto id = d.Databases.CreateMariaDBDatabase(ctx, acc.ID, name->Full, name->Short);
  if (!id) return handler::Relabel(id.error(), 500, "internal");
  (void)d.Databases.SetMariaDBDatabaseState(ctx, *id, "active");
  return name;
}

// What an install is worked out from. ReadTarget fills it only when the account is active and owns
// the domain; the package is the account's own.
struct Target {
  types::Account Account;
  types::Domain Domain;
  types::Package Package;
};

// Reads only, so each refusal here leaves the host and the store as they were. An unknown account
// or domain is a 400, because its id came from the caller's body.
base::Result<Target> ReadTarget(const InstallerRoutes& d, const base::Context& ctx,
                                const InstallWordPressBody& b) {
  auto acc = d.Accounts.GetAccount(ctx, b.AccountID);
  if (!acc) {
    if (acc.error().Is(store::ErrNotFound)) return handler::APIError(400, "bad_account", "account not found");
    return handler::Relabel(acc.error(), 500, "internal");
  }
  if (acc->State != types::kAccountStateActive) {
    return handler::APIError(400, "bad_account", "account is not active");
  }
  auto dom = d.Domains.GetDomain(ctx, b.DomainID);
  if (!dom) {
    if (dom.error().Is(store::ErrNotFound)) return handler::APIError(400, "bad_domain", "domain not found");
    return handler::Relabel(dom.error(), 500, "internal");
  }
  // The caller's right was checked for account_id alone. This ties domain_id to that account;
  // without it an install could be placed under another account's domain.
  if (dom->AccountID != acc->ID) {
    return handler::APIError(400, "bad_domain", "domain is not owned by this account");
  }
  auto pkg = d.Packages.GetPackage(ctx, acc->PackageID);
  // A missing package is a 500, unlike a missing account or domain: its id comes from the
  // account's row, so the caller has nothing to correct.
  if (!pkg) return handler::Relabel(pkg.error(), 500, "internal");
  return Target{.Account = std::move(*acc), .Domain = std::move(*dom), .Package = std::move(*pkg)};
}

// Runs in three stages: checks that can refuse, then the database user and database made on the
// host through the agent, then the install's row and its job written together. A new check belongs
// in the first stage, before PrimaryUserPassword, since the later stages do not undo what the host
// has done.
base::Result<handler::Answer> InstallWordPress(const InstallerRoutes& d, httpserver::Request& r) {
  if (auto deny = DenyAdminTenantCreate(r); !deny) return deny.error();
  auto body = DecodeJSON<InstallWordPressBody>(r);
  if (!body) return body.error();
  if (!OwnAccountOrAdmin(r, body->AccountID)) return Forbidden();
  // Has to precede the row and the request below, which take the title and admin password it may
  // have filled in.
  if (auto ok = CheckBody(*body); !ok) return ok.error();
  auto t = ReadTarget(d, r.Context(), *body);
  if (!t) return t.error();
  // Gives one directory in three forms: Abs goes to the agent, Rel into the install's row, and
  // URLSuffix onto the site's address.
  auto dir = ResolveInstallDir(t->Account.UID, t->Domain.DocRoot, body->Subfolder, body->InstallPath);
  if (!dir) return dir.error();
  // The limit comes before the database user is touched, so that a refusal changes nothing.
  if (auto ok = CheckDatabaseLimit(d, r.Context(), t->Account.ID, t->Package.Limits); !ok) {
    return ok.error();
  }
  // So does the host's readiness: an install it cannot finish would leave a database behind.
  if (const HostReadiness ready = Readiness(d, r.Context()); !ready.Lacks.empty()) {
    return handler::APIError(409, "host_not_ready",
                             "this server cannot install WordPress now: " + base::Join(ready.Lacks, ", "));
  }
  // The first step that can change the host. It comes before the database, so a failure here
  // leaves no new database behind.
  auto db_pass = PrimaryUserPassword(d, r.Context(), t->Account, t->Package);
  if (!db_pass) return db_pass.error();
  auto db = CreateAccountDatabase(d, r.Context(), t->Account);
  if (!db) return db.error();

  const std::string db_user = "u" + std::to_string(t->Account.UID);
  // The suffix is appended without a separator, so it has to bring its own leading slash. The same
  // string goes into the row, the agent's request and the audit entry.
  const std::string url = "https://" + t->Domain.Name + dir->URLSuffix;
  const store::ScriptInstallInsert row{.AccountID = t->Account.ID,
                                       .DomainID = t->Domain.ID,
                                       .Kind = "wordpress",
                                       .URL = url,
                                       .InstallPath = dir->Rel,
                                       .AdminUser = body->AdminUser,
                                       .AdminEmail = body->AdminEmail,
                                       .DBName = db->Full,
                                       .DBUser = db_user};
  // Carries what the row leaves out: the absolute path, the site title, both passwords, the table
  // prefix and the PHP version.
  rpc::InstallWordPressReq req{.UID = t->Account.UID,
                               .InstallPath = dir->Abs,
                               .SiteURL = url,
                               .SiteTitle = body->SiteTitle,
                               .AdminUser = body->AdminUser,
                               .AdminPass = body->AdminPass,
                               .AdminEmail = body->AdminEmail,
                               .DBHost = "localhost",
                               .DBName = db->Full,
                               .DBUser = db_user,
                               .DBPass = *db_pass,
                               .DBPrefix = body->DBPrefix,
                               .PHPVersion = t->Domain.PHPVersion};
  struct Queued {
    int64_t InstallID = 0, JobID = 0;
  };
  // The job needs the new row's id, and both are written in one transaction: apart, a failed
  // enqueue could leave an install that no job would ever carry out. The agent's calls stay
  // outside it, since a rollback could not undo them.
  auto queued = d.Work.InTx(r.Context(), [&](store::sqlite::Conn& conn) -> base::Result<Queued> {
    auto id = store::InsertScriptInstall(conn, row);
    if (!id) return id.error();
    auto job = jobs::Enqueue<jobs::WPInstall>(conn, {.InstallID = *id, .Req = req}, t->Account.ID);
    if (!job) return job.error();
    return Queued{.InstallID = *id, .JobID = *job};
  });
  if (!queued) return handler::Relabel(queued.error(), 500, "internal");
  // Must follow the transaction, because a worker woken earlier could look before the job is
  // committed and find nothing.
  WakeWorker(d);
  // Read back so that the answer shows the row as stored, including columns the insert above did
  // not name.
  auto inst = d.Installs.GetScriptInstall(r.Context(), queued->InstallID);
  if (!inst) return handler::Relabel(inst.error(), 500, "internal");
  Audit(d.Audit, r, "installer.wp_install", InstallTarget(inst->ID), "ok", url);
  // Answers 202 because the files are still to be installed; JobID names the job that does it. The
  // passwords are returned here because the install's row does not hold them, and a generated one
  // is otherwise unknown to the caller.
  return handler::JSON(202, InstallResponse{.Install = ForCaller(r, std::move(*inst)),
                                            .JobID = queued->JobID,
                                            .AdminPass = body->AdminPass,
                                            .DBName = db->Full,
                                            .DBUser = db_user,
                                            .DBPassword = *db_pass});
}

}  // namespace

void Register(httpserver::ServeMux& mux, auth::Service& guards, const Deps& deps) {
  // Without an agent none of these routes exist, not even the catalogue. The test must stay ahead
  // of the initializer below, which dereferences the pointer.
  if (deps.Agent == nullptr) return;
  store::Repos& repos = deps.Repos;
  // One agent fills two fields: the database calls go through Agent, the host check through
  // WordPress.
  const InstallerRoutes d{.Installs = repos.ScriptInstalls,
                          .Accounts = repos.Accounts,
                          .Packages = repos.Packages,
                          .Domains = repos.Domains,
                          .Databases = repos.Databases,
                          .Work = repos.Work,
                          .Audit = repos.Settings,
                          .Agent = *deps.Agent,
                          .WordPress = *deps.Agent,
                          .Worker = deps.Worker,
                          .Key = deps.BackupKey,
                          .Log = deps.Log};
  using Fn = handler::Func<InstallerRoutes>;
  // Asks for a session but no role, so a handler that touches an account's data has to narrow
  // access itself, as ListInstalls does by scope and DeleteInstall by owner. Catalog and CheckHost
  // answer alike for any signed-in caller.
  const auto session = [&](Fn fn) { return guards.RequireSession(handler::Serve(d, fn)); };
  mux.Handle("GET /api/installer/catalog", session(Catalog));
  mux.Handle("GET /api/installer/installs", session(ListInstalls));
  mux.Handle("GET /api/installer/installs/{id}", session(GetInstall));
  mux.Handle("GET /api/installer/wordpress/check", session(CheckHost));
  mux.Handle("POST /api/installer/wordpress", session(InstallWordPress));
  mux.Handle("POST /api/installer/installs/{id}/stage", session(StageWordPress));
  mux.Handle("POST /api/installer/installs/{id}/promote", session(PromoteWordPress));
  mux.Handle("DELETE /api/installer/installs/{id}", session(DeleteInstall));
}

}  // namespace vestrion::api::installer
