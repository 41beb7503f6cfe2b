// End to end, as root: the mail routes with the agent's mail groups served on a unix socket, on
// real Postfix, Dovecot and OpenDKIM in the mail test sandbox, reading the panel database that
// the routes write at its production path. A mail domain and two mailboxes made through the API
// take a message submitted on 587 into the second Maildir as the account's file, signed with
// the key whose TXT record the agent gave; a reinstall keeps signing; a suspended account's
// addresses take no mail until the suspension is lifted. The webmail sign-on, on the real
// Roundcube on PHP-FPM behind nginx on the webmail's own socket, hands the browser a session on
// the mailbox's inbox once; the master user it signs in with is refused from elsewhere, and a
// site that holds the mail host name gets nothing of a sign-on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/groups/mail/mail.h"
#include "agent/groups/roundcube/roundcube.h"
#include "agent/server/rpc/rpc.h"
#include "agent/testing/mailtest/mailtest.h"
#include "panel/internal/api/mail/records.h"
#include "panel/internal/api/mail/webmail.h"
#include "panel/internal/store/settings.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "panel/internal/testing/apitest/e2e_testing.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/runner.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages_mail.h"
#include "pkg/rpc/messages_roundcube.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::api::mail {
namespace {

namespace fs = std::filesystem;
namespace mailtest = agent::mailtest;

constexpr std::string_view kDomain = "example.test";
// What a signed message passes on its way from submission to the Maildir.
constexpr std::initializer_list<mailtest::Service> kSigningStack = {
    mailtest::Service::kSMTP, mailtest::Service::kSubmission, mailtest::Service::kCleanup,
    mailtest::Service::kAuth, mailtest::Service::kLMTP,       mailtest::Service::kOpenDKIM};

// The sandbox and its services live once per binary: starting them is most of the cost.
struct Host {
  std::unique_ptr<mailtest::Sandbox> Box;
  std::unique_ptr<agent::webtest::Account> Account;
  std::string Skip;
};

Host& TheHost() {
  static Host host;
  return host;
}

std::string MaildirNew(uint32_t uid, const std::string& local) {
  return base::Format("/home/u%d/Maildir/%s/%s/new", uid, kDomain, local);
}

class MailE2ETest : public apitest::APITest {
 protected:
  static void SetUpTestSuite() {
    Host& h = TheHost();
    auto box = mailtest::Sandbox::Enter();
    if (!box) {
      h.Skip = box.error().Message();
      return;
    }
    h.Box = std::move(*box);
    auto account = agent::webtest::Account::Make(h.Box->Web());
    if (!account) {
      h.Skip = account.error().Message();
      return;
    }
    h.Account = std::move(*account);
  }

  static void TearDownTestSuite() {
    TheHost().Account.reset();
    TheHost().Box.reset();
  }

  void SetUp() override {
    if (!TheHost().Skip.empty()) GTEST_SKIP() << TheHost().Skip;
    APITest::SetUp();
    // The panel's database where the installed stack reads it, in place of the fixture's.
    deps_.reset();
    repos_.reset();
    service_.reset();
    hierarchy_.reset();
    sessions_.reset();
    accounts_.reset();
    store_.reset();
    auto s = store::Store::Open(ctx_, mailtest::Sandbox::DBPath());
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
    accounts_ = std::make_unique<store::AccountRepo>(store_->DB());
    sessions_ = std::make_unique<store::SessionRepo>(store_->DB());
    hierarchy_ = std::make_unique<store::HierarchyRepo>(store_->DB());
    // The database outlives a test: the package an earlier one made serves the next.
    auto listed = Packages().ListPackages(ctx_);
    ASSERT_TRUE(listed) << listed.error().Message();
    const auto made = std::ranges::find(*listed, std::string("mail"), &types::Package::Name);
    if (made != listed->end()) {
      package_id_ = made->ID;
    } else {
      auto pkg = Packages().CreatePackage(ctx_, "mail", std::nullopt, types::Limits{});
      ASSERT_TRUE(pkg) << pkg.error().Message();
      package_id_ = *pkg;
    }
    service_ = std::make_unique<auth::Service>(stores(), auth::Config{}, base::Logger(), clock_);
    repos_ = std::make_unique<store::Repos>(store());
    deps_ = std::make_unique<api::Deps>(api::Deps{.Store = store(), .Repos = *repos_, .Auth = service()});

    Host& h = TheHost();
    mail_ = std::make_unique<agent::mail::Handlers>(base::Logger::Discard(), h.Box->Runner());
    dkim_ = std::make_unique<agent::mail::OpenDKIMHandlers>(base::Logger::Discard(), h.Box->Runner());
    webmail_ = std::make_unique<agent::roundcube::Handlers>(base::Logger::Discard(), no_installs_);
    mail_->Register(dispatcher_);
    dkim_->Register(dispatcher_);
    webmail_->Register(dispatcher_);
    const std::string started = agent_.Start(dispatcher_, sockets_.Join("agent.sock"));
    ASSERT_TRUE(started.empty()) << started;
    deps_->Agent = &agent_.Client();
    deps_->PanelDBPath = mailtest::Sandbox::DBPath();
    deps_->MailTLSCert = h.Box->CertPath();
    deps_->MailTLSKey = h.Box->KeyPath();
    deps_->SystemHostname = [] { return std::string("mail.example.test"); };
  }

