// The mail groups on real Postfix, Dovecot and OpenDKIM in the mail test sandbox: the files
// they render run as they are, the daemons read a panel database kept the panel's way, and a
// submitted message is signed and lands in the recipient's Maildir. Then, on the same stack,
// rspamd with the domains' sender lists, postfwd's rate limits and the webmail's Dovecot
// master user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "agent/groups/mail/mail.h"
#include "agent/groups/postfwd/postfwd.h"
#include "agent/groups/roundcube/roundcube.h"
#include "agent/groups/rspamd/rspamd.h"
#include "agent/testing/mailtest/mailtest.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/runner.h"
#include "pkg/base/strings.h"
#include "pkg/importparse/importparse.h"
#include "pkg/testutil/tenantsocket.h"

namespace vestrion::agent::mail {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDomain = "example.test";
// Another tenant's domain and mailbox, the target of the hostile tests.
constexpr std::string_view kOtherDomain = "tenant-b.test";
// What a signed message passes on its way from submission to the Maildir.
constexpr std::initializer_list<mailtest::Service> kSigningStack = {
    mailtest::Service::kSMTP,    mailtest::Service::kSubmission, mailtest::Service::kCleanup,
    mailtest::Service::kAuth,    mailtest::Service::kLMTP,       mailtest::Service::kIMAP,
    mailtest::Service::kOpenDKIM};

// One stack for the whole binary: starting the three services is most of its cost.
struct Stack {
  std::unique_ptr<mailtest::Sandbox> Box;
  std::unique_ptr<webtest::Account> Account;
  std::unique_ptr<webtest::Account> Other;  // tenant B, with carol@tenant-b.test
  std::unique_ptr<mailtest::PanelDB> DB;
  std::unique_ptr<Handlers> Mail;
  std::unique_ptr<OpenDKIMHandlers> DKIM;
  int64_t AccountID = 0;
  int64_t DomainID = 0;  // of example.test
  std::string TXT;       // the DKIM record EnsureDKIMKey answered
  std::string Skip;
};

Stack& TheStack() {
  static Stack stack;
  return stack;
}

std::string Mailbox(const std::string& local) {
  if (local == "carol")
    return base::Format("/home/u%d/Maildir/%s/carol", TheStack().Other->uid(), kOtherDomain);
  return base::Format("/home/u%d/Maildir/%s/%s", TheStack().Account->uid(), kDomain, local);
}

// Arrivals lists the messages in the mailbox's new/.
std::vector<std::string> Arrivals(const std::string& local) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(Mailbox(local) + "/new", ec)) out.push_back(e.path().string());
  return out;
}

// HasMessage tells whether a message with subject is in the mailbox now.
bool HasMessage(const std::string& local, const std::string& subject) {
  for (const std::string& path : Arrivals(local)) {
    auto text = base::ReadFile(path);
    if (text && text->find("Subject: " + subject + "\n") != std::string::npos) return true;
  }
  return false;
}

mailtest::Sandbox& Box() {
  return *TheStack().Box;
}

// Delivered waits for a message with subject in the mailbox and gives its path.
base::Result<std::string> Delivered(const std::string& local, const std::string& subject) {
  return Box().AwaitDelivery(Mailbox(local) + "/new", subject);
}

// Undelivered is empty once a message with subject is in the mailbox, else why not.
std::string Undelivered(const std::string& local, const std::string& subject) {
  auto path = Delivered(local, subject);
  return path ? std::string() : path.error().Message();
}

// Signature checks the message's signature against the domain's TXT record: "valid", or what
// is wrong and what the mail log says.
std::string Signature(const std::string& path) {
  std::string verdict = mailtest::VerifyDKIM(path, TheStack().TXT);
  if (verdict != "valid") verdict += "\nmail log:\n" + Box().Trouble();
  return verdict;
}

class MailRealTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Stack& s = TheStack();
    auto box = mailtest::Sandbox::Enter();
    if (!box) {
      s.Skip = box.error().Message();
      return;
    }
    s.Box = std::move(*box);
    auto account = webtest::Account::Make(s.Box->Web());
    ASSERT_TRUE(account) << account.error().Message();
    s.Account = std::move(*account);
    auto db = mailtest::PanelDB::Create(mailtest::Sandbox::DBPath());
    ASSERT_TRUE(db) << db.error().Message();
    s.DB = std::move(*db);
    s.Mail = std::make_unique<Handlers>(base::Logger::Discard(), s.Box->Runner());
    s.DKIM = std::make_unique<OpenDKIMHandlers>(base::Logger::Discard(), s.Box->Runner());

    auto account_id = s.DB->AddAccount(s.Account->uid());
    ASSERT_TRUE(account_id);
    s.AccountID = *account_id;
    auto domain_id = s.DB->AddDomain(s.AccountID, std::string(kDomain));
    ASSERT_TRUE(domain_id);
    s.DomainID = *domain_id;
    for (const char* local : {"alice", "bob"}) {
      auto hash = mailtest::HashPassword(std::string(local) + "-secret");
      ASSERT_TRUE(hash) << hash.error().Message();
      ASSERT_TRUE(s.DB->AddMailbox(*domain_id, local, *hash));
      auto made = s.Mail->CreateMailbox(
          base::Context(), {.UID = s.Account->uid(), .Domain = std::string(kDomain), .LocalPart = local});
      ASSERT_TRUE(made) << made.error().Message();
    }

    // The alias sales@ of tenant A's domain, and tenant B with a domain and mailbox of its own.
    ASSERT_TRUE(s.DB->AddAlias(*domain_id, "sales", "alice@example.test"));
    auto other = webtest::Account::Make(s.Box->Web());
    ASSERT_TRUE(other) << other.error().Message();
    s.Other = std::move(*other);
    auto other_id = s.DB->AddAccount(s.Other->uid());
    ASSERT_TRUE(other_id);
    auto other_domain = s.DB->AddDomain(*other_id, std::string(kOtherDomain));
    ASSERT_TRUE(other_domain);
    auto carol_hash = mailtest::HashPassword("carol-secret");
    ASSERT_TRUE(carol_hash) << carol_hash.error().Message();
    ASSERT_TRUE(s.DB->AddMailbox(*other_domain, "carol", *carol_hash));
    ASSERT_TRUE(s.Mail->CreateMailbox(
        base::Context(), {.UID = s.Other->uid(), .Domain = std::string(kOtherDomain), .LocalPart = "carol"}));

    auto installed = s.Mail->InstallMailStack(base::Context(), {.Hostname = "mail.example.test",
                                                                .PanelDBPath = mailtest::Sandbox::DBPath(),
                                                                .TLSCertPath = s.Box->CertPath(),
                                                                .TLSKeyPath = s.Box->KeyPath()});
    ASSERT_TRUE(installed) << installed.error().Message();
    EXPECT_TRUE(installed->AlreadyInstalled);
    EXPECT_TRUE(installed->PostfixReady);
    EXPECT_TRUE(installed->DovecotReady);
    auto dkim = s.DKIM->InstallOpenDKIM(base::Context(), {});
    ASSERT_TRUE(dkim) << dkim.error().Message();
    // The domain's key after the signer runs, as a new domain's comes: OpenDKIM reloads its
    // tables rather than restarting, which takes seconds to stop.
    auto key = s.Mail->EnsureDKIMKey(base::Context(), {.Domain = std::string(kDomain)});
    ASSERT_TRUE(key) << key.error().Message();
    s.TXT = key->DNSRecord;
    auto serving = s.Box->AwaitServing(kSigningStack);
    ASSERT_TRUE(serving) << serving.error().Message();
  }

  void SetUp() override {
    if (!TheStack().Skip.empty()) GTEST_SKIP() << TheStack().Skip;
    ASSERT_TRUE(TheStack().Mail) << "the stack did not start";
  }

  static void TearDownTestSuite() {
    Stack& s = TheStack();
    s.DKIM.reset();
    s.Mail.reset();
    s.DB.reset();
    s.Other.reset();
    s.Account.reset();
    s.Box.reset();
  }
};

// The whole road: an authenticated submission on 587 over STARTTLS reaches the other mailbox's
// Maildir as the account's file, signed with the key whose TXT record EnsureDKIMKey answered.
TEST_F(MailRealTest, SubmittedMailIsSignedAndLandsInTheMaildir) {
  const auto sent = Box().Submit(587, "alice@example.test", "bob@example.test", "alice-secret", "first");
  ASSERT_TRUE(sent.Accepted) << sent;
  const auto path = Delivered("bob", "first");
  ASSERT_TRUE(path) << path.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, TheStack().Account->uid());
  EXPECT_EQ(st.st_gid, TheStack().Account->uid());
  EXPECT_EQ(Signature(*path), "valid");
}

