/*
 * Runs Manager in-process against a fake agent on a socket, an issuer that signs its own
 * certificates and a clock moved by hand, so a pass needs neither nginx nor a CA. A test prepares
 * the stored files, the issuer's FailWith or the agent's queued answers, calls Pass, and then
 * checks the order of the vhost requests, the number of issues and the error text. The
 * certificates are real X.509 with matching keys, because the manager reads the stored files back
 * to decide what to do. The agent's request record and the issuer's count grow throughout a test,
 * so later checks compare either the whole history or the difference from a count taken before.
 */
#include "panel/internal/services/panelhost/panelhost.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "panel/internal/agentclient/agentclient.h"
#include "panel/internal/testing/agenttest/fake_agent.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/log.h"
#include "pkg/rpc/messages.h"
#include "pkg/testutil/manual_clock.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::panelhost {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr const char* kHost = "panel.example.com";
// In whole seconds, as certificate times are, so an end date read back from a file can be compared
// for equality.
const base::Time kNow = base::Time::FromUnix(1'800'000'000);
constexpr base::Duration kDay = hours(24);

// OpenSSL frees each kind of handle with its own function, so unique_ptr needs a deleter type for
// each.
struct PKeyDel {
  void operator()(EVP_PKEY* k) const { ::EVP_PKEY_free(k); }
};
struct X509Del {
  void operator()(X509* c) const { ::X509_free(c); }
};
struct BIODel {
  void operator()(BIO* b) const { ::BIO_free(b); }
};

// Runs write on a memory BIO and gives the text it produced. OpenSSL's PEM writers return 1 on
// success; any other result gives an empty string.
std::string PEMOf(const std::function<int(BIO*)>& write) {
  const std::unique_ptr<BIO, BIODel> bio(::BIO_new(::BIO_s_mem()));
  if (write(bio.get()) != 1) return "";
  char* data = nullptr;
  // data points into the BIO's own buffer, so the bytes are copied out before bio is freed on
  // return.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// SelfSigned is a certificate for host that ends at end, with its key, as an issuer gives it.
ssl::IssuedCert SelfSigned(const std::string& host, base::Time end) {
  // A fresh key for each call: two certificates for the same host never share one, which the case
  // "beside another key" builds on.
  const std::unique_ptr<EVP_PKEY, PKeyDel> key(::EVP_EC_gen("P-256"));
  // X.509 counts versions from zero, so 2 below means v3. The start is set 90 days before the end:
  // a certificate that ended yesterday began 91 days ago, so its dates stay in order.
  const std::unique_ptr<X509, X509Del> cert(::X509_new());
  ::X509_set_version(cert.get(), 2);
  ::ASN1_INTEGER_set(::X509_get_serialNumber(cert.get()), 1);
  ::ASN1_TIME_set(::X509_getm_notBefore(cert.get()), static_cast<time_t>(end.Unix() - 90 * 86400));
  ::ASN1_TIME_set(::X509_getm_notAfter(cert.get()), static_cast<time_t>(end.Unix()));
  // name belongs to cert and must not be freed. Using it as the issuer too makes the certificate
  // self-signed. Signing comes last because the signature covers the fields set before it.
  X509_NAME* name = ::X509_get_subject_name(cert.get());
  ::X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host.c_str()),
                               -1, -1, 0);
  ::X509_set_issuer_name(cert.get(), name);
  ::X509_set_pubkey(cert.get(), key.get());
  ::X509_sign(cert.get(), key.get(), ::EVP_sha256());
  return ssl::IssuedCert{
      .CertPEM = PEMOf([&](BIO* b) { return ::PEM_write_bio_X509(b, cert.get()); }),
      .KeyPEM = PEMOf([&](BIO* b) {
        // No cipher and no passphrase: the key is written as unencrypted PEM.
        return ::PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      }),
  };
}

