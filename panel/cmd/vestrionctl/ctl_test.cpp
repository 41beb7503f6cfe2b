/*
 * Runs vestrionctl command lines inside the test process and checks exit status, standard output
 * and standard error. The fixture gives Main string streams for its input and outputs, a map in
 * place of the environment, and a database path in a temporary directory. Tests then open that
 * database themselves to see what a command stored. The usage texts are written out here a second
 * time, so a change of wording in the program has to be repeated in this file. Password reading is
 * also tested directly, without going through Main.
 */
#include "panel/cmd/vestrionctl/ctl.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "panel/internal/store/accounts.h"
#include "panel/internal/store/packages.h"
#include "panel/internal/store/store.h"
#include "pkg/base/version.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::vestrionctl {
namespace {

// Status starts at -1, which none of the cases here expect, so an outcome that was not filled in
// cannot pass for a real exit status.
struct Outcome {
  int Status = -1;
  std::string Out;
  std::string Err;
};

// gtest builds a new fixture for each test, so every test starts with its own directory and an
// empty env_.
class CtlTest : public ::testing::Test {
 protected:
  // stdin_text is the whole of standard input; left empty, the command meets end of file at its
  // first read. The runner and host paths keep their defaults, so this helper suits commands that
  // need neither.
  Outcome Ctl(const std::vector<std::string>& args, const std::string& stdin_text = "") {
    std::istringstream in(stdin_text);
    std::ostringstream out;
    std::ostringstream err;
    // A variable missing from env_ reads as an empty string, so the result does not depend on the
    // environment the tests run in. The map is looked up at call time, so a test may change it
    // between two commands.
    IO io{.In = in, .Out = out, .Err = err, .Getenv = [this](const char* name) {
            const auto it = env_.find(name);
            return it == env_.end() ? std::string() : it->second;
          }};
    const int status = Main(args, io);
    return Outcome{status, out.str(), err.str()};
  }

  std::string DB() const { return dir_.Join("panel.db"); }

