// Webmail sign-on against the fake agent and a scripted webmail on a unix socket.
#include "panel/internal/api/mail/webmail.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "panel/internal/api/mail/routes.h"
#include "panel/internal/store/hierarchy.h"
#include "panel/internal/store/mail.h"
#include "panel/internal/store/sqlite.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"
#include "pkg/testutil/manual_clock.h"
#include "pkg/testutil/tempdir.h"
#include "pkg/testutil/unixhttp.h"

namespace vestrion::api::mail {
namespace {

using apitest::ErrorOf;

// Runs the webmail sign-on end to end: a POST for a mailbox yields a one-time address, and a GET
// of that address has the panel log in to a scripted webmail and hand its cookies to the browser.
// The scripted webmail compares the whole login form with the one it expects, so a login succeeds
// only if user, password, token and cookie all arrive as they should. The fixture ties both sides
// together through the socket path, the master password and a clock the tests move by hand.
// Further tests call the token store and the form parser directly, without a server.
constexpr std::string_view kMasterPass = "m4ster";

// FakeWebmail answers, on a socket as the webmail's own server does, the login page with a form
// token and a first session cookie, and a login that carries the master user's name, password,
// token and cookie with a signed-in session; any other login gets no session.
class FakeWebmail {
 public:
  // The handler captures this, so the object has to stay where it was built. The server starts in
  // the body, once the mutex, the host list and the directory exist. If it fails to start, the
  // test is marked failed but runs on without a server.
  FakeWebmail() {
    auto srv = testutil::UnixHTTPServer::Start(
        dir_.Join("webmail.sock"), [this](const testutil::UnixHTTPServer::Request& r) { return Serve(r); });
    EXPECT_TRUE(srv) << srv.error().Message();
    if (srv) srv_ = std::move(*srv);
  }
  std::string Socket() const { return srv_ ? srv_->Path() : dir_.Join("webmail.sock"); }

  // Serve reads this without a lock, so a test sets it before it sends the request that depends on
  // it. It holds the whole master login, not just the mailbox address.
  std::string WantUser;
  std::atomic<bool> Reject{false};
  std::atomic<bool> RedirectLogin{false};

  // Gives a copy made under the lock, so the caller can compare it while the server goes on
  // recording.
  std::vector<std::string> Hosts() const {
    const std::scoped_lock lock(mu_);
    return hosts_;
  }

 private:
  using Reply = testutil::UnixHTTPServer::Reply;

  // A GET is taken as the request for the form and any other method as the login. The Host header
  // is recorded first in both cases, so one full sign-on leaves two entries.
  Reply Serve(const testutil::UnixHTTPServer::Request& r) {
    {
      const std::scoped_lock lock(mu_);
      hosts_.push_back(r.Header("Host"));
    }
    Reply out;
    if (r.Method == "GET") {
      out.Headers = {{"Set-Cookie", "roundcube_sessid=first; path=/webmail/; HttpOnly"}};
      // The value stands before the name, so the panel has to find the token in that order too.
      // The plus sign shows whether the token is encoded: sent back raw, it would not match the
      // %2B expected below.
      out.Body = R"(<form><input type="hidden" value="tok+1" name="_token"></form>)";
      return out;
    }
    const std::string want = "_action=login&_pass=" + std::string(kMasterPass) +
                             "&_task=login&_timezone=&_token=tok%2B1&_url=&_user=" + Escaped(WantUser);
    // The cookie from the form page has to come back with the login: a token sent without its
    // session is refused.
    const bool good = !Reject && r.Body == want && r.Header("Cookie") == "roundcube_sessid=first";
    if (good) {
      // The webmail marks its cookies Secure (it takes itself to be served over TLS): the
      // panel's own channel to it keeps them.
      out.Headers = {{"Set-Cookie", "roundcube_sessid=second; path=/webmail/; secure; HttpOnly"},
                     {"Set-Cookie", "roundcube_sessauth=auth; path=/webmail/; secure"},
                     {"Set-Cookie", "other=x; path=/elsewhere/"}};
    } else {
      // A refusal still sets a cookie, but one that deletes itself through Max-Age=0. The panel
      // must not take it for a session, or a refused login would look like a good one.
      out.Headers = {{"Set-Cookie", "roundcube_sessauth=-del-; path=/webmail/; Max-Age=0"}};
    }
    // The redirect keeps the cookies chosen above on the 302 itself. A client that followed it
    // with a GET would be given the form page and its first cookie instead of the signed-in
    // session.
    if (RedirectLogin) {
      out.Status = 302;
      out.Headers.emplace_back("Location", "/webmail/?_task=mail");
      return out;
    }
    out.Body = "ok";
    return out;
  }
  // Encodes just the two special characters found in the logins used here; a WantUser with others,
  // such as a plus sign, would need them added.
  static std::string Escaped(std::string s) {
    std::string out;
    for (const char c : s)
      out += c == '@' ? std::string("%40") : c == '*' ? std::string("%2A") : std::string(1, c);
    return out;
  }

