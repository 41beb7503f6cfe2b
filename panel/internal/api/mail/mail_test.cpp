/*
 * Drives the panel's mail routes in process against a store and a fake agent, and checks both the
 * answers and what they leave behind. The fixture makes an administrator and two tenants with a
 * hosting domain each, and gives the agent its usual replies. A test then sends requests with an
 * account's session and looks for the effects in the store, in the agent's recorded requests and
 * in the queued DNS jobs. Refusals are checked from both sides: the error given, and that nothing
 * was made or sent. A test that changes deps_ after its first request must set handler_ to null,
 * so that the next request is served with the new settings.
 */
#include "panel/internal/store/mail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "panel/internal/api/mail/routes.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/jobs/kinds_dns.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/settings.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/rpc/messages.h"

namespace vestrion::api::mail {
namespace {

using apitest::ErrorOf;

// Cases are written as short aggregates, and what is left out goes unchecked. A refusal may leave
// Code empty too: {401} compares the status and nothing else.
struct Want {
  int Status;
  std::string Code;     // empty: a success
  std::string Message;  // empty: not checked
};

// Compares with EXPECT, so a table of cases runs on after a mismatch; what names the case that
// failed.
void ExpectAnswer(const httpserver::ResponseRecorder& w, const Want& want, const std::string& what = "") {
  EXPECT_EQ(w.Code(), want.Status) << what << ": " << w.Body();
  // Stops before parsing an error from the body, since a success has none. A Message without a
  // Code is therefore not compared.
  if (want.Code.empty()) return;
  EXPECT_EQ(ErrorOf(w).Code, want.Code) << what;
  if (!want.Message.empty()) {
    EXPECT_EQ(ErrorOf(w).Message, want.Message) << what;
  }
}

// Text is an answer's JSON without the line end the encoder adds.
std::string Text(const httpserver::ResponseRecorder& w) {
  std::string body = w.Body();
  if (body.ends_with('\n')) body.pop_back();
  return body;
}

// alice_ is the usual owner, bob_ the tenant who must not reach her mail, and admin_ the
// administrator. InstallMailStack and MailStatus get no reply in SetUp; the tests that need them
// set their own.
class MailTest : public apitest::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    admin_ = MakeAccount("root", types::kRoleAdmin);
    alice_ = MakeAccount("alice");
    bob_ = MakeAccount("bob");
    alice_domain_ = Domain(alice_.ID, "alice.test");
    bob_domain_ = Domain(bob_.ID, "bob.test");
    agent_ = &UseAgent();
    agent_->Reply("EnsureMailDomain", rpc::EnsureMailDomainResp{});
    agent_->Reply("CreateMailbox", rpc::CreateMailboxResp{});
    agent_->Reply("DeleteMailbox", rpc::DeleteMailboxResp{});
    agent_->Reply("RemoveMailDomain", rpc::RemoveMailDomainResp{});
    agent_->Reply("ReloadMailMaps", rpc::ReloadMailMapsResp{});
    agent_->Reply("EnsureDKIMKey",
                  rpc::EnsureDKIMKeyResp{.Selector = "default", .DNSRecord = "v=DKIM1; k=rsa; p=KEY"});
    // Reads system_name_ at each call, so a test changes the machine's name by assigning the
    // member, with no new handler.
    deps_->SystemHostname = [this] { return system_name_; };
  }

  // Adds a hosting domain straight to the store. This is not yet a mail domain: the mail routes
  // use it to decide who may create one under that name. Gives 0 after a recorded failure.
  int64_t Domain(int64_t account, const std::string& name) {
    auto id = domains().CreateDomain(ctx_, store::NewDomain{.AccountID = account,
                                                            .Name = name,
                                                            .Type = types::kDomainTypePrimary,
                                                            .DocRoot = "/home/x/" + name,
                                                            .PHPVersion = "8.3"});
    EXPECT_TRUE(id) << id.error().Message();
    return id.value_or(0);
  }

  // Changes two limits of the package and writes the others back as they were. A quota cap of 0
  // means no cap: after Limit(0, 0) a quota of -1 is accepted. The ASSERTs leave this helper only,
  // not the test that called it.
  void Limit(int64_t max_mailboxes, int64_t quota_cap) {
    auto pkg = packages().GetPackage(ctx_, package_id_);
    ASSERT_TRUE(pkg);
    types::Limits limits = pkg->Limits;
    limits.MaxMailboxes = max_mailboxes;
    limits.MaxMailboxQuotaBytes = quota_cap;
    ASSERT_TRUE(packages().UpdatePackage(ctx_, package_id_, pkg->Name, limits));
  }

  // Sends the request as the account itself. The name is put into the JSON unescaped, so it must
  // hold no quotes, backslashes or line breaks.
  httpserver::ResponseRecorder NewMailDomain(const types::Account& acc, const std::string& name) {
    return Do("POST", "/api/mail/domains", SessionFor(acc.ID),
              base::Format(R"({"account_id":%d,"domain":"%s"})", acc.ID, name));
  }

  // Names the domain by account and name, the form that also creates the mail domain when there is
  // none yet, so tests need not call NewMailDomain first. The extra text lands right after the
  // password and must begin with a comma, as in ,"quota_bytes":900.
  httpserver::ResponseRecorder NewMailbox(const types::Account& acc, const std::string& domain,
                                          const std::string& local, const std::string& extra = "") {
    return Do("POST", "/api/mailboxes", SessionFor(acc.ID),
              base::Format(R"({"account_id":%d,"domain":"%s","local_part":"%s","password":"s3cretpw"%s})",
                           acc.ID, domain, local, extra));
  }

  // Gives 0 after a recorded failure, so the test goes on without reading a missing value.
  int64_t MailboxID(const httpserver::ResponseRecorder& w) {
    auto made = base::json::Unmarshal<CreateMailboxResponse>(w.Body());
    EXPECT_TRUE(made) << w.Body();
    return made ? made->Mailbox.ID : 0;
  }

