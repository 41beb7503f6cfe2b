/*
 * Installs a MongoDB server on an Ubuntu host and manages users, each with a database of its own,
 * by running apt-get, systemctl and mongosh through runner_. Install sets up the package source,
 * the administrator and access control; the user operations go through Shell, which logs in with
 * the password stored in paths_.AdminPassword, so they fail until that file is there. mu_
 * serialises Install and the user operations, and DropUserLocked relies on its caller holding it.
 * Names enter scripts through ScriptString, passwords through the environment.
 */
#include "agent/groups/databases/mongodb/mongodb.h"

#include <filesystem>

#include "pkg/base/crypto.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace vestrion::agent::mongodb {
namespace {

constexpr std::string_view kPackage = "mongodb-org";
constexpr std::string_view kService = "mongod";
constexpr size_t kAdminPasswordBytes = 24;
// A server just started refuses connections for a moment; the administrator is made once it
// answers.
constexpr int kStartTries = 60;
// With kStartTries this waits about a minute, plus the time the attempts take.
constexpr auto kStartPause = std::chrono::seconds(1);

std::string Stderr(const base::Result<base::CommandResult>& run) {
  return run ? std::string(base::Trim(run->StderrData)) : std::string();
}

// Folds two failures into one error: the program could not be run, or it ran and its exit was a
// failure.
base::Error RunError(const base::Result<base::CommandResult>& run) {
  return run ? run->ExitErr() : run.error();
}

// Failure is a run's error with the program's own words, when it said any.
base::Error Failure(const base::Result<base::CommandResult>& run) {
  base::Error err = RunError(run);
  const std::string out = Stderr(run);
  if (!err || out.empty()) return err;
  return base::Errorf("%w (%s)", err, out);
}

bool Says(const base::Result<base::CommandResult>& run, std::string_view what) {
  return run && run->Combined.find(what) != std::string::npos;
}

// Value is the value of an os-release key, quotes removed; "" when absent.
std::string Value(std::string_view os_release, std::string_view key) {
  std::string_view rest = os_release;
  while (!rest.empty()) {
    // A last line without a newline makes find return npos; capped to the size, nl + 1 cannot wrap
    // to 0, which would leave rest as it is and loop without end.
    const size_t nl = std::min(rest.find('\n'), rest.size());
    const std::string_view line = base::Trim(rest.substr(0, nl));
    rest.remove_prefix(std::min(nl + 1, rest.size()));
    // The '=' must follow the key directly: asked for ID, the line ID_LIKE=debian is passed over.
    // The size test comes first so that the index stays inside the line.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view v = line.substr(key.size() + 1);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return "";
}

// AuthPrefix logs the shell in as the administrator, the password read from its environment.
std::string AuthPrefix() {
  // The closing "; " lets a script be appended directly. Only the variable's name stands in the
  // command line, since arguments show in process listings.
  return base::Format("db.getSiblingDB(\"admin\").auth(%s, process.env.%s); ", ScriptString(kAdminUser),
                      kAdminPasswordEnv);
}

}  // namespace

std::string ScriptString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters;
    // as unsigned they are copied, so UTF-8 names survive.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      out += base::Format("\\u%04x", static_cast<int>(u));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The result chooses the directory in the package repository. ID must be exactly ubuntu, so a
// derivative that only names it in ID_LIKE is refused.
base::Result<std::string> UbuntuCodename(std::string_view os_release) {
  const std::string id = Value(os_release, "ID");
  std::string codename = Value(os_release, "VERSION_CODENAME");
  if (codename.empty()) codename = Value(os_release, "UBUNTU_CODENAME");
  if (id != "ubuntu") {
    return base::Errorf("MongoDB installs on Ubuntu only; this host runs %s %s",
                        id.empty() ? "an unknown system" : id, codename);
  }
  // An Ubuntu release outside these three, or one without a codename, uses the jammy packages.
  if (codename != "focal" && codename != "jammy" && codename != "noble") return std::string("jammy");
  return codename;
}

// Edits the text line by line, not as parsed YAML, so other settings and comments stay where they
// are. With no security section, one is added at the end. Each line is written back with a
// newline, even a last one that had none.
base::Result<std::string> EnableAuthorization(std::string_view config) {
  std::vector<std::string> lines;
  std::string_view rest = config;
  while (!rest.empty()) {
    const size_t nl = std::min(rest.find('\n'), rest.size());
    lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(std::min(nl + 1, rest.size()));
  }
  // Blank, indented and comment lines do not end a section.
  auto top_level = [](const std::string& l) {
    return !l.empty() && l[0] != ' ' && l[0] != '\t' && l[0] != '#';
  };
  size_t security = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("security:")) continue;
    // 9 is the length of "security:". A comment may follow it, but a value there, such as
    // {authorization: disabled}, is an error.
    const std::string_view after = base::Trim(std::string_view(lines[i]).substr(9));
    if (!after.empty() && !after.starts_with('#'))
      return base::Errorf("its security settings are written in one line (%q): set authorization by hand",
                          lines[i]);
    security = i;
  }
  if (security == lines.size()) {
    lines.emplace_back("security:");
    lines.emplace_back("  authorization: enabled");
  } else {
    size_t end = security + 1;
    while (end < lines.size() && !top_level(lines[end])) ++end;
    bool set = false;
    for (size_t i = security + 1; i < end; ++i) {
      // A commented-out setting begins with '#' after trimming and is left alone.
      const std::string_view trimmed = base::Trim(lines[i]);
      if (!trimmed.starts_with("authorization:")) continue;
      // The trimmed line begins with that 'a', so what comes before it is just the indentation. "
      // authorization: disabled" keeps its four spaces, and the rest of the line is replaced.
      lines[i] = lines[i].substr(0, lines[i].find('a')) + "authorization: enabled";
      set = true;
    }
    if (!set)
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(security) + 1, "  authorization: enabled");
  }
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