// FakeIssuer issues certificates that run for 90 days from the clock's time, or fails.
class FakeIssuer final : public ssl::Issuer {
 public:
  // Keeps a reference, so the clock must outlive the issuer. Moving the clock moves the end of the
  // certificates issued afterwards.
  explicit FakeIssuer(const testutil::ManualClock& clock) : clock_(clock) {}
  base::Result<ssl::IssuedCert> Issue(const base::Context& /*ctx*/, std::string_view domain) override {
    // Counted before the failure check, so Issued is the number of attempts, failed ones included.
    ++Issued;
    if (!FailWith.empty()) return base::New(FailWith);
    return SelfSigned(std::string(domain), clock_.Now().Add(90 * kDay));
  }
  // Atomic because a Manager can be running on a thread of its own while the test looks on.
  // FailWith is a plain string and has to be set before such a thread starts.
  std::atomic<int> Issued{0};
  std::string FailWith;

 private:
  const testutil::ManualClock& clock_;
};

class PanelHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The standing answer, given whenever no answer queued with Enqueue is left.
    agent_.Reply("WritePanelAutohost", rpc::WritePanelAutohostResp{});
    auto client = agentclient::DialWithCallTimeout(agent_.socket_path(), seconds(10));
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
  }

  // Managers made here share the certificate directory, issuer, agent and clock, so a second one
  // finds what the first left behind, as after a restart.
  Manager Make(std::string host = kHost) {
    return Manager(
        {.Hostname = std::move(host), .CertDir = dir_.Join("autohost"), .BackendAddr = "127.0.0.1:9000"},
        issuer_, *client_, base::Logger(log_), clock_);
  }

  // Vhosts lists what the agent was asked to write: "http" or "https <cert> <key>".
  std::vector<std::string> Vhosts() const {
    // Covers the requests since the test began, refused ones included. It also expects kHost and
    // the backend address from Make, so tests with another name or address read the requests
    // themselves.
    std::vector<std::string> out;
    for (const auto& req : agent_.Requests("WritePanelAutohost")) {
      auto r = base::json::Unmarshal<rpc::WritePanelAutohostReq>(req.Params.Text).value();
      EXPECT_EQ(r.Hostname, kHost);
      EXPECT_EQ(r.BackendAddr, "127.0.0.1:9000");
      out.push_back(r.HasSSL ? "https " + r.SSLCertPath + " " + r.SSLKeyPath : "http");
    }
    return out;
  }

  // The manager keeps its files in a directory named after the host below CertDir; Store writes to
  // that same place.
  std::string Https() const {
    const std::string dir = dir_.Join(std::string("autohost/") + kHost);
    return "https " + dir + "/fullchain.pem " + dir + "/privkey.pem";
  }

  bool Logged(std::string_view msg) const {
    for (const std::string& l : log_->Lines()) {
      // %q adds the quotes, so the whole message has to match, not just its beginning.
      if (l.find(base::Format("\"msg\":%q", msg)) != std::string::npos) return true;
    }
    return false;
  }

  // Store puts a certificate and its key where the manager keeps them.
  void Store(const ssl::IssuedCert& cert) {
    ASSERT_TRUE(ssl::WriteCertFiles(dir_.Join(std::string("autohost/") + kHost), cert));
  }

  base::Context ctx_;
  testutil::TempDir dir_;
  // Members are destroyed in reverse order: the client goes before the agent it is connected to,
  // and the issuer before the clock it refers to.
  agenttest::FakeAgent agent_;
  std::unique_ptr<agentclient::Client> client_;
  std::shared_ptr<testutil::ManualClock> clock_ = std::make_shared<testutil::ManualClock>(kNow);
  FakeIssuer issuer_{*clock_};
  std::shared_ptr<base::MemorySink> log_ = std::make_shared<base::MemorySink>();
};

