// The MongoDB manager through the command-runner seam: the commands it runs, the scripts it
// gives the shell, and where the passwords travel.
#include "agent/groups/databases/mongodb/mongodb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pkg/base/fileutil.h"
#include "pkg/base/strings.h"
#include "pkg/testutil/fake_runner.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::agent::mongodb {
namespace {

// The unquoted code name noble is what the install test later expects in the package source line.
constexpr std::string_view kUbuntu =
    "NAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\nID=ubuntu\nVERSION_CODENAME=noble\n";
// The security section exists here only as a comment, so it must not be taken for a real one:
// turning access control on has to append a section. The text ends in a newline, which lets the
// install test expect plain concatenation.
constexpr std::string_view kPackagedConfig =
    "# mongod.conf\nstorage:\n  dbPath: /var/lib/mongodb\nnet:\n  port: 27017\n  bindIp: "
    "127.0.0.1\n\n#security:\n";

// Keeps every file the manager touches inside a temporary directory; only the key and repository
// URLs keep their defaults, and the fake runner records commands instead of running them. A
// command with no scripted answer succeeds with no output, so by default the package counts as
// installed and a test scripts just the answers that differ.
class MongoDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The source list is written below this directory. etc/vestrion is left out on purpose of the
    // set-up, so the install tests start without a directory for the password.
    ASSERT_TRUE(base::MkdirAll(dir_.Join("etc/apt"), 0755));
    WriteOSRelease(kUbuntu);
    ASSERT_TRUE(base::WriteFileAtomic(paths_.ServerConfig, kPackagedConfig));
  }
  void WriteOSRelease(std::string_view text) { ASSERT_TRUE(base::WriteFileAtomic(paths_.OSRelease, text)); }
  // Puts the host in the state after a finished set-up: with this file present, Install asks for
  // no further work and the other scripts can log in. The trailing newline is not part of the
  // password; the shell must be given "adminpw" without it.
  void KeepAdminPassword() {
    ASSERT_TRUE(base::MkdirAll(dir_.Join("etc/vestrion"), 0755));
    ASSERT_TRUE(base::WriteFileAtomic(paths_.AdminPassword, "adminpw\n", {.Mode = 0600}));
  }

  // Every argument list of the calls so far holds none of the secrets.
  void ExpectNoSecretInArgv(const std::vector<std::string>& secrets) {
    // Looks for the secret anywhere inside an argument, so one embedded in a long --eval script is
    // caught too. An empty secret would be found in every argument and fail the check.
    for (const base::Command& c : runner_.Calls()) {
      for (const std::string& arg : c.Argv) {
        for (const std::string& s : secrets) EXPECT_EQ(arg.find(s), std::string::npos) << arg;
      }
    }
  }
  static std::string Env(const base::Command& c, std::string_view key) {
    for (const std::string& e : c.Env) {
      // The equals sign is part of the match, so a variable whose name merely begins with key is
      // not taken for it.
      if (e.starts_with(std::string(key) + "=")) return e.substr(key.size() + 1);
    }
    // Tells a variable that was never passed from one passed with an empty value.
    return "<unset>";
  }

  // The order of these members matters, as each is built from those above it: the paths from the
  // directory, the systemd manager from the runner and the lock, and the manager from all of them.
  // It holds references to the runner and systemd_, so they must outlive it.
  testutil::TempDir dir_;
  Paths paths_{.OSRelease = dir_.Join("os-release"),
               .Keyring = dir_.Join("mongodb-server-8.0.gpg"),
               .SourceList = dir_.Join("etc/apt/mongodb-org-8.0.list"),
               .ServerConfig = dir_.Join("mongod.conf"),
               .AdminPassword = dir_.Join("etc/vestrion/mongodb-admin.password")};
  testutil::FakeRunner runner_;
  std::mutex systemctl_lock_;
  // Shares the runner with manager_, so service commands and package or shell commands land in one
  // list whose order can be checked.
  systemd::Manager systemd_{runner_, systemctl_lock_};
  Manager manager_{runner_, systemd_, paths_};
  base::Context ctx_;
};

