// Testing a destination: the SFTP URL's parts, what the probe runs and reads back, and the
// test routes' answers through a fake agent.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "panel/internal/api/backups/backups_testing.h"
#include "panel/internal/store/hierarchy.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::backups {
namespace {

using testing::BackupsTest;
using testing::FakeRunner;

TEST(SFTPURLTest, Parts) {
  struct Case {
    std::string url;
    // The user field alone decides whether a row expects a parse, and the other three are
    // dereferenced on the strength of it, so a row sets all four fields or none.
    std::optional<std::string> user, host, port, path;
  };
  const std::vector<Case> cases = {
      {"sftp:bk@h.example:backups", "bk", "h.example", "", "backups"},
      {"sftp:bk@h.example:2222:backups", "bk", "h.example", "2222", "backups"},
      {"sftp:bk@h.example:/srv/restic", "bk", "h.example", "", "/srv/restic"},
      {"sftp:bk@h.example:2222:/srv/restic", "bk", "h.example", "2222", "/srv/restic"},
      {"sftp:h.example:/srv", {}, {}, {}, {}},
      {"s3:h.example/b", {}, {}, {}, {}},
      {"sftp:@h:/srv", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseSFTPURL(c.url);
    // Stopping here on a mismatch keeps the dereferences below sound: once both sides agree, a
    // parsed URL implies that the expected fields are set.
    ASSERT_EQ(u.has_value(), c.user.has_value());
    if (!u) continue;
    EXPECT_EQ(u->User, *c.user);
    EXPECT_EQ(u->Host, *c.host);
    EXPECT_EQ(u->Port, *c.port);
    EXPECT_EQ(u->Path, *c.path);
  }
}

TEST(SFTPProbeTest, ParseSkipsRefusedLines) {
  const std::vector<std::string> cands = {"/home/bk/backups", "/home/bk", "backups"};
  // The first candidate could not be made: its line follows the refusal; the login
  // directory is the home, which the second candidate names.
  const std::string out =
      "/home/bk\n"
      "remote mkdir \"/home/bk/backups\": Permission denied\n"
      "Couldn't canonicalize: No such file\n"
      "/home/bk/backups\n";
  const auto res = ParseSFTPProbe(out, cands);
  EXPECT_EQ(res.LoginDir, "/home/bk");
  EXPECT_EQ(res.Picked, "/home/bk");
  // Tried is the whole candidate list in its order, refused ones included, not just those up to
  // the match.
  EXPECT_EQ(res.Tried, cands);
  // Neither absolute candidate appears in this output, since the server shows paths under /chroot.
  // The last candidate, "backups", then matches the end of "/chroot/backups", and the full line
  // the server printed is what gets picked.
  EXPECT_EQ(ParseSFTPProbe("/chroot\n/chroot/backups\n", {"/home/bk/backups", "/home/bk", "backups"}).Picked,
            "/chroot/backups")
      << "a relative candidate matches a line ending in it";
  // With no output, nothing is picked; the first candidate is not assumed.
  EXPECT_EQ(ParseSFTPProbe("", cands).Picked, "");
}

// Without a host-key file, accept-new together with /dev/null takes whatever key the server shows
// and keeps none. LogLevel=ERROR holds back the client's notice about a newly added host, "-F
// /dev/null" leaves out the SSH configuration of the user running the panel, and "-b -" makes the
// client read its commands from standard input.
TEST(SFTPProbeTest, CommandLine) {
  const ProbeTarget plain{
      .URL = {.User = "bk", .Host = "h", .Port = "22", .Path = "r"}, .Password = {}, .KnownHost = {}};
  const std::vector<std::string> want = {"sftp",
                                         "-o",
                                         "ConnectTimeout=5",
                                         "-o",
                                         "StrictHostKeyChecking=accept-new",
                                         "-o",
                                         "UserKnownHostsFile=/dev/null",
                                         "-o",
                                         "LogLevel=ERROR",
                                         "-F",
                                         "/dev/null",
                                         "-b",
                                         "-",
                                         "bk@h"};
  EXPECT_EQ(ProbeArgv(plain, ""), want) << "port 22 adds no -P";
  ProbeTarget other = plain;
  other.URL.Port = "2222";
  other.Password = "pw";
  const auto argv = ProbeArgv(other, "/tmp/kh");
  // With -e, sshpass takes the password from the SSHPASS environment variable, so the argument
  // list, which other local processes can read, need not hold it.
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 3),
            (std::vector<std::string>{"sshpass", "-e", "sftp"}));
  // A host-key file switches checking from accept-new to yes, so a server whose key is not in that
  // file is refused.
  EXPECT_NE(std::ranges::find(argv, "StrictHostKeyChecking=yes"), argv.end());
  EXPECT_NE(std::ranges::find(argv, "UserKnownHostsFile=/tmp/kh"), argv.end());
  // Options have to precede the destination, so the port goes in just before it. The sftp client
  // spells the port option with a capital P; its lower-case form preserves file times and modes.
  EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end()),
            (std::vector<std::string>{"-P", "2222", "bk@h"}));
}