TEST_F(PanelHostTest, FirstPassIssuesBetweenThePlainAndTheHTTPSVhost) {
  Manager m = Make();
  ASSERT_TRUE(m.Pass(ctx_));
  // The plain vhost has to come first: the HTTPS one names certificate files that do not exist
  // until the issue is done.
  EXPECT_EQ(Vhosts(), (std::vector<std::string>{"http", Https()}));
  EXPECT_EQ(issuer_.Issued, 1);
  EXPECT_EQ(CertEnd(m.CertPath(), m.KeyPath()).value(), kNow.Add(90 * kDay));
  struct stat key {};
  ASSERT_EQ(::stat(m.KeyPath().c_str(), &key), 0);
  // The mask drops the file type bits and leaves the permissions: only the owner may read the
  // private key.
  EXPECT_EQ(key.st_mode & 0777, 0600U);
  EXPECT_TRUE(Logged("autohost: cert issued/renewed"));

  // A restart finds the certificate and only writes the HTTPS vhost again.
  Manager again = Make();
  ASSERT_TRUE(again.Pass(ctx_));
  EXPECT_EQ(Vhosts(), (std::vector<std::string>{"http", Https(), Https()}));
  EXPECT_EQ(issuer_.Issued, 1);
}

TEST_F(PanelHostTest, TheVhostAlsoAnswersForTheMailHostName) {
  struct Case {
    std::string MailHostname;
    std::string Want;
  };
  const std::vector<Case> cases = {
      {"mail.example.net", "mail.example.net"},
      {kHost, ""},  // the panel's own name is already served
      {"", ""},
  };
  // The directory is shared by the cases: the first pass issues and writes two vhosts, the later
  // ones find the certificate and write only the HTTPS one. The last request is therefore the
  // HTTPS vhost in each case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.MailHostname);
    Manager m({.Hostname = kHost,
               .CertDir = dir_.Join("autohost"),
               .BackendAddr = "127.0.0.1:9000",
               .MailHostname = c.MailHostname},
              issuer_, *client_, base::Logger(log_), clock_);
    ASSERT_TRUE(m.Pass(ctx_));
    auto sent = agent_.LastParams<rpc::WritePanelAutohostReq>("WritePanelAutohost");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->MailHostname, c.Want);
  }
}

TEST_F(PanelHostTest, BothVhostsCarryTheFrontKey) {
  const std::string key(43, 'k');
  // The directory is empty, so this single pass has to write both vhosts.
  Manager m({.Hostname = kHost, .CertDir = dir_.Join("autohost"), .FrontKey = key}, issuer_, *client_,
            base::Logger(log_), clock_);
  ASSERT_TRUE(m.Pass(ctx_));
  const auto sent = agent_.Requests("WritePanelAutohost");
  ASSERT_EQ(sent.size(), 2u) << "the plain vhost, then the HTTPS one";
  for (const auto& req : sent) {
    auto r = base::json::Unmarshal<rpc::WritePanelAutohostReq>(req.Params.Text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->FrontKey, key) << "has_ssl " << r->HasSSL;
  }
}