TEST_F(MailRealTest, WrongPasswordAndPlainSubmissionAreRefused) {
  EXPECT_FALSE(Box().Submit(587, "alice@example.test", "bob@example.test", "bob-secret", "wrong").Accepted);
  // Port 25 takes mail for the mailboxes, but relays for nobody.
  EXPECT_TRUE(Box().Submit(25, "someone@elsewhere.example", "bob@example.test", "", "inbound").Accepted);
  EXPECT_EQ(Undelivered("bob", "inbound"), "");
  EXPECT_FALSE(
      Box().Submit(25, "someone@elsewhere.example", "victim@elsewhere.example", "", "relay").Accepted);
  EXPECT_FALSE(Box().Submit(25, "someone@elsewhere.example", "nobody@example.test", "", "unknown").Accepted);
}

// A host-name change reruns the install; the milter stays wired, so mail is still signed.
TEST_F(MailRealTest, ReinstallKeepsSigning) {
  Stack& s = TheStack();
  auto again = s.Mail->InstallMailStack(base::Context(), {.Hostname = "mx.example.test",
                                                          .PanelDBPath = mailtest::Sandbox::DBPath(),
                                                          .TLSCertPath = s.Box->CertPath(),
                                                          .TLSKeyPath = s.Box->KeyPath()});
  ASSERT_TRUE(again) << again.error().Message();
  auto serving = s.Box->AwaitServing(kSigningStack);
  ASSERT_TRUE(serving) << serving.error().Message();
  const auto sent = Box().Submit(587, "bob@example.test", "alice@example.test", "bob-secret", "after");
  ASSERT_TRUE(sent.Accepted) << sent;
  const auto path = Delivered("alice", "after");
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(Signature(*path), "valid");
}

// A suspended account's addresses take no mail and its mailboxes cannot send, until the
// suspension is lifted.
TEST_F(MailRealTest, SuspendedAccountsAddressesAreRefused) {
  Stack& s = TheStack();
  // The panel reloads the maps after a change of suspension: Postfix's processes keep the
  // last answer of an address's route.
  const auto set = [&](bool suspended) {
    ASSERT_TRUE(s.DB->Suspend(s.AccountID, suspended));
    ASSERT_TRUE(s.Mail->ReloadMailMaps(base::Context(), {}));
  };
  set(true);
  EXPECT_FALSE(Box().Submit(25, "someone@elsewhere.example", "bob@example.test", "", "suspended").Accepted);
  EXPECT_FALSE(
      Box().Submit(587, "alice@example.test", "bob@example.test", "alice-secret", "suspended2").Accepted);
  set(false);
  const auto sent = Box().Submit(25, "someone@elsewhere.example", "bob@example.test", "", "lifted");
  EXPECT_TRUE(sent.Accepted) << sent;
  EXPECT_EQ(Undelivered("bob", "lifted"), "");
  EXPECT_FALSE(HasMessage("bob", "suspended"));
}