TEST(SFTPProbeTest, RunsWithThePasswordInTheEnvironmentAndTheHostLineAlone) {
  FakeRunner runner;
  runner.output = "/home/bk\n/home/bk/backups\n";
  // The candidates come from the URL alone: user "bk" and path "backups" give /home/bk/backups,
  // /home/bk and backups. They are fixed before the login directory is known, because one run of
  // the client asks for all of them.
  auto res = ResolveRelativeSFTPPath(base::Context::Background(), runner, "sftp:bk@h:2222:backups", "s3cret",
                                     "h ssh-ed25519 AAAAkey");
  ASSERT_TRUE(res) << res.error().Message();
  // Only the path changes; the user, host and port are carried over as they were given.
  EXPECT_EQ(res->URL, "sftp:bk@h:2222:/home/bk/backups");
  EXPECT_EQ(
      res->Note,
      R"(resolved "backups" → /home/bk/backups (login dir reported as "/home/bk", tried /home/bk/backups, /home/bk, backups))");
  ASSERT_EQ(runner.commands.size(), 1U);
  const auto& cmd = runner.commands[0];
  for (const auto& a : cmd.Argv) EXPECT_EQ(a.find("s3cret"), std::string::npos) << a;
  EXPECT_NE(std::ranges::find(cmd.Env, "SSHPASS=s3cret"), cmd.Env.end());
  // In a batch, a leading "-" lets the client go on after a command fails, which mkdir does
  // whenever the directory already exists, and "@" stops it echoing the command into the output
  // that is parsed. "." is asked first, so the first path printed is the login directory.
  EXPECT_EQ(
      *cmd.StdinData,
      "-@realpath .\n-@mkdir \"/home/bk/backups\"\n-@realpath \"/home/bk/backups\"\n"
      "-@mkdir \"/home/bk\"\n-@realpath \"/home/bk\"\n-@mkdir \"backups\"\n-@realpath \"backups\"\nbye\n");
  // The key text was passed without a line end; the file the client reads has one added.
  EXPECT_EQ(runner.known_hosts_seen, (std::vector<std::string>{"h ssh-ed25519 AAAAkey\n"}));
}

// A user or host with a leading dash could be taken by the client for an option, a double quote
// would end the quoted path in the batch, and a line break would start another batch command. Such
// input has to be refused before anything is run.
TEST(SFTPProbeTest, UnsafeInputNeverReachesTheClient) {
  for (const std::string url : {"sftp:-oProxyCommand=x@h:backups", "sftp:bk@-oProxyCommand=x:backups",
                                "sftp:bk@h:back\"ups", "sftp:bk@h:back\nups"}) {
    SCOPED_TRACE(url);
    FakeRunner runner;
    runner.output = "/home/bk\n";
    auto res = ResolveRelativeSFTPPath(base::Context::Background(), runner, url, "", "");
    EXPECT_FALSE(res);
    EXPECT_TRUE(runner.commands.empty());
  }
  // Each line of a known-hosts file is an entry of its own, so a second line would make the client
  // accept a further key.
  FakeRunner runner;
  EXPECT_FALSE(ResolveRelativeSFTPPath(base::Context::Background(), runner, "sftp:bk@h:backups", "",
                                       "h key\nevil key"));
  EXPECT_TRUE(runner.commands.empty()) << "a host-key text of several lines";
}

// ClosedLoopbackPort is a loopback port nothing listens on (bound, then closed again); empty
// when none could be bound.
std::string ClosedLoopbackPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return "";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The zeroed address asks for port 0, which makes the kernel choose a free port. getsockname
  // then overwrites the same struct with the chosen one, so it has to follow a successful bind.
  // Without a listen call the port never takes connections.
  const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(s);
  return bound ? std::to_string(ntohs(a.sin_port)) : "";
}