TEST_F(MongoDBTest, InstallOnUbuntuTurnsAccessControlOnWithAnAdministrator) {
  // A failing query means the package is absent, which sends Install down the whole path.
  runner_.On("dpkg -s mongodb-org", {.ExitCode = 1});
  auto already = manager_.Install(ctx_);
  ASSERT_TRUE(already) << already.error().Message();
  EXPECT_FALSE(*already);

  const std::string keyring = paths_.Keyring;
  // The order is part of the contract: the key is in place before the package lists are refreshed,
  // and the lists before the server is installed. The administrator is created by a script without
  // a login, which works only while access control is off, so the restart that brings it into
  // force comes last.
  const std::vector<std::string> want = {
      "dpkg -s mongodb-org",
      "apt-get install -y curl gnupg ca-certificates",
      "curl -fsSL -o " + keyring + ".asc https://www.mongodb.org/static/pgp/server-8.0.asc",
      "gpg --dearmor --yes -o " + keyring + " " + keyring + ".asc",
      "apt-get update",
      "apt-get install -y mongodb-org",
      "systemctl enable --now mongod",
      std::string(
          "mongosh --quiet --eval db.getSiblingDB(\"admin\").createUser({user: \"vestrion_admin\", pwd: "
          "process.env.VESTRION_MONGO_ADMIN_PASSWORD, roles: [\"root\"]})"),
      "systemctl restart mongod",
  };
  EXPECT_EQ(runner_.CallLines(), want);
  EXPECT_EQ(base::ReadFile(paths_.SourceList).value_or(""),
            "deb [ arch=amd64,arm64 signed-by=" + keyring +
                " ] https://repo.mongodb.org/apt/ubuntu noble/mongodb-org/8.0 multiverse\n");

  // The administrator's password: generated, kept for root alone, given to the shell only
  // through its environment.
  const std::string password(base::Trim(base::ReadFile(paths_.AdminPassword).value_or("")));
  EXPECT_EQ(password.size(), 48U);
  struct stat st {};
  ASSERT_EQ(::stat(paths_.AdminPassword.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  // Index 7 is the mongosh call, the eighth line of the list above.
  EXPECT_EQ(Env(runner_.Calls()[7], kAdminPasswordEnv), password);
  ExpectNoSecretInArgv({password});
  EXPECT_EQ(base::ReadFile(paths_.ServerConfig).value_or(""),
            std::string(kPackagedConfig) + "security:\n  authorization: enabled\n");
}

TEST_F(MongoDBTest, InstalledAndSecuredRunsNothingMore) {
  KeepAdminPassword();
  auto already = manager_.Install(ctx_);
  ASSERT_TRUE(already) << already.error().Message();
  EXPECT_TRUE(*already);
  EXPECT_EQ(runner_.CallLines(), std::vector<std::string>{"dpkg -s mongodb-org"});
}

// A server installed before the agent took it over gets access control, and no package work.
TEST_F(MongoDBTest, InstalledWithoutAdministratorIsSecured) {
  auto already = manager_.Install(ctx_);
  ASSERT_TRUE(already) << already.error().Message();
  EXPECT_TRUE(*already);
  const std::vector<std::string> lines = runner_.CallLines();
  // Stops the test here on a wrong count, since the lines below index into the list.
  ASSERT_EQ(lines.size(), 4U);
  EXPECT_EQ(lines[1], "systemctl enable --now mongod");
  EXPECT_TRUE(lines[2].starts_with("mongosh --quiet --eval db.getSiblingDB(\"admin\").createUser("));
  EXPECT_EQ(lines[3], "systemctl restart mongod");
}

TEST_F(MongoDBTest, AnAdministratorWithoutItsPasswordStopsTheInstall) {
  // Only the shell fails; the package query and the service start still succeed, so the install
  // gets as far as creating the administrator.
  runner_.On("mongosh",
             {.Err = "MongoServerError: User \"vestrion_admin@admin\" already exists", .ExitCode = 1});
  auto r = manager_.Install(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "mongodb: the administrator vestrion_admin exists already but its password is not in " +
                paths_.AdminPassword);
  // A password the server never accepted must not be kept, because a later run would take the file
  // as proof that the set-up was finished.
  EXPECT_FALSE(base::ReadFile(paths_.AdminPassword));
}

TEST_F(MongoDBTest, PackageSourceOnUbuntuOnly) {
  struct Case {
    std::string OSRelease;
    std::string Want;  // the code name, or the error
  };
  // The ID alone decides whether the host is Ubuntu: Mint is refused although it carries an Ubuntu
  // code name and ID_LIKE. An unknown release such as oracular falls back to jammy, and
  // UBUNTU_CODENAME serves when VERSION_CODENAME is absent. Empty text leaves a trailing space in
  // the message, where the code name would stand.
  const std::vector<Case> cases = {
      {"ID=ubuntu\nVERSION_CODENAME=jammy\n", "jammy"},
      {"ID=ubuntu\nVERSION_CODENAME=focal\n", "focal"},
      {"ID=\"ubuntu\"\nVERSION_CODENAME=oracular\n", "jammy"},
      {"ID=ubuntu\nUBUNTU_CODENAME=noble\n", "noble"},
      {"ID=debian\nVERSION_CODENAME=bookworm\n",
       "MongoDB installs on Ubuntu only; this host runs debian bookworm"},
      {"ID=linuxmint\nVERSION_CODENAME=virginia\nUBUNTU_CODENAME=jammy\nID_LIKE=ubuntu\n",
       "MongoDB installs on Ubuntu only; this host runs linuxmint virginia"},
      {"", "MongoDB installs on Ubuntu only; this host runs an unknown system "},
  };
  for (const Case& c : cases) {
    auto got = UbuntuCodename(c.OSRelease);
    EXPECT_EQ(got ? *got : got.error().Message(), c.Want) << c.OSRelease;
  }

  // On Debian the install stops before anything is fetched or written.
  WriteOSRelease("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_CODENAME=bookworm\n");
  runner_.On("dpkg -s mongodb-org", {.ExitCode = 1});
  auto r = manager_.Install(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mongodb: MongoDB installs on Ubuntu only; this host runs debian bookworm");
  // The package query comes before the distribution check, so it is the one command that runs.
  EXPECT_EQ(runner_.CallLines(), std::vector<std::string>{"dpkg -s mongodb-org"});
  EXPECT_FALSE(base::ReadFile(paths_.SourceList));
}

TEST_F(MongoDBTest, UsersThroughAuthenticatedScriptsWithPasswordsInTheEnvironment) {
  KeepAdminPassword();
  // Both kinds of quote and a backslash would break a script or command line they were pasted
  // into; the password must arrive in the environment unchanged.
  const std::string tenant_pw = R"(te"n'ant\pw)";
  ASSERT_TRUE(manager_.CreateUser(ctx_, "u20000", tenant_pw, "u20000"));
  ASSERT_TRUE(manager_.SetPassword(ctx_, "u20000", tenant_pw + "2", "u20000"));
  const auto calls = runner_.Calls();
  ASSERT_EQ(calls.size(), 2U);
  const std::string auth =
      "db.getSiblingDB(\"admin\").auth(\"vestrion_admin\", process.env.VESTRION_MONGO_ADMIN_PASSWORD); ";
  // The whole script is a single argument. The user is created in its own database, not in admin,
  // and its one role covers that database alone.
  EXPECT_EQ(calls[0].Argv, (std::vector<std::string>{
                               "mongosh", "--quiet", "--eval",
                               auth + "db.getSiblingDB(\"u20000\").createUser({user: \"u20000\", pwd: "
                                      "process.env.VESTRION_MONGO_PASSWORD, roles: [{role: \"dbOwner\", db: "
                                      "\"u20000\"}]})"}));
  EXPECT_EQ(
      calls[1].Argv.back(),
      auth +
          "db.getSiblingDB(\"u20000\").changeUserPassword(\"u20000\", process.env.VESTRION_MONGO_PASSWORD)");
  EXPECT_EQ(Env(calls[0], kPasswordEnv), tenant_pw);
  EXPECT_EQ(Env(calls[1], kPasswordEnv), tenant_pw + "2");
  EXPECT_EQ(Env(calls[0], kAdminPasswordEnv), "adminpw");
  // The second password contains the first, so searching for tenant_pw covers both.
  ExpectNoSecretInArgv({tenant_pw, "adminpw"});
}

TEST_F(MongoDBTest, CreateUserThatExistsKeepsItAndOtherFailuresAreErrors) {
  KeepAdminPassword();
  // Each Once answer serves a single call, so the next call gets the next one: an existing user
  // counts as success, a failed login does not.
  runner_.Once("mongosh", {.Err = "MongoServerError: User \"u20000@u20000\" already exists", .ExitCode = 1});
  EXPECT_TRUE(manager_.CreateUser(ctx_, "u20000", "pw", "u20000"));
  runner_.Once("mongosh", {.Err = "MongoServerError: Authentication failed.\n", .ExitCode = 1});
  auto r = manager_.CreateUser(ctx_, "u20000", "pw", "u20000");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "mongodb: create user u20000: exit status 1 (MongoServerError: Authentication failed.)");
}

TEST_F(MongoDBTest, DropUserThenDatabase) {
  KeepAdminPassword();
  // A user already gone does not stop the removal: the second shell call, which has no scripted
  // answer and succeeds, still drops the database.
  runner_.Once("mongosh", {.Err = "MongoServerError: User u20000@u20000 not found", .ExitCode = 1});
  ASSERT_TRUE(manager_.DropUser(ctx_, "u20000", "u20000"));
  const auto lines = runner_.CallLines();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_TRUE(lines[0].ends_with("db.getSiblingDB(\"u20000\").dropUser(\"u20000\")")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("db.getSiblingDB(\"u20000\").dropDatabase()")) << lines[1];

  // From here every shell call fails. Unlike a missing user, an unreachable server must come back
  // as an error.
  runner_.On("mongosh", {.Err = "MongoNetworkError: connect ECONNREFUSED 127.0.0.1:27017", .ExitCode = 1});
  auto r = manager_.DropUser(ctx_, "u20000", "u20000");
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().Message(),
      "mongodb: drop db u20000: exit status 1 (MongoNetworkError: connect ECONNREFUSED 127.0.0.1:27017)");
}

TEST_F(MongoDBTest, WithoutTheAdministratorNothingReachesTheServer) {
  auto r = manager_.CreateUser(ctx_, "u20000", "pw", "u20000");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mongodb: create user u20000: no administrator password in " +
                                     paths_.AdminPassword + " (InstallMongoDB sets it up)");
  // The password file is read before the shell is started, so its absence leaves no call at all.
  EXPECT_TRUE(runner_.Calls().empty());
  // Nothing can be the account's then: removal has nothing to do.
  EXPECT_TRUE(manager_.RemoveAccount(ctx_, "u20000", "u20000"));
  // CreateUser ran nothing, so this query is RemoveAccount's. It reports the package as installed;
  // the missing password is what ends the removal.
  EXPECT_EQ(runner_.CallLines(), std::vector<std::string>{"dpkg -s mongodb-org"});
}

