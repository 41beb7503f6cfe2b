// The manager's record, the package and service, the resource groups, the status, and the
// quoting and parsing rules its statements share.
#include "agent/groups/databases/mariadb/mariadb.h"

#include <algorithm>
#include <array>

#include "pkg/base/format.h"
#include "pkg/base/parseint.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::mariadb {
namespace {

struct ResourceGroup {
  std::string_view Name;
  int ThreadPriority;
};
// The names are taken from kResourceGroups by position, so a reordering there would hand the
// priorities to other groups. A lower number is the stronger priority.
constexpr std::array<ResourceGroup, 3> kGroupPriorities = {
    {{kResourceGroups[0], -5}, {kResourceGroups[1], 0}, {kResourceGroups[2], 10}}};

// The items enter the GRANT statement as plain text, so only a match with this list lets one in.
// Entries are upper case with single blanks, the form an item must have after AsciiUpper.
constexpr std::array<std::string_view, 18> kAllowedPrivileges = {
    "SELECT",      "INSERT",         "UPDATE",        "DELETE",     "CREATE",
    "ALTER",       "DROP",           "INDEX",         "REFERENCES", "CREATE VIEW",
    "SHOW VIEW",   "CREATE ROUTINE", "ALTER ROUTINE", "EXECUTE",    "CREATE TEMPORARY TABLES",
    "LOCK TABLES", "TRIGGER",        "EVENT"};

// Changes only a to z, whatever the locale; other bytes pass through.
std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Stderr is a run's standard error trimmed, for failure texts.
std::string Stderr(const base::Result<base::CommandResult>& run) {
  return run ? std::string(base::Trim(run->StderrData)) : std::string();
}

// Folds two failures into one: a run that gave no result and a command that ended badly. An empty
// error means the command succeeded.
base::Error RunError(const base::Result<base::CommandResult>& run) {
  return run ? run->ExitErr() : run.error();
}

}  // namespace

// conn_ reads paths_.Socket, which works because the class declares paths_ before conn_; members
// are initialised in that order.
Manager::Manager(base::Runner& runner, systemd::Manager& systemd, Paths paths)
    : runner_(runner), systemd_(systemd), paths_(std::move(paths)), conn_(paths_.Socket) {}

base::Result<bool> Manager::EnsureInstalled(const base::Context& ctx) {
  bool already = false;
  {
    // The lock ends with this block: EnsureResourceGroups takes mu_ itself, and a std::mutex must
    // not be locked twice by one thread.
    const std::lock_guard lock(mu_);
    already = !RunError(runner_.Run(ctx, {.Argv = {"dpkg", "-s", paths_.Package}}));
    if (!already) {
      // Without a terminal to answer it, a package question would stall the install;
      // noninteractive makes debconf take its defaults.
      auto install = runner_.Run(ctx, {.Argv = {"apt-get", "install", "-y", paths_.Package},
                                       .Env = {"DEBIAN_FRONTEND=noninteractive"}});
      if (base::Error err = RunError(install))
        return base::Errorf("mariadb: apt-get install: %w (%s)", err, Stderr(install));
      if (auto started = systemd_.EnableNow(ctx, paths_.Service); !started)
        return base::Errorf("mariadb: enable service: %w", started.error());
    }
  }
  // Made on every call: a server that lost them gets them back.
  if (auto groups = EnsureResourceGroups(ctx); !groups) return groups.error();
  return already;
}

// Takes mu_, so a caller must not hold it.
base::Result<void> Manager::EnsureResourceGroups(const base::Context& ctx) {
  const std::lock_guard lock(mu_);
  for (const ResourceGroup& g : kGroupPriorities) {
    const std::string sql =
        base::Format("CREATE OR REPLACE RESOURCE GROUP %s TYPE = USER VCPU = 0 THREAD_PRIORITY = %d ENABLE",
                     g.Name, g.ThreadPriority);
    auto made = conn_.Exec(ctx, sql);
    if (made) continue;
    // MariaDB has no resource groups: the first statement tells, the rest would tell again.
    if (IsUnsupportedSyntax(made.error())) return {};
    return base::Errorf("mariadb: create resource group %s: %w", g.Name, made.error());
  }
  return {};
}

Status Manager::GetStatus(const base::Context& ctx) {
  Status out;
  if (RunError(runner_.Run(ctx, {.Argv = {"dpkg", "-s", paths_.Package}}))) return out;
  out.Installed = true;
  auto active = runner_.Run(ctx, {.Argv = {"systemctl", "is-active", paths_.Service}});
  // Both the exit status and the exact word count: "activating" is not running. The status is
  // tested first, since a failed run has no output to read.
  out.Running = !RunError(active) && base::Trim(active->StdoutData) == "active";
  // Only the query needs the lock. It is tried even when the service is not active, and its
  // failure just leaves Version empty.
  const std::lock_guard lock(mu_);
  auto version = conn_.Strings(ctx, "SELECT VERSION()");
  if (version && !version->empty()) out.Version = version->front();
  return out;
}