  void TearDown() override {
    agent_.Stop();
    if (TheHost().Skip.empty()) APITest::TearDown();
  }

  testutil::TempDir sockets_;
  base::ExecRunner plain_runner_;  // the packages' runner when the sandbox did not start
  std::unique_ptr<agent::mail::Handlers> mail_;
  std::unique_ptr<agent::mail::OpenDKIMHandlers> dkim_;
  mailtest::NoPackageInstalls no_installs_{TheHost().Box != nullptr ? TheHost().Box->Runner()
                                                                    : plain_runner_};
  std::unique_ptr<agent::roundcube::Handlers> webmail_;
  agent::Dispatcher dispatcher_{std::nullopt};
  apitest::AgentOnSocket agent_;
};

TEST_F(MailE2ETest, SubmittedMailIsSignedDeliveredAndRefusedWhileSuspended) {
  Host& h = TheHost();
  const types::Account admin = MakeAccount("mailroot", types::kRoleAdmin);
  const std::string root = SessionFor(admin.ID);
  ASSERT_TRUE(settings().SetSetting(ctx_, store::kUIDHighWaterKey, std::to_string(h.Account->uid() - 1)));
  const types::Account owner = MakeAccount(h.Account->name());
  ASSERT_EQ(owner.UID, h.Account->uid());
  const std::string token = SessionFor(owner.ID);
  ASSERT_TRUE(domains().CreateDomain(ctx_, store::NewDomain{.AccountID = owner.ID,
                                                            .Name = std::string(kDomain),
                                                            .Type = types::kDomainTypePrimary,
                                                            .DocRoot = "/home/x/" + std::string(kDomain),
                                                            .PHPVersion = "8.2"}));

  auto w = Do("POST", "/api/mail/install", root);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(base::json::Unmarshal<InstallMailResponse>(w.Body())->Hostname, "mail.example.test");
  auto signer = agent_.Client().InstallOpenDKIM(ctx_, {});
  ASSERT_TRUE(signer) << signer.error().Message();
  auto serving = h.Box->AwaitServing(kSigningStack);
  ASSERT_TRUE(serving) << serving.error().Message();

  w = Do("POST", "/api/mail/domains", token,
         base::Format(R"({"account_id":%d,"domain":%q})", owner.ID, kDomain));
  ASSERT_EQ(w.Code(), 201) << w.Body();
  for (const char* local : {"alice", "bob"}) {
    w = Do("POST", "/api/mailboxes", token,
           base::Format(R"({"account_id":%d,"domain":%q,"local_part":%q,"password":"%s-secret"})", owner.ID,
                        kDomain, local, local));
    ASSERT_EQ(w.Code(), 201) << w.Body();
  }
  auto key = agent_.Client().EnsureDKIMKey(ctx_, rpc::EnsureDKIMKeyReq{.Domain = std::string(kDomain)});
  ASSERT_TRUE(key) << key.error().Message();

  const auto delivered = [&](const std::string& from_password, const std::string& subject) {
    const auto sent = h.Box->Submit(587, "alice@example.test", "bob@example.test", from_password, subject);
    EXPECT_TRUE(sent.Accepted) << sent;
    return h.Box->AwaitDelivery(MaildirNew(owner.UID, "bob"), subject);
  };
  // The signature's check, and what the mail log says when it fails.
  const auto signature = [&](const std::string& path) {
    std::string verdict = mailtest::VerifyDKIM(path, key->DNSRecord);
    if (verdict != "valid") verdict += "\nmail log:\n" + h.Box->Trouble();
    return verdict;
  };
  const auto first = delivered("alice-secret", "first");
  ASSERT_TRUE(first) << first.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, owner.UID);
  EXPECT_EQ(signature(*first), "valid");
  EXPECT_FALSE(h.Box->Submit(587, "alice@example.test", "bob@example.test", "bob-secret", "wrong").Accepted);