Manager::Manager(base::Runner& runner, systemd::Manager& systemd, Paths paths)
    : runner_(runner), systemd_(systemd), paths_(std::move(paths)) {}

// The password file is read on each call, and without it mongosh is not started. Callers quote
// names with ScriptString and pass secrets in env, to be read as process.env; they judge the
// returned run with Failure or RunError.
base::Result<base::CommandResult> Manager::Shell(const base::Context& ctx, const std::string& script,
                                                 std::vector<std::string> env) {
  auto password = base::ReadFile(paths_.AdminPassword);
  if (!password || base::Trim(*password).empty())
    return base::Errorf("no administrator password in %s (InstallMongoDB sets it up)", paths_.AdminPassword);
  env.push_back(base::Format("%s=%s", kAdminPasswordEnv, base::Trim(*password)));
  return runner_.Run(
      ctx, {.Argv = {"mongosh", "--quiet", "--eval", AuthPrefix() + script}, .Env = std::move(env)});
}

// Returns whether the package was there before the call, not whether anything was done. mu_ is
// held to the end, downloads included, so user operations wait.
base::Result<bool> Manager::Install(const base::Context& ctx) {
  const std::lock_guard lock(mu_);
  const bool installed = !RunError(runner_.Run(ctx, {.Argv = {"dpkg", "-s", std::string(kPackage)}}));
  auto password = base::ReadFile(paths_.AdminPassword);
  if (installed && password && !base::Trim(*password).empty()) return true;
  if (!installed) {
    if (auto added = AddPackageSource(ctx); !added) return added.error();
    // The index must be read again after the new source is written, or apt-get does not know the
    // package.
    auto update =
        runner_.Run(ctx, {.Argv = {"apt-get", "update"}, .Env = {"DEBIAN_FRONTEND=noninteractive"}});
    if (base::Error err = Failure(update)) return base::Errorf("mongodb: apt-get update: %w", err);
    auto add = runner_.Run(ctx, {.Argv = {"apt-get", "install", "-y", std::string(kPackage)},
                                 .Env = {"DEBIAN_FRONTEND=noninteractive"}});
    if (base::Error err = Failure(add)) return base::Errorf("mongodb: apt-get install: %w", err);
  }
  // Also for a server installed before the agent took it over: it runs without access control.
  if (auto secured = EnsureAccessControl(ctx); !secured) return secured.error();
  return installed;
}