TEST(PreflightTest, UnreachablePortAndPathsWithoutCheck) {
  const std::string port = ClosedLoopbackPort();
  ASSERT_FALSE(port.empty());
  auto res = PreflightSFTP("sftp:bk@127.0.0.1:" + port + ":/srv/r");
  ASSERT_FALSE(res);
  // Only the start is compared, because the text after it is the reason for the failure.
  EXPECT_TRUE(res.error().Message().starts_with("cannot reach 127.0.0.1:" + port + ": "))
      << res.error().Message();
  // This names the same closed port and still passes, which shows that a relative path is not
  // dialled here; the probe logs in for those.
  EXPECT_TRUE(PreflightSFTP("sftp:bk@127.0.0.1:" + port + ":relative"));
  EXPECT_TRUE(PreflightSFTP("/srv/local"));
}

class DestTestRoute : public BackupsTest {
 protected:
  // By default the agent answers both restic calls with success, so a test sets up only the
  // failure it is about. The base set-up runs first.
  void SetUp() override {
    BackupsTest::SetUp();
    auto& agent = UseAgent();
    agent.Reply("ResticInit", rpc::ResticInitResp{});
    agent.Reply("ResticSnapshots", rpc::ResticSnapshotsResp{});
  }
  // A destination that fails its test is still answered with 200; the failure is told in the body.
  // Other statuses are for requests that could not be acted on, such as a bad id.
  TestResult Result(const httpserver::ResponseRecorder& w) {
    EXPECT_EQ(w.Code(), 200) << w.Body();
    return base::json::Unmarshal<TestResult>(w.Body()).value_or(TestResult{});
  }
  std::vector<store::AuditEntry> Audits() {
    return repos_->Hierarchy.ListAudit(ctx_, std::nullopt, "backup.destination.test", "", 0, 0)
        .value_or(std::vector<store::AuditEntry>{});
  }
};

TEST_F(DestTestRoute, LocalIsInitialisedAndListed) {
  const int64_t id = Destination("l", "local", "/srv/r", {{"repo_password", "rp"}});
  auto res =
      Result(Send("POST", "/api/backups/destinations/" + std::to_string(id) + "/test", admin_token_, ""));
  EXPECT_TRUE(res.OK);
  EXPECT_EQ(res.RepoURL, "/srv/r");
  EXPECT_EQ(res.Note, "");
  // The repository password was stored as a credential of the destination, so finding it here
  // shows that it was opened again and passed on.
  auto sent = agent_->LastParams<rpc::ResticSnapshotsReq>("ResticSnapshots");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Repo.Password, "rp");
  EXPECT_TRUE(runner_.commands.empty()) << "no probe for a local repository";
  EXPECT_EQ(Audits().size(), 1U);
}

TEST_F(DestTestRoute, RelativeSFTPPathIsResolvedAndKept) {
  runner_.output = "/home/bk\n/home/bk/backups\n";
  const int64_t id = Destination("s", "sftp", "sftp:bk@h:backups",
                                 {{"password", "pw"}, {"known_host", "h ssh-ed25519 AAAAkey"}});
  auto res =
      Result(Send("POST", "/api/backups/destinations/" + std::to_string(id) + "/test", admin_token_, ""));
  EXPECT_TRUE(res.OK);
  EXPECT_EQ(res.RepoURL, "sftp:bk@h:/home/bk/backups");
  // The absolute URL replaces the relative one in the stored row, so the next use finds a path
  // that needs no resolving.
  EXPECT_EQ(backups().GetBackupDestination(ctx_, id)->RepoURL, "sftp:bk@h:/home/bk/backups");
  EXPECT_EQ(agent_->LastParams<rpc::ResticInitReq>("ResticInit")->Repo.URL, "sftp:bk@h:/home/bk/backups");
  // The saved host key is the only one the probe accepts; the login password rides in the
  // environment alone.
  ASSERT_EQ(runner_.commands.size(), 1U);
  EXPECT_EQ(runner_.commands[0].Argv[0], "sshpass");
  EXPECT_NE(std::ranges::find(runner_.commands[0].Argv, "StrictHostKeyChecking=yes"),
            runner_.commands[0].Argv.end());
  EXPECT_EQ(runner_.known_hosts_seen, std::vector<std::string>{"h ssh-ed25519 AAAAkey\n"});
  // The login credentials reach the agent as environment entries beside the repository URL, under
  // names other than their stored keys.
  EXPECT_EQ(agent_->LastParams<rpc::ResticInitReq>("ResticInit")->Repo.Env,
            (std::map<std::string, std::string>{{"VESTRION_SFTP_KNOWN_HOST", "h ssh-ed25519 AAAAkey"},
                                                {"VESTRION_SFTP_PASSWORD", "pw"}}));

  // The dry run resolves the same, and stores and records nothing.
  runner_.output = "/home/bk\n/home/bk/other\n";
  auto dry = Result(Send("POST", "/api/backups/destinations/test", admin_token_,
                         R"({"kind":"sftp","repo_url":"sftp:bk@h:other"})"));
  EXPECT_TRUE(dry.OK);
  EXPECT_EQ(dry.RepoURL, "sftp:bk@h:/home/bk/other");
  // Both counts are still 1 from the saved destination and its test above; a dry run that recorded
  // or stored something would make them 2.
  EXPECT_EQ(Audits().size(), 1U);
  EXPECT_EQ(backups().ListBackupDestinations(ctx_)->size(), 1U);
}