// A login sends only as its own addresses: the mailbox itself and its account's aliases, never
// another mailbox of its account, another tenant's address, or an address nobody here owns; on
// the submission port and on port 25 alike. What is refused is not delivered.
TEST_F(MailRealTest, SendersAreBoundToTheirLogins) {
  struct Case {
    uint16_t Port;
    std::string Login;
    std::string From;
    bool Accepted;
  };
  const std::vector<Case> cases = {
      {587, "alice@example.test", "alice@example.test", true},
      {587, "alice@example.test", "sales@example.test", true},
      {587, "alice@example.test", "bob@example.test", false},
      {587, "alice@example.test", "carol@tenant-b.test", false},
      {587, "alice@example.test", "anyone@tenant-b.test", false},
      {587, "alice@example.test", "someone@elsewhere.example", false},
      {25, "alice@example.test", "carol@tenant-b.test", false},
      {587, "carol@tenant-b.test", "alice@example.test", false},
      {587, "carol@tenant-b.test", "carol@tenant-b.test", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string subject = base::Format("sender-%d", ++n);
    SCOPED_TRACE(base::Format("%d: %s as %s", c.Port, c.Login, c.From));
    const std::string password = c.Login.substr(0, c.Login.find('@')) + "-secret";
    const auto sent = Box().Submit(c.Port, c.From, "bob@example.test", password, subject, c.Login);
    EXPECT_EQ(sent.Accepted, c.Accepted) << sent;
    if (c.Accepted) {
      EXPECT_EQ(Undelivered("bob", subject), "");
    } else {
      EXPECT_NE(sent.Transcript.find("Sender address rejected: not owned by user " + c.Login),
                std::string::npos)
          << sent;
    }
  }
}

// A process on the host is as anonymous on port 25 as any other client: it may hand in mail
// for the mailboxes here, but relays for nobody.
TEST_F(MailRealTest, LocalProcessesDoNotRelayOnPort25) {
  const auto relay =
      Box().SubmitFromHost(25, "carol@tenant-b.test", "victim@elsewhere.example", "local-relay");
  EXPECT_FALSE(relay.Accepted) << relay;
  EXPECT_NE(relay.Transcript.find("Relay access denied"), std::string::npos) << relay;
  const auto inbound =
      Box().SubmitFromHost(25, "someone@elsewhere.example", "bob@example.test", "local-inbound");
  EXPECT_TRUE(inbound.Accepted) << inbound;
  EXPECT_EQ(Undelivered("bob", "local-inbound"), "");
}

// Run runs a program of the test itself and gives its output, or the failure's text.
std::string RunText(std::vector<std::string> argv, std::string stdin_data = {}) {
  base::ExecRunner runner({"LC_ALL=C"});
  base::Command cmd{.Argv = std::move(argv)};
  if (!stdin_data.empty()) cmd.StdinData = std::move(stdin_data);
  auto r = runner.Run(base::Context(), cmd);
  if (!r) return "error: " + r.error().Message();
  return r->Combined;
}

// Scan has rspamd's normal worker score a message from sender to rcpts, as the milter hands
// it the envelope, and gives rspamc's report.
std::string Scan(const std::string& from, const std::vector<std::string>& rcpts) {
  std::vector<std::string> argv = {"rspamc", "-h", std::string(rspamd::kRunDir) + "/normal.sock", "-F", from};
  for (const std::string& rcpt : rcpts) {
    argv.emplace_back("-r");
    argv.push_back(rcpt);
  }
  return RunText(argv, "From: " + from + "\nTo: " + rcpts.front() + "\nSubject: scan\n\nHello there.\n");
}

// Eventually polls check for up to limit.
bool Eventually(const std::function<bool()>& check, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return check();
}

// RspamdServes waits for rspamd's normal worker to answer: loading its rules takes a while,
// longer on a busy host.
bool RspamdServes() {
  return Eventually(
      [] {
        return RunText({"curl", "-sf", "--unix-socket", std::string(rspamd::kRunDir) + "/normal.sock",
                        "http://localhost/ping"})
            .starts_with("pong");
      },
      std::chrono::seconds(180));
}

bool Whitelisted(const std::string& rcpt) {
  return Scan("news@partner.example", {rcpt}).find("Symbol: LOCAL_WL_DOMAIN") != std::string::npos;
}

// A domain's whitelist weighs on mail for that domain alone: not on another tenant's, not on
// a message for both; a rewritten list takes effect without a restart. Mail still flows
// through the milter.
TEST_F(MailRealTest, SenderListsWeighOnlyOnTheirDomain) {
  if (!base::LookPath("rspamd")) GTEST_SKIP() << "rspamd is not installed";
  Stack& s = TheStack();
  // rspamd looks at its maps every five minutes by default; the test's own setting, not the
  // agent's, has it look every second.
  ASSERT_TRUE(base::WriteFileAtomic("/etc/rspamd/local.d/options.inc", "map_watch_interval = 1s;\n"));
  rspamd::Handlers spam(base::Logger::Discard(), s.Box->Runner());
  auto installed = spam.InstallRspamd(base::Context(), {});
  ASSERT_TRUE(installed) << installed.error().Message();
  EXPECT_NE(base::ReadFile("/etc/postfix/main.cf")->find(rspamd::kMilterAddress), std::string::npos);
  // Loading its rules takes a while, longer on a busy host.
  auto serving = s.Box->AwaitServing({mailtest::Service::kRspamd}, std::chrono::seconds(180));
  ASSERT_TRUE(serving) << serving.error().Message() << "\nrspamd's log:\n"
                       << base::ReadFile("/var/log/rspamd/rspamd.log").value_or("");
  ASSERT_TRUE(RspamdServes()) << "rspamd's normal worker did not answer: "
                              << base::ReadFile("/var/log/rspamd/rspamd.log").value_or("");

  ASSERT_TRUE(spam.RenderRspamdMaps(base::Context(),
                                    {.Domain = std::string(kDomain), .Whitelist = {"partner.example"}}));
  ASSERT_TRUE(spam.RenderRspamdMaps(base::Context(), {.Domain = "other.test"}));
  EXPECT_TRUE(Eventually([] { return Whitelisted("alice@example.test"); }, std::chrono::seconds(15)));
  EXPECT_FALSE(Whitelisted("someone@other.test"));
  const std::string both = Scan("news@partner.example", {"alice@example.test", "someone@other.test"});
  EXPECT_EQ(both.find("LOCAL_WL_DOMAIN"), std::string::npos) << both;

  ASSERT_TRUE(spam.RenderRspamdMaps(base::Context(), {.Domain = std::string(kDomain)}));
  ASSERT_TRUE(
      spam.RenderRspamdMaps(base::Context(), {.Domain = "other.test", .Whitelist = {"@Partner.Example"}}));
  EXPECT_TRUE(Eventually([] { return Whitelisted("someone@other.test"); }, std::chrono::seconds(15)));
  EXPECT_FALSE(Whitelisted("alice@example.test"));

  const auto sent = Box().Submit(587, "alice@example.test", "bob@example.test", "alice-secret", "scanned");
  ASSERT_TRUE(sent.Accepted) << sent;
  EXPECT_EQ(Undelivered("bob", "scanned"), "");
}

// AsTenant prefixes argv so that it runs as uid with no other groups.
std::vector<std::string> AsTenant(uint32_t uid, std::vector<std::string> argv) {
  const std::string id = std::to_string(uid);
  std::vector<std::string> out = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Where rspamd's controller listens, and where an earlier agent had it listen.
const std::string kControllerSocket = std::string(rspamd::kRunDir) + "/controller.sock";
constexpr std::string_view kFormerController = "127.0.0.1:11334";

// Controller asks rspamd's controller at where (its socket, or a loopback address) for path (a
// POST when body is given) as uid, root when 0, sending password when given, and gives the
// HTTP status (000 when nothing answered). The header reaches curl on its standard input, off
// the command line.
std::string Controller(uint32_t uid, const std::string& path, const std::string& password = {},
                       const std::string& body = {}, std::string_view where = kControllerSocket) {
  std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "@-"};
  if (!body.empty()) argv.insert(argv.end(), {"--data-binary", body});
  if (where.starts_with('/')) {
    argv.insert(argv.end(), {"--unix-socket", std::string(where), "http://localhost" + path});
  } else {
    argv.push_back("http://" + std::string(where) + path);
  }
  if (uid != 0) argv = AsTenant(uid, std::move(argv));
  return std::string(
      base::Trim(RunText(argv, password.empty() ? "X-Probe: 1\n" : "Password: " + password + "\n")));
}

// The controller serves every account's scan history (senders, recipients, subjects) and
// changes what is rejected or learnt for all. An install of an earlier agent had it on
// loopback, where every tenant's process connects from, and trusted loopback without the
// password: the agent's start moves it onto its socket, which only rspamd and root reach, and a
// tenant gets nothing from it, on the socket or the former port, with rspamd's stock password
// or none, nor reads the agent's. Root's requests are answered, and mail still flows.
TEST_F(MailRealTest, TenantsGetNothingFromTheSpamFiltersController) {
  if (!base::LookPath("rspamd")) GTEST_SKIP() << "rspamd is not installed";
  Stack& s = TheStack();
  const uint32_t a = s.Account->uid();
  rspamd::Handlers spam(base::Logger::Discard(), s.Box->Runner());
  auto installed = spam.InstallRspamd(base::Context(), {});
  ASSERT_TRUE(installed) << installed.error().Message();
  const rspamd::Paths& paths = spam.manager().paths();
  auto stored = base::ReadFile(paths.ControllerPasswordPath);
  ASSERT_TRUE(stored) << stored.error().Message();
  const std::string password(base::Trim(*stored));

  // The earlier agent's settings, and rspamd running on them: the road is open.
  const std::string local = paths.LocalConfDir + "/worker-controller.inc";
  const std::string override_path = paths.OverrideConfDir + "/worker-controller.inc";
  ASSERT_TRUE(base::WriteFileAtomic(local,
                                    base::Format("# Managed by vestrion-agent. Do not edit by hand.\n"
                                                 "bind_socket = \"%s\";\npassword = \"%s\";\n"
                                                 "enable_password = \"%s\";\n"
                                                 "secure_ip = \"127.0.0.1\";\nsecure_ip = \"::1\";\n",
                                                 kFormerController, password, password),
                                    {.Mode = 0640}));
  std::filesystem::remove(override_path);
  auto restarted = s.Box->Runner().Run(base::Context(), {.Argv = {"systemctl", "restart", "rspamd"}});
  ASSERT_TRUE(restarted && restarted->Success())
      << (restarted ? restarted->Combined : restarted.error().Message());
  const auto former = [&](const std::string& path) { return Controller(a, path, {}, {}, kFormerController); };
  ASSERT_TRUE(Eventually([&] { return former("/stat") == "200"; }, std::chrono::seconds(180)))
      << "the earlier install's controller did not let the tenant in: " << former("/stat") << "\n"
      << base::ReadFile("/var/log/rspamd/rspamd.log").value_or("");

  spam.Start(base::Context());
  EXPECT_EQ(base::ReadFile(local).value_or(""), rspamd::RenderWorkerController(password));
  EXPECT_EQ(base::ReadFile(override_path).value_or(""), rspamd::RenderControllerOverride());
  // The restarted controller answers root on its socket once it serves.
  ASSERT_TRUE(
      Eventually([&] { return Controller(0, "/stat", password) == "200"; }, std::chrono::seconds(180)))
      << Controller(0, "/stat", password) << "\n"
      << base::ReadFile("/var/log/rspamd/rspamd.log").value_or("");

  const std::string message = "From: x@elsewhere.example\nTo: carol@tenant-b.test\nSubject: s\n\nHi.\n";
  const struct {
    std::string Path;
    std::string Password;
    std::string Body;
  } refused[] = {
      {"/stat", "", ""},
      {"/history", "", ""},
      {"/errors", "", ""},
      {"/history", "q1", ""},  // rspamd's stock password
      {"/saveactions", "", "[1,null,0.5,null,null,null]"},
      {"/saveactions", "q1", "[1,null,0.5,null,null,null]"},
      {"/learnspam", "", message},
      {"/learnham", "", message},
  };
  for (const auto& c : refused) {
    for (std::string_view where : {std::string_view(kControllerSocket), kFormerController}) {
      EXPECT_EQ(Controller(a, c.Path, c.Password, c.Body, where), "000")
          << c.Path << " with " << c.Password << " at " << where;
    }
  }
  // Nor does the tenant read the password where the agent keeps it.
  for (const std::string& path : {local, paths.ControllerPasswordPath}) {
    const std::string said = RunText(AsTenant(a, {"cat", path}));
    EXPECT_NE(said.find("Permission denied"), std::string::npos) << path << ": " << said;
  }

  EXPECT_EQ(Controller(0, "/stat", password), "200");
  EXPECT_EQ(Controller(0, "/history", password), "200");
  const auto sent = Box().Submit(587, "alice@example.test", "bob@example.test", "alice-secret", "controller");
  ASSERT_TRUE(sent.Accepted) << sent;
  EXPECT_EQ(Undelivered("bob", "controller"), "");
}

// With 2 messages an hour, the third authenticated message is deferred with a 4xx; mail from
// outside has no SASL user and passes.
TEST_F(MailRealTest, RateLimitDefersTheThirdAuthenticatedMessage) {
  if (!base::LookPath("postfwd")) GTEST_SKIP() << "postfwd is not installed";
  Stack& s = TheStack();
  postfwd::Handlers rates(base::Logger::Discard(), s.Box->Runner());
  auto set = rates.SetPostfwdLimits(base::Context(), {.MsgsPerHour = 2});
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_NE(base::ReadFile("/etc/postfix/postfwd.cf")->find("rate(sasl_username/2/3600/DEFER "),
            std::string::npos);
  auto status = rates.PostfwdStatus(base::Context());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->Installed && status->Active);
  auto serving = s.Box->AwaitServing({mailtest::Service::kPostfwd});
  ASSERT_TRUE(serving) << serving.error().Message();

  for (const char* subject : {"limited-1", "limited-2"}) {
    const auto sent = Box().Submit(587, "bob@example.test", "alice@example.test", "bob-secret", subject);
    EXPECT_TRUE(sent.Accepted) << sent;
  }
  const auto third = Box().Submit(587, "bob@example.test", "alice@example.test", "bob-secret", "limited-3");
  EXPECT_FALSE(third.Accepted);
  EXPECT_NE(third.Transcript.find("450 4.7.1"), std::string::npos) << third;
  EXPECT_NE(third.Transcript.find("Rate limit exceeded"), std::string::npos) << third;

  const auto inbound =
      Box().Submit(25, "someone@elsewhere.example", "alice@example.test", "", "inbound-limited");
  EXPECT_TRUE(inbound.Accepted) << inbound;
  EXPECT_EQ(Undelivered("alice", "inbound-limited"), "");
  EXPECT_FALSE(HasMessage("alice", "limited-3"));
  // The limits are lifted for the tests after this one.
  auto lifted = rates.SetPostfwdLimits(base::Context(),
                                       {.MsgsPerHour = 100000, .MsgsPerDay = 100000, .RcptsPerHour = 100000});
  ASSERT_TRUE(lifted) << lifted.error().Message();
}

