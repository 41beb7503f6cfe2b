// End to end, as root: the mail routes with the agent's mail groups served on a unix socket, on
// real Postfix, Dovecot and OpenDKIM in the mail test sandbox, reading the panel database that
// the routes write at its production path. A mail domain and two mailboxes made through the API
// take a message submitted on 587 into the second Maildir as the account's file, signed with
// the key whose TXT record the agent gave; a reinstall keeps signing; a suspended account's
// addresses take no mail until the suspension is lifted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent/groups/mail/mail.h"
#include "agent/server/rpc/rpc.h"
#include "agent/testing/mailtest/mailtest.h"
#include "panel/internal/api/mail/records.h"
#include "panel/internal/store/settings.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "panel/internal/testing/apitest/e2e_testing.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/runner.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages_mail.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::api::mail {
namespace {

namespace fs = std::filesystem;
namespace mailtest = agent::mailtest;

constexpr std::string_view kDomain = "example.test";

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

// AwaitMessage waits for a message with subject in the directory and gives its path.
std::string AwaitMessage(const std::string& dir, const std::string& subject) {
  std::string found;
  apitest::Eventually(
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
          auto text = base::ReadFile(e.path().string());
          if (text && text->find("Subject: " + subject + "\n") != std::string::npos) {
            found = e.path().string();
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(30));
  return found;
}

// VerifyDKIM checks the message's signature with python3-dkim against the TXT value.
std::string VerifyDKIM(const std::string& path, const std::string& txt) {
  static constexpr std::string_view kScript = R"(
import sys, dkim
msg = open(sys.argv[1], 'rb').read()
txt = sys.argv[2].encode()
def dns(name, timeout=5):
    return txt if name == b'default._domainkey.example.test.' else None
if b'DKIM-Signature:' not in msg:
    print('unsigned'); sys.exit(1)
print('valid' if dkim.verify(msg, dnsfunc=dns) else 'invalid')
)";
  base::ExecRunner runner({"LC_ALL=C"});
  auto r = runner.Run(base::Context(), {.Argv = {"/usr/bin/python3", "-c", std::string(kScript), path, txt}});
  if (!r) return r.error().Message();
  return std::string(base::Trim(r->Combined));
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
    auto pkg = Packages().CreatePackage(ctx_, "mail", std::nullopt, types::Limits{});
    ASSERT_TRUE(pkg) << pkg.error().Message();
    package_id_ = *pkg;
    service_ = std::make_unique<auth::Service>(stores(), auth::Config{}, base::Logger(), clock_);
    repos_ = std::make_unique<store::Repos>(store());
    deps_ = std::make_unique<api::Deps>(api::Deps{.Store = store(), .Repos = *repos_, .Auth = service()});

    Host& h = TheHost();
    mail_ = std::make_unique<agent::mail::Handlers>(base::Logger::Discard(), h.Box->Runner());
    dkim_ = std::make_unique<agent::mail::OpenDKIMHandlers>(base::Logger::Discard(), h.Box->Runner());
    mail_->Register(dispatcher_);
    dkim_->Register(dispatcher_);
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
  std::unique_ptr<agent::mail::Handlers> mail_;
  std::unique_ptr<agent::mail::OpenDKIMHandlers> dkim_;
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
    const auto sent = mailtest::Submit(587, "alice@example.test", "bob@example.test", from_password, subject);
    EXPECT_TRUE(sent.Accepted) << sent.Transcript;
    return AwaitMessage(MaildirNew(owner.UID, "bob"), subject);
  };
  const std::string first = delivered("alice-secret", "first");
  ASSERT_FALSE(first.empty()) << "not delivered";
  struct stat st {};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, owner.UID);
  EXPECT_EQ(VerifyDKIM(first, key->DNSRecord), "valid");
  EXPECT_FALSE(
      mailtest::Submit(587, "alice@example.test", "bob@example.test", "bob-secret", "wrong").Accepted);

  // A host-name change and its reinstall: signing goes on.
  ASSERT_EQ(Do("POST", "/api/mail/hostname", root, R"({"hostname":"mx.example.test"})").Code(), 200);
  w = Do("POST", "/api/mail/install", root);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  const std::string after = delivered("alice-secret", "after reinstall");
  ASSERT_FALSE(after.empty()) << "not delivered after the reinstall";
  EXPECT_EQ(VerifyDKIM(after, key->DNSRecord), "valid");

  // Suspension through the accounts route: the account's addresses take no mail until lifted.
  w = Do("POST", base::Format("/api/accounts/%d/suspend", owner.ID), root);
  ASSERT_LT(w.Code(), 300) << w.Body();
  EXPECT_FALSE(
      mailtest::Submit(25, "someone@elsewhere.example", "bob@example.test", "", "suspended").Accepted);
  w = Do("POST", base::Format("/api/accounts/%d/unsuspend", owner.ID), root);
  ASSERT_LT(w.Code(), 300) << w.Body();
  const auto lifted = mailtest::Submit(25, "someone@elsewhere.example", "bob@example.test", "", "lifted");
  EXPECT_TRUE(lifted.Accepted) << lifted.Transcript;
  EXPECT_FALSE(AwaitMessage(MaildirNew(owner.UID, "bob"), "lifted").empty());

  // A mailbox deleted through the API takes its Maildir along.
  auto boxes = base::json::Unmarshal<std::vector<store::Mailbox>>(Do("GET", "/api/mailboxes", token).Body());
  ASSERT_TRUE(boxes && boxes->size() == 2U);
  ASSERT_EQ(Do("DELETE", base::Format("/api/mailboxes/%d", boxes->back().ID), token).Code(), 204);
  EXPECT_FALSE(fs::exists(base::Format("/home/u%d/Maildir/%s/bob", owner.UID, kDomain)));
}

}  // namespace
}  // namespace vestrion::api::mail