TEST_F(DestTestRoute, FailuresByStage) {
  const int64_t off = Destination("off", "local", "/srv/off");
  auto d = backups().GetBackupDestination(ctx_, off);
  d->Disabled = true;
  ASSERT_TRUE(backups().UpdateBackupDestination(ctx_, *d));
  auto res =
      Result(Send("POST", "/api/backups/destinations/" + std::to_string(off) + "/test", admin_token_, ""));
  EXPECT_FALSE(res.OK);
  EXPECT_EQ(res.Error, "destination is disabled; enable it before testing");
  // This has to be checked before the dry run below, which does reach the agent.
  EXPECT_TRUE(agent_->Requests().empty()) << "a disabled destination contacts nothing";

  agent_->Fail("ResticInit", "handler_error", "repository unreachable");
  res = Result(
      Send("POST", "/api/backups/destinations/test", admin_token_, R"({"kind":"local","repo_url":"/x"})"));
  EXPECT_FALSE(res.OK);
  EXPECT_EQ(res.Stage, "init");
  EXPECT_NE(res.Error.find("repository unreachable"), std::string::npos) << res.Error;

  struct Case {
    std::string path, body;
    int status;
    std::string code;
  };
  // Id 0 is refused as malformed without being looked up, while 77 is well formed but names no
  // row. The last body parses and lacks only its repo_url.
  for (const auto& c :
       std::vector<Case>{{"/api/backups/destinations/0/test", "", 400, "bad_id"},
                         {"/api/backups/destinations/77/test", "", 404, "not_found"},
                         {"/api/backups/destinations/test", "{", 400, "bad_json"},
                         {"/api/backups/destinations/test", R"({"kind":"local"})", 400, "missing_fields"}}) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto w = Send("POST", c.path, admin_token_, c.body);
    EXPECT_EQ(w.Code(), c.status);
    EXPECT_EQ(apitest::ErrorOf(w).Code, c.code);
  }
}

// A failed test says what failed as a code the page words: the SSH port, or the code the agent
// read from restic's output; the output itself stays in "error" for administrators.
TEST_F(DestTestRoute, FailuresCarryTheCodeOfWhatFailed) {
  struct Case {
    std::string name, agent_code, stage, want_code;
  };
  // Codes that begin with "restic_" come through unchanged; the general handler_error is answered
  // as agent_failed.
  const std::vector<Case> cases = {
      {"wrong password", "restic_wrong_password", "init", "restic_wrong_password"},
      {"no repository", "restic_repo_missing", "init", "restic_repo_missing"},
      {"login refused", "restic_login_refused", "init", "restic_login_refused"},
      {"unreadable output", "handler_error", "init", "agent_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_->Enqueue("ResticInit",
                    agenttest::Answer::Fail(c.agent_code, "restic init: exit status 1: Fatal: " + c.name));
    auto res = Result(
        Send("POST", "/api/backups/destinations/test", admin_token_, R"({"kind":"local","repo_url":"/x"})"));
    EXPECT_FALSE(res.OK);
    EXPECT_EQ(res.Stage, c.stage);
    EXPECT_EQ(res.Code, c.want_code);
    EXPECT_NE(res.Error.find("Fatal: " + c.name), std::string::npos) << res.Error;
  }

  // A closed SSH port is told before restic runs.
  const std::string port = ClosedLoopbackPort();
  ASSERT_FALSE(port.empty());
  // The cases above have already sent init requests, so the count is taken now and compared
  // afterwards instead of expecting zero.
  const size_t inits = agent_->Requests("ResticInit").size();
  // The path has to be absolute: a relative one would skip the port check and go to the probe.
  auto res = Result(Send("POST", "/api/backups/destinations/test", admin_token_,
                         R"({"kind":"sftp","repo_url":"sftp:bk@127.0.0.1:)" + port + R"(:/srv/r"})"));
  EXPECT_FALSE(res.OK);
  EXPECT_EQ(res.Stage, "connect");
  EXPECT_EQ(res.Code, "unreachable");
  EXPECT_EQ(agent_->Requests("ResticInit").size(), inits);
}

}  // namespace
}  // namespace vestrion::api::backups