// LogShows waits for a line of the mail log that holds every one of parts.
bool LogShows(std::initializer_list<std::string_view> parts) {
  return Eventually([&] {
    const std::string text = Box().MailLogText();
    for (size_t from = 0; from < text.size();) {
      const size_t end = std::min(text.find('\n', from), text.size());
      const std::string_view line = std::string_view(text).substr(from, end - from);
      if (std::ranges::all_of(parts,
                              [&](std::string_view p) { return line.find(p) != std::string_view::npos; }))
        return true;
      from = end + 1;
    }
    return false;
  });
}

// The sendmail command's mail is its account's: tenant A's third message over a limit of two is
// held back while tenant B's goes, A cannot send as B's address, and the system's own mail is
// no tenant's.
TEST_F(MailRealTest, SendmailOfATenantCountsAgainstItsAccount) {
  if (!base::LookPath("postfwd")) GTEST_SKIP() << "postfwd is not installed";
  Stack& s = TheStack();
  postfwd::Handlers rates(base::Logger::Discard(), s.Box->Runner());
  auto set = rates.SetPostfwdLimits(base::Context(), {.MsgsPerHour = 2});
  ASSERT_TRUE(set) << set.error().Message();
  auto serving = s.Box->AwaitServing({mailtest::Service::kPostfwd});
  ASSERT_TRUE(serving) << serving.error().Message();

  const uint32_t a = s.Account->uid();
  for (const char* subject : {"local-1", "local-2"}) {
    const auto sent = Box().Sendmail(a, "alice@example.test", "bob@example.test", subject);
    ASSERT_TRUE(sent.Accepted) << sent;
    EXPECT_EQ(Undelivered("bob", subject), "");
  }
  const auto third = Box().Sendmail(a, "alice@example.test", "bob@example.test", "local-3");
  ASSERT_TRUE(third.Accepted) << third;
  EXPECT_TRUE(LogShows({"relay=vestrion-gate", "status=deferred", "Rate limit exceeded"})) << Box().Trouble();
  EXPECT_TRUE(LogShows({"sasl_username=uid:" + std::to_string(a)})) << Box().MailLogText();

  // B is held to its own count, not A's.
  const auto other = Box().Sendmail(s.Other->uid(), "carol@tenant-b.test", "bob@example.test", "local-b");
  ASSERT_TRUE(other.Accepted) << other;
  EXPECT_EQ(Undelivered("bob", "local-b"), "");
  // A may not send as B; the message bounces back to the address it named.
  const auto forged = Box().Sendmail(a, "carol@tenant-b.test", "bob@example.test", "local-forged");
  ASSERT_TRUE(forged.Accepted) << forged;
  EXPECT_TRUE(LogShows({"Sender address rejected: not owned by user uid:" + std::to_string(a)}))
      << Box().MailLogText();
  // Root's mail is the system's: no login, no tenant's limit, any sender.
  const auto system = Box().Sendmail(0, "carol@tenant-b.test", "bob@example.test", "local-root");
  ASSERT_TRUE(system.Accepted) << system;
  EXPECT_EQ(Undelivered("bob", "local-root"), "");
  EXPECT_FALSE(HasMessage("bob", "local-3"));
  EXPECT_FALSE(HasMessage("bob", "local-forged"));

  // The limits are lifted for the tests after this one.
  auto lifted = rates.SetPostfwdLimits(base::Context(),
                                       {.MsgsPerHour = 100000, .MsgsPerDay = 100000, .RcptsPerHour = 100000});
  ASSERT_TRUE(lifted) << lifted.error().Message();
}

// An address in a name below a mail domain is that domain's account's: tenant A's sendmail
// cannot send as info@sub.<B's domain>, which no mailbox or alias names, while an address below
// A's own domain stays A's. A mailbox's login sends as its own address alone, below or not.
TEST_F(MailRealTest, AddressesBelowAnAccountsDomainAreItsOwn) {
  if (!base::LookPath("postfwd")) GTEST_SKIP() << "postfwd is not installed";
  Stack& s = TheStack();
  postfwd::Handlers rates(base::Logger::Discard(), s.Box->Runner());
  auto set = rates.SetPostfwdLimits(base::Context(),
                                    {.MsgsPerHour = 100000, .MsgsPerDay = 100000, .RcptsPerHour = 100000});
  ASSERT_TRUE(set) << set.error().Message();
  auto serving = s.Box->AwaitServing({mailtest::Service::kPostfwd});
  ASSERT_TRUE(serving) << serving.error().Message();

  const std::string a = std::to_string(s.Account->uid());
  struct Case {
    std::string From;
    bool Accepted;
  };
  const std::vector<Case> cases = {
      {"info@sub.tenant-b.test", false},
      {"Info@Deep.Sub.TENANT-B.test", false},
      {"info@sub.example.test", true},
      {"info@xtenant-b.test", true},  // a look-alike is nobody's
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.From);
    const std::string subject = base::Format("below-%d", ++n);
    const auto sent = Box().Sendmail(s.Account->uid(), c.From, "bob@example.test", subject);
    ASSERT_TRUE(sent.Accepted) << sent;
    if (c.Accepted) {
      EXPECT_EQ(Undelivered("bob", subject), "");
      continue;
    }
    EXPECT_TRUE(LogShows({"<" + c.From + ">: Sender address rejected: not owned by user uid:" + a}))
        << Box().MailLogText();
    EXPECT_FALSE(HasMessage("bob", subject));
  }

  const auto submitted = Box().Submit(587, "info@sub.example.test", "bob@example.test", "alice-secret",
                                      "below-login", "alice@example.test");
  EXPECT_FALSE(submitted.Accepted) << submitted;
  EXPECT_NE(submitted.Transcript.find("Sender address rejected: not owned by user alice@example.test"),
            std::string::npos)
      << submitted;
}

// The service the gate resubmits to believes the login its client names: a tenant's process
// cannot reach it, neither by the socket nor by guessing Postfix's other ways in.
TEST_F(MailRealTest, OnlyTheGateReachesItsService) {
  const std::string socket = "/var/spool/postfix/public/vestrion-local";
  ASSERT_EQ(::access(socket.c_str(), F_OK), 0) << socket;
  const std::string id = std::to_string(TheStack().Account->uid());
  const std::string said =
      RunText({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/python3", "-c",
               "import socket, sys\n"
               "s = socket.socket(socket.AF_UNIX)\n"
               "try:\n"
               "    s.connect(sys.argv[1]); print('connected', s.recv(100))\n"
               "except OSError as e:\n"
               "    print('refused', e.errno)\n",
               socket});
  EXPECT_EQ(base::Trim(said), "refused 13") << said;
}

// ConnectAs tries to connect to target ("tcp:<port>" on loopback or a unix socket's path) as
// uid with no other groups: "connected", or "refused <errno>".
std::string ConnectAs(uint32_t uid, const std::string& target) {
  const std::string id = std::to_string(uid);
  return std::string(base::Trim(
      RunText({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/python3", "-c",
               "import socket, sys\n"
               "t = sys.argv[1]\n"
               "try:\n"
               "    if t.startswith('tcp:'):\n"
               "        socket.create_connection(('127.0.0.1', int(t[4:])), timeout=10)\n"
               "    else:\n"
               "        socket.socket(socket.AF_UNIX).connect(t)\n"
               "    print('connected')\n"
               "except OSError as e:\n"
               "    print('refused', e.errno)\n",
               target})));
}