TEST_F(PanelHostTest, WhatIsStoredDecidesWhetherToIssue) {
  // Supplies a valid private key that does not belong to the certificate stored beside it.
  const ssl::IssuedCert other = SelfSigned(kHost, kNow.Add(60 * kDay));
  struct Case {
    const char* Name;
    std::function<void()> Stored;
    bool Issues;
    bool Plain;  // the plain vhost goes first: there is no certificate to serve meanwhile
  };
  // The limit for renewal lies at 30 days: 31 days left keeps the certificate, 29 replaces it.
  // While the old one is still valid, its HTTPS vhost stays up during the renewal, so no plain
  // vhost is written; an ended or unusable one needs the plain vhost first.
  const std::vector<Case> cases = {
      {"31 days left", [&] { Store(SelfSigned(kHost, kNow.Add(31 * kDay))); }, false, false},
      {"29 days left", [&] { Store(SelfSigned(kHost, kNow.Add(29 * kDay))); }, true, false},
      {"ended", [&] { Store(SelfSigned(kHost, kNow.Add(-kDay))); }, true, true},
      {"no PEM block",
       [&] {
         // Starts from a pair with 60 days left, which would be kept, so only the file overwritten
         // next can cause the issue.
         Store(SelfSigned(kHost, kNow.Add(60 * kDay)));
         ASSERT_TRUE(base::WriteFileAtomic(Make().CertPath(), "not a certificate\n"));
       },
       true, true},
      {"a certificate that does not parse",
       [&] {
         Store(SelfSigned(kHost, kNow.Add(60 * kDay)));
         ASSERT_TRUE(base::WriteFileAtomic(Make().CertPath(),
                                           "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
       },
       true, true},
      {"beside another key",
       [&] {
         Store(SelfSigned(kHost, kNow.Add(60 * kDay)));
         ASSERT_TRUE(base::WriteFileAtomic(Make().KeyPath(), other.KeyPEM));
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    c.Stored();
    // Requests and issues add up over the cases, so each case is judged by what it adds to these
    // counts.
    const int before = issuer_.Issued;
    const size_t written = Vhosts().size();
    Manager m = Make();
    ASSERT_TRUE(m.Pass(ctx_));
    EXPECT_EQ(issuer_.Issued - before, c.Issues ? 1 : 0);
    const std::vector<std::string> all = Vhosts();
    const std::vector<std::string> want =
        c.Plain ? std::vector<std::string>{"http", Https()} : std::vector<std::string>{Https()};
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(written), all.end()), want);
    auto end = CertEnd(m.CertPath(), m.KeyPath());
    ASSERT_TRUE(end) << end.error().Message();
    // The kept certificate has 31 days left and a new one has 90, so both pass.
    EXPECT_GT(end->Sub(kNow), 30 * kDay) << "what is served afterwards is valid for long";
  }
}

TEST_F(PanelHostTest, FailuresEndThePassAndKeepWhatWasThere) {
  Manager m = Make();
  issuer_.FailWith = "acme: order invalid";
  auto failed = m.Pass(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "issue cert: acme issue: acme: order invalid");
  EXPECT_EQ(Vhosts(), std::vector<std::string>{"http"}) << "the plain vhost stays for the next try";
  EXPECT_TRUE(Logged("autohost: issue cert (will retry)"));

  // The agent refuses the HTTPS vhost after an issue: the new files stay, and the next pass
  // only tries the vhost again.
  issuer_.FailWith.clear();
  // This pass writes two vhosts: the first queued answer accepts the plain one, the second refuses
  // the HTTPS one.
  agent_.Enqueue("WritePanelAutohost", agenttest::Answer::Result(rpc::WritePanelAutohostResp{}));
  agent_.Enqueue("WritePanelAutohost", agenttest::Answer::Fail("handler_error", "nginx -t failed"));
  failed = m.Pass(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("write https vhost: ")) << failed.error().Message();
  EXPECT_TRUE(CertEnd(m.CertPath(), m.KeyPath()));
  ASSERT_TRUE(m.Pass(ctx_));
  // One failed attempt and one success; the third pass used the stored files and asked for
  // nothing.
  EXPECT_EQ(issuer_.Issued, 2);
  // By pass: "http" before the failed issue, "http" and the refused HTTPS vhost, then the HTTPS
  // vhost alone.
  EXPECT_EQ(Vhosts(), (std::vector<std::string>{"http", "http", Https(), Https()}));

  // A renewal that fails keeps the HTTPS vhost with the certificate that is still valid.
  clock_->Advance(80 * kDay);
  // The certificate ran for 90 days from kNow, so 10 are left: inside the 30-day limit but still
  // valid.
  issuer_.FailWith = "acme: rate limited";
  ASSERT_FALSE(m.Pass(ctx_));
  EXPECT_EQ(Vhosts().back(), Https());
  EXPECT_EQ(issuer_.Issued, 3);

  // Once it has ended, the plain vhost comes first; an agent that cannot write it: nothing
  // is issued.
  issuer_.FailWith.clear();
  // Now 91 days after the issue, one day past the end.
  clock_->Advance(11 * kDay);
  agent_.Enqueue("WritePanelAutohost", agenttest::Answer::Fail("handler_error", "disk full"));
  failed = m.Pass(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("write http vhost: ")) << failed.error().Message();
  // Still the count from the failed renewal: the pass stopped before it reached the issuer.
  EXPECT_EQ(issuer_.Issued, 3);
}

TEST_F(PanelHostTest, WithoutAHostNameNothingIsWritten) {
  Manager m = Make("");
  ASSERT_TRUE(m.Pass(ctx_));
  EXPECT_TRUE(agent_.Requests().empty());
  EXPECT_EQ(issuer_.Issued, 0);
}

// A name under localhost has no CA to certify it: the plain vhost serves it, written again on
// every pass, and the failure to write it ends the pass.
TEST_F(PanelHostTest, ALocalNameGetsThePlainVhostAndNoCertificate) {
  // Vhosts() expects kHost, so this test decodes the requests itself.
  constexpr const char* kLocal = "panel.localhost";
  Manager m = Make(kLocal);
  ASSERT_TRUE(m.Pass(ctx_));
  ASSERT_TRUE(m.Pass(ctx_));
  const auto sent = agent_.Requests("WritePanelAutohost");
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& req : sent) {
    auto r = base::json::Unmarshal<rpc::WritePanelAutohostReq>(req.Params.Text).value();
    EXPECT_EQ(r.Hostname, kLocal);
    EXPECT_FALSE(r.HasSSL);
    EXPECT_EQ(r.SSLCertPath, "");
  }
  EXPECT_EQ(issuer_.Issued, 0);
  EXPECT_FALSE(base::ReadFile(m.CertPath()));

  agent_.Enqueue("WritePanelAutohost", agenttest::Answer::Fail("handler_error", "nginx -t failed"));
  auto failed = m.Pass(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("write http vhost: ")) << failed.error().Message();
  EXPECT_EQ(issuer_.Issued, 0);
}

// The name must end in ".localhost", in upper or lower case, with something before the dot. That
// rules out "localhost", ".localhost" and "panellocalhost", and "panel.localhost.example.com",
// where it stands in the middle.
TEST(IsLocalNameTest, OnlyNamesBelowLocalhost) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"panel.localhost", true},
      {"a.b.localhost", true},
      {"Panel.LOCALHOST", true},
      {"localhost", false},
      {".localhost", false},
      {"panellocalhost", false},
      {"panel.localhost.example.com", false},
      {"panel.example.com", false},
      {"", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(IsLocalName(name), want) << name;
}