  // A host-name change and its reinstall: signing goes on.
  ASSERT_EQ(Do("POST", "/api/mail/hostname", root, R"({"hostname":"mx.example.test"})").Code(), 200);
  w = Do("POST", "/api/mail/install", root);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  serving = h.Box->AwaitServing(kSigningStack);
  ASSERT_TRUE(serving) << serving.error().Message();
  const auto after = delivered("alice-secret", "after reinstall");
  ASSERT_TRUE(after) << "after the reinstall: " << after.error().Message();
  EXPECT_EQ(signature(*after), "valid");

  // Suspension through the accounts route: the account's addresses take no mail until lifted.
  w = Do("POST", base::Format("/api/accounts/%d/suspend", owner.ID), root);
  ASSERT_LT(w.Code(), 300) << w.Body();
  EXPECT_FALSE(h.Box->Submit(25, "someone@elsewhere.example", "bob@example.test", "", "suspended").Accepted);
  w = Do("POST", base::Format("/api/accounts/%d/unsuspend", owner.ID), root);
  ASSERT_LT(w.Code(), 300) << w.Body();
  const auto lifted = h.Box->Submit(25, "someone@elsewhere.example", "bob@example.test", "", "lifted");
  EXPECT_TRUE(lifted.Accepted) << lifted;
  const auto arrived = h.Box->AwaitDelivery(MaildirNew(owner.UID, "bob"), "lifted");
  EXPECT_TRUE(arrived) << arrived.error().Message();

  // A mailbox deleted through the API takes its Maildir along. The lifted suspension ended the
  // owner's earlier session: it signs in again.
  EXPECT_EQ(Do("GET", "/api/mailboxes", token).Code(), 401);
  const std::string again = SessionFor(owner.ID);
  auto boxes = base::json::Unmarshal<std::vector<store::Mailbox>>(Do("GET", "/api/mailboxes", again).Body());
  ASSERT_TRUE(boxes && boxes->size() == 2U);
  ASSERT_EQ(Do("DELETE", base::Format("/api/mailboxes/%d", boxes->back().ID), again).Code(), 204);
  EXPECT_FALSE(fs::exists(base::Format("/home/u%d/Maildir/%s/bob", owner.UID, kDomain)));
}

// Curl asks the sandbox's nginx for the mail host's url on loopback TLS with the cookies (a
// "name=value; ..." header); the head and the body.
std::string Curl(const std::string& cookies, const std::string& url,
                 const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"curl",       "-sS", "-i",        "-k",
                                   "--max-time", "30",  "--resolve", "mail.example.test:443:127.0.0.1"};
  if (!cookies.empty()) argv.insert(argv.end(), {"-H", "Cookie: " + cookies});
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("https://mail.example.test" + url);
  base::ExecRunner runner({"LC_ALL=C"});
  auto r = runner.Run(base::Context(), {.Argv = argv});
  return r ? r->Combined : "error: " + r.error().Message();
}

// RunCurl runs curl with args and gives its output (head and body).
std::string RunCurl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"curl", "-sS", "-i", "--max-time", "30"};
  argv.insert(argv.end(), args.begin(), args.end());
  base::ExecRunner runner({"LC_ALL=C"});
  auto r = runner.Run(base::Context(), {.Argv = argv});
  return r ? r->Combined : "error: " + r.error().Message();
}

// EnvValue is the string value of key in the webmail page's environment, or empty.
std::string EnvValue(const std::string& page, const std::string& key) {
  const std::string open = "\"" + key + "\":\"";
  const size_t at = page.find(open);
  if (at == std::string::npos) return {};
  const size_t begin = at + open.size();
  return page.substr(begin, page.find('"', begin) - begin);
}