base::Result<void> Manager::AddPackageSource(const base::Context& ctx) {
  auto os_release = base::ReadFile(paths_.OSRelease);
  if (!os_release) return base::Errorf("mongodb: detect the distribution: %w", os_release.error());
  auto codename = UbuntuCodename(*os_release);
  if (!codename) return base::Errorf("mongodb: %w", codename.error());
  auto prereqs = runner_.Run(ctx, {.Argv = {"apt-get", "install", "-y", "curl", "gnupg", "ca-certificates"},
                                   .Env = {"DEBIAN_FRONTEND=noninteractive"}});
  if (base::Error err = Failure(prereqs)) return base::Errorf("mongodb: install prereqs: %w", err);
  // Fetched to a file, then converted: no shell between the download and gpg.
  const std::string armoured = paths_.Keyring + ".asc";
  // -f makes curl fail on an HTTP error, so an error page is not taken for the key.
  auto fetched = runner_.Run(ctx, {.Argv = {"curl", "-fsSL", "-o", armoured, paths_.KeyURL}});
  if (base::Error err = Failure(fetched)) return base::Errorf("mongodb: import signing key: %w", err);
  auto dearmored = runner_.Run(ctx, {.Argv = {"gpg", "--dearmor", "--yes", "-o", paths_.Keyring, armoured}});
  std::error_code ignored;
  // Removed before gpg's result is checked, so that it goes after a failure too.
  std::filesystem::remove(armoured, ignored);
  if (base::Error err = Failure(dearmored)) return base::Errorf("mongodb: import signing key: %w", err);
  // signed-by ties this repository to that one keyring. For noble the suite is
  // noble/mongodb-org/8.0.
  const std::string line =
      base::Format("deb [ arch=amd64,arm64 signed-by=%s ] %s %s/mongodb-org/8.0 multiverse\n", paths_.Keyring,
                   paths_.RepositoryURL, *codename);
  if (auto written = base::WriteFileAtomic(paths_.SourceList, line, {.Mode = 0644}); !written)
    return base::Errorf("mongodb: write repo file: %w", written.error());
  return {};
}

// The order matters: the administrator is created while the server still admits it, the password
// is stored, and only then is authorization turned on. If storing fails, the configuration is not
// touched.
base::Result<void> Manager::EnsureAccessControl(const base::Context& ctx) {
  if (auto started = systemd_.EnableNow(ctx, std::string(kService)); !started)
    return base::Errorf("mongodb: enable service: %w", started.error());
  auto random = base::RandomBytes(kAdminPasswordBytes);
  if (!random) return base::Errorf("mongodb: generate administrator password: %w", random.error());
  // 24 bytes give 48 hex digits: nothing in them needs escaping, and nothing is lost when Shell
  // trims the file.
  const std::string password = base::HexEncode(*random);
  // The server admits this without a login: it runs without access control yet, or, with it
  // on, it has no user at all and takes its first from the host itself.
  const std::string script = base::Format(
      "db.getSiblingDB(\"admin\").createUser({user: %s, pwd: process.env.%s, roles: [\"root\"]})",
      ScriptString(kAdminUser), kAdminPasswordEnv);
  base::Result<base::CommandResult> made = base::New("not run");
  for (int attempt = 0; attempt < kStartTries; ++attempt) {
    made = runner_.Run(ctx, {.Argv = {"mongosh", "--quiet", "--eval", script},
                             .Env = {base::Format("%s=%s", kAdminPasswordEnv, password)}});
    // Only a refused connection is tried again. Other outcomes leave the loop at once, as does a
    // true result from ctx.Wait, and made then holds the last run for the checks below.
    if (!Says(made, "ECONNREFUSED") || ctx.Wait(kStartPause)) break;
  }
  // The password just generated is not the existing administrator's, so it must not be stored.
  if (Says(made, "already exists")) {
    return base::Errorf("mongodb: the administrator %s exists already but its password is not in %s",
                        kAdminUser, paths_.AdminPassword);
  }
  if (base::Error err = Failure(made)) return base::Errorf("mongodb: create administrator: %w", err);
  const std::string dir = std::filesystem::path(paths_.AdminPassword).parent_path();
  if (auto dir_made = base::MkdirAll(dir, 0755); !dir_made)
    return base::Errorf("mongodb: keep administrator password: %w", dir_made.error());
  if (auto kept = base::WriteFileAtomic(paths_.AdminPassword, password + "\n", {.Mode = 0600}); !kept)
    return base::Errorf("mongodb: keep administrator password: %w", kept.error());

  auto config = base::ReadFile(paths_.ServerConfig);
  if (!config) return base::Errorf("mongodb: enable authorization: %w", config.error());
  auto secured = EnableAuthorization(*config);
  if (!secured)
    return base::Errorf("mongodb: enable authorization in %s: %w", paths_.ServerConfig, secured.error());
  if (*secured != *config) {
    if (auto written = base::WriteFileAtomic(paths_.ServerConfig, *secured, {.Mode = 0644}); !written)
      return base::Errorf("mongodb: enable authorization: %w", written.error());
  }
  // Taken while Install holds mu_. Code that needs both locks must take them in this order, or two
  // threads can block each other. It is held until the method returns.
  const std::lock_guard systemctl(systemd_.SystemctlLock());
  auto restarted = runner_.Run(ctx, {.Argv = {"systemctl", "restart", std::string(kService)}});
  if (base::Error err = Failure(restarted)) return base::Errorf("mongodb: restart service: %w", err);
  return {};
}