// The rate limits' service counts whatever login a request names, so a tenant that reached it
// could spend another account's limit; Dovecot's LMTP delivers to any mailbox for whoever
// connects. An install of an earlier agent had postfwd on 127.0.0.1:10040, open to every
// tenant: the agent's start moves it onto its socket, which no tenant reaches, nor postfwd's
// cache or the delivery services, while Postfix still asks it for every submission.
TEST_F(MailRealTest, TenantsReachNeitherThePolicyServiceNorDelivery) {
  if (!base::LookPath("postfwd")) GTEST_SKIP() << "postfwd is not installed";
  Stack& s = TheStack();
  const uint32_t a = s.Account->uid();
  ASSERT_TRUE(
      base::WriteFileAtomic("/etc/default/postfwd",
                            "CONF=/etc/postfix/postfwd.cf\nINET=127.0.0.1\nPORT=10040\nRUNAS=\"postfw\"\n"
                            "ARGS=\"--summary=600 --cache=600 --cache-rdomain-only --cache-no-size\"\n"));
  ASSERT_TRUE(base::WriteFileAtomic(
      "/etc/postfix/postfwd.cf",
      postfwd::RenderConf({.MsgsPerHour = 100000, .MsgsPerDay = 100000, .RcptsPerHour = 100000}, true)));
  auto started = s.Box->Runner().Run(base::Context(), {.Argv = {"systemctl", "restart", "postfwd"}});
  ASSERT_TRUE(started && started->Success()) << (started ? started->Combined : started.error().Message());
  ASSERT_TRUE(s.Mail->manager().EnsureRatePolicy(base::Context(), postfwd::kFormerPolicyAddresses[0]));
  ASSERT_TRUE(Eventually([&] { return ConnectAs(a, "tcp:10040") == "connected"; }))
      << "the earlier install's postfwd did not listen";

  postfwd::Handlers rates(base::Logger::Discard(), s.Box->Runner());
  rates.Start(base::Context());
  EXPECT_NE(base::ReadFile("/etc/postfix/main.cf")->find("check_policy_service unix:postfwd/postfwd.sock"),
            std::string::npos);
  auto serving = s.Box->AwaitServing({mailtest::Service::kPostfwd});
  ASSERT_TRUE(serving) << serving.error().Message();

  const struct {
    std::string Target;
    std::string Want;
  } cases[] = {
      {"tcp:10040", "refused 111"},
      {"/var/spool/postfix/postfwd/postfwd.sock", "refused 13"},
      {"/var/spool/postfix/postfwd/cache.sock", "refused 13"},
      {"/run/dovecot/lmtp", "refused 13"},
      {"/var/spool/postfix/private/dovecot-lmtp", "refused 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectAs(a, c.Target), c.Want) << c.Target;

  const auto sent =
      Box().Submit(587, "alice@example.test", "bob@example.test", "alice-secret", "policy-socket");
  ASSERT_TRUE(sent.Accepted) << sent;
  EXPECT_EQ(Undelivered("bob", "policy-socket"), "");
}

// ScannedBy tells whether rspamd's log, past its first skip bytes, holds the milter's scan of a
// message for rcpt.
bool ScannedBy(size_t skip, const std::string& rcpt) {
  const std::string log = base::ReadFile("/var/log/rspamd/rspamd.log").value_or("");
  if (log.size() <= skip) return false;
  std::istringstream lines(log.substr(skip));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(rspamd_proxy)") != std::string::npos &&
        line.find("rspamd_task_write_log") != std::string::npos &&
        line.find("<" + rcpt + ">") != std::string::npos)
      return true;
  }
  return false;
}

// rspamd's stock loopback ports are open to every local process: an account that took the
// milter's (11332) while rspamd restarted received all mail, and one holding any of them (the
// scanner's 11333, the controller's 11334) kept rspamd from starting at all. An install of an
// earlier agent had the milter and the controller there: the agent's start moves every worker
// onto a unix socket and Postfix onto the milter's. With an account holding all three former
// ports, rspamd restarts and serves, mail passes through its milter, and the account gets
// nothing, and can neither reach nor take the sockets.
TEST_F(MailRealTest, AnAccountHoldingRspamdsFormerPortsGetsNothing) {
  if (!base::LookPath("rspamd")) GTEST_SKIP() << "rspamd is not installed";
  Stack& s = TheStack();
  const uint32_t a = s.Account->uid();
  rspamd::Handlers spam(base::Logger::Discard(), s.Box->Runner());
  auto installed = spam.InstallRspamd(base::Context(), {});
  ASSERT_TRUE(installed) << installed.error().Message();
  const rspamd::Paths& paths = spam.manager().paths();
  const std::string password(base::Trim(base::ReadFile(paths.ControllerPasswordPath).value_or("")));
  // The files as the earlier agent left them: the milter and the controller on loopback, the
  // scanner on its stock port, and Postfix handing mail to the milter's port.
  constexpr std::string_view kMarker = "# Managed by vestrion-agent. Do not edit by hand.\n";
  ASSERT_TRUE(base::WriteFileAtomic(paths.LocalConfDir + "/worker-proxy.inc",
                                    base::Format("%smilter = yes;\ntimeout = 120s;\nupstream \"local\" {\n"
                                                 "  default = yes;\n  self_scan = yes;\n}\n"
                                                 "bind_socket = \"127.0.0.1:11332\";\n",
                                                 kMarker)));
  std::filesystem::remove(paths.LocalConfDir + "/worker-normal.inc");
  ASSERT_TRUE(base::WriteFileAtomic(paths.LocalConfDir + "/worker-controller.inc",
                                    base::Format("%sbind_socket = \"127.0.0.1:11334\";\npassword = \"%s\";\n"
                                                 "enable_password = \"%s\";\n",
                                                 kMarker, password, password),
                                    {.Mode = 0640}));
  const std::array<std::string_view, 1> current = {rspamd::kMilterAddress};
  ASSERT_TRUE(s.Mail->manager().EnsureMilter(rspamd::kFormerMilterAddresses[0], current));

  std::vector<testutil::TenantSocket> held;
  for (std::string_view port : {"11332", "11333", "11334"}) {
    auto bound = testutil::TenantSocket::Bind(a, "127.0.0.1:" + std::string(port));
    ASSERT_TRUE(bound) << bound.error().Message();
    held.push_back(std::move(*bound));
  }
  const size_t log_size = base::ReadFile("/var/log/rspamd/rspamd.log").value_or("").size();
  spam.Start(base::Context());
  const std::string main_cf = base::ReadFile("/etc/postfix/main.cf").value_or("");
  EXPECT_NE(main_cf.find(rspamd::kMilterAddress), std::string::npos) << main_cf;
  EXPECT_EQ(main_cf.find(rspamd::kFormerMilterAddresses[0]), std::string::npos) << main_cf;
  auto serving = s.Box->AwaitServing({mailtest::Service::kRspamd}, std::chrono::seconds(180));
  ASSERT_TRUE(serving) << serving.error().Message() << "\nrspamd's log:\n"
                       << base::ReadFile("/var/log/rspamd/rspamd.log").value_or("");
  ASSERT_TRUE(RspamdServes()) << base::ReadFile("/var/log/rspamd/rspamd.log").value_or("");

  const auto sent = Box().Submit(587, "alice@example.test", "bob@example.test", "alice-secret", "held-ports");
  ASSERT_TRUE(sent.Accepted) << sent;
  EXPECT_EQ(Undelivered("bob", "held-ports"), "");
  EXPECT_TRUE(Eventually([&] { return ScannedBy(log_size, "bob@example.test"); }, std::chrono::seconds(30)))
      << "the milter did not scan the message:\n"
      << base::ReadFile("/var/log/rspamd/rspamd.log").value_or("").substr(log_size);

  for (testutil::TenantSocket& socket : held) EXPECT_EQ(socket.Received(), "");
  const std::string milter = paths.SocketDir + "/milter.sock";
  for (const std::string& path : {milter, paths.RunDir + "/normal.sock", kControllerSocket}) {
    EXPECT_EQ(ConnectAs(a, path), "refused 13") << path;
  }
  for (const std::string& dir : {paths.SocketDir, paths.RunDir}) {
    auto taken = testutil::TenantSocket::Bind(a, dir + "/taken.sock");
    ASSERT_FALSE(taken) << "an account made a socket in " << dir;
    EXPECT_EQ(base::ErrnoOf(taken.error()), EACCES) << taken.error().Message();
  }
}

// SignedFor tells whether the message with subject in the mailbox carries a signature of domain.
bool SignedFor(const std::string& local, const std::string& subject, std::string_view domain) {
  const auto path = Delivered(local, subject);
  if (!path) return false;
  return base::ReadFile(*path).value_or("").find(base::Format("d=%s;", domain)) != std::string::npos;
}