  // Guards hosts_, which requests append to while a test may read it; mutable because Hosts is
  // const.
  mutable std::mutex mu_;
  std::vector<std::string> hosts_;
  testutil::TempDir dir_;
  std::unique_ptr<testutil::UnixHTTPServer> srv_;  // stopped before what it serves from goes
};

// Sets up two customers with a mailbox each and an administrator, on a host where webmail and mail
// both run. Each test then breaks or changes one part of that.
class WebmailTest : public apitest::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    admin_ = MakeAccount("root", types::kRoleAdmin);
    alice_ = MakeAccount("alice");
    bob_ = MakeAccount("bob");
    alice_box_ = Mailbox(alice_.ID, "alice.test", "info");
    bob_box_ = Mailbox(bob_.ID, "bob.test", "info");
    agent_ = &UseAgent();
    // These are the answers of a healthy host; a test replaces one by a later Reply or Fail under
    // the same name.
    agent_->Reply("RoundcubeStatus", rpc::RoundcubeStatusResp{.Installed = true, .URL = "/webmail/"});
    agent_->Reply("RoundcubeMasterPass", rpc::RoundcubeMasterPassResp{.Password = std::string(kMasterPass)});
    // The webmail reads and sends through this host's mail stack, which runs here.
    EXPECT_TRUE(repos_->Mail.SetMailInstalled(ctx_, "mail.example.test"));
    agent_->Reply("MailStatus",
                  rpc::MailStatusResp{.Installed = true, .PostfixActive = true, .DovecotActive = true});
    deps_->Clock = clock_webmail_;
    deps_->WebmailSocket = webmail_.Socket();
    deps_->MailHostname = "mail.example.test";
    deps_->PanelHostname = "panel.example.test";  // whose vhost serves the webmail
    // The login is the mailbox address followed by kWebmailMasterSuffix. It fits alice's mailbox
    // only, so a test that opens another one has to change it first.
    webmail_.WantUser = "info@alice.test*vestrion-master";
  }

  // On failure it records the error and goes on with 0 as the id. The stored hash need not match
  // anything, since the sign-on uses the master password and not the mailbox's own.
  int64_t Mailbox(int64_t account, const std::string& domain, const std::string& local) {
    auto md = repos_->Mail.CreateMailDomain(ctx_, account, domain);
    EXPECT_TRUE(md);
    auto id = repos_->Mail.CreateMailbox(ctx_, account, md.value_or(0), local, "{BLF-CRYPT}x", 0);
    EXPECT_TRUE(id);
    return id.value_or(0);
  }

  // SignOnURL asks for the sign-on address of a mailbox as who.
  std::string SignOnURL(const types::Account& who, int64_t box) {
    // An answer that does not parse gives the URL of a default response, so the helper itself does
    // not fail on it and the caller's checks do.
    auto w = Do("POST", base::Format("/api/mailboxes/%d/webmail", box), SessionFor(who.ID));
    EXPECT_EQ(w.Code(), 200) << w.Body();
    return base::json::Unmarshal<WebmailLoginResponse>(w.Body()).value_or(WebmailLoginResponse{}).URL;
  }