  // Upserts are the record sets the queued DNS jobs serve, in the order queued.
  std::vector<rpc::UpsertDNSRecordReq> Upserts() {
    const std::vector<std::string> kinds{std::string(jobs::kKindDNSRecordUpsert)};
    auto queued = jobs().ListJobs(ctx_, kinds, std::nullopt, 100);
    // A failed listing has to be reported here: it continues as an empty list, which a test
    // expecting no upserts would take for success.
    EXPECT_TRUE(queued);
    std::vector<rpc::UpsertDNSRecordReq> out;
    for (const auto& job : queued.value_or(std::vector<store::Job>{})) {
      auto payload = base::json::Unmarshal<jobs::DNSRecordUpsert::Payload>(job.Payload);
      EXPECT_TRUE(payload);
      if (payload) out.push_back(payload->Req);
    }
    // The result is ordered by name and type joined together, whatever order the jobs were listed
    // in: "_dmarc.alice.testTXT" comes before "alice.testMX".
    std::ranges::sort(out, {}, [](const rpc::UpsertDNSRecordReq& r) { return r.Name + r.Type; });
    return out;
  }

  // Finds the newest upsert of one name and type, or nothing. The same set can be queued more than
  // once, for instance again after the mail host name changed.
  std::optional<rpc::UpsertDNSRecordReq> LastUpsert(const std::string& name, const std::string& type) {
    const std::vector<std::string> kinds{std::string(jobs::kKindDNSRecordUpsert)};
    auto queued = jobs().ListJobs(ctx_, kinds, std::nullopt, 100);
    std::optional<rpc::UpsertDNSRecordReq> last;
    int64_t last_id = 0;
    for (const auto& job : queued.value_or(std::vector<store::Job>{})) {
      auto payload = base::json::Unmarshal<jobs::DNSRecordUpsert::Payload>(job.Payload);
      // The highest job ID marks the latest, so the order of the listing does not matter.
      if (payload && payload->Req.Name == name && payload->Req.Type == type && job.ID > last_id) {
        last = payload->Req;
        last_id = job.ID;
      }
    }
    return last;
  }

  agenttest::FakeAgent* agent_ = nullptr;
  types::Account admin_, alice_, bob_;
  int64_t alice_domain_ = 0, bob_domain_ = 0;
  std::string system_name_ = "host.example.net";
  // Set by the case in StatusSaysWhetherMailRuns that creates the mail node, and read by the next
  // one, which marks that node as failed.
  int64_t node_id_ = 0;
};

TEST(MailNamesTest, DomainsLocalPartsAndDKIMChunks) {
  // 63 bytes is the longest label DNS allows; one letter more is refused below.
  const std::string label63(63, 'a');
  struct Case {
    std::string Name;
    bool Valid;
  };
  // The refusals cover a single label, a trailing dot, a last label of digits, a hyphen at either
  // end of a label, a label of 64 bytes, an empty label, a line break and an overlong name. Upper
  // case is accepted as it stands.
  const std::vector<Case> domains = {
      {"mail.example.com", true},
      {"Mail.Example.COM", true},
      {label63 + ".com", true},
      {"a-b.example", true},
      {"localhost", false},
      {"example.com.", false},
      {"host.example.123", false},
      {"-a.example", false},
      {"a-.example", false},
      {label63 + "a.com", false},
      {"a..example", false},
      {"mail.example.com\nx = y", false},
      {std::string(250, 'a') + ".com", false},
  };
  for (const Case& c : domains) EXPECT_EQ(ValidDomain(c.Name), c.Valid) << c.Name;
  EXPECT_FALSE(ValidDomain(std::string(126, 'a') + "." + std::string(124, 'b') + ".com"));  // 254 bytes

  // The edge lies between 64 and 65 characters. A slash must be refused because the local part
  // becomes a directory name in the account's Maildir.
  EXPECT_TRUE(ValidLocalPart("a.b_c%d+e-f"));
  EXPECT_TRUE(ValidLocalPart(std::string(64, 'x')));
  EXPECT_FALSE(ValidLocalPart(std::string(65, 'x')));
  EXPECT_FALSE(ValidLocalPart("a b"));
  EXPECT_FALSE(ValidLocalPart("a/b"));
  EXPECT_FALSE(ValidLocalPart(""));

  // A TXT string holds at most 255 bytes, so the content is cut into quoted pieces of 250. 250
  // characters stay one piece, 251 become 250 and 1, and 500 become two full pieces with no empty
  // third.
  const std::string t250(250, 'k');
  EXPECT_EQ(DKIMTXTContent(t250), "\"" + t250 + "\"");
  EXPECT_EQ(DKIMTXTContent(t250 + "z"), "\"" + t250 + "\" \"z\"");
  EXPECT_EQ(DKIMTXTContent(t250 + t250), "\"" + t250 + "\" \"" + t250 + "\"");
}

// What counts is the role of the account being acted for. An administrator who impersonates a
// tenant is refused like the tenant, and a request without a session is stopped earlier with 401.
TEST_F(MailTest, AdminRoutesNeedTheEffectiveRoleAndTheStatusIsEveryonesOwn) {
  const std::string user = SessionFor(alice_.ID);
  const std::string acting = SessionFor(admin_.ID);
  // From here on the administrator's session acts as alice.
  Impersonate(acting, admin_.ID, alice_.ID);
  struct Case {
    std::string Method, Target;
  };
  const std::vector<Case> admin_routes = {
      {"POST", "/api/mail/install"}, {"GET", "/api/mail/hostnames"}, {"POST", "/api/mail/hostname"}};
  for (const Case& c : admin_routes) {
    ExpectAnswer(Do(c.Method, c.Target, user, "{}"), {403, "forbidden", "insufficient role"}, c.Target);
    ExpectAnswer(Do(c.Method, c.Target, acting, "{}"), {403, "forbidden", "insufficient role"}, c.Target);
    ExpectAnswer(Do(c.Method, c.Target, "", "{}"), {401}, c.Target);
  }
  auto status = Do("GET", "/api/mail/status", user);
  ASSERT_EQ(status.Code(), 200) << status.Body();
  EXPECT_EQ(
      Text(status),
      R"({"installed":false,"hostname":"","postfix_active":false,"dovecot_active":false,"running":false})");
  // With no installation recorded, the status is answered without asking the agent.
  EXPECT_TRUE(agent_->Requests("MailStatus").empty());
}