// A process on the host reaches port 25 as anyone does, and its mail is signed for no domain:
// tenant A cannot have B's key sign a message in B's name. Logins, and the sendmail command's
// mail that the gate logs in, are signed.
TEST_F(MailRealTest, MailIsSignedForLoginsNotForTheHostsAddress) {
  Stack& s = TheStack();
  auto key = s.Mail->EnsureDKIMKey(base::Context(), {.Domain = std::string(kOtherDomain)});
  ASSERT_TRUE(key) << key.error().Message();
  // OpenDKIM reloads its tables: B's own mail is signed once the new key is in force.
  bool signed_b = false;
  for (int i = 0; i < 20 && !signed_b; ++i) {
    const std::string subject = base::Format("dkim-b-%d", i);
    const auto sent = Box().Sendmail(s.Other->uid(), "carol@tenant-b.test", "bob@example.test", subject);
    ASSERT_TRUE(sent.Accepted) << sent;
    signed_b = SignedFor("bob", subject, kOtherDomain);
  }
  ASSERT_TRUE(signed_b) << Box().Trouble();
  const auto forged = Box().SubmitFromHost(25, "carol@tenant-b.test", "carol@tenant-b.test", "forged-b");
  ASSERT_TRUE(forged.Accepted) << forged;
  ASSERT_EQ(Undelivered("carol", "forged-b"), "");
  EXPECT_FALSE(SignedFor("carol", "forged-b", kOtherDomain));
  const auto login = Box().Submit(587, "carol@tenant-b.test", "bob@example.test", "carol-secret", "login-b");
  ASSERT_TRUE(login.Accepted) << login;
  EXPECT_TRUE(SignedFor("bob", "login-b", kOtherDomain));
}

// InstallWebmail installs Roundcube on the shared stack once (the package is the host's) and
// gives the master password, or skips the test.
std::string InstallWebmail() {
  static std::string password;
  if (!password.empty()) return password;
  Stack& s = TheStack();
  mailtest::NoPackageInstalls runner(s.Box->Runner());
  roundcube::Handlers webmail(base::Logger::Discard(), runner);
  auto installed = webmail.InstallRoundcube(base::Context(), {.ServerHostname = "mail.example.test"});
  EXPECT_TRUE(installed) << installed.error().Message();
  if (!installed) return {};
  EXPECT_EQ(installed->URL, "https://mail.example.test/webmail/");
  EXPECT_NE(base::ReadFile("/etc/roundcube/config.inc.php")->find(roundcube::IncludeLine("/etc/roundcube")),
            std::string::npos);
  auto master = webmail.RoundcubeMasterPass(base::Context(), {});
  EXPECT_TRUE(master) << master.error().Message();
  if (master) password = master->Password;
  return password;
}

// A mailbox moved from another panel keeps its password: each hash form those panels store
// verifies in the form the conversion gives it, and the hash of a mailbox that came without a
// password verifies nothing.
TEST_F(MailRealTest, MovedMailboxesKeepTheirPasswords) {
  struct Case {
    std::string Local, Hash, Scheme;
  };
  const std::vector<Case> cases = {
      {"moved-sha512",
       "$6$movedsalt$e0GlOuHOq0Q1Q85J86vo.dptOQJRk6.VSYdyMmn6nriqRZEIOeMZf5zJLn4fTO.L9Lk5eNawU5ZqqzlLIVc021",
       "SHA512-CRYPT"},
      {"moved-sha256", "$5$movedsalt$XwhKS6ecxZsbxyvnIYULUS6NBLgEShsbcfwIwCH.Z54", "SHA256-CRYPT"},
      {"moved-md5", "$1$movedsa$UZMojL5T986vfSFKjc7q41", "MD5-CRYPT"},
      {"moved-bcrypt", "$2y$05$DJEGs36E5nwfXha2DvDbeOPsUABUXD8LAEiaw8sSun/FM4r.qbXSG", "BCRYPT"},
      {"moved-braced", "{BCRYPT}$2y$05$DJEGs36E5nwfXha2DvDbeOPsUABUXD8LAEiaw8sSun/FM4r.qbXSG", "BCRYPT"},
  };
  Stack& s = TheStack();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Local);
    ASSERT_TRUE(s.DB->AddMailbox(s.DomainID, c.Local, importparse::MailServerHash(c.Hash, c.Scheme, true)));
    ASSERT_TRUE(s.Mail->CreateMailbox(
        base::Context(), {.UID = s.Account->uid(), .Domain = std::string(kDomain), .LocalPart = c.Local}));
    EXPECT_EQ(mailtest::IMAPLogin("127.0.0.2", c.Local + "@example.test", "moved-secret"), "OK");
  }
  // Refused logins slow the next ones from their address: these come from one of their own.
  ASSERT_TRUE(s.DB->AddMailbox(s.DomainID, "moved-locked", std::string(importparse::kLockedMailboxHash)));
  for (const char* password : {"!", ""}) {
    EXPECT_TRUE(
        mailtest::IMAPLogin("127.0.0.9", "moved-locked@example.test", password).starts_with("refused"))
        << password;
  }
}

// The webmail's master user opens a mailbox from the host itself, and from nowhere else.
TEST_F(MailRealTest, MasterUserLogsInFromLoopbackOnly) {
  if (auto why = mailtest::WebmailUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string password = InstallWebmail();
  ASSERT_EQ(password.size(), 64U);
  const std::string user = "alice@example.test*vestrion-master";
  EXPECT_EQ(mailtest::IMAPLogin("127.0.0.1", user, password), "OK");
  EXPECT_TRUE(mailtest::IMAPLogin("127.0.0.2", user, password).starts_with("refused"))
      << "from another address";
  EXPECT_TRUE(mailtest::IMAPLogin("127.0.0.1", user, "wrong").starts_with("refused"));
  // The mailbox's own login is untouched.
  EXPECT_EQ(mailtest::IMAPLogin("127.0.0.2", "alice@example.test", "alice-secret"), "OK");
  // The webmail sends as the signed-in mailbox: the login is the mailbox's, not another's.
  const auto sent =
      Box().Submit(587, "alice@example.test", "bob@example.test", password, "webmail-send", user);
  EXPECT_TRUE(sent.Accepted) << sent;
  const auto other =
      Box().Submit(587, "bob@example.test", "alice@example.test", password, "webmail-other", user);
  EXPECT_FALSE(other.Accepted) << other;
}

// Curl asks nginx's TLS port for the mail host's url with the cookie jar; the head and body.
std::string Curl(const std::string& jar, const std::string& url, const std::string& form = {}) {
  std::vector<std::string> argv = {"curl",       "-sS", "-i",        "-k",
                                   "--max-time", "30",  "-c",        jar,
                                   "-b",         jar,   "--resolve", "mail.example.test:443:127.0.0.1"};
  if (!form.empty()) {
    argv.emplace_back("--data-raw");
    argv.push_back(form);
  }
  argv.push_back("https://mail.example.test" + url);
  return RunText(argv);
}

std::string FormEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_') {
      out += c;
    } else {
      out += base::Format("%%%02X", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Roundcube on the real PHP-FPM behind nginx with the rendered snippet: the master login opens
// the mailbox's inbox through the webmail, as the panel's sign-on does it.
TEST_F(MailRealTest, WebmailOpensTheMailboxAsTheMasterUser) {
  if (auto why = mailtest::WebmailUnavailable(); !why.empty()) GTEST_SKIP() << why;
  Stack& s = TheStack();
  const std::string password = InstallWebmail();
  ASSERT_EQ(password.size(), 64U);
  auto services = mailtest::ServeWebmail(*s.Box);
  ASSERT_TRUE(services) << services.error().Message();

  const std::string jar = s.Box->Scratch("webmail.cookies");
  const std::string page = Curl(jar, "/webmail/");
  const size_t at = page.find("name=\"_token\" value=\"");
  ASSERT_NE(at, std::string::npos) << page << base::ReadFile("/var/log/roundcube/errors.log").value_or("")
                                   << base::ReadFile("/var/log/nginx/error.log").value_or("")
                                   << RunText({"ls", "-la", "/var/lib/vestrion/roundcube", "/var/log"});
  const size_t begin = at + std::string_view("name=\"_token\" value=\"").size();
  const std::string token = page.substr(begin, page.find('"', begin) - begin);
  const std::string login =
      Curl(jar, "/webmail/?_task=login",
           "_token=" + token + "&_task=login&_action=login&_timezone=UTC&_url=&_user=" +
               FormEscape("alice@example.test*vestrion-master") + "&_pass=" + FormEscape(password));
  EXPECT_TRUE(login.starts_with("HTTP/1.1 302")) << login;
  EXPECT_NE(login.find("_task=mail"), std::string::npos) << login;
  const std::string inbox = Curl(jar, "/webmail/?_task=mail&_mbox=INBOX");
  EXPECT_TRUE(inbox.starts_with("HTTP/1.1 200")) << inbox.substr(0, 400);
  EXPECT_NE(inbox.find("\"task\":\"mail\""), std::string::npos) << inbox.substr(0, 2000);
  EXPECT_NE(inbox.find("\"mailbox\":\"INBOX\""), std::string::npos);
}

// PipelineStep gives testdata/pipeline_bench.py's "messages/s" line for one step of the mail
// pipeline or the whole of it.
std::string PipelineStep(std::vector<std::string> args) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   std::string(VESTRION_MAIL_TESTDATA) + "/pipeline_bench.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ExecRunner runner({"LC_ALL=C"});
  auto r = runner.Run(base::Context(), {.Argv = std::move(argv)});
  if (!r) return r.error().Message();
  return std::string(base::Trim(r->Combined));
}

// Rate is the messages per second of a PipelineStep line, 0 when it has none.
double Rate(const std::string& line) {
  const size_t at = line.find("messages: ");
  return at == std::string::npos ? 0 : std::strtod(line.c_str() + at + 10, nullptr);
}

// Throughput gives "messages/s and median submit-to-Maildir seconds" of n authenticated
// submissions on one connection, each timed from its submission to its file's arrival in new/.
std::string Throughput(int n, const std::string& tag) {
  return PipelineStep({"submit", std::to_string(n), tag, Mailbox("bob")});
}

// InForce submits probe messages until one arrives signed (or unsigned, as wanted): Postfix's
// processes from before a reload may take a message or two with the old configuration.
base::Result<void> InForce(bool want_signed) {
  static int probes = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string subject = base::Format("probe-%d", ++probes);
    const auto sent = Box().Submit(587, "alice@example.test", "bob@example.test", "alice-secret", subject);
    if (!sent.Accepted) return base::Errorf("probe refused: %s\n%s", sent.Transcript, sent.Trouble);
    auto path = Delivered("bob", subject);
    if (!path) return path.error();
    const bool is_signed = base::ReadFile(*path).value_or("").find("DKIM-Signature:") != std::string::npos;
    if (is_signed == want_signed) return {};
  }
  return base::Errorf("no probe arrived %s\nmail log:\n%s", want_signed ? "signed" : "unsigned",
                      Box().Trouble());
}