  // Kept as a member so that tests can move the time after deps_ has been given the clock.
  std::shared_ptr<testutil::ManualClock> clock_webmail_ =
      std::make_shared<testutil::ManualClock>(base::Time::FromUnix(1'800'000'000));
  FakeWebmail webmail_;
  types::Account admin_, alice_, bob_;
  int64_t alice_box_ = 0;
  int64_t bob_box_ = 0;
  agenttest::FakeAgent* agent_ = nullptr;
};

TEST_F(WebmailTest, SignOnHandsTheWebmailSessionToTheBrowserOnce) {
  const std::string url = SignOnURL(alice_, alice_box_);
  ASSERT_TRUE(url.starts_with("/webmail-sso?token=")) << url;
  EXPECT_EQ(url.size(), std::string("/webmail-sso?token=").size() + 48);
  const store::AuditEntry audit =
      repos_->Hierarchy.ListAudit(ctx_, std::nullopt, "mail.webmail_sso", "", 1, 0).value().front();
  EXPECT_EQ(audit.Target, base::Format("mailbox:%d", alice_box_));

  // Sent without a session: the token alone opens the mailbox.
  auto w = Do("GET", url, "");
  ASSERT_EQ(w.Code(), 303) << w.Body();
  EXPECT_EQ(w.Sent().Get("Location"), "/webmail/");
  EXPECT_EQ(w.Sent().Get("Cache-Control"), "no-store");
  // The first session id is replaced by the one set at login, and the cookie for /elsewhere/ is
  // left out. The attributes are the panel's own: roundcube_sessauth gains HttpOnly, which the
  // webmail did not set.
  EXPECT_EQ(
      w.Sent().Values("Set-Cookie"),
      (std::vector<std::string>{"roundcube_sessid=second; Path=/webmail; Secure; HttpOnly; SameSite=Lax",
                                "roundcube_sessauth=auth; Path=/webmail; Secure; HttpOnly; SameSite=Lax"}));
  // One entry is for the form and one for the login. Both carry the mail host's name and not the
  // localhost of kWebmailBase.
  EXPECT_EQ(webmail_.Hosts(), (std::vector<std::string>{"mail.example.test", "mail.example.test"}));

  auto again = Do("GET", url, "");
  EXPECT_EQ(again.Code(), 410);
  EXPECT_EQ(again.Body(), "token expired or already used\n");
}

TEST_F(WebmailTest, TokensExpireAfterAMinuteAndAreIndependent) {
  const std::string first = SignOnURL(alice_, alice_box_);
  const std::string second = SignOnURL(alice_, alice_box_);
  ASSERT_NE(first, second);
  // One second past the 60 of kWebmailTokenLife.
  clock_webmail_->Advance(std::chrono::seconds(61));
  EXPECT_EQ(Do("GET", first, "").Code(), 410);
  // With the clock back at the time of issue the second token is good again, which shows that
  // presenting the first one removed only that one.
  clock_webmail_->Advance(-std::chrono::seconds(61));
  EXPECT_EQ(Do("GET", second, "").Code(), 303);
  // Only the first value of the query counts.
  const std::string third = SignOnURL(alice_, alice_box_);
  EXPECT_EQ(Do("GET", third + "&token=nonsense", "").Code(), 303);
  // The first 13 characters are "/webmail-sso?", so substr(13) leaves "token=" and its value, here
  // placed after the nonsense one.
  EXPECT_EQ(Do("GET", "/webmail-sso?token=nonsense&" + third.substr(13), "").Code(), 410);
  auto missing = Do("GET", "/webmail-sso", "");
  EXPECT_EQ(missing.Code(), 400);
  EXPECT_EQ(missing.Body(), "missing token\n");
}

TEST(WebmailTokensTest, AnExpiredTokenStaysUntilTheNextIssueAndIsGoneOnceShown) {
  auto clock = std::make_shared<testutil::ManualClock>(base::Time::FromUnix(1'800'000'000));
  WebmailTokens tokens(clock);
  auto old = tokens.Put("a@x.test");
  ASSERT_TRUE(old);
  clock->Advance(std::chrono::seconds(61));
  EXPECT_EQ(tokens.Size(), 1U);
  // Issuing drops the expired token before the count is taken: one is held afterwards, not two.
  auto fresh = tokens.Put("b@x.test");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(tokens.Size(), 1U);
  EXPECT_EQ(tokens.Consume(*old), std::nullopt);
  EXPECT_EQ(tokens.Consume(*fresh), "b@x.test");
  EXPECT_EQ(tokens.Size(), 0U);
  // Here no later Put clears the expired token; Consume removes it itself while giving no address.
  auto late = tokens.Put("c@x.test");
  clock->Advance(std::chrono::seconds(61));
  EXPECT_EQ(tokens.Consume(*late), std::nullopt);
  EXPECT_EQ(tokens.Size(), 0U);
}

TEST_F(WebmailTest, FailuresAnswerAsTheyShould) {
  struct Case {
    std::string Name;
    std::function<void()> Arrange;
    int Status;
    std::string Text;
  };
  // The arrangements add up, since nothing undoes them between cases. The last case therefore runs
  // with the socket still missing and the login still refused, and its own text shows that the
  // password is asked for before the webmail is contacted.
  const std::vector<Case> cases = {
      {"the webmail refuses the login", [this] { webmail_.Reject = true; }, 502,
       "Could not sign in to webmail. Please try again."},
      {"the webmail's server is not there", [this] { deps_->WebmailSocket = "/nonexistent/webmail.sock"; },
       502, "Could not sign in to webmail. Please try again."},
      {"no master password", [this] { agent_->Fail("RoundcubeMasterPass", "handler_error", "no file"); }, 502,
       "Webmail is temporarily unavailable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Dropping the handler makes the next request use one built from deps_ as changed by the case.
    handler_ = nullptr;
    c.Arrange();
    // The address is still issued with a 200; these failures show only when it is opened.
    const std::string url = SignOnURL(alice_, alice_box_);
    auto w = Do("GET", url, "");
    EXPECT_EQ(w.Code(), c.Status);
    EXPECT_NE(w.Body().find("<p>" + c.Text + "</p>"), std::string::npos) << w.Body();
    EXPECT_TRUE(w.Sent().Values("Set-Cookie").empty());
    // The token is spent all the same.
    EXPECT_EQ(Do("GET", url, "").Code(), 410);
  }
}

TEST_F(WebmailTest, ARedirectedLoginCountsItsOwnCookies) {
  webmail_.RedirectLogin = true;
  auto w = Do("GET", SignOnURL(alice_, alice_box_), "");
  EXPECT_EQ(w.Code(), 303) << w.Body();
  EXPECT_EQ(w.Sent().Values("Set-Cookie").size(), 2U);
}

TEST_F(WebmailTest, NoOneSignsOnToAnotherAccountsMailbox) {
  struct Case {
    std::string Name;
    const types::Account* Who;
    std::string Path;
    int Status;
    std::string Code;
  };
  // Bob gets the same 404 for alice's mailbox as for an id that does not exist, so the answer does
  // not reveal that the mailbox is there.
  const std::vector<Case> cases = {
      {"bob to alice's", &bob_, base::Format("/api/mailboxes/%d/webmail", alice_box_), 404, "not_found"},
      {"unknown", &alice_, "/api/mailboxes/9999/webmail", 404, "not_found"},
      {"not a number", &alice_, "/api/mailboxes/x/webmail", 400, "bad_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto w = Do("POST", c.Path, SessionFor(c.Who->ID));
    EXPECT_EQ(w.Code(), c.Status) << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, c.Code);
  }
  // The refusals come before the agent is asked anything.
  EXPECT_TRUE(agent_->Requests("RoundcubeStatus").empty());
  // An administrator may open any mailbox.
  webmail_.WantUser = "info@bob.test*vestrion-master";
  EXPECT_EQ(Do("GET", SignOnURL(admin_, bob_box_), "").Code(), 303);
}

TEST_F(WebmailTest, NotInstalledIsSaid) {
  agent_->Reply("RoundcubeStatus", rpc::RoundcubeStatusResp{.Installed = false});
  auto w = Do("POST", base::Format("/api/mailboxes/%d/webmail", alice_box_), SessionFor(alice_.ID));
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(ErrorOf(w).Message,
            "webmail is not installed on this server. Ask your admin to install Roundcube.");
}

// The sign-on page cannot open a mailbox without Dovecot: the address is refused in words,
// and the status says the webmail is not ready, while the mail stack is missing or stopped.
TEST_F(WebmailTest, MailNotRunningIsSaidBeforeAnySignOn) {
  struct Case {
    std::string Name;
    std::function<void()> Arrange;
  };
  const std::vector<Case> cases = {
      {"the mail stack was never installed",
       [this] { ASSERT_TRUE(store().DB().Exec(ctx_, "UPDATE mail_install_state SET installed = 0")); }},
      {"Dovecot stopped",
       [this] {
         // Undoes the case before, so that the stopped Dovecot is the only thing wrong here.
         ASSERT_TRUE(repos_->Mail.SetMailInstalled(ctx_, "mail.example.test"));
         agent_->Reply("MailStatus", rpc::MailStatusResp{.Installed = true, .PostfixActive = true});
       }},
      {"the agent cannot tell", [this] { agent_->Fail("MailStatus", "handler_error", "systemctl failed"); }},
  };
  const std::string alice = SessionFor(alice_.ID);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Arrange();
    auto w = Do("POST", base::Format("/api/mailboxes/%d/webmail", alice_box_), alice);
    EXPECT_EQ(w.Code(), 409) << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, "mail_not_running");
    EXPECT_EQ(ErrorOf(w).Message, "mail is not running on this server, so webmail cannot open a mailbox.");
    // When the webmail is not ready the field "ready" is left out altogether, not sent as false.
    EXPECT_EQ(Do("GET", "/api/mail/roundcube/status", alice).Body(),
              "{\"installed\":true,\"url\":\"/webmail/\",\"panel_hostname\":\"panel.example.test\"}\n");
  }
  EXPECT_TRUE(repos_->Hierarchy.ListAudit(ctx_, std::nullopt, "mail.webmail_sso", "", 1, 0).value().empty());

  // The same handler serves on from here, so the state of the mail stack is read for each request
  // and recovery needs no restart.
  ASSERT_TRUE(repos_->Mail.SetMailInstalled(ctx_, "mail.example.test"));
  agent_->Reply("MailStatus",
                rpc::MailStatusResp{.Installed = true, .PostfixActive = true, .DovecotActive = true});
  EXPECT_EQ(Do("GET", "/api/mail/roundcube/status", alice).Body(),
            "{\"installed\":true,\"url\":\"/webmail/"
            "\",\"ready\":true,\"panel_hostname\":\"panel.example.test\"}\n");
  EXPECT_EQ(Do("GET", SignOnURL(alice_, alice_box_), "").Code(), 303);
}

// The webmail is served by the panel's own vhost alone: a panel without a host name of its own
// says so in its state and refuses the sign-on in words, before any token is issued.
TEST_F(WebmailTest, WithoutThePanelsHostNameTheSignOnIsRefused) {
  deps_->PanelHostname = "";
  handler_ = nullptr;
  const std::string alice = SessionFor(alice_.ID);
  // Readiness covers the mail stack alone: it stays true here, and the missing host name shows
  // only as an absent panel_hostname.
  EXPECT_EQ(Do("GET", "/api/mail/roundcube/status", alice).Body(),
            "{\"installed\":true,\"url\":\"/webmail/\",\"ready\":true}\n");
  auto w = Do("POST", base::Format("/api/mailboxes/%d/webmail", alice_box_), alice);
  EXPECT_EQ(w.Code(), 409) << w.Body();
  EXPECT_EQ(ErrorOf(w).Code, "no_panel_hostname");
  EXPECT_TRUE(repos_->Hierarchy.ListAudit(ctx_, std::nullopt, "mail.webmail_sso", "", 1, 0).value().empty());
}

// A sign-on that fails on the webmail's side is a page in words with the way back.
TEST_F(WebmailTest, AFailedSignOnPageLeadsBackToMail) {
  webmail_.Reject = true;
  auto w = Do("GET", SignOnURL(alice_, alice_box_), "");
  EXPECT_EQ(w.Code(), 502);
  EXPECT_NE(w.Body().find(R"(<a href="/mail">Back to Mail</a>)"), std::string::npos) << w.Body();
}

TEST(WebmailFormTest, TheLoginTokenIsFoundInEitherOrder) {
  struct Case {
    std::string Page, Want;
  };
  // Name and value must stand in the same tag, so a value in the next input is not taken. An
  // attribute ending in "-value" counts while "xvalue" does not, and entities such as &amp; come
  // back undecoded.
  const std::vector<Case> cases = {
      {R"(<input type="hidden" name="_token" value="abc">)", "abc"},
      {R"(<input value="v1" type="hidden" name="_token">)", "v1"},
      {R"(<input name="_task" value="no"><input name="_token" value="yes">)", "yes"},
      {R"(<input name="_token"><input value="other">)", ""},
      {R"(<input data-value="x" name="_token">)", "x"},
      {R"(<input xvalue="x" name="_token">)", ""},
      {R"(<input name="_token" value="a&amp;b">)", "a&amp;b"},
      {"<p>no form</p>", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExtractLoginToken(c.Page), c.Want) << c.Page;
  }
}

}  // namespace
}  // namespace vestrion::api::mail
