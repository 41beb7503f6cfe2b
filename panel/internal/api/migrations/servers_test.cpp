// The source-server routes through the route table, against fake sources.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "panel/internal/api/migrations/migrations_testing.h"
#include "panel/internal/store/foreign.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/netguard/netguard.h"
#include "pkg/whmsrc/whmsrc.h"

namespace vestrion::api::migrations {
namespace {

using apitest::ErrorOf;

// Each test sends requests through Do and then checks up to three places: the answer, the row kept
// in repos_, and what the fake source in remote_ recorded or was told to show. Checking all three
// catches a route that answers correctly but stores or dials the wrong thing.
class ServersTest : public testing::MigrationsTest {
 protected:
  // Register registers a server as token's account and answers its record.
  types::DAServer RegisterDA(const std::string& token, const std::string& host,
                             const std::string& extra = "") {
    // gtest's ASSERT macros need a void function, so a refused registration is noted with EXPECT
    // and the test goes on with a default record. Later failures in the same test may only follow
    // from that one.
    auto w = Do("POST", "/api/da/servers", token, DABody(host, extra));
    EXPECT_EQ(w.Code(), 201) << w.Body();
    return base::json::Unmarshal<types::DAServer>(w.Body()).value_or(types::DAServer{});
  }
  // Reads the row straight from the repository, so a check sees what was persisted and not what an
  // answer says about it.
  types::DAServer StoredDA(int64_t id) {
    auto row = repos_->Foreign.GetDAServer(ctx_, id);
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Server : types::DAServer{};
  }
  // Writes the pin past the routes, which lets a test put one server back into a chosen state
  // between cases. The ASSERT here leaves only this helper; the calling test carries on.
  void SetSSHPin(int64_t id, const std::string& fp) {
    ASSERT_TRUE(repos_->Foreign.UpdateDAServer(ctx_, id, {.SSHHostFP = fp}));
  }
};

TEST_F(ServersTest, OnlyResellersAndAdministratorsReachDirectAdminAndOnlyAdministratorsWHM) {
  const auto user = MakeAccount("plain"), reseller = MakeAccount("resel", types::kRoleReseller),
             admin = MakeAccount("root1", types::kRoleAdmin);
  struct Case {
    std::string Method, Path, Body;
    // The expected status for each role; 0 means the request is not sent as that role. That is how
    // da1 is registered only by the reseller and da2 only by the administrator.
    int User, Reseller, Admin;
  };
  // The rows run in order against one store. The last row probes server 1, which exists because
  // the da1 row registered it, and the reseller gets 200 there because that server is its own.
  const std::vector<Case> cases = {
      {"GET", "/api/da/servers", "", 403, 200, 200},
      {"POST", "/api/da/servers", DABody("da1.example.com", R"(,"skip_probe":true)"), 403, 201, 0},
      {"POST", "/api/da/servers", DABody("da2.example.com", R"(,"skip_probe":true)"), 0, 0, 201},
      {"GET", "/api/whm/servers", "", 403, 403, 200},
      {"POST", "/api/whm/servers", WHMBody("whm.example.com", R"(,"skip_probe":true)"), 403, 403, 201},
      {"GET", "/api/da/migrations", "", 403, 200, 200},
      {"GET", "/api/whm/migrations", "", 403, 403, 200},
      {"POST", "/api/da/servers/1/probe", "", 403, 200, 200},
  };
  const std::string tokens[] = {SessionFor(user.ID), SessionFor(reseller.ID), SessionFor(admin.ID)};
  for (const Case& c : cases) {
    const int want[] = {c.User, c.Reseller, c.Admin};
    for (int i = 0; i < 3; ++i) {
      if (want[i] == 0) continue;
      auto w = Do(c.Method, c.Path, tokens[i], c.Body);
      EXPECT_EQ(w.Code(), want[i]) << c.Method << " " << c.Path << " as " << i << ": " << w.Body();
      if (want[i] == 403) {
        EXPECT_EQ(ErrorOf(w).Message, "insufficient role");
      }
    }
  }
  // No session at all is answered with 401, apart from the 403 that a known account of too low a
  // role gets.
  EXPECT_EQ(Do("GET", "/api/da/servers", "").Code(), 401);
}

TEST_F(ServersTest, AResellerSeesOnlyItsOwnServers) {
  const auto a = MakeAccount("resa", types::kRoleReseller), b = MakeAccount("resb", types::kRoleReseller),
             admin = MakeAccount("root1", types::kRoleAdmin);
  const std::string ta = SessionFor(a.ID), tb = SessionFor(b.ID), tadmin = SessionFor(admin.ID);
  const auto mine = RegisterDA(ta, "a.example.com", R"(,"skip_probe":true)");
  const auto admins = RegisterDA(tadmin, "b.example.com", R"(,"skip_probe":true)");
  // Ownership comes from the session: a reseller's server carries its account ID, while an
  // administrator's has no owner. The second kind is therefore hidden from resellers too, as the
  // admin_path case below checks.
  EXPECT_EQ(mine.OwnerAccountID, a.ID);
  EXPECT_FALSE(admins.OwnerAccountID.has_value());

  const std::string other = "/api/da/servers/" + std::to_string(mine.ID);
  const std::string admin_path = "/api/da/servers/" + std::to_string(admins.ID);
  struct Case {
    std::string Method, Path, Token, Body;
  };
  // Another reseller's server, an administrator's server and the unknown ID 999 must all give the
  // same 404 and message. A 403 for the first two would tell a reseller that the ID exists.
  for (const Case& c : std::vector<Case>{{"GET", other, tb, ""},
                                         {"PUT", other, tb, R"({"label":"mine now"})"},
                                         {"DELETE", other, tb, ""},
                                         {"POST", other + "/probe", tb, ""},
                                         {"GET", other + "/accounts", tb, ""},
                                         {"GET", other + "/packages", tb, ""},
                                         {"GET", admin_path, ta, ""},
                                         {"GET", "/api/da/servers/999", ta, ""}}) {
    auto w = Do(c.Method, c.Path, c.Token, c.Body);
    EXPECT_EQ(w.Code(), 404) << c.Method << " " << c.Path << ": " << w.Body();
    EXPECT_EQ(ErrorOf(w).Message, "server not found");
  }
  // Both registrations skipped their probe, so one contact here would mean that a refused probe or
  // listing dialled the source before ownership was checked.
  EXPECT_EQ(remote_.Contacts, 0);
  // The refused PUT left the label empty, and finding the row at all shows that the refused DELETE
  // removed nothing.
  EXPECT_EQ(StoredDA(mine.ID).Label, "");

  const auto listed = [&](const std::string& token) {
    auto w = Do("GET", "/api/da/servers", token);
    std::vector<int64_t> ids;
    for (const auto& s : base::json::Unmarshal<std::vector<types::DAServer>>(w.Body()).value_or(
             std::vector<types::DAServer>{}))
      ids.push_back(s.ID);
    return ids;
  };
  EXPECT_EQ(listed(ta), std::vector<int64_t>{mine.ID});
  EXPECT_TRUE(listed(tb).empty());
  // Vectors compare element by element, so this also fixes the order: the server registered first
  // is listed first.
  EXPECT_EQ(listed(tadmin), (std::vector<int64_t>{mine.ID, admins.ID}));
}

TEST_F(ServersTest, RegistrationRefusesBadInput) {
  const std::string t = SessionFor(MakeAccount("root1", types::kRoleAdmin).ID);
  struct Case {
    std::string Path, Body;
    // An empty Message means that only the code is compared for that case.
    std::string Code, Message;
  };
  // The hosts cover a local name in capitals and loopback, link-local and unspecified addresses.
  // Port 65536 is one past the highest valid port, 65535. The two bodies written out in full leave
  // out the credential. The last case sends da_api, which a DirectAdmin server accepts, to the WHM
  // route, so transports are checked per kind of server.
  const std::vector<Case> cases = {
      {"/api/da/servers", DABody("LOCALHOST"), "bad_hostname", ""},
      {"/api/da/servers", DABody("127.0.0.1"), "bad_hostname", ""},
      {"/api/da/servers", DABody("::1"), "bad_hostname", ""},
      {"/api/da/servers", DABody("169.254.169.254"), "bad_hostname", ""},
      {"/api/whm/servers", WHMBody("0.0.0.0"), "bad_hostname", ""},
      {"/api/da/servers", DABody("x.example.com", R"(,"port":65536)"), "bad_port", "port 65536 out of range"},
      {"/api/whm/servers", WHMBody("x.example.com", R"(,"port":-1)"), "bad_port", "port -1 out of range"},
      {"/api/da/servers", R"({"hostname":"x.example.com","skip_probe":true})", "missing",
       "da_login_key is required"},
      {"/api/whm/servers", R"({"hostname":"x.example.com","skip_probe":true})", "missing",
       "whm_token is required"},
      {"/api/da/servers", DABody("x.example.com", R"(,"preferred_transport":"ftp")"), "bad_transport", ""},
      {"/api/whm/servers", WHMBody("x.example.com", R"(,"preferred_transport":"da_api")"), "bad_transport",
       ""},
  };
  for (const Case& c : cases) {
    auto w = Do("POST", c.Path, t, c.Body);
    EXPECT_EQ(w.Code(), 400) << c.Body << ": " << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, c.Code) << c.Body;
    if (!c.Message.empty()) {
      EXPECT_EQ(ErrorOf(w).Message, c.Message);
    }
  }
  // The input checks come before any dialling. Most of these bodies do not ask to skip the probe,
  // so a check moved behind it would show up as a contact.
  EXPECT_EQ(remote_.Contacts, 0);
  EXPECT_TRUE(repos_->Foreign.ListDAServers(ctx_)->empty());
}

TEST_F(ServersTest, RegistrationProbesPinsAndNormalises) {
  const std::string t = SessionFor(MakeAccount("root1", types::kRoleAdmin).ID);
  remote_.DA.SSHHostFingerprint = "SHA256:host";
  // The transport is sent with spaces, capitals and a hyphen: "  DA-API " must be stored as
  // "da_api".
  const auto s =
      RegisterDA(t, "da.example.com",
                 R"(,"preferred_transport":"  DA-API ","ssh_user":"admin","ssh_private_key":"PEM-KEY")");
  // The extra fields above give neither a port nor an SSH port, yet the record holds 2222 and 22.
  // The two fingerprints are those the probe saw at registration.
  EXPECT_EQ(s.Port, 2222);
  EXPECT_EQ(s.User, "admin");
  EXPECT_EQ(s.PreferredTransport, "da_api");
  EXPECT_EQ(s.TLSFingerprint, "aa11");
  EXPECT_EQ(s.SSHHostFP, "SHA256:host");
  EXPECT_EQ(s.SSHPort, 22);
  EXPECT_EQ(s.Scope, "reseller");
  ASSERT_FALSE(remote_.Built.empty());
  EXPECT_EQ(remote_.Built[0].Credential, "sekrit-login");
  // At registration there is no earlier fingerprint to hold the source to, so the client is built
  // with an empty pin and the one it sees is recorded.
  EXPECT_EQ(remote_.Built[0].PinnedTLSFingerprint, "");

  // SSH settings without a key are not kept; a skipped probe pins nothing.
  auto w = Do("POST", "/api/whm/servers", t,
              WHMBody("whm.example.com", R"(,"ssh_user":"root","ssh_port":2200,"skip_probe":true,
                      "preferred_transport":"whm-api")"));
  ASSERT_EQ(w.Code(), 201) << w.Body();
  const auto whm = base::json::Unmarshal<types::WHMServer>(w.Body()).value_or(types::WHMServer{});
  EXPECT_EQ(whm.Port, 2087);
  EXPECT_EQ(whm.User, "root");
  EXPECT_EQ(whm.PreferredTransport, "whm_api");
  EXPECT_EQ(whm.SSHUser, "");
  EXPECT_EQ(whm.SSHPort, 0);
  EXPECT_EQ(whm.TLSFingerprint, "");
  // The same host a second time is a conflict, even from the same account and with the probe
  // skipped.
  EXPECT_EQ(Do("POST", "/api/whm/servers", t, WHMBody("whm.example.com", R"(,"skip_probe":true)")).Code(),
            409);

  remote_.ProbeError = "login refused";
  w = Do("POST", "/api/da/servers", t, DABody("down.example.com"));
  EXPECT_EQ(w.Code(), 502);
  EXPECT_EQ(ErrorOf(w).Code, "probe_failed");
  EXPECT_EQ(
      ErrorOf(w).Message,
      "down.example.com on port 2222 did not answer as a source server: check the host name and port; the "
      "panel log has the details")
      << "the source's own text is for the panel log";
  // Only da.example.com is stored: a registration whose probe fails leaves no row behind.
  EXPECT_EQ(repos_->Foreign.ListDAServers(ctx_)->size(), 1U);
}

TEST_F(ServersTest, CredentialsAreSealedAndNeverAnswered) {
  const std::string t = SessionFor(MakeAccount("root1", types::kRoleAdmin).ID);
  const auto s = RegisterDA(t, "da.example.com", R"(,"ssh_user":"admin","ssh_private_key":"PEM-KEY")");
  const std::string path = "/api/da/servers/" + std::to_string(s.ID);
  // A braced list is evaluated from left to right, so both GETs run before the PUT replaces the
  // secrets. The search for "sekrit" covers the old and the new login key, and "PEM" does the same
  // for the SSH keys.
  std::vector<std::string> answers = {
      Do("GET", path, t).Body(), Do("GET", "/api/da/servers", t).Body(),
      Do("PUT", path, t, R"({"da_login_key":"sekrit-new","ssh_private_key":"PEM-NEW"})").Body()};
  for (const std::string& body : answers) {
    EXPECT_EQ(body.find("sekrit"), std::string::npos) << body;
    EXPECT_EQ(body.find("PEM"), std::string::npos) << body;
    // An answer tells only that a secret is set, by a flag, which is enough for a client to show
    // the state without the value.
    EXPECT_NE(body.find(R"("da_login_key_set":true)"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("ssh_key_set":true)"), std::string::npos) << body;
  }
  auto row = repos_->Foreign.GetDAServer(ctx_, s.ID);
  ASSERT_TRUE(row);
  // The stored bytes are searched as text: finding the login key in them would mean it was written
  // unsealed.
  EXPECT_EQ(std::string(base::AsText(row->CredentialEnc)).find("sekrit"), std::string::npos);
  // The stored secrets open to what was sent last, and the probe dials with them.
  remote_.Built.clear();
  ASSERT_EQ(Do("POST", path + "/probe", t).Code(), 200);
  ASSERT_EQ(remote_.Built.size(), 1U);
  EXPECT_EQ(remote_.Built[0].Credential, "sekrit-new");
  ASSERT_TRUE(remote_.Built[0].SSH);
  EXPECT_EQ(remote_.Built[0].SSH->PrivateKeyPEM, "PEM-NEW");
  // The PUT changed both secrets but not the pin, so the probe still holds the source to the
  // fingerprint recorded at registration.
  EXPECT_EQ(remote_.Built[0].PinnedTLSFingerprint, "aa11");
}

TEST_F(ServersTest, AChangedHostKeyIsPinnedOnlyWhenConfirmed) {
  const std::string t = SessionFor(MakeAccount("root1", types::kRoleAdmin).ID);
  const auto s = RegisterDA(t, "da.example.com", R"(,"ssh_user":"admin","ssh_private_key":"PEM")");
  const std::string probe = "/api/da/servers/" + std::to_string(s.ID) + "/probe";
  struct Case {
    std::string Pinned, Seen, Body, Want;
  };
  // With a pin in place, only an accept_ssh_host_fp equal to the key the source shows now moves
  // it: "SHA256:other" changes nothing, "SHA256:new" does. In the last case the source shows no
  // key and the body confirms an empty one. The two are equal, but the pin must not be wiped.
  const std::vector<Case> cases = {
      {"SHA256:old", "SHA256:new", "", "SHA256:old"},
      {"SHA256:old", "SHA256:new", R"({"accept_ssh_host_fp":"SHA256:other"})", "SHA256:old"},
      {"SHA256:old", "SHA256:new", R"({"accept_ssh_host_fp":"SHA256:new"})", "SHA256:new"},
      {"", "SHA256:first", "", "SHA256:first"},  // registered without a probe: the first contact pins
      {"SHA256:old", "", R"({"accept_ssh_host_fp":""})", "SHA256:old"},
  };
  for (const Case& c : cases) {
    // All cases share one server, so the pin is set afresh each time; otherwise a case would start
    // from what the one before it left.
    SetSSHPin(s.ID, c.Pinned);
    remote_.DA.SSHHostFingerprint = c.Seen;
    auto w = Do("POST", probe, t, c.Body);
    // A changed host key does not fail the probe. The answer is 200 in every case, and only the
    // stored pin tells whether the new key was taken.
    ASSERT_EQ(w.Code(), 200) << w.Body();
    EXPECT_EQ(StoredDA(s.ID).SSHHostFP, c.Want) << c.Pinned << " -> " << c.Seen << " " << c.Body;
  }
  EXPECT_EQ(StoredDA(s.ID).LastStatus, "ok");
  // An empty body is fine, as the cases above show, but a body that is present must parse.
  EXPECT_EQ(Do("POST", probe, t, "{not json").Code(), 400);
}

TEST_F(ServersTest, ASkippedProbePinsAtTheFirstContact) {
  const std::string t = SessionFor(MakeAccount("root1", types::kRoleAdmin).ID);
  const auto s = RegisterDA(t, "da.example.com", R"(,"skip_probe":true)");
  EXPECT_EQ(s.TLSFingerprint, "");
  const std::string path = "/api/da/servers/" + std::to_string(s.ID);
  // Listing the accounts is the first contact here, since registration skipped its probe. So
  // pinning must not depend on the probe route alone.
  auto w = Do("GET", path + "/accounts", t);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_NE(w.Body().find(R"("User":"alice")"), std::string::npos) << w.Body();
  EXPECT_EQ(StoredDA(s.ID).TLSFingerprint, "cc33");
  // Once pinned, a contact never moves the pin.
  remote_.SeenTLS = "dd44";
  // The fake now shows another fingerprint on both paths. The package listing and the probe each
  // succeed against it, and neither may replace cc33.
  remote_.DA.APITLSFingerprint = "dd44";
  ASSERT_EQ(Do("GET", path + "/packages", t).Code(), 200);
  ASSERT_EQ(Do("POST", path + "/probe", t).Code(), 200);
  EXPECT_EQ(StoredDA(s.ID).TLSFingerprint, "cc33");

  // A failed probe is noted with its time and, in words, its reason.
  remote_.ProbeError = "tls: fingerprint mismatch";
  w = Do("POST", path + "/probe", t);
  EXPECT_EQ(w.Code(), 502);
  EXPECT_EQ(ErrorOf(w).Code, "probe_failed");
  // The stored status is "error: " followed by the very sentence the caller got, so the server's
  // record and the answer agree.
  EXPECT_EQ(StoredDA(s.ID).LastStatus, "error: " + ErrorOf(w).Message);
  EXPECT_EQ(ErrorOf(w).Message.find("tls:"), std::string::npos) << ErrorOf(w).Message;
}

// A cPanel server that cannot be probed is told in a sentence that says what went wrong, both
// when it is added and when it is probed again; the source's own text stays in the panel log.
TEST_F(ServersTest, AFailedWHMProbeSaysWhatWentWrong) {
  const std::string t = SessionFor(MakeAccount("root1", types::kRoleAdmin).ID);
  // The server is stored without a probe, so that there is a record to probe again while every
  // contact fails.
  auto stored = Do("POST", "/api/whm/servers", t, WHMBody("whm.example.com", R"(,"skip_probe":true)"));
  ASSERT_EQ(stored.Code(), 201) << stored.Body();
  const auto server = base::json::Unmarshal<types::WHMServer>(stored.Body()).value();
  // Builds a fault as a nested error: an outer prefix around a joined error that holds both the
  // raw text and the cause. The cause has to be found inside that nesting, and the raw text must
  // not come through in the answer.
  const auto fault = [](const base::Error& cause, std::string_view text) {
    return base::Errorf("whm probe: whmapi: version: %w",
                        base::Error::WithCauses(std::string(text), {base::New(std::string(text)), cause}));
  };
  struct Case {
    std::string Name;
    base::Error Fault;
    std::string WantCode, WantSentence;
  };
  // Each known cause has its own code and sentence. The last fault carries none of them and falls
  // back to probe_failed, which points to the panel log.
  const std::vector<Case> cases = {
      {"unresolvable host",
       fault(netguard::ErrNoAddress, "resolve whm.example.com: Name or service not known"),
       "probe_host_unknown",
       "The name whm.example.com could not be found: check the host name, or use the server's IP address"},
      {"connection refused", fault(whmsrc::ErrRefused, "Failed to connect to whm.example.com port 2087"),
       "probe_refused",
       "whm.example.com refused the connection on port 2087: check the port, and that the server's firewall "
       "lets this server in"},
      {"timeout", fault(whmsrc::ErrTimedOut, "Connection timed out after 30001 milliseconds"),
       "probe_timeout",
       "whm.example.com did not answer on port 2087 in time: check the host name and port, and that no "
       "firewall drops the connection"},
      {"wrong token", fault(whmsrc::ErrDenied, "HTTP 403: Access denied"), "probe_denied",
       "whm.example.com refused the login: check the user name and the API token"},
      {"certificate mismatch",
       fault(whmsrc::ErrCertificateChanged, "TLS fingerprint mismatch (got aa, want bb)"),
       "probe_certificate_changed",
       "whm.example.com showed another TLS certificate than the one recorded for it. If its certificate was "
       "replaced, remove the server and add it again; otherwise someone may be intercepting the connection"},
      {"anything else", base::New("whm probe: whmapi: parse version: unexpected '<'"), "probe_failed",
       "whm.example.com on port 2087 did not answer as a source server: check the host name and port; the "
       "panel log has the details"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    remote_.ProbeFault = c.Fault;
    // Both requests are sent while the list is built, before the first check runs. The add names a
    // host that is already registered, yet 502 is expected and not 409, so the probe's failure is
    // answered ahead of the conflict.
    for (const auto& [what, w] :
         {std::pair{"add", Do("POST", "/api/whm/servers", t, WHMBody("whm.example.com", R"(,"port":2087)"))},
          std::pair{"probe", Do("POST", "/api/whm/servers/" + std::to_string(server.ID) + "/probe", t)}}) {
      EXPECT_EQ(w.Code(), 502) << what << ": " << w.Body();
      EXPECT_EQ(ErrorOf(w).Code, c.WantCode) << what;
      EXPECT_EQ(ErrorOf(w).Message, c.WantSentence) << what;
      // Every fault above has "whmapi" in its text, so finding it in an answer means that the
      // source's own wording leaked.
      EXPECT_EQ(w.Body().find("whmapi"), std::string::npos) << what << ": " << w.Body();
    }
    // Only the second request has a row to write to; the status read here is the one that probing
    // the stored server left.
    auto row = repos_->Foreign.GetWHMServer(ctx_, server.ID);
    ASSERT_TRUE(row) << row.error().Message();
    EXPECT_EQ(row->Server.LastStatus, "error: " + c.WantSentence);
  }
}

TEST_F(ServersTest, WithoutTheBackupKeyCredentialRoutesAreRefused) {
  const std::string t = SessionFor(MakeAccount("root1", types::kRoleAdmin).ID);
  // The route table takes Deps at its first request: the server is stored beside it.
  auto id = repos_->Foreign.CreateDAServer(ctx_, {.Hostname = "da.example.com", .CredentialEnc = {1, 2, 3}});
  ASSERT_TRUE(id) << id.error().Message();
  // This has to come before the first Do below, because a later change to Deps would not reach the
  // route table.
  deps_->BackupKey = nullptr;
  const std::string path = "/api/da/servers/" + std::to_string(*id);
  struct Case {
    std::string Method, Path, Body;
    int Code;
    std::string ErrCode, Message;
  };
  // Without the key, whatever must seal or open a secret is refused: registering, probing and
  // changing the login key with 503, listing accounts with 500. Editing the label and reading the
  // record touch no secret and keep working.
  for (const Case& c : std::vector<Case>{
           {"POST", "/api/da/servers", DABody("x.example.com"), 503, "no_backup_key", ""},
           {"POST", path + "/probe", "", 503, "no_backup_key", "encryption key not configured"},
           {"GET", path + "/accounts", "", 500, "decrypt", "no encryption key configured"},
           {"PUT", path, R"({"da_login_key":"k"})", 503, "no_backup_key", "encryption key not configured"},
           {"PUT", path, R"({"label":"still works"})", 200, "", ""},
           {"GET", path, "", 200, "", ""},
       }) {
    auto w = Do(c.Method, c.Path, t, c.Body);
    EXPECT_EQ(w.Code(), c.Code) << c.Method << " " << c.Path << ": " << w.Body();
    if (!c.ErrCode.empty()) {
      EXPECT_EQ(ErrorOf(w).Code, c.ErrCode);
    }
    if (!c.Message.empty()) {
      EXPECT_EQ(ErrorOf(w).Message, c.Message);
    }
  }
}

TEST_F(ServersTest, AServerWithAnActiveRunIsNotDeleted) {
  const std::string t = SessionFor(MakeAccount("root1", types::kRoleAdmin).ID);
  const auto s = RegisterDA(t, "da.example.com", R"(,"skip_probe":true)");
  // The run is written straight to the repository and its state is left as created, which already
  // counts as active and blocks the deletion.
  auto run = repos_->Foreign.CreateDAMigration(
      ctx_, {.ServerID = s.ID,
             .InitiatedBy = 1,
             .Items = {{.SourceUser = "alice", .TargetUsername = "alice", .TargetPackageID = 1}}});
  ASSERT_TRUE(run) << run.error().Message();
  const std::string path = "/api/da/servers/" + std::to_string(s.ID);
  auto w = Do("DELETE", path, t);
  EXPECT_EQ(w.Code(), 409);
  EXPECT_EQ(ErrorOf(w).Code, "active_migrations");
  // Once the run is done the same DELETE succeeds, and the finished run is removed along with its
  // server.
  ASSERT_TRUE(repos_->Foreign.SetDAMigrationState(ctx_, run->ID, types::kMigrationStateDone));
  EXPECT_EQ(Do("DELETE", path, t).Code(), 204);
  EXPECT_FALSE(repos_->Foreign.GetDAMigration(ctx_, run->ID));
}

TEST_F(ServersTest, WHMListingsNameTheSourcesAccounts) {
  const std::string t = SessionFor(MakeAccount("root1", types::kRoleAdmin).ID);
  ASSERT_EQ(Do("POST", "/api/whm/servers", t, WHMBody("whm.example.com", R"(,"skip_probe":true)")).Code(),
            201);
  // The literal ID 1 relies on the server above being the first WHM server in the store.
  auto w = Do("GET", "/api/whm/servers/1/accounts", t);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  // The match is case-sensitive: WHM accounts use the key "user", whereas the DirectAdmin listing
  // uses "User".
  EXPECT_NE(w.Body().find(R"("user":"carol")"), std::string::npos);
  // A source without packages must give an empty JSON array and not null. Trim drops the
  // whitespace around the body before the comparison.
  EXPECT_EQ(base::Trim(Do("GET", "/api/whm/servers/1/packages", t).Body()), "[]");
  EXPECT_EQ(Do("GET", "/api/whm/servers/9/accounts", t).Code(), 404);
}

}  // namespace
}  // namespace vestrion::api::migrations