base::Result<void> Postfix(std::vector<std::string> argv) {
  base::ExecRunner runner({"LC_ALL=C"});
  auto r = runner.Run(base::Context(), {.Argv = std::move(argv)});
  if (!r) return r.error();
  if (base::Error err = r->ExitErr()) return base::CommandError("postfix", err, r->Combined);
  return {};
}

// Figures for the record, not a timed test: run by hand with VESTRION_MAIL_BENCH=1.
TEST_F(MailRealTest, ThroughputWithAndWithoutSigning) {
  if (std::getenv("VESTRION_MAIL_BENCH") == nullptr) GTEST_SKIP() << "set VESTRION_MAIL_BENCH=1 to measure";
  ASSERT_TRUE(Postfix({"postconf", "-X", "smtpd_milters", "non_smtpd_milters"}));
  ASSERT_TRUE(Postfix({"postfix", "reload"}));
  auto unsigned_ = InForce(false);
  ASSERT_TRUE(unsigned_) << unsigned_.error().Message();
  const std::string plain = Throughput(500, "plain");
  ASSERT_TRUE(TheStack().Mail->manager().EnsureMilters({std::string(opendkim::kMilterAddress)}));
  ASSERT_TRUE(Postfix({"postfix", "reload"}));
  auto signed_ = InForce(true);
  ASSERT_TRUE(signed_) << signed_.error().Message();
  const std::string signing = Throughput(500, "signed");
  std::printf("without OpenDKIM: %s\nwith OpenDKIM:    %s\n", plain.c_str(), signing.c_str());
  EXPECT_NE(plain.find("messages/s"), std::string::npos) << plain;
  EXPECT_NE(signing.find("messages/s"), std::string::npos) << signing;
}

// Figures for the record, by hand with VESTRION_MAIL_BENCH=1: Postfix signing through OpenDKIM
// over its unix socket against over TCP on loopback, as earlier installs wired it, in one run,
// twice each in turn. The install after each TCP leg is the one a host wired over TCP gets.
TEST_F(MailRealTest, ThroughputOverTheSocketAndOverTCP) {
  if (std::getenv("VESTRION_MAIL_BENCH") == nullptr) GTEST_SKIP() << "set VESTRION_MAIL_BENCH=1 to measure";
  Stack& s = TheStack();
  // rspamd and postfwd, where an earlier test wired them, would weigh on both legs.
  ASSERT_TRUE(Postfix({"postconf", "-X", "smtpd_end_of_data_restrictions"}));
  ASSERT_TRUE(Postfix({"postconf", "-e", "smtpd_milters=" + std::string(opendkim::kMilterAddress),
                       "non_smtpd_milters=" + std::string(opendkim::kMilterAddress)}));
  std::string figures;
  for (int round = 1; round <= 2; ++round) {
    const std::string conf = *base::ReadFile("/etc/opendkim.conf");
    const std::string tcp = "inet:8891@localhost";
    std::string over_tcp = conf;
    over_tcp.replace(over_tcp.find(opendkim::kSocket), opendkim::kSocket.size(), tcp);
    ASSERT_TRUE(base::WriteFileAtomic("/etc/opendkim.conf", over_tcp));
    ASSERT_TRUE(s.Box->Runner().Run(base::Context(), {.Argv = {"systemctl", "restart", "opendkim"}}));
    ASSERT_TRUE(Postfix(
        {"postconf", "-e", "smtpd_milters=inet:localhost:8891", "non_smtpd_milters=inet:localhost:8891"}));
    ASSERT_TRUE(Postfix({"postfix", "reload"}));
    auto on_tcp = InForce(true);
    ASSERT_TRUE(on_tcp) << on_tcp.error().Message();
    figures +=
        base::Format("round %d, TCP:         %s\n", round, Throughput(300, base::Format("tcp%d", round)));

    auto installed = s.DKIM->InstallOpenDKIM(base::Context(), {});
    ASSERT_TRUE(installed) << installed.error().Message();
    EXPECT_NE(base::ReadFile("/etc/postfix/main.cf")->find("smtpd_milters = unix:opendkim/opendkim.sock\n"),
              std::string::npos);
    auto serving = s.Box->AwaitServing({mailtest::Service::kOpenDKIM});
    ASSERT_TRUE(serving) << serving.error().Message();
    auto on_socket = InForce(true);
    ASSERT_TRUE(on_socket) << on_socket.error().Message();
    figures +=
        base::Format("round %d, unix socket: %s\n", round, Throughput(300, base::Format("unix%d", round)));
  }
  std::printf("Postfix signing through OpenDKIM:\n%s", figures.c_str());
  EXPECT_EQ(figures.find("only"), std::string::npos) << figures;
}

// Figures for the record, by hand with VESTRION_MAIL_BENCH=1: the plain stack against the one
// whose messages pass rspamd's milter and postfwd's end-of-data policy, in one run.
TEST_F(MailRealTest, ThroughputWithAndWithoutSpamFilterAndRateLimits) {
  if (std::getenv("VESTRION_MAIL_BENCH") == nullptr) GTEST_SKIP() << "set VESTRION_MAIL_BENCH=1 to measure";
  if (!base::LookPath("rspamd") || !base::LookPath("postfwd")) GTEST_SKIP() << "rspamd or postfwd missing";
  Stack& s = TheStack();
  rspamd::Handlers spam(base::Logger::Discard(), s.Box->Runner());
  ASSERT_TRUE(spam.InstallRspamd(base::Context(), {}));
  postfwd::Handlers rates(base::Logger::Discard(), s.Box->Runner());
  ASSERT_TRUE(rates.SetPostfwdLimits(base::Context(),
                                     {.MsgsPerHour = 100000, .MsgsPerDay = 100000, .RcptsPerHour = 100000}));
  ASSERT_TRUE(RspamdServes());
  ASSERT_TRUE(
      Postfix({"postconf", "-X", "smtpd_milters", "non_smtpd_milters", "smtpd_end_of_data_restrictions"}));
  ASSERT_TRUE(Postfix({"postfix", "reload"}));
  auto bare = InForce(false);
  ASSERT_TRUE(bare) << bare.error().Message();
  const std::string plain = Throughput(500, "bare");
  ASSERT_TRUE(s.Mail->manager().EnsureMilters({std::string(rspamd::kMilterAddress)}));
  ASSERT_TRUE(s.Mail->manager().EnsureRatePolicy(base::Context(), postfwd::kPolicyAddress));
  ASSERT_TRUE(Postfix({"postfix", "reload"}));
  auto serving = s.Box->AwaitServing({mailtest::Service::kRspamd, mailtest::Service::kPostfwd});
  ASSERT_TRUE(serving) << serving.error().Message();
  auto through = InForce(false);
  ASSERT_TRUE(through) << through.error().Message();
  const std::string filtered = Throughput(500, "filtered");
  std::printf("plain stack:             %s\nwith rspamd and postfwd: %s\n", plain.c_str(), filtered.c_str());
  EXPECT_NE(plain.find("messages/s"), std::string::npos) << plain;
  EXPECT_NE(filtered.find("messages/s"), std::string::npos) << filtered;
}

