// `admin create`: an administrator account made directly in the panel database. No host
// user or home is made for it; its uid still comes from the hosting accounts' sequence.
#include <termios.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include "panel/cmd/vestrionctl/ctl.h"
#include "panel/internal/auth/auth.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/store.h"
#include "pkg/base/flags.h"
#include "pkg/base/format.h"
#include "pkg/types/validate.h"

namespace vestrion::vestrionctl {

const char* const kAdminUsage = R"(vestrionctl admin <sub>

subcommands:
  create --username=<u> [--email=<e>] [--package=<id>]
                          create an admin account, prompting for the password
)";

namespace {

// AdminCreateCmd's error message spells out the same 12, so the two must change together.
constexpr size_t kMinPasswordLength = 12;
constexpr std::string_view kBootstrapPackage = "admin";

// BootstrapLimits are those of the package made when the database has none.
types::Limits BootstrapLimits() {
  types::Limits l;
  // The two byte values are powers of 1024: 268435456 is 256 MiB and 1073741824 is 1 GiB.
  l.CPUQuotaPercent = 100;
  l.MemoryMaxBytes = 268435456;
  l.TasksMax = 100;
  l.DiskQuotaBytes = 1073741824;
  l.InodeQuota = 10000;
  return l;
}

// ResolvePackage is the package named by the flag, else the lowest existing one, else a
// new bootstrap package.
base::Result<int64_t> ResolvePackage(store::PackageRepo& packages, const base::Context& ctx, int64_t flag) {
  // Zero stands for "no --package given", the flag's default. A nonzero id must exist already; it
  // never falls back to another package.
  if (flag != 0) {
    if (!packages.GetPackage(ctx, flag)) return base::Errorf("package %d not found", flag);
    return flag;
  }
  auto pkgs = packages.ListPackages(ctx);
  if (!pkgs) return pkgs.error();
  // front() is the lowest id only as long as ListPackages returns its rows in ascending id order.
  if (!pkgs->empty()) return pkgs->front().ID;
  auto id = packages.CreatePackage(ctx, kBootstrapPackage, std::nullopt, BootstrapLimits());
  if (!id) return base::Errorf("bootstrap admin package: %w", id.error());
  return id;
}

// EchoOff turns off the terminal's echo of standard input while it lives.
class EchoOff {
 public:
  EchoOff() {
    // When standard input is not a terminal this fails, active_ stays false, and the destructor
    // leaves the settings alone.
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    // Clearing ECHO alone keeps the terminal's line editing, so backspace still works while the
    // password is typed.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also throws away input typed but not yet read, so keys pressed before the prompt
    // do not end up in the password.
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

// CreateFlags are the values of `admin create`.
struct CreateFlags {
  std::string Username;
  std::string Email;
  int64_t Package = 0;
  std::string DB;
  std::string Password;
};

// ParseFlags parses the flag set; an exit status when the command ends here.
std::optional<int> ParseFlags(const std::vector<std::string>& args, IO& io, CreateFlags& f) {
  base::FlagSet flags("admin create");
  flags.String(&f.Username, "username", "", "admin username (required)");
  flags.String(&f.Email, "email", "", "email address");
  flags.Int(&f.Package, "package", 0, "package id; if 0, the lowest existing package is used");
  flags.String(&f.DB, "db", "/var/lib/vestrion/panel.db", "panel database path");
  flags.String(&f.Password, "password", "", "password (read from $VESTRION_ADMIN_PASS or stdin if empty)");
  auto parsed = flags.Parse(args);
  // No value tells the caller to go on; the other two ways out carry the status the process ends
  // with, 0 for help and 2 for a bad flag.
  if (parsed) return std::nullopt;
  if (parsed.error().Is(base::ErrHelp)) {
    io.Err << flags.Usage();
    return 0;
  }
  io.Err << parsed.error().Message() << "\n" << flags.Usage();
  return 2;
}

}  // namespace

int AdminCmd(const std::vector<std::string>& args, IO& io) {
  if (args.empty()) {
    io.Err << kAdminUsage;
    return 2;
  }
  if (args.front() == "create")
    return AdminCreateCmd(std::vector<std::string>(args.begin() + 1, args.end()), io);
  io.Err << base::Format("unknown admin subcommand %q", args.front()) << "\n";
  return 2;
}

// The two ways of reading differ in what they accept. On a terminal the line is returned whole,
// spaces included and possibly empty; from a pipe or file, blanks around the single word are
// dropped and an empty line is an error.
base::Result<std::string> ReadPassword(IO& io, const std::string& prompt) {
  io.Err << prompt << std::flush;
  std::string line;
  if (io.InIsTerminal) {
    {
      // The inner block ends the guard's life right after the read, so echo is back before
      // anything else is printed.
      const EchoOff quiet;
      std::getline(io.In, line);
    }
    // The user's Enter was not echoed, so the line break after the prompt has to be written here.
    io.Err << "\n";
    // End of input at the prompt is not an error here: it gives an empty line, which
    // AdminCreateCmd then rejects as too short with status 2.
    if (io.In.bad()) return base::New("read error");
    return line;
  }
  // getline fails only when there is nothing left to read, so a last line without a newline is
  // still accepted.
  if (!std::getline(io.In, line)) return base::New("EOF");
  if (line.ends_with('\r')) line.pop_back();
  std::istringstream words(line);
  std::string word;
  std::string extra;
  // For example, "  abc  " gives "abc", a blank line stops here, and "abc def" stops at the next
  // check because a second word follows.
  if (!(words >> word)) return base::New("unexpected newline");
  if (words >> extra) return base::New("expected newline");
  return word;
}

int AdminCreateCmd(const std::vector<std::string>& args, IO& io) {
  CreateFlags f;
  if (auto status = ParseFlags(args, io, f)) return *status;
  if (f.Username.empty()) {
    io.Err << "--username is required\n";
    return 2;
  }
  // A base::Error is true when it holds an error, the reverse of a Result, which is true on
  // success.
  if (base::Error err = types::ValidateUsername(f.Username)) {
    io.Err << err.Message() << "\n";
    return 2;
  }
  // The first source that is not empty wins: the flag, then the environment, then the prompt. A
  // variable set to empty text therefore still leads to the prompt. The length check below applies
  // to all three.
  std::string password = f.Password;
  if (password.empty()) password = io.Getenv("VESTRION_ADMIN_PASS");
  if (password.empty()) {
    auto read = ReadPassword(io, "admin password: ");
    if (!read) {
      io.Err << base::Format("read password: %v", read.error()) << "\n";
      return 1;
    }
    password = std::move(*read);
  }
  if (password.size() < kMinPasswordLength) {
    io.Err << "password must be at least 12 characters\n";
    return 2;
  }

  // All checks of the user's input are done by now, so a usage error returns 2 without opening the
  // database.
  const base::Context ctx;
  auto opened = store::Store::Open(ctx, f.DB);
  if (!opened) {
    io.Err << base::Format("open store: %v", opened.error()) << "\n";
    return 1;
  }
  store::Store& st = **opened;
  store::AccountRepo accounts(st.DB());
  store::PackageRepo packages(st.DB());
  // Every failure after the store is open leaves through here, so that the store is closed and the
  // status is 1.
  const auto fail = [&](const std::string& message) {
    io.Err << message << "\n";
    (void)st.Close();
    return 1;
  };

  auto package_id = ResolvePackage(packages, ctx, f.Package);
  if (!package_id) return fail(package_id.error().Message());
  auto hash = auth::HashPassword(password);
  if (!hash) return fail(base::Format("hash password: %v", hash.error()));
  auto created = accounts.CreateAccount(ctx, store::NewAccount{.Username = f.Username,
                                                               .Role = types::kRoleAdmin,
                                                               .PackageID = *package_id,
                                                               .Email = f.Email,
                                                               .PasswordHash = *hash});
  if (!created) {
    // A taken username gets a message of its own, since the user can mend it by choosing another
    // name.
    if (created.error().Is(store::ErrUsernameExists)) {
      return fail(base::Format("username %q already exists", f.Username));
    }
    return fail(base::Format("create account: %v", created.error()));
  }
  // The new account is made active by a separate write. The success line comes after it, so that
  // line means both writes went through.
  if (auto r = accounts.SetAccountState(ctx, created->ID, types::kAccountStateActive); !r) {
    return fail(base::Format("activate: %v", r.error()));
  }
  io.Out << base::Format("admin account created: id=%d uid=%d username=%s", created->ID, created->UID,
                         f.Username)
         << "\n";
  (void)st.Close();
  return 0;
}

}  // namespace vestrion::vestrionctl