// Follows the host name through repeated installs. The first takes the system's name and saves it,
// and the saved name then wins over the system's until it is replaced or cleared.
TEST_F(MailTest, InstallResolvesTheHostNameAndKeepsItAsTheOverride) {
  agent_->Reply("InstallMailStack", rpc::InstallMailStackResp{.PostfixReady = true, .DovecotReady = true});
  const std::string root = SessionFor(admin_.ID);
  auto first = Do("POST", "/api/mail/install", root);
  ASSERT_EQ(first.Code(), 200) << first.Body();
  EXPECT_EQ(
      Text(first),
      R"({"already_installed":false,"postfix_ready":true,"dovecot_ready":true,"hostname":"host.example.net"})");
  EXPECT_EQ(settings().GetSetting(ctx_, "mail.hostname").value_or(""), "host.example.net");

  // The machine is renamed after the install: "system" follows the new name, while "effective" and
  // "installed_on" keep the saved one.
  system_name_ = "other.example.net";
  auto options = Do("GET", "/api/mail/hostnames", root);
  EXPECT_EQ(
      Text(options),
      R"({"system":"other.example.net","config":"","override":"host.example.net","effective":"host.example.net",)"
      R"("source":"settings","recommended":"settings","installed":true,"installed_on":"host.example.net",)"
      R"("panel":""})");

  // A given name loses its surrounding spaces but keeps its case, and the status then reports it
  // in that form.
  ASSERT_EQ(Do("POST", "/api/mail/install", root, R"({"hostname":"  MX.Example.NET "})").Code(), 200);
  EXPECT_EQ(agent_->LastParams<rpc::InstallMailStackReq>("InstallMailStack")->Hostname, "MX.Example.NET");
  auto status = Do("GET", "/api/mail/status", root);
  EXPECT_NE(status.Body().find(R"("hostname":"MX.Example.NET")"), std::string::npos) << status.Body();

  // A name that would add lines to main.cf never reaches the agent, whatever its source.
  const size_t installs = agent_->Requests("InstallMailStack").size();
  // Clears the saved name first. Otherwise it would be used again and the system names set below
  // would never be tried.
  ASSERT_EQ(Do("POST", "/api/mail/hostname", root, R"({"hostname":""})").Code(), 200);
  system_name_ = "mail.example.net\nmynetworks = 0.0.0.0/0";
  ExpectAnswer(Do("POST", "/api/mail/install", root), {400, "bad_hostname"});
  // An empty name has an error code of its own, apart from one that is present but malformed.
  system_name_ = "";
  ExpectAnswer(Do("POST", "/api/mail/install", root), {400, "no_hostname"});
  // The same count as before the two refusals shows that neither reached the agent.
  EXPECT_EQ(agent_->Requests("InstallMailStack").size(), installs);

  // The agent's error code and message reach the administrator joined by a colon, under the
  // route's own code install_failed.
  agent_->Fail("InstallMailStack", "handler_error", "install_mail_stack: apt-get failed");
  ExpectAnswer(Do("POST", "/api/mail/install", root, R"({"hostname":"mx2.example.net"})"),
               {500, "install_failed", "handler_error: install_mail_stack: apt-get failed"});
}

// A machine's host name is often a single label: the install refuses it in words, naming it and
// where it came from, before anything reaches the agent; the options recommend only a full name.
TEST_F(MailTest, InstallRefusesAShortNameAndRecommendsOnlyAFullOne) {
  agent_->Reply("InstallMailStack", rpc::InstallMailStackResp{.PostfixReady = true, .DovecotReady = true});
  const std::string root = SessionFor(admin_.ID);
  system_name_ = "vestrion-dev";
  struct Case {
    std::string Name;
    std::string Body;
    Want Answer;
  };
  // An empty body falls back on the system's name, and the refusal says which source the name came
  // from. The trailing-dot case compares the code without the message.
  const std::vector<Case> refused = {
      {"the system's name",
       "",
       {400, "bad_hostname",
        R"("vestrion-dev" (the system's host name) is not a full )"
        "host name: give one such as mail.example.com"}},
      {"a name given",
       R"({"hostname":"mail"})",
       {400, "bad_hostname",
        R"("mail" (the name given) is not a full host name: give one such as mail.example.com)"}},
      {"a trailing dot", R"({"hostname":"mail.example.net."})", {400, "bad_hostname"}},
  };
  for (const Case& c : refused) {
    ExpectAnswer(Do("POST", "/api/mail/install", root, c.Body), c.Answer, c.Name);
  }
  // A refused install leaves no trace: no agent call, no saved host name and no record of an
  // installation.
  EXPECT_TRUE(agent_->Requests("InstallMailStack").empty());
  EXPECT_EQ(settings().GetSetting(ctx_, "mail.hostname").value_or(""), "");
  EXPECT_FALSE(repos_->Mail.MailInstalled(ctx_).value().Installed);

  struct Options {
    std::string Name;
    std::string Config, Panel, System;
    std::string Recommended;
  };
  // Recommended holds the source of the name, not the name itself. The configured name goes before
  // the panel's and the panel's before the system's, and one that is not a full name is skipped:
  // "mx" gives way to host.example.net.
  const std::vector<Options> options = {
      {"nothing full", "", "", "vestrion-dev", ""},
      {"the panel's name", "", "panel.example.net", "vestrion-dev", "panel"},
      {"the configured name before the panel's", "mx.example.net", "panel.example.net", "vestrion-dev",
       "config"},
      {"a full system name", "", "", "host.example.net", "system"},
      {"a short configured name is passed over", "mx", "", "host.example.net", "system"},
  };
  for (const Options& o : options) {
    deps_->MailHostname = o.Config;
    deps_->PanelHostname = o.Panel;
    system_name_ = o.System;
    // The configured and panel names come from deps_, which changed after earlier requests, so the
    // handler has to be made anew.
    handler_ = nullptr;
    auto got = base::json::Unmarshal<MailHostnameOptions>(Do("GET", "/api/mail/hostnames", root).Body());
    ASSERT_TRUE(got) << o.Name;
    EXPECT_EQ(got->Recommended, o.Recommended) << o.Name;
    EXPECT_EQ(got->Panel, o.Panel) << o.Name;
  }

  // The recommended name, sent as the page sends it, installs.
  ASSERT_EQ(Do("POST", "/api/mail/install", root, R"({"hostname":"panel.example.net"})").Code(), 200);
  EXPECT_EQ(agent_->LastParams<rpc::InstallMailStackReq>("InstallMailStack")->Hostname, "panel.example.net");
}