TEST_F(MongoDBTest, RemoveAccountWithoutThePackageDoesNothing) {
  // The reverse of the case above: the password is kept but the package is gone, and no script may
  // run.
  KeepAdminPassword();
  runner_.On("dpkg -s mongodb-org", {.ExitCode = 1});
  EXPECT_TRUE(manager_.RemoveAccount(ctx_, "u20000", "u20000"));
  EXPECT_EQ(runner_.CallLines(), std::vector<std::string>{"dpkg -s mongodb-org"});
}

TEST_F(MongoDBTest, Status) {
  runner_.On("dpkg -s mongodb-org", {.ExitCode = 1});
  Status s = manager_.GetStatus(ctx_);
  EXPECT_FALSE(s.Installed || s.Running);
  EXPECT_EQ(s.Version, "");

  // A fresh runner is needed because runner_ goes on answering that the package is missing.
  testutil::FakeRunner stopped;
  // systemctl is-active exits non-zero for a stopped unit, which here means not running and is no
  // failure of the status read.
  stopped.On("systemctl is-active mongod", {.Out = "inactive\n", .ExitCode = 3});
  stopped.On("mongosh", {.Err = "MongoNetworkError: connect ECONNREFUSED", .ExitCode = 1});
  KeepAdminPassword();
  s = Manager(stopped, systemd_, paths_).GetStatus(ctx_);
  EXPECT_TRUE(s.Installed);
  EXPECT_FALSE(s.Running);
  // A shell that cannot connect leaves the version empty, as GetStatus has no error to return.
  EXPECT_EQ(s.Version, "");

  testutil::FakeRunner running;
  running.On("systemctl is-active mongod", {.Out = "active\n"});
  running.On("mongosh", {.Out = "8.0.4\n"});
  s = Manager(running, systemd_, paths_).GetStatus(ctx_);
  EXPECT_TRUE(s.Installed && s.Running);
  EXPECT_EQ(s.Version, "8.0.4");
}