// SendmailThroughput gives "messages/s and median submit-to-Maildir seconds" of n messages that
// tenant A hands to the sendmail command one after another, each timed from its submission to
// its file's arrival in bob's new/.
std::string SendmailThroughput(int n, const std::string& tag) {
  static constexpr std::string_view kScript = R"(
import os, statistics, subprocess, sys, time
n, tag, maildir, uid = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
sent = {}
t0 = time.time()
for i in range(n):
    subject = '%s-%d' % (tag, i)
    sent[subject] = time.time()
    subprocess.run(['setpriv', '--reuid=' + uid, '--regid=' + uid, '--clear-groups', '/usr/sbin/sendmail',
                    '-i', '-f', 'alice@example.test', '--', 'bob@example.test'], check=True,
                   input=('From: alice@example.test\nTo: bob@example.test\nSubject: %s\n\nbody %d\n'
                          % (subject, i)).encode())
arrived, seen = {}, set()
deadline = time.time() + 300
while len(arrived) < n and time.time() < deadline:
    for name in os.listdir(maildir + '/new'):
        path = maildir + '/new/' + name
        if path in seen:
            continue
        seen.add(path)
        for line in open(path, errors='replace'):
            if line.startswith('Subject: ' + tag + '-'):
                arrived[line.split(' ', 1)[1].strip()] = os.stat(path).st_ctime
                break
    time.sleep(0.02)
if len(arrived) < n:
    print('only %d of %d arrived' % (len(arrived), n)); sys.exit(1)
elapsed = max(arrived.values()) - t0
median = statistics.median(arrived[k] - sent[k] for k in arrived)
print('%d messages: %.1f messages/s, median submit-to-Maildir %.3f s' % (n, n / elapsed, median))
)";
  base::ExecRunner runner({"LC_ALL=C"});
  auto r =
      runner.Run(base::Context(), {.Argv = {"/usr/bin/python3", "-c", std::string(kScript), std::to_string(n),
                                            tag, Mailbox("bob"), std::to_string(TheStack().Account->uid())}});
  if (!r) return r.error().Message();
  return std::string(base::Trim(r->Combined));
}

// Figures for the record, by hand with VESTRION_MAIL_BENCH=1: the sendmail command's mail
// straight to delivery, as before the gate, against through the gate, in one run, twice each in
// turn. Pickup polls the maildrop only when postdrop wakes it, so both legs pay the same.
TEST_F(MailRealTest, ThroughputOfTheSendmailCommandWithAndWithoutTheGate) {
  if (std::getenv("VESTRION_MAIL_BENCH") == nullptr) GTEST_SKIP() << "set VESTRION_MAIL_BENCH=1 to measure";
  std::string figures;
  for (int round = 1; round <= 2; ++round) {
    ASSERT_TRUE(
        Postfix({"postconf", "-PX", "pickup/unix/content_filter", "pickup/unix/receive_override_options"}));
    ASSERT_TRUE(Postfix({"postfix", "reload"}));
    figures += base::Format("round %d, straight:     %s\n", round,
                            SendmailThroughput(200, base::Format("straight%d", round)));
    ASSERT_TRUE(Postfix(
        {"postconf", "-P", "pickup/unix/content_filter=vestrion-gate:local",
         "pickup/unix/receive_override_options=no_address_mappings,no_header_body_checks,no_milters"}));
    ASSERT_TRUE(Postfix({"postfix", "reload"}));
    figures += base::Format("round %d, through gate: %s\n", round,
                            SendmailThroughput(200, base::Format("gated%d", round)));
  }
  std::printf("The sendmail command's mail:\n%s", figures.c_str());
  EXPECT_EQ(figures.find("only"), std::string::npos) << figures;
}

// Figures for the record, by hand with VESTRION_MAIL_BENCH=1: each step a signed, filtered and
// rate-counted submission passes, alone on one connection as Postfix holds it (postfwd's
// end-of-data policy, rspamd's and OpenDKIM's milters, Dovecot's LMTP delivery), against the
// whole pipeline on one authenticated connection, with and without the milters and policy, and
// the whole pipeline on four connections at once, in one run, twice each in turn.
TEST_F(MailRealTest, ThroughputOfEachStepAndOfThePipeline) {
  if (std::getenv("VESTRION_MAIL_BENCH") == nullptr) GTEST_SKIP() << "set VESTRION_MAIL_BENCH=1 to measure";
  if (!base::LookPath("rspamd") || !base::LookPath("postfwd")) GTEST_SKIP() << "rspamd or postfwd missing";
  Stack& s = TheStack();
  rspamd::Handlers spam(base::Logger::Discard(), s.Box->Runner());
  ASSERT_TRUE(spam.InstallRspamd(base::Context(), {}));
  postfwd::Handlers rates(base::Logger::Discard(), s.Box->Runner());
  ASSERT_TRUE(rates.SetPostfwdLimits(base::Context(),
                                     {.MsgsPerHour = 100000, .MsgsPerDay = 100000, .RcptsPerHour = 100000}));
  ASSERT_TRUE(RspamdServes());
  auto serving = s.Box->AwaitServing(
      {mailtest::Service::kRspamd, mailtest::Service::kPostfwd, mailtest::Service::kOpenDKIM});
  ASSERT_TRUE(serving) << serving.error().Message();
  // wire puts the milters and the policy service given into main.cf, and none else.
  const auto wire = [&](std::vector<std::string> milters, bool policy) {
    ASSERT_TRUE(
        Postfix({"postconf", "-X", "smtpd_milters", "non_smtpd_milters", "smtpd_end_of_data_restrictions"}));
    const bool signing = std::ranges::find(milters, std::string(opendkim::kMilterAddress)) != milters.end();
    if (!milters.empty()) {
      ASSERT_TRUE(s.Mail->manager().EnsureMilters(milters));
    }
    if (policy) {
      ASSERT_TRUE(s.Mail->manager().EnsureRatePolicy(base::Context(), postfwd::kPolicyAddress));
    }
    ASSERT_TRUE(Postfix({"postfix", "reload"}));
    auto in_force = InForce(signing);
    ASSERT_TRUE(in_force) << in_force.error().Message();
  };
  const std::string spam_milter(rspamd::kMilterAddress);
  const std::string dkim_milter(opendkim::kMilterAddress);
  const std::string n = "300";
  const std::string spool = "/var/spool/postfix/";
  std::string figures;
  for (int round = 1; round <= 2; ++round) {
    std::vector<std::pair<std::string, double>> steps;
    const auto line = [&](std::string_view what, const std::string& result) {
      figures += base::Format("round %d, %-37s %s\n", round, what, result);
      return Rate(result);
    };
    const auto step = [&](std::string_view what, std::vector<std::string> args) {
      steps.emplace_back(what, line(base::Format("%s alone:", what), PipelineStep(std::move(args))));
    };
    const auto pipeline = [&](std::string_view what, std::string_view tag,
                              std::string_view connections = "1") {
      return line(what, PipelineStep({"submit", n, base::Format("%s%d", tag, round), Mailbox("bob"),
                                      std::string(connections)}));
    };
    step("postfwd policy", {"policy", n, spool + "postfwd/postfwd.sock", "bench@example.test"});
    step("rspamd milter", {"milter", n, spool + "rspamd/milter.sock"});
    step("OpenDKIM milter", {"milter", n, spool + "opendkim/opendkim.sock"});
    step("Dovecot LMTP", {"lmtp", n, spool + "private/dovecot-lmtp", "bob@example.test", Mailbox("bob")});
    wire({}, false);
    pipeline("pipeline, Postfix alone:", "bare");
    wire({}, true);
    pipeline("pipeline, with postfwd:", "policy");
    wire({spam_milter}, false);
    pipeline("pipeline, with rspamd:", "spam");
    wire({dkim_milter}, false);
    pipeline("pipeline, with OpenDKIM:", "dkim");
    wire({dkim_milter, spam_milter}, true);
    const double whole = pipeline("pipeline, signed, filtered, counted:", "whole");
    // Whether the steps overlap across messages when several connections submit at once.
    const double whole4 = pipeline("the same on 4 connections at once:", "four", "4");
    const auto slowest = std::ranges::min_element(steps, {}, &std::pair<std::string, double>::second);
    figures += base::Format(
        "round %d, slowest step %s; it runs %.2fx the whole pipeline's rate (%.2fx on 4 connections)\n",
        round, slowest->first, whole > 0 ? slowest->second / whole : 0.0,
        whole4 > 0 ? slowest->second / whole4 : 0.0);
  }
  std::printf("Each step alone and the whole pipeline, on one connection:\n%s", figures.c_str());
  EXPECT_EQ(figures.find("only"), std::string::npos) << figures;
}

}  // namespace
}  // namespace vestrion::agent::mail