  // Opens a handle of the test's own on the database the command used. Failure is recorded as a
  // test failure and answered with null.
  std::unique_ptr<store::Store> OpenStore() {
    auto s = store::Store::Open(base::Context(), DB());
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  testutil::TempDir dir_;
  // std::less<> lets find take the const char* from Getenv without building a string.
  std::map<std::string, std::string, std::less<>> env_;
};

// Must equal kUsage in dispatch.cpp byte for byte; a subcommand added there needs its line here
// too.
constexpr std::string_view kGoldenUsage =
    "vestrionctl <subcommand>\n"
    "\n"
    "subcommands:\n"
    "  admin <sub>            manage admin accounts (create)\n"
    "  reconcile-accounts     fix on-disk drift of accounts created by older versions\n"
    "                         (home dir, shell, group membership, traversal perm)\n"
    "  reapply-vhosts         re-render every active domain's web config via the\n"
    "                         agent so existing sites pick up vhost-level features\n"
    "                         added in an upgrade (e.g. the ModSecurity WAF).\n"
    "                         Run as the vestrion user. Idempotent.\n"
    "  host <sub>             host-side filesystem prep for XFS+pquota\n"
    "                         (doctor | prepare-home | tag-existing-projects)\n"
    "  components <sub>       install standard server components via the agent\n"
    "                         (install [--skip-* / --with-* / --only=...])\n"
    "  version                print the build version\n";

constexpr std::string_view kGoldenAdminUsage =
    "vestrionctl admin <sub>\n"
    "\n"
    "subcommands:\n"
    "  create --username=<u> [--email=<e>] [--package=<id>]\n"
    "                          create an admin account, prompting for the password\n";

constexpr std::string_view kGoldenComponentsUsage =
    "vestrionctl components <sub>\n"
    "\n"
    "subcommands:\n"
    "  install [flags]   install the standard server components via the agent\n"
    "                    (MariaDB, phpMyAdmin, SSH jail, PowerDNS, mail stack,\n"
    "                     OpenDKIM, Rspamd, postfwd, Roundcube webmail; MongoDB is\n"
    "                     opt-in via --with-mongodb)\n";

// The bullets and arrows are multi-byte characters and are compared as bytes, so this file and the
// program's source must keep the same encoding.
constexpr std::string_view kGoldenHostUsage =
    "vestrionctl host <sub>\n"
    "\n"
    "subcommands:\n"
    "  doctor [--short]\n"
    "                          report the live state of /home (mount source, fstype,\n"
    "                          pquota, tagged tenants). --short emits one line for\n"
    "                          install summaries.\n"
    "  prepare-home [flags]\n"
    "                          inspect /home and apply the appropriate fix:\n"
    "                            • already XFS+pquota → no-op (back-fills tags)\n"
    "                            • XFS missing pquota → patch /etc/fstab; reboot if needed\n"
    "                            • not XFS / on root  → bail unless --loop is given\n"
    "                          flags:\n"
    "                            --auto-safe-only     only run fully non-destructive fixes\n"
    "                                                 (used by the .deb postinst)\n"
    "                            --loop               opt in to a loop-mounted XFS image\n"
    "                            --loop-size SIZE     image size, default 5G (KiB suffixes ok)\n"
    "                            --loop-path PATH     image path, default /var/lib/vestrion/home.img\n"
    "                            --yes                accept moving existing /home contents\n"
    "                            --reboot             reboot after patching fstab when XFS\n"
    "                                                 needs it (default: print instructions)\n"
    "                            --quiet              suppress informational output\n"
    "  tag-existing-projects [--quiet]\n"
    "                          re-apply XFS project IDs to every /home/u<uid> directory\n"
    "                          whose entry is missing from /etc/projects. Safe to re-run.\n"
    "                          Used by the post-reboot oneshot service.\n";

// Covers both levels of dispatch. Without a known first word the general usage is printed with
// status 2; a group such as "admin" without a second word prints its own usage; an unknown second
// word gets a one-line message. These go to standard error and leave standard output empty.
// "Admin" shows that names are case-sensitive, and "help" that it is no subcommand.
TEST_F(CtlTest, DispatchUsageAndExitStatuses) {
  struct Case {
    std::vector<std::string> Args;
    int Status;
    std::string Out;
    std::string Err;
  };
  // Taken from the same function the command prints, so the table checks just that it is printed;
  // the prefix test at the end pins the text itself.
  const std::string version = std::string(base::VersionText()) + "\n";
  const std::vector<Case> cases = {
      {{}, 2, "", std::string(kGoldenUsage)},
      {{"Admin"}, 2, "", std::string(kGoldenUsage)},
      {{"help"}, 2, "", std::string(kGoldenUsage)},
      {{"version"}, 0, version, ""},
      {{"--version"}, 0, version, ""},
      {{"admin"}, 2, "", std::string(kGoldenAdminUsage)},
      {{"admin", "delete"}, 2, "", "unknown admin subcommand \"delete\"\n"},
      {{"components"}, 2, "", std::string(kGoldenComponentsUsage)},
      {{"components", "remove"}, 2, "", "unknown components subcommand \"remove\"\n"},
      {{"host"}, 2, "", std::string(kGoldenHostUsage)},
  };
  for (const Case& c : cases) {
    const Outcome r = Ctl(c.Args);
    const std::string name = c.Args.empty() ? "<none>" : c.Args.front();
    EXPECT_EQ(r.Status, c.Status) << name;
    EXPECT_EQ(r.Out, c.Out) << name;
    EXPECT_EQ(r.Err, c.Err) << name;
  }
  EXPECT_TRUE(version.starts_with("0.0.1-snapshot-"));
}

// Status 2 marks a command line that is wrong in itself; status 1 marks one that reads well but
// fails against the database, as with package 7 or a path that cannot be opened.
TEST_F(CtlTest, AdminCreateRefusals) {
  // Exactly the minimum of 12 characters, so rows without --password are not refused for their
  // password and no prompt is needed.
  env_["VESTRION_ADMIN_PASS"] = "twelve chars";
  struct Case {
    std::string Name;
    std::vector<std::string> Args;
    int Status;
    std::string Err;  // text standard error must hold
  };
  // The rows also mix flag spellings: one or two dashes, and the value after "=" or as the next
  // argument. "eleven char" has 11 characters and is refused although the environment holds an
  // acceptable password, so the flag takes precedence.
  const std::vector<Case> cases = {
      {"no username", {"--db", DB()}, 2, "--username is required"},
      {"upper case", {"--username=Alice", "--db", DB()}, 2, "username \"Alice\" must match"},
      {"17 characters", {"-username", "abcdefghijklmnopq", "-db", DB()}, 2, "must match"},
      {"short password",
       {"--username=alice", "--password=eleven char", "--db=" + DB()},
       2,
       "password must be at least 12 characters"},
      {"undefined flag", {"--username=alice", "--role=admin"}, 2, "Usage of admin create:"},
      {"malformed value", {"--username=alice", "--package=seven"}, 2, "invalid value \"seven\" for flag"},
      {"missing package", {"--username=alice", "--package", "7", "--db", DB()}, 1, "package 7 not found"},
      {"unopenable database",
       {"--username=alice", "--db", dir_.Join("no/such/dir/panel.db")},
       1,
       "open store: "},
  };
  for (const Case& c : cases) {
    // Puts "admin create" in front of the row's own arguments.
    const Outcome r = Ctl([&] {
      std::vector<std::string> args = {"admin", "create"};
      args.insert(args.end(), c.Args.begin(), c.Args.end());
      return args;
    }());
    EXPECT_EQ(r.Status, c.Status) << c.Name << ": " << r.Err;
    // A substring is enough, because usage text or a system error may surround the message.
    EXPECT_NE(r.Err.find(c.Err), std::string::npos) << c.Name << ": " << r.Err;
    EXPECT_EQ(r.Out, "") << c.Name;
  }
  // The rows share one database, so a single look after the loop shows that none of the refusals
  // left a package or an account behind.
  auto st = OpenStore();
  EXPECT_TRUE(store::PackageRepo(st->DB()).ListPackages(base::Context()).value().empty())
      << "nothing was created";
  EXPECT_TRUE(store::AccountRepo(st->DB()).ListAccounts(base::Context(), {}).value().empty());

  // Asking for help is a success, yet its text goes to standard error like the other usage texts.
  const Outcome help = Ctl({"admin", "create", "-h"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_NE(help.Err.find("package id; if 0, the lowest existing package is used"), std::string::npos)
      << help.Err;
}

// One story on one database: a refused password, the first admin, a second admin, then a
// duplicate. The order matters, because the UIDs and the package count checked later depend on the
// steps before.
TEST_F(CtlTest, AdminCreateMakesTheBootstrapPackageOnce) {
  Outcome r =
      Ctl({"admin", "create", "--username=alice", "--email=a@example.test", "--db", DB()}, "twelve chars\n");
  EXPECT_EQ(r.Status, 1) << "a piped line of two words is a read error";
  EXPECT_EQ(r.Err, "admin password: read password: expected newline\n");

  // Blanks around a single word are no read error, unlike the blank between two words above.
  r = Ctl({"admin", "create", "--username=alice", "--email=a@example.test", "--db", DB()},
          " twelvechars! \n");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err, "admin password: ");
  auto st = OpenStore();
  const auto alice = store::AccountRepo(st->DB()).GetAccountByUsername(base::Context(), "alice").value();
  // The id is read back from the database, while the uid is fixed: 20000 is the first one given
  // out in a fresh database, and bob gets 20001 below.
  EXPECT_EQ(r.Out, "admin account created: id=" + std::to_string(alice.ID) + " uid=20000 username=alice\n");
  EXPECT_EQ(alice.Role, types::kRoleAdmin);
  EXPECT_EQ(alice.State, types::kAccountStateActive);
  EXPECT_EQ(alice.Email, "a@example.test");
  EXPECT_EQ(alice.ParentID, std::nullopt);
  const auto pkgs = store::PackageRepo(st->DB()).ListPackages(base::Context()).value();
  ASSERT_EQ(pkgs.size(), 1U);
  EXPECT_EQ(pkgs[0].Name, "admin");
  EXPECT_EQ(alice.PackageID, pkgs[0].ID);
  // The whole struct is compared, so fields not set here must hold their defaults in the stored
  // package. The memory limit is 256 MiB and the disk quota 1 GiB.
  types::Limits want;
  want.CPUQuotaPercent = 100;
  want.MemoryMaxBytes = 268435456;
  want.TasksMax = 100;
  want.DiskQuotaBytes = 1073741824;
  want.InodeQuota = 10000;
  EXPECT_EQ(pkgs[0].Limits, want);
  auto auth = store::AccountRepo(st->DB()).GetAccountForAuth(base::Context(), "alice").value();
  EXPECT_TRUE(auth.PasswordHash.starts_with("$argon2id$"));
  // The test's handle is closed before the next command opens the same file.
  ASSERT_TRUE(st->Close());

  // This password contains a blank and is accepted, so the one-word rule belongs to piped input
  // and not to passwords as such. Standard input is empty in the next call, which would fail if it
  // were read.
  env_["VESTRION_ADMIN_PASS"] = "another password";
  r = Ctl({"admin", "create", "--username", "bob", "--db", DB()}, "");
  ASSERT_EQ(r.Status, 0) << r.Err;
  EXPECT_EQ(r.Err, "") << "no prompt when the environment holds the password";
  r = Ctl({"admin", "create", "--username", "bob", "--db", DB()});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Err, "username \"bob\" already exists\n");

  st = OpenStore();
  EXPECT_EQ(store::PackageRepo(st->DB()).ListPackages(base::Context()).value().size(), 1U)
      << "the bootstrap package is made once";
  EXPECT_EQ(store::AccountRepo(st->DB()).GetAccountByUsername(base::Context(), "bob").value().UID, 20001U);
}

// ReadPassword is called directly, so neither the length rule nor the database plays a part.
TEST_F(CtlTest, PipedPasswordLines) {
  struct Case {
    std::string Input;
    std::string Err;  // empty: accepted
  };
  // A line ending in LF, in CRLF or in nothing gives the same word. An empty line and an empty
  // input are told apart by their messages.
  const std::vector<Case> cases = {
      {"onlyoneword12\n", ""},      {"onlyoneword12", ""},
      {"onlyoneword12\r\n", ""},    {"three word line\n", "expected newline"},
      {"\n", "unexpected newline"}, {"", "EOF"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.Input);
    std::ostringstream out;
    std::ostringstream err;
    IO io{.In = in, .Out = out, .Err = err, .Getenv = [](const char*) { return std::string(); }};
    auto pw = ReadPassword(io, "pw: ");
    EXPECT_EQ(err.str(), "pw: ");
    if (c.Err.empty()) {
      // value_or turns an unexpected error into a failed comparison, so no value is read from a
      // result that has none.
      EXPECT_EQ(pw.value_or("<error>"), "onlyoneword12") << c.Input;
    } else {
      ASSERT_FALSE(pw) << c.Input;
      EXPECT_EQ(pw.error().Message(), c.Err) << c.Input;
    }
  }
}

}  // namespace
}  // namespace vestrion::vestrionctl