std::string Manager::Account(std::string_view name) {
  return QuoteIdentifier(name) + "@'localhost'";
}

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (const char c : name) {
    // A lone backtick would end the identifier early: a`b becomes `a``b`.
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

namespace {

// GrantEscaped takes the wildcards of a grant's database name as plain characters.
std::string GrantEscaped(std::string_view name) {
  std::string escaped;
  for (const char c : name) {
    // The backslash is escaped too, or it would itself escape the character after it. u1_db
    // becomes u1\_db.
    if (c == '_' || c == '%' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::string QuoteGrantDatabase(std::string_view name) {
  return QuoteIdentifier(GrantEscaped(name));
}

// The "%" is added after the escaping and so stays the one wildcard: "u20000_" gives `u20000\_%`,
// which covers u20000_blog but not u200001_shop.
std::string QuoteGrantPrefix(std::string_view prefix) {
  return QuoteIdentifier(GrantEscaped(prefix) + "%");
}

// Splits at commas, upper-cases each trimmed item and checks it against the allow-list: "select,
// insert" gives "SELECT, INSERT". One unknown item fails the whole text.
base::Result<std::string> BuildPrivilegeClause(std::string_view privileges) {
  const std::string_view text = base::Trim(privileges);
  const std::string upper = AsciiUpper(text);
  // "ALL" counts only when it stands alone; in a list such as "ALL, SELECT" it is an unknown
  // privilege.
  if (upper.empty() || upper == "ALL" || upper == "ALL PRIVILEGES") return std::string("ALL PRIVILEGES");
  std::vector<std::string> items;
  std::string_view rest = text;
  while (true) {
    const size_t comma = rest.find(',');
    // Without a further comma the length is npos, and substr takes all that is left.
    const std::string_view raw = rest.substr(0, comma);
    const std::string item = AsciiUpper(base::Trim(raw));
    // Empty items are passed over, so "SELECT,,INSERT" is accepted.
    if (!item.empty()) {
      if (std::find(kAllowedPrivileges.begin(), kAllowedPrivileges.end(), item) == kAllowedPrivileges.end())
        return base::Errorf("unknown privilege %q", raw);
      items.push_back(item);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Reached by a text of nothing but commas and blanks, which must not read as "all".
  if (items.empty()) return base::New("no privileges specified");
  return base::Join(items, ", ");
}

base::Error ValidateResourceGroup(std::string_view group) {
  if (group.empty()) return {};
  for (const std::string_view known : kResourceGroups) {
    if (group == known) return {};
  }
  return base::Errorf("resource group %q is not one of rg_high, rg_normal, rg_low", group);
}

// Goes by the server's wording, case included, not by the error number.
bool IsUnsupportedSyntax(const base::Error& err) {
  if (!err) return false;
  const std::string& text = err.Message();
  return text.find("error in your SQL syntax") != std::string::npos ||
         text.find("not supported") != std::string::npos || text.find("Unknown") != std::string::npos;
}

bool IsNoSuchGrant(const base::Error& err) {
  if (!err) return false;
  const std::string& text = err.Message();
  // 1141 is the server's number for a missing grant; it stands in the message as "Error 1141:
  // ...".
  return text.find("1141") != std::string::npos || text.find("no such grant") != std::string::npos;
}

std::optional<ServerVersion> ParseServerVersion(std::string_view text) {
  const bool mariadb = base::AsciiLower(text).find("mariadb") != std::string::npos;
  // Cuts at the first character that is neither digit nor dot: "10.11.6-MariaDB" leaves "10.11.6".
  // A text without one is kept whole.
  const size_t end = std::min(text.find_first_not_of("0123456789."), text.size());
  const std::string_view numbers = text.substr(0, end);
  const size_t dot = numbers.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  // Takes what lies between the first two dots, "11" in "10.11.6". With one dot only, the length
  // is huge and substr stops at the end, so "10.5" gives "5".
  const std::string_view minor_text = numbers.substr(dot + 1, numbers.find('.', dot + 1) - dot - 1);
  const auto major = base::ParseInt<int>(numbers.substr(0, dot));
  const auto minor = base::ParseInt<int>(minor_text);
  if (!major || !minor) return std::nullopt;
  return ServerVersion{.Major = *major, .Minor = *minor, .MariaDB = mariadb};
}

std::string ConnectionAdminGrant(std::string_view version_text) {
  const auto v = ParseServerVersion(version_text);
  // An unreadable version falls back to the older privilege name.
  if (!v) return "SUPER";
  if (v->MariaDB) {
    // MariaDB spells it with a blank; the underscore form is a syntax error there.
    const bool split = v->Major > 10 || (v->Major == 10 && v->Minor >= 5);
    return split ? "CONNECTION ADMIN" : "SUPER";
  }
  return v->Major >= 8 ? "CONNECTION_ADMIN" : "SUPER";
}

}  // namespace vestrion::agent::mariadb