// The user is created in db itself, so db is also the database it logs in against, and dbOwner
// reaches no other one.
base::Result<void> Manager::CreateUser(const base::Context& ctx, const std::string& user,
                                       const std::string& password, const std::string& db) {
  const std::lock_guard lock(mu_);
  const std::string script = base::Format(
      "db.getSiblingDB(%s).createUser({user: %s, pwd: process.env.%s, roles: [{role: \"dbOwner\", db: %s}]})",
      ScriptString(db), ScriptString(user), kPasswordEnv, ScriptString(db));
  auto run = Shell(ctx, script, {base::Format("%s=%s", kPasswordEnv, password)});
  // An existing user keeps its password and roles.
  if (base::Error err = Failure(run); err && !Says(run, "already exists"))
    return base::Errorf("mongodb: create user %s: %w", user, err);
  return {};
}

// Needs mu_ held. The user is dropped in its own step because dropping a MongoDB database leaves
// its users. If the administrator password is missing, the second Shell call reports it.
base::Result<void> Manager::DropUserLocked(const base::Context& ctx, const std::string& user,
                                           const std::string& db) {
  // A user that does not exist is no error; the database goes whatever the first step did.
  (void)Shell(ctx, base::Format("db.getSiblingDB(%s).dropUser(%s)", ScriptString(db), ScriptString(user)));
  auto dropped = Shell(ctx, base::Format("db.getSiblingDB(%s).dropDatabase()", ScriptString(db)));
  if (base::Error err = Failure(dropped)) return base::Errorf("mongodb: drop db %s: %w", db, err);
  return {};
}

base::Result<void> Manager::DropUser(const base::Context& ctx, const std::string& user,
                                     const std::string& db) {
  const std::lock_guard lock(mu_);
  return DropUserLocked(ctx, user, db);
}

// Each failure is reported, a missing user included, where CreateUser passes over an existing one.
base::Result<void> Manager::SetPassword(const base::Context& ctx, const std::string& user,
                                        const std::string& password, const std::string& db) {
  const std::lock_guard lock(mu_);
  const std::string script = base::Format("db.getSiblingDB(%s).changeUserPassword(%s, process.env.%s)",
                                          ScriptString(db), ScriptString(user), kPasswordEnv);
  auto run = Shell(ctx, script, {base::Format("%s=%s", kPasswordEnv, password)});
  if (base::Error err = Failure(run)) return base::Errorf("mongodb: set password %s: %w", user, err);
  return {};
}

// Takes no lock and reports no error: a probe that fails leaves its field at the default. Version
// is not filled when Shell cannot log in, for instance because the server is stopped.
Status Manager::GetStatus(const base::Context& ctx) {
  Status out;
  if (RunError(runner_.Run(ctx, {.Argv = {"dpkg", "-s", std::string(kPackage)}}))) return out;
  out.Installed = true;
  auto active = runner_.Run(ctx, {.Argv = {"systemctl", "is-active", std::string(kService)}});
  out.Running = !RunError(active) && base::Trim(active->StdoutData) == "active";
  auto version = Shell(ctx, "db.version()");
  if (!RunError(version)) out.Version = std::string(base::Trim(version->StdoutData));
  return out;
}

// Succeeds without running mongosh when the package or the administrator password is absent, so
// removing an account also works on hosts without MongoDB.
base::Result<void> Manager::RemoveAccount(const base::Context& ctx, const std::string& user,
                                          const std::string& db) {
  const std::lock_guard lock(mu_);
  if (RunError(runner_.Run(ctx, {.Argv = {"dpkg", "-s", std::string(kPackage)}}))) return {};
  // Without the administrator the agent could never have made the account's user.
  auto password = base::ReadFile(paths_.AdminPassword);
  if (!password || base::Trim(*password).empty()) return {};
  return DropUserLocked(ctx, user, db);
}

}  // namespace vestrion::agent::mongodb