TEST(EnableAuthorizationTest, Table) {
  struct Case {
    std::string Config;
    std::string Want;
  };
  // An existing section gets the setting as its first key, and a present value is replaced with
  // its indentation and the header's comment kept. Commented lines do not count as a section, so a
  // new one is appended. A section written on one line is refused, not rewritten.
  const std::vector<Case> cases = {
      {"net:\n  port: 27017\n", "net:\n  port: 27017\nsecurity:\n  authorization: enabled\n"},
      {"security:\n  keyFile: /k\nnet:\n  port: 1\n",
       "security:\n  authorization: enabled\n  keyFile: /k\nnet:\n  port: 1\n"},
      {"security:   # ours\n    authorization: disabled\n",
       "security:   # ours\n    authorization: enabled\n"},
      {"#security:\n#  authorization: enabled\n",
       "#security:\n#  authorization: enabled\nsecurity:\n  authorization: enabled\n"},
      {"security: {authorization: disabled}\n",
       R"(its security settings are written in one line ("security: {authorization: disabled}"): set )"
       "authorization by hand"},
  };
  for (const Case& c : cases) {
    auto got = EnableAuthorization(c.Config);
    EXPECT_EQ(got ? *got : got.error().Message(), c.Want) << c.Config;
  }
}

TEST(ScriptStringTest, QuotesNamesAsLiterals) {
  EXPECT_EQ(ScriptString("u20000"), "\"u20000\"");
  EXPECT_EQ(ScriptString("a\"b\\c\n"), R"("a\"b\\c\u000a")");
}

}  // namespace
}  // namespace vestrion::agent::mongodb