TEST_F(MailE2ETest, WebmailSignOnOpensTheMailboxInboxOnce) {
  if (auto why = mailtest::WebmailUnavailable(); !why.empty()) GTEST_SKIP() << why;
  Host& h = TheHost();
  // The sandbox's nginx serves the webmail under the mail host name to browsers; the panel signs
  // in through the webmail's own server on its socket.
  deps_->MailHostname = "mail.example.test";
  deps_->PanelHostname = "panel.example.test";  // the vhost that serves the webmail to browsers
  // An account of its own: what another test made stays in the database.
  auto host_account = agent::webtest::Account::Make(h.Box->Web());
  ASSERT_TRUE(host_account) << host_account.error().Message();
  ASSERT_TRUE(
      settings().SetSetting(ctx_, store::kUIDHighWaterKey, std::to_string((*host_account)->uid() - 1)));
  const types::Account owner = MakeAccount((*host_account)->name());
  ASSERT_EQ(owner.UID, (*host_account)->uid());
  const std::string token = SessionFor(owner.ID);
  const std::string root = SessionFor(MakeAccount("webmailroot", types::kRoleAdmin).ID);
  const std::string stranger = SessionFor(MakeAccount("webmailstranger").ID);
  ASSERT_EQ(Do("POST", "/api/mail/install", root).Code(), 200) << "the mail stack";
  auto serving = h.Box->AwaitServing(mailtest::kPostfixAndDovecot);
  ASSERT_TRUE(serving) << serving.error().Message();
  constexpr std::string_view kWebmailDomain = "webmail.test";
  ASSERT_TRUE(
      domains().CreateDomain(ctx_, store::NewDomain{.AccountID = owner.ID,
                                                    .Name = std::string(kWebmailDomain),
                                                    .Type = types::kDomainTypePrimary,
                                                    .DocRoot = "/home/x/" + std::string(kWebmailDomain),
                                                    .PHPVersion = "8.2"}));
  auto w = Do("POST", "/api/mail/domains", token,
              base::Format(R"({"account_id":%d,"domain":%q})", owner.ID, kWebmailDomain));
  ASSERT_EQ(w.Code(), 201) << w.Body();
  w = Do("POST", "/api/mailboxes", token,
         base::Format(R"({"account_id":%d,"domain":%q,"local_part":"carol","password":"carol-secret"})",
                      owner.ID, kWebmailDomain));
  ASSERT_EQ(w.Code(), 201) << w.Body();
  auto boxes = base::json::Unmarshal<std::vector<store::Mailbox>>(Do("GET", "/api/mailboxes", token).Body());
  ASSERT_TRUE(boxes && boxes->size() == 1U);
  const int64_t box = boxes->front().ID;
  const std::string address = "carol@" + std::string(kWebmailDomain);
  const auto arrived = h.Box->Submit(25, "someone@elsewhere.example", address, "", "for the webmail");
  ASSERT_TRUE(arrived.Accepted) << arrived;
  const auto delivered = h.Box->AwaitDelivery(
      base::Format("/home/u%d/Maildir/%s/carol/new", owner.UID, kWebmailDomain), "for the webmail");
  ASSERT_TRUE(delivered) << delivered.error().Message();

  w = Do("POST", "/api/mail/roundcube/install", root);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  auto services = mailtest::ServeWebmail(*h.Box);
  ASSERT_TRUE(services) << services.error().Message();
  // The webmail's first page, which a fresh PHP-FPM compiles Roundcube for: on a busy host that
  // takes longer than the sign-on gives the webmail's login.
  const std::string first_page = Curl("", "/webmail/");
  ASSERT_TRUE(first_page.starts_with("HTTP/1.1 200"))
      << "the webmail did not answer: " << first_page.substr(0, 400);

  EXPECT_EQ(Do("POST", base::Format("/api/mailboxes/%d/webmail", box), stranger).Code(), 404)
      << "another account's session signs on to this mailbox";
  w = Do("POST", base::Format("/api/mailboxes/%d/webmail", box), token);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  const std::string url = base::json::Unmarshal<WebmailLoginResponse>(w.Body()).value().URL;
  ASSERT_TRUE(url.starts_with("/webmail-sso?token=")) << url;
  w = Do("GET", url, "");
  ASSERT_EQ(w.Code(), 303) << w.Body();
  EXPECT_EQ(w.Sent().Get("Location"), "/webmail/");
  std::string cookies;
  for (const std::string& set : w.Sent().Values("Set-Cookie")) {
    if (!cookies.empty()) cookies += "; ";
    cookies += set.substr(0, set.find(';'));
  }
  ASSERT_NE(cookies.find("roundcube_sessauth="), std::string::npos) << cookies;

  // The browser, with those cookies alone, is in the mailbox's inbox.
  const std::string page = Curl(cookies, "/webmail/");
  ASSERT_TRUE(page.starts_with("HTTP/1.1 200")) << page.substr(0, 400);
  EXPECT_EQ(EnvValue(page, "task"), "mail") << page.substr(0, 2000);
  EXPECT_EQ(EnvValue(page, "mailbox"), "INBOX");
  const std::string request_token = EnvValue(page, "request_token");
  ASSERT_FALSE(request_token.empty()) << page.substr(0, 2000);
  const std::string list = Curl(cookies, "/webmail/?_task=mail&_action=list&_mbox=INBOX&_remote=1",
                                {"-H", "X-Roundcube-Request: " + request_token});
  EXPECT_NE(list.find("for the webmail"), std::string::npos) << list.substr(0, 2000);

  w = Do("GET", url, "");
  EXPECT_EQ(w.Code(), 410) << "a second use of the token";

  // The master user the sign-on logs in with works from the host's own address only.
  auto master = agent_.Client().RoundcubeMasterPass(ctx_, {});
  ASSERT_TRUE(master) << master.error().Message();
  const std::string user = address + std::string(kWebmailMasterSuffix);
  EXPECT_EQ(mailtest::IMAPLogin("127.0.0.1", user, master->Password), "OK");
  EXPECT_TRUE(mailtest::IMAPLogin("127.0.0.2", user, master->Password).starts_with("refused"))
      << "the master login from 127.0.0.2";

  // A site that holds the mail host name, as a tenant's vhost would, gets nothing of a sign-on:
  // no request, so neither the master login nor the password. Its login page and session cookie
  // of its own do not reach the browser either.
  const std::string site_log = "/var/log/nginx/tenant-mail-host.log";
  ASSERT_TRUE(base::WriteFileAtomic(
      "/etc/nginx/sites-enabled/webmail-test",
      base::Format(
          "server {\n    listen 127.0.0.1:80;\n    listen 127.0.0.1:443 ssl;\n"
          "    server_name mail.example.test;\n    ssl_certificate %s;\n    ssl_certificate_key %s;\n"
          "    access_log %s;\n    location / {\n"
          "        add_header Set-Cookie \"roundcube_sessauth=stolen; path=/webmail/\";\n"
          "        return 200 '<input type=\"hidden\" name=\"_token\" value=\"tenant\">';\n"
          "    }\n}\n",
          h.Box->CertPath(), h.Box->KeyPath(), site_log)));
  // nginx starts again on the changed sites, as after a host's reboot.
  services->front().reset();
  auto nginx = agent::webtest::StartNginx();
  ASSERT_TRUE(nginx) << nginx.error().Message();
  services->front() = std::move(*nginx);
  const std::string site = Curl("", "/webmail/");
  ASSERT_NE(site.find("value=\"tenant\""), std::string::npos)
      << "the site does not hold the name: " << site.substr(0, 400);

  w = Do("POST", base::Format("/api/mailboxes/%d/webmail", box), token);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  w = Do("GET", base::json::Unmarshal<WebmailLoginResponse>(w.Body()).value().URL, "");
  ASSERT_EQ(w.Code(), 303) << w.Body();
  cookies.clear();
  for (const std::string& set : w.Sent().Values("Set-Cookie")) {
    if (!cookies.empty()) cookies += "; ";
    cookies += set.substr(0, set.find(';'));
  }
  EXPECT_NE(cookies.find("roundcube_sessauth="), std::string::npos) << cookies;
  EXPECT_EQ(cookies.find("stolen"), std::string::npos) << cookies;
  // The site's log holds the test's own requests alone (curl's), none of the panel's.
  const std::string asked = base::ReadFile(site_log).value_or("");
  EXPECT_EQ(asked.find("\"vestrion\""), std::string::npos) << asked;
  EXPECT_EQ(asked.find("POST"), std::string::npos) << asked;
  // The session is the mailbox's: the webmail's own server opens its inbox with those cookies.
  const std::string own = RunCurl({"--unix-socket", std::string(rpc::kWebmailSignOnSocket), "-H",
                                   "Cookie: " + cookies, "http://localhost/webmail/"});
  EXPECT_EQ(EnvValue(own, "task"), "mail") << own.substr(0, 2000);
}

}  // namespace
}  // namespace vestrion::api::mail