TEST_F(PanelHostTest, RunRecordsTheErrorOfItsPass) {
  issuer_.FailWith = "acme: no route";
  Manager m = Make();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread run([&m, ctx = ctx] { m.Run(ctx); });
  agent_.WaitForRequests(1);
  // The request awaited above is the plain vhost, which is written before the issue fails, so the
  // error may not be recorded yet. This polls for up to 500 times 10 ms, about 5 seconds; if none
  // appears, the check at the end fails instead of the test hanging.
  for (int i = 0; i < 500 && !m.LastError(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancel();
  run.join();  // the retry's wait ends with the context
  EXPECT_EQ(m.LastError().Message(), "issue cert: acme issue: acme: no route");
}

// Failures are counted from 1. The fifth reaches the longest delay, and 40 shows that a long row
// of failures stays at ten minutes.
TEST(RetryDelayTest, BacksOffToTenMinutes) {
  const std::vector<std::pair<int, base::Duration>> cases = {{1, seconds(30)}, {2, minutes(1)},
                                                             {3, minutes(2)},  {4, minutes(5)},
                                                             {5, minutes(10)}, {40, minutes(10)}};
  for (const auto& [failures, want] : cases) EXPECT_EQ(RetryDelay(failures), want) << failures;
}

}  // namespace
}  // namespace vestrion::panelhost