// Mail runs when this host's Postfix and Dovecot both run after an installation, or when the
// mail node in force is active; the agent is asked only once mail was installed.
TEST_F(MailTest, StatusSaysWhetherMailRuns) {
  const std::string alice = SessionFor(alice_.ID);
  struct Case {
    std::string Name;
    std::function<void()> Arrange;
    bool Running;
    std::string Node;
  };
  // The cases run in order on one store, and each builds on the ones before: the installation
  // recorded in the second still holds in the last. They cannot be reordered or run alone.
  const std::vector<Case> cases = {
      {"not installed, whatever the host runs",
       [this] {
         agent_->Reply("MailStatus",
                       rpc::MailStatusResp{.Installed = true, .PostfixActive = true, .DovecotActive = true});
       },
       false, ""},
      {"installed and running",
       [this] { ASSERT_TRUE(repos_->Mail.SetMailInstalled(ctx_, "mx.example.net")); }, true, ""},
      {"Postfix stopped",
       [this] { agent_->Reply("MailStatus", rpc::MailStatusResp{.Installed = true, .DovecotActive = true}); },
       false, ""},
      {"the agent cannot tell", [this] { agent_->Fail("MailStatus", "handler_error", "systemctl failed"); },
       false, ""},
      {"an active mail node",
       [this] {
         // The agent still fails from the case before, so this Running can only come from the
         // active node. Once the node fails it is still the one named, and mail counts as not
         // running.
         auto id = repos_->Mail.CreateMailNode(
             ctx_, store::NewMailNode{.Label = "mx1", .BaseURL = "https://mx1.test:8443", .Token = "t"});
         ASSERT_TRUE(id);
         node_id_ = *id;
       },
       true, "mx1"},
      {"a failed mail node", [this] { ASSERT_TRUE(repos_->Mail.SetMailNodeState(ctx_, node_id_, "failed")); },
       false, "mx1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Arrange();
    auto w = Do("GET", "/api/mail/status", alice);
    ASSERT_EQ(w.Code(), 200) << w.Body();
    auto got = base::json::Unmarshal<MailStatusResponse>(w.Body());
    ASSERT_TRUE(got) << w.Body();
    EXPECT_EQ(got->Running, c.Running) << w.Body();
    EXPECT_EQ(got->MailNode, c.Node);
  }
  // Six cases, five questions: the first is answered without the agent because nothing was
  // installed yet. The two node cases ask it as well.
  EXPECT_EQ(agent_->Requests("MailStatus").size(), 5U);
}

TEST_F(MailTest, SetHostnameChecksTheNameAndTellsWhetherToReinstall) {
  const std::string root = SessionFor(admin_.ID);
  // Records an installation under this name, against which reinstall_required is worked out below.
  ASSERT_TRUE(repos_->Mail.SetMailInstalled(ctx_, "mx.example.net"));
  const std::string label254 = std::string(126, 'a') + "." + std::string(123, 'b') + ".com";
  struct Case {
    std::string Body;
    Want Answer;
    std::string Reply;
  };
  // The comparison with the installed name is exact, so a change of case alone asks for a
  // reinstall. A blank name clears the setting and asks for none.
  const std::vector<Case> cases = {
      {"[]", {400, "bad_request", R"(expected {"hostname":"..."})"}, ""},
      {R"({"hostname":"localhost"})",
       {400, "bad_hostname", "must be a valid FQDN like mail.example.com"},
       ""},
      {R"({"hostname":"mx.example.net."})", {400, "bad_hostname"}, ""},
      {R"({"hostname":"mx.example.123"})", {400, "bad_hostname"}, ""},
      {R"({"hostname":")" + label254 + R"("})", {400, "bad_hostname"}, ""},
      {R"({"hostname":"mx.example.net"})",
       {200},
       R"({"hostname":"mx.example.net","ok":true,"reinstall_required":false})"},
      {R"({"hostname":"MX.example.net"})",
       {200},
       R"({"hostname":"MX.example.net","ok":true,"reinstall_required":true})"},
      {R"({"hostname":"   "})", {200}, R"({"hostname":"","ok":true,"reinstall_required":false})"},
  };
  for (const Case& c : cases) {
    auto w = Do("POST", "/api/mail/hostname", root, c.Body);
    ExpectAnswer(w, c.Answer, c.Body);
    // Successes are compared as whole JSON texts; refusals have no Reply and were checked above.
    if (!c.Reply.empty()) {
      EXPECT_EQ(Text(w), c.Reply) << c.Body;
    }
  }
  // The last case cleared the name. The "?" would show a failed read, which an empty default would
  // hide.
  EXPECT_EQ(settings().GetSetting(ctx_, "mail.hostname").value_or("?"), "");
}

TEST_F(MailTest, MailDomainsBelongToTheOwnerOfTheHostingDomain) {
  const std::string admin = SessionFor(admin_.ID);
  // Two different refusals: here alice asks for her own account but names bob's hosting domain,
  // while next she names bob's account itself.
  ExpectAnswer(NewMailDomain(alice_, "bob.test"), {400, "domain_not_owned"});
  ExpectAnswer(Do("POST", "/api/mail/domains", SessionFor(alice_.ID),
                  base::Format(R"({"account_id":%d,"domain":"bob.test"})", bob_.ID)),
               {403, "forbidden", "you do not have access to this resource"});
  // Being an administrator does not help here: a tenant's resources are not created from the
  // administrator's own session.
  ExpectAnswer(Do("POST", "/api/mail/domains", admin,
                  base::Format(R"({"account_id":%d,"domain":"alice.test"})", alice_.ID)),
               {403, "admin_cannot_create_tenant_resource"});
  ExpectAnswer(NewMailDomain(alice_, "not a name"), {400, "bad_domain", "domain is not a valid DNS name"});
  EXPECT_TRUE(agent_->Requests("EnsureMailDomain").empty());

  // The name is trimmed and lower-cased before it is stored, so "alice.test" below counts as a
  // duplicate.
  auto made = NewMailDomain(alice_, "  ALICE.test ");
  ASSERT_EQ(made.Code(), 201) << made.Body();
  auto md = base::json::Unmarshal<store::MailDomain>(made.Body());
  ASSERT_TRUE(md);
  EXPECT_EQ(md->Domain, "alice.test");
  // The agent is given the owner's UID, since the mail directory lies in that account's home.
  EXPECT_EQ(agent_->LastParams<rpc::EnsureMailDomainReq>("EnsureMailDomain")->UID, alice_.UID);
  ExpectAnswer(NewMailDomain(alice_, "alice.test"), {409, "exists", "mail domain already exists"});
  ASSERT_EQ(NewMailDomain(bob_, "bob.test").Code(), 201);

  // Listing: everyone their own, administrators all, nobody another's by asking.
  EXPECT_EQ(base::json::Unmarshal<std::vector<store::MailDomain>>(
                Do("GET", "/api/mail/domains", SessionFor(bob_.ID)).Body())
                ->size(),
            1U);
  EXPECT_EQ(
      base::json::Unmarshal<std::vector<store::MailDomain>>(Do("GET", "/api/mail/domains", admin).Body())
          ->size(),
      2U);
  // Asking for another account's list is refused outright rather than answered with an empty list.
  ExpectAnswer(Do("GET", base::Format("/api/mail/domains?account_id=%d", alice_.ID), SessionFor(bob_.ID)),
               {403, "forbidden"});
  ExpectAnswer(Do("GET", "/api/mail/domains?account_id=x", SessionFor(bob_.ID)),
               {400, "bad_request", "account_id must be integer"});
  ExpectAnswer(Do("DELETE", base::Format("/api/mail/domains/%d", md->ID), SessionFor(bob_.ID)),
               {403, "forbidden"});

  // A domain whose mail cannot be removed stays listed, to be deleted again.
  agent_->Fail("RemoveMailDomain", "handler_error", "remove_mail_domain: busy");
  ExpectAnswer(Do("DELETE", base::Format("/api/mail/domains/%d", md->ID), SessionFor(alice_.ID)),
               {500, "agent_error"});
  // The row goes only after the agent has removed the mail. Were it deleted first, a failure would
  // leave files that no listed domain points to.
  EXPECT_TRUE(repos_->Mail.GetMailDomain(ctx_, md->ID));
  agent_->Reply("RemoveMailDomain", rpc::RemoveMailDomainResp{});
  ExpectAnswer(Do("DELETE", base::Format("/api/mail/domains/%d", md->ID), SessionFor(alice_.ID)), {204});
  EXPECT_EQ(agent_->LastParams<rpc::RemoveMailDomainReq>("RemoveMailDomain")->Domain, "alice.test");
}

TEST_F(MailTest, DNSRecordsUseTheConfiguredNameAndKeepTheOwnersOtherTexts) {
  deps_->MailHostname = "mx.host.test";
  auto zone = dns().CreateDNSZone(ctx_, alice_domain_, "alice.test");
  ASSERT_TRUE(zone);
  // The zone's defaults and a text record of the owner's own at the apex.
  for (const auto& [type, content, managed] : std::vector<std::tuple<std::string, std::string, bool>>{
           {"MX", "10 mail.alice.test.", true},
           {"TXT", "v=spf1 mx ~all", true},
           {"TXT", "google-site-verification=abc", false}}) {
    // Managed marks the rows the panel may replace. The owner's own text shares its name and type
    // with the SPF record, so both belong to one record set and a new SPF has to carry it along.
    ASSERT_TRUE(dns().CreateDNSRecord(
        ctx_, {.ZoneID = *zone, .Name = "alice.test", .Type = type, .Content = content, .Managed = managed}));
  }
  // Longer than one piece of 250, so the published record must come out as two quoted strings of
  // 250 and 50 characters.
  const std::string long_key(300, 'K');
  agent_->Reply("EnsureDKIMKey", rpc::EnsureDKIMKeyResp{.DNSRecord = long_key});
  ASSERT_EQ(NewMailDomain(alice_, "alice.test").Code(), 201);

  auto mx = LastUpsert("alice.test", "MX");
  ASSERT_TRUE(mx);
  EXPECT_EQ(mx->Zone, "alice.test.");
  // The host name gets a trailing dot, which makes it absolute; without one a name server may read
  // it as relative to the zone.
  EXPECT_EQ(mx->Contents, std::vector<std::string>{"10 mx.host.test."});
  auto spf = LastUpsert("alice.test", "TXT");
  ASSERT_TRUE(spf);
  // Sorted because the order of texts within a record set carries no meaning.
  std::ranges::sort(spf->Contents);
  EXPECT_EQ(spf->Contents, (std::vector<std::string>{R"("google-site-verification=abc")",
                                                     R"("v=spf1 mx a:mx.host.test ~all")"}));
  auto dkim = LastUpsert("default._domainkey.alice.test", "TXT");
  ASSERT_TRUE(dkim);
  EXPECT_EQ(dkim->Content, "\"" + long_key.substr(0, 250) + "\" \"" + long_key.substr(250) + "\"");
  auto dmarc = LastUpsert("_dmarc.alice.test", "TXT");
  ASSERT_TRUE(dmarc);
  EXPECT_EQ(
      dmarc->Content,
      R"("v=DMARC1; p=quarantine; rua=mailto:postmaster@alice.test; ruf=mailto:postmaster@alice.test")");

  // A new mail host name: the new MX and SPF take the place of the old managed ones.
  deps_->MailHostname = "mx2.host.test";
  handler_ = nullptr;
  // Creating a mailbox publishes the domain's records again, which is how the changed host name
  // gets out without a new mail domain.
  ASSERT_EQ(NewMailbox(alice_, "alice.test", "info").Code(), 201);
  EXPECT_EQ(LastUpsert("alice.test", "MX")->Contents, std::vector<std::string>{"10 mx2.host.test."});
  auto spf2 = LastUpsert("alice.test", "TXT");
  std::ranges::sort(spf2->Contents);
  EXPECT_EQ(spf2->Contents, (std::vector<std::string>{R"("google-site-verification=abc")",
                                                      R"("v=spf1 mx a:mx2.host.test ~all")"}));
  auto rows = dns().ListDNSRecords(ctx_, *zone);
  ASSERT_TRUE(rows);
  // The store must hold one MX row after the second publication: the old managed row was replaced,
  // not joined by another.
  EXPECT_EQ(std::ranges::count_if(*rows, [](const store::DNSRecord& r) { return r.Type == "MX"; }), 1);
}

TEST_F(MailTest, WithoutAConfiguredMailHostNothingIsPublished) {
  // The zone exists, so the unset mail host name is what holds the records back. Not even a DKIM
  // key is asked for.
  ASSERT_TRUE(dns().CreateDNSZone(ctx_, alice_domain_, "alice.test"));
  ASSERT_EQ(NewMailDomain(alice_, "alice.test").Code(), 201);
  EXPECT_TRUE(Upserts().empty());
  EXPECT_TRUE(agent_->Requests("EnsureDKIMKey").empty());
}

// Package limits hold both at creation and on a later quota change. Refused attempts do not count
// towards the number of mailboxes: two are refused first, and two can still be made.
TEST_F(MailTest, MailboxesCountAndCapUnderThePackage) {
  deps_->MailDefaultQuotaBytes = 2000;
  Limit(2, 1000);
  // No quota is given, so the default of 2000 applies, and it is held to the cap of 1000 like a
  // requested one.
  ExpectAnswer(NewMailbox(alice_, "alice.test", "nodefault"),
               {403, "limit_exceeded", "mailbox quota 2000 exceeds package cap 1000"});
  ExpectAnswer(NewMailbox(alice_, "alice.test", "big", R"(,"quota_bytes":1001)"), {403, "limit_exceeded"});
  auto first = NewMailbox(alice_, "alice.test", "  First ", R"(,"quota_bytes":900)");
  ASSERT_EQ(first.Code(), 201) << first.Body();
  auto box = base::json::Unmarshal<CreateMailboxResponse>(first.Body())->Mailbox;
  EXPECT_EQ(box.Address, "first@alice.test");
  EXPECT_EQ(box.QuotaBytes, 900);
  EXPECT_EQ(box.State, "active");
  // The answer must not hold the password under any field name containing that word.
  EXPECT_EQ(first.Body().find("password"), std::string::npos);
  auto hash = repos_->Mail.GetMailboxPasswordHash(ctx_, box.ID);
  // The stored hash names its scheme in front, followed by bcrypt's own prefix with cost 10.
  EXPECT_TRUE(hash && hash->starts_with("{BLF-CRYPT}$2a$10$"));

  // No default, a cap: the mailbox gets the cap, never no quota.
  deps_->MailDefaultQuotaBytes = 0;
  handler_ = nullptr;
  auto second = NewMailbox(alice_, "alice.test", "second");
  ASSERT_EQ(second.Code(), 201) << second.Body();
  EXPECT_EQ(base::json::Unmarshal<CreateMailboxResponse>(second.Body())->Mailbox.QuotaBytes, 1000);
  ExpectAnswer(NewMailbox(alice_, "alice.test", "third"),
               {403, "limit_exceeded", "mailbox limit reached (2/2)"});

  const std::string quota = base::Format("/api/mailboxes/%d/quota", box.ID);
  const std::string owner = SessionFor(alice_.ID);
  // The cap itself is allowed and one byte more is not. 0 and -1 are refused too while a cap is
  // set, as they would otherwise get around it.
  ExpectAnswer(Do("PATCH", quota, owner, R"({"quota_bytes":1001})"),
               {403, "limit_exceeded", "quota 1001 exceeds package cap 1000"});
  ExpectAnswer(Do("PATCH", quota, owner, R"({"quota_bytes":0})"), {403, "limit_exceeded"});
  ExpectAnswer(Do("PATCH", quota, owner, R"({"quota_bytes":-1})"), {403, "limit_exceeded"});
  ExpectAnswer(Do("PATCH", quota, owner, R"({"quota_bytes":1000})"), {204});
  Limit(0, 0);
  ExpectAnswer(Do("PATCH", quota, owner, R"({"quota_bytes":-1})"), {204});
  // With the cap lifted, -1 is accepted and stored as given.
  EXPECT_EQ(repos_->Mail.GetMailbox(ctx_, box.ID)->QuotaBytes, -1);
}

TEST_F(MailTest, MailboxBodiesAreCheckedBeforeAnythingIsMade) {
  struct Case {
    std::string Body;
    Want Answer;
  };
  const std::string acc = std::to_string(alice_.ID);
  // Each body is refused for a reason of its own, from broken JSON to an account the session may
  // not act for. "7bytes!" is one character short of the minimum of 8.
  const std::vector<Case> cases = {
      {"{", {400, "bad_request", "invalid json body"}},
      {R"({"domain_id":1,"password":"s3cretpw"})", {400, "bad_request", "local_part and password required"}},
      {R"({"local_part":"a","password":"s3cretpw","domain":"alice.test"})",
       {400, "bad_request", "either domain_id, or account_id + domain, is required"}},
      {R"({"account_id":)" + acc + R"(,"domain":"alice.test","local_part":"a b","password":"s3cretpw"})",
       {400, "bad_localpart", "local_part contains invalid characters"}},
      {R"({"account_id":)" + acc + R"(,"domain":"alice.test","local_part":"a","password":"7bytes!"})",
       {400, "weak_password", "password must be at least 8 chars"}},
      {R"({"domain_id":999,"local_part":"a","password":"s3cretpw"})",
       {404, "not_found", "mail domain not found"}},
      {R"({"account_id":)" + acc + R"(,"domain":"bob.test","local_part":"a","password":"s3cretpw"})",
       {400, "domain_not_owned"}},
      {R"({"account_id":)" + std::to_string(bob_.ID) +
           R"(,"domain":"bob.test","local_part":"a","password":"s3cretpw"})",
       {403, "forbidden"}},
  };
  for (const Case& c : cases)
    ExpectAnswer(Do("POST", "/api/mailboxes", SessionFor(alice_.ID), c.Body), c.Answer, c.Body);
  // Naming the domain by account and name creates the mail domain on the way, so these checks show
  // that the refusals came before that step.
  EXPECT_TRUE(agent_->Requests("EnsureMailDomain").empty());
  EXPECT_TRUE(repos_->Mail.ListMailDomains(ctx_, 0)->empty());

  // The agent cannot make the Maildir: no mailbox, while the mail domain made on the way stays.
  agent_->Fail("CreateMailbox", "handler_error", "create_mailbox: disk full");
  ExpectAnswer(NewMailbox(alice_, "alice.test", "info"),
               {500, "agent_error", "handler_error: create_mailbox: disk full"});
  // The mailbox is not kept when the agent fails, so no address is left without its Maildir.
  EXPECT_TRUE(repos_->Mail.ListMailboxes(ctx_, 0)->empty());
  EXPECT_EQ(repos_->Mail.ListMailDomains(ctx_, 0)->size(), 1U);
}

TEST_F(MailTest, AnotherAccountsMailIsOutOfReach) {
  auto made = NewMailbox(alice_, "alice.test", "info");
  ASSERT_EQ(made.Code(), 201) << made.Body();
  const int64_t id = MailboxID(made);
  // The mail domain was created along with the mailbox above, so its ID is looked up by name.
  const int64_t domain_id = repos_->Mail.GetMailDomainByName(ctx_, "alice.test")->ID;
  auto alias = Do("POST", "/api/mail/aliases", SessionFor(alice_.ID),
                  R"({"domain":"alice.test","local_part":"sales","target":"info@alice.test"})");
  ASSERT_EQ(alias.Code(), 201) << alias.Body();
  const std::string bob = SessionFor(bob_.ID);
  struct Case {
    std::string Method, Target, Body;
    Want Answer;
  };
  const std::string box = "/api/mailboxes/" + std::to_string(id);
  // Reading a mailbox by its ID, and the alias requests, answer 404 as if the item did not exist.
  // Changing or deleting a mailbox or mail domain, adding a mailbox and asking for another's list
  // answer 403.
  const std::vector<Case> cases = {
      {"GET", box, "", {404, "not_found", "mailbox not found"}},
      {"PATCH", box + "/password", R"({"password":"takeover1"})", {403, "forbidden"}},
      {"PATCH", box + "/quota", R"({"quota_bytes":1})", {403, "forbidden"}},
      {"DELETE", box, "", {403, "forbidden"}},
      {"DELETE", base::Format("/api/mail/domains/%d", domain_id), "", {403, "forbidden"}},
      {"GET",
       base::Format("/api/mail/domains/%d/aliases", domain_id),
       "",
       {404, "not_found", "domain not found"}},
      {"PATCH", "/api/mail/aliases/1", R"({"target":"bob@bob.test"})", {404, "not_found", "alias not found"}},
      {"DELETE", "/api/mail/aliases/1", "", {404, "not_found", "alias not found"}},
      {"POST",
       "/api/mail/aliases",
       R"({"domain":"alice.test","local_part":"","target":"bob@bob.test"})",
       {404, "not_found", "domain not found"}},
      {"POST",
       "/api/mailboxes",
       base::Format(R"({"domain_id":%d,"local_part":"x","password":"s3cretpw"})", domain_id),
       {403, "forbidden"}},
      {"GET", base::Format("/api/mailboxes?account_id=%d", alice_.ID), "", {403, "forbidden"}},
  };
  for (const Case& c : cases)
    ExpectAnswer(Do(c.Method, c.Target, bob, c.Body), c.Answer, c.Method + " " + c.Target);
  // Without an account in the query the list is bob's own, which is empty, and that is no error.
  EXPECT_EQ(Text(Do("GET", "/api/mailboxes", bob)), "[]");
  // The refusals must also have changed nothing: the quota, the alias's target and the mailbox are
  // as alice left them.
  EXPECT_EQ(repos_->Mail.GetMailbox(ctx_, id)->QuotaBytes, 0);
  EXPECT_EQ(repos_->Mail.ListMailAliasesForDomain(ctx_, domain_id)->front().Target, "info@alice.test");
  EXPECT_EQ(repos_->Mail.ListMailboxes(ctx_, alice_.ID)->size(), 1U);
}

// A mail domain that another account holds under the name (left from the name's earlier
// owner) is not filled with this account's mailboxes, nor its directory made in their home.
TEST_F(MailTest, AMailDomainOfAnotherAccountIsNotTakenOverByName) {
  // Put in through the store, since the route would refuse bob a mail domain under alice's hosting
  // domain.
  ASSERT_TRUE(repos_->Mail.CreateMailDomain(ctx_, bob_.ID, "alice.test"));
  ExpectAnswer(NewMailbox(alice_, "alice.test", "info"), {403, "forbidden"});
  EXPECT_TRUE(agent_->Requests("EnsureMailDomain").empty());
  EXPECT_TRUE(repos_->Mail.ListMailboxes(ctx_, 0)->empty());
}

TEST_F(MailTest, AFailedMaildirRemovalKeepsTheMailbox) {
  const int64_t id = MailboxID(NewMailbox(alice_, "alice.test", "info"));
  const std::string owner = SessionFor(alice_.ID);
  agent_->Fail("DeleteMailbox", "handler_error", "delete_mailbox: permission denied");
  ExpectAnswer(Do("DELETE", base::Format("/api/mailboxes/%d", id), owner),
               {500, "agent_error", "handler_error: delete_mailbox: permission denied"});
  // The Maildir goes first and the row second, so after a failure the owner can simply repeat the
  // request.
  EXPECT_TRUE(repos_->Mail.GetMailbox(ctx_, id));
  agent_->Reply("DeleteMailbox", rpc::DeleteMailboxResp{});
  ExpectAnswer(Do("DELETE", base::Format("/api/mailboxes/%d", id), owner), {204});
  const auto sent = agent_->LastParams<rpc::DeleteMailboxReq>("DeleteMailbox");
  // The UID and local part tell the agent whose home and which directory to delete, so they are
  // checked, not just that a call was made.
  EXPECT_EQ(sent->UID, alice_.UID);
  EXPECT_EQ(sent->LocalPart, "info");
  ExpectAnswer(Do("GET", base::Format("/api/mailboxes/%d", id), owner), {404});
}

TEST_F(MailTest, PasswordChangesAreCheckedHashedAndKeptInTheStore) {
  const int64_t id = MailboxID(NewMailbox(alice_, "alice.test", "info"));
  const std::string path = base::Format("/api/mailboxes/%d/password", id);
  const std::string owner = SessionFor(alice_.ID);
  // Read before the change, to show afterwards that the stored hash was really replaced.
  const std::string before = *repos_->Mail.GetMailboxPasswordHash(ctx_, id);
  // Seven characters fail and the eight below pass: the same minimum as when a mailbox is created.
  ExpectAnswer(Do("PATCH", path, owner, R"({"password":"1234567"})"), {400, "weak_password"});
  ExpectAnswer(Do("PATCH", "/api/mailboxes/x/password", owner, R"({"password":"12345678"})"),
               {400, "bad_request", "id must be an integer"});
  ExpectAnswer(Do("PATCH", path, owner, R"({"password":"12345678"})"), {204});
  const std::string after = *repos_->Mail.GetMailboxPasswordHash(ctx_, id);
  EXPECT_NE(after, before);
  EXPECT_TRUE(after.starts_with("{BLF-CRYPT}$2a$10$"));
}

TEST_F(MailTest, AliasesValidateTheirTargetsAndReloadTheMaps) {
  ASSERT_EQ(NewMailDomain(alice_, "alice.test").Code(), 201);
  const std::string owner = SessionFor(alice_.ID);
  struct Case {
    std::string Body;
    Want Answer;
  };
  // Of these, one body succeeds. An alias is unique by domain and local part, so the second is a
  // duplicate in spite of its other target, and an empty local part counts like any other. A
  // target is a comma-separated list in which each entry must be a full address; a trailing comma
  // leaves an empty entry. The overlong target is 1021 + 4 = 1025 characters.
  const std::vector<Case> cases = {
      {R"({"domain":"alice.test","local_part":"","target":"a@x.test, b@y.test"})", {201}},
      {R"({"domain":"alice.test","local_part":"","target":"c@x.test"})",
       {409, "exists", "alias already exists"}},
      {R"({"domain":"alice.test","local_part":"s","target":"a@x.test,"})", {400, "bad_target"}},
      {R"({"domain":"alice.test","local_part":"s","target":"   "})", {400, "bad_target"}},
      {R"({"domain":"alice.test","local_part":"s","target":"nobody"})", {400, "bad_target"}},
      // A line break would end the entry in any list the target is copied into.
      {R"({"domain":"alice.test","local_part":"s","target":"a@x.test\nrelay@evil.test"})",
       {400, "bad_target"}},
      {R"({"domain":"alice.test","local_part":"s","target":"a@x.test\r"})", {400, "bad_target"}},
      {R"({"domain":"alice.test","local_part":"s","target":"a@x.test\u0000"})", {400, "bad_target"}},
      {R"({"domain":"alice.test","local_part":"s","target":"a b@x.test"})", {400, "bad_target"}},
      {R"({"domain":"alice.test","local_part":"s","target":"a@x"})", {400, "bad_target"}},
      {R"({"domain":"alice.test","local_part":"s","target":"a@x.test;b"})", {400, "bad_target"}},
      {R"({"domain":"alice.test","local_part":"s","target":"a@@x.test"})", {400, "bad_target"}},
      {R"({"domain":"alice.test","local_part":"s","target":")" + std::string(1021, 'a') + R"(@x.y"})",
       {400, "bad_target"}},
      {R"({"domain":"alice.test","local_part":"a b","target":"a@x.test"})",
       {400, "bad_local_part", "invalid local part"}},
      {R"({"domain":"alice","local_part":"s","target":"a@x.test"})", {400, "bad_domain", "invalid domain"}},
      {R"({"domain":"ALICE.test","local_part":"s","target":"a@x.test"})",
       {404, "not_found", "domain not found"}},
  };
  for (const Case& c : cases) ExpectAnswer(Do("POST", "/api/mail/aliases", owner, c.Body), c.Answer, c.Body);
  // The maps are reloaded for the one alias made, not for the refusals.
  EXPECT_EQ(agent_->Requests("ReloadMailMaps").size(), 1U);

  const int64_t domain_id = repos_->Mail.GetMailDomainByName(ctx_, "alice.test")->ID;
  auto list = base::json::Unmarshal<std::vector<MailAliasRecord>>(
      Do("GET", base::Format("/api/mail/domains/%d/aliases", domain_id), owner).Body());
  ASSERT_TRUE(list && list->size() == 1U);
  EXPECT_EQ(list->front().Target, "a@x.test, b@y.test");
  auto updated =
      Do("PATCH", base::Format("/api/mail/aliases/%d", list->front().ID), owner, R"({"target":"z@z.test"})");
  EXPECT_EQ(Text(updated),
            base::Format(R"({"id":%d,"domain":"alice.test","local_part":"","target":"z@z.test"})",
                         list->front().ID));
  // An update goes through the same target checks as a creation, so a line break cannot get in by
  // way of PATCH.
  for (const char* body : {R"({"target":"z@z.test\nrelay@evil.test"})", R"({"target":"z@z"})"}) {
    ExpectAnswer(Do("PATCH", base::Format("/api/mail/aliases/%d", list->front().ID), owner, body),
                 {400, "bad_target"}, body);
  }
  // Still the target of the last accepted update, so the refused ones stored nothing.
  EXPECT_EQ(repos_->Mail.GetMailAlias(ctx_, list->front().ID)->Target, "z@z.test");
  // The admin reaches every alias, but makes none without acting as the owner.
  const std::string admin = SessionFor(admin_.ID);
  ExpectAnswer(Do("POST", "/api/mail/aliases", admin,
                  R"({"domain":"alice.test","local_part":"x","target":"a@x.test"})"),
               {403, "admin_cannot_create_tenant_resource"});
  ExpectAnswer(Do("DELETE", base::Format("/api/mail/aliases/%d", list->front().ID), admin), {204});
  // One reload each for the creation, the accepted update and the deletion; the refused updates
  // and the administrator's refused creation add none.
  EXPECT_EQ(agent_->Requests("ReloadMailMaps").size(), 3U);
}

}  // namespace
}  // namespace vestrion::api::mail
