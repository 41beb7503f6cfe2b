// The certificate routes of a domain through the full route table, on a real store and a
// fake agent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "panel/internal/api/core/records.h"
#include "panel/internal/api/domains/records.h"
#include "panel/internal/jobs/jobs.h"
#include "panel/internal/jobs/kinds.h"
#include "panel/internal/services/acme/keys.h"
#include "panel/internal/services/backupkey/backupkey.h"
#include "panel/internal/services/ssl/x509.h"
#include "panel/internal/services/ssl/x509_testing.h"
#include "panel/internal/store/accounts.h"
#include "panel/internal/store/domains.h"
#include "panel/internal/store/store_testing.h"
#include "panel/internal/testing/apitest/api_testing.h"
#include "pkg/base/crypto.h"
#include "pkg/base/fileutil.h"
#include "pkg/base/json_codec.h"
#include "pkg/base/strings.h"
#include "pkg/rpc/messages.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::api::domains {
namespace {

using apitest::ErrorOf;

// Drives the certificate routes with session tokens and checks each answer against what it left
// behind: store rows, audit entries, files in a temporary certificate directory and the calls the
// fake agent received. This waker stands in for the job worker and only counts, so a requested
// certificate stays a queued job and its status stays pending. Uploads take another path: the
// request itself writes the files, calls the agent and then records the row. The refusal tests
// also look at what must not have been stored.
class SSLWaker final : public jobs::Waker {
 public:
  void Wake() override { ++Wakes; }
  std::atomic<int> Wakes{0};
};

// An empty key is a case of its own: it makes the upload fall back on the key kept with the
// domain's pending signing request.
std::string UploadBody(const std::string& cert, const std::string& key, const std::string& chain = "") {
  return base::json::Marshal(SSLUploadRequest{.CertPEM = cert, .ChainPEM = chain, .KeyPEM = key}).value();
}

// The administrator, a reseller with a customer (alice) who has a customer of her own
// (carol), and bob outside; alice owns shop.example.
class DomainSSLTest : public apitest::APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    // The dependencies are filled in before the first request. A test that changes them later must
    // also reset handler_, as CSRRefusals does.
    deps_->Worker = &waker_;
    deps_->SSLCertDir = cert_dir_.path();
    // Fixed key material for sealing the private keys of signing requests. Without a BackupKey the
    // signing request route answers 503.
    key_.Key.fill(7);
    deps_->BackupKey = &key_;
    admin_ = MakeAccount("root", types::kRoleAdmin);
    res_ = MakeAccount("res", types::kRoleReseller);
    // The chain is res, then alice, then carol: res is the direct reseller of alice but two levels
    // above carol, which ExternalRoutesAdmitOnlyTheDirectReseller relies on. bob is made without a
    // parent.
    alice_ = MakeAccount("alice", types::kRoleReseller, res_.ID);
    carol_ = MakeAccount("carol", types::kRoleUser, alice_.ID);
    bob_ = MakeAccount("bob");
    admin_token_ = SessionFor(admin_.ID);
    res_token_ = SessionFor(res_.ID);
    alice_token_ = SessionFor(alice_.ID);
    bob_token_ = SessionFor(bob_.ID);
    shop_ = Seed(alice_, "shop.example");
    carol_shop_ = Seed(carol_, "carol.example");
  }

  // Writes the domain straight into the store instead of posting it, so setup leaves no job, wake
  // or audit entry and the tests can compare those exactly. The state is set in a second step
  // because NewDomain is not given one here.
  int64_t Seed(const types::Account& acc, const std::string& name,
               const types::DomainState& state = types::kDomainStateActive) {
    auto id = domains().CreateDomain(ctx_, store::NewDomain{.AccountID = acc.ID,
                                                            .Name = name,
                                                            .Type = types::kDomainTypePrimary,
                                                            .DocRoot = "/home/" + acc.Username + "/" + name,
                                                            .PHPVersion = "8.3"});
    EXPECT_TRUE(id) << id.error().Message();
    EXPECT_TRUE(domains().SetDomainState(ctx_, *id, state));
    return id.value_or(0);
  }

  // For example, Path(5, "/csr") gives /api/domains/5/ssl/csr, and without a tail the status and
  // request route.
  std::string Path(int64_t id, std::string_view tail = "") {
    return "/api/domains/" + std::to_string(id) + "/ssl" + std::string(tail);
  }

  // An unexpected status is reported without ending the test, and an unreadable answer becomes an
  // empty response, so the caller's own checks fail next.
  CSRResponse CreateCSR(const std::string& token, int64_t id, const std::string& body = "{}") {
    const auto w = Do("POST", Path(id, "/csr"), token, body);
    EXPECT_EQ(w.Code(), 201) << w.Body();
    return base::json::Unmarshal<CSRResponse>(w.Body()).value_or(CSRResponse{});
  }

  // Passes no account filter, so a test that expects exactly one action also proves that nothing
  // else was audited.
  std::vector<std::string> AuditActions() {
    auto entries = hierarchy().ListAudit(ctx_, std::nullopt, "", "", 500, 0).value();
    std::vector<std::string> actions;
    for (const auto& e : entries) actions.push_back(e.Action);
    return actions;
  }

  SSLWaker waker_;
  testutil::TempDir cert_dir_;
  // deps_ holds plain pointers to this and to waker_, so both are members and live as long as the
  // requests that use them.
  backupkey::Material key_;
  types::Account admin_, res_, alice_, carol_, bob_;
  std::string admin_token_, res_token_, alice_token_, bob_token_;
  int64_t shop_ = 0;
  int64_t carol_shop_ = 0;
};

TEST_F(DomainSSLTest, StatusIsNoneUntilACertificateIsAskedFor) {
  auto w = Do("GET", Path(shop_), alice_token_);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  // The whole body is compared: without a certificate the answer carries the status alone, with no
  // empty dates or issuer.
  EXPECT_EQ(w.Body(), "{\"status\":\"none\"}\n");

  w = Do("POST", Path(shop_), alice_token_);
  ASSERT_EQ(w.Code(), 202) << w.Body();
  const int64_t job_id = base::json::Unmarshal<JobIDResponse>(w.Body()).value().JobID;
  auto job = jobs().GetJob(ctx_, job_id).value();
  EXPECT_EQ(job.Kind, jobs::kKindSSLIssue);
  EXPECT_EQ(job.AccountID, alice_.ID);
  auto payload = base::json::Unmarshal<jobs::SSLJobPayload>(job.Payload).value();
  EXPECT_EQ(payload.DomainID, shop_);
  EXPECT_EQ(payload.DomainName, "shop.example");
  // Queuing the job must wake the worker, and only once; the GET before it wakes nothing.
  EXPECT_EQ(waker_.Wakes, 1);

  w = Do("GET", Path(shop_), alice_token_);
  auto cert = base::json::Unmarshal<types::SSLCertificate>(w.Body()).value();
  EXPECT_EQ(cert.Status, types::kSSLStatusPending);
  // A pending certificate has no expiry yet, so the zero time is sent as year 1. A reader of the
  // answer must not take it for a certificate that has expired.
  EXPECT_NE(w.Body().find(R"("not_after":"0001-01-01T00:00:00Z")"), std::string::npos) << w.Body();
  // Both reads went unaudited; only the request left an entry.
  EXPECT_EQ(AuditActions(), std::vector<std::string>{"ssl.request"});
}

// The status says what the page cannot see in the row: a certificate that signed itself, which
// no browser trusts and no renewal replaces, and a signing request that waits for its
// certificate (the page asks for the request only then).
TEST_F(DomainSSLTest, StatusTellsASelfSignedCertificateAndAWaitingRequest) {
  const auto read = [&] {
    const auto w = Do("GET", Path(shop_), alice_token_);
    EXPECT_EQ(w.Code(), 200) << w.Body();
    return base::json::Unmarshal<types::SSLCertificate>(w.Body()).value_or(types::SSLCertificate{});
  };
  EXPECT_FALSE(read().CSRPending);
  CreateCSR(alice_token_, shop_);
  // csr_pending is reported even though the domain has no certificate yet, so the two parts of the
  // status are independent.
  EXPECT_EQ(Do("GET", Path(shop_), alice_token_).Body(), R"({"status":"none","csr_pending":true})"
                                                         "\n");

  // One call yields both samples: the leaf is signed by the test CA, and the CA's own certificate
  // is the one that signed itself.
  const auto minted = ssl::testing::Mint({.DNSNames = {"shop.example"}});
  const struct {
    std::string Name, PEM;
    bool SelfSigned;
  } cases[] = {
      {"a leaf of a CA", minted.CertPEM, false},
      {"a certificate that signed itself", minted.CAPEM, true},
      {"a file that is no certificate", "garbage", false},
  };
  ASSERT_TRUE(certificates().EnsureSSLCertificate(ctx_, shop_));
  for (const auto& c : cases) {
    // Whether a certificate is self-signed is worked out from the file at CertPath, so each case
    // writes its own. The third case shows that a file that cannot be parsed gives false and not
    // an error. The key path names a file that is never written, as the status does not need it.
    const std::string file = cert_dir_.Join(c.Name + ".pem");
    ASSERT_TRUE(base::WriteFileAtomic(file, c.PEM));
    ASSERT_TRUE(certificates().SetSSLIssued(
        ctx_, shop_, store::IssuedCertificate{.Issuer = "x", .CertPath = file, .KeyPath = file + ".key"}));
    const auto cert = read();
    EXPECT_EQ(cert.SelfSigned, c.SelfSigned) << c.Name;
    // Recording an issued certificate does not clear the waiting request; it goes when the request
    // is deleted, as below, or used up by an upload.
    EXPECT_TRUE(cert.CSRPending) << c.Name;
  }
  ASSERT_TRUE(certificates().DeleteSSLPendingCSR(ctx_, shop_));
  EXPECT_FALSE(read().CSRPending);
}

TEST_F(DomainSSLTest, RequestRefusals) {
  const int64_t failed = Seed(alice_, "off.example", types::kDomainStateFailed);
  // This first request succeeds and leaves shop_ pending, which the first case of the table needs
  // for its 409.
  ASSERT_EQ(Do("POST", Path(shop_), alice_token_).Code(), 202);
  // On these routes an account without access gets the same 404 as for a domain that does not
  // exist, so the answer does not reveal that the domain is there. Even res, the direct reseller
  // of alice, is refused here, whereas the signing request route admits him.
  const struct {
    const char* Name;
    std::string Method;
    std::string Path;
    std::string Token;
    int Status;
    std::string Code;
    std::string Message;
  } cases[] = {
      {"pending", "POST", Path(shop_), alice_token_, 409, "already_pending",
       "SSL certificate issuance is already in progress"},
      {"not active", "POST", Path(failed), alice_token_, 409, "not_active", "domain is not active"},
      {"other account", "POST", Path(shop_), bob_token_, 404, "not_found", "domain not found"},
      {"reseller reads", "GET", Path(shop_), res_token_, 404, "not_found", "domain not found"},
      {"missing", "GET", Path(9999), admin_token_, 404, "not_found", "domain not found"},
      {"bad id", "GET", "/api/domains/x/ssl", admin_token_, 400, "bad_request", "id must be an integer"},
  };
  for (const auto& c : cases) {
    const auto w = Do(c.Method, c.Path, c.Token);
    EXPECT_EQ(w.Code(), c.Status) << c.Name << ": " << w.Body();
    EXPECT_EQ(ErrorOf(w).Code, c.Code) << c.Name;
    EXPECT_EQ(ErrorOf(w).Message, c.Message) << c.Name;
  }
}

TEST_F(DomainSSLTest, AFailedQueueLeavesTheStatusAsItWas) {
  // Without its table the job cannot be queued, while the certificate tables still work.
  store::testing::Exec(store().DB(), "DROP TABLE jobs");
  const auto w = Do("POST", Path(shop_), alice_token_);
  EXPECT_EQ(w.Code(), 500) << w.Body();
  // A row may be left, but its status must be none. Were it left pending with no job behind it,
  // each later request would be refused as already in progress.
  EXPECT_EQ(certificates().GetSSLCertificate(ctx_, shop_)->Status, types::kSSLStatusNone);
}

TEST_F(DomainSSLTest, CSRWithAnEmptyBodyIsRSA2048ForTheDomainAlone) {
  const auto csr = CreateCSR(alice_token_, shop_);
  EXPECT_EQ(csr.KeyType, "rsa2048");
  EXPECT_EQ(csr.SubjectCN, "shop.example");
  // The domain itself is always among the names, so the empty body still gives one, which the
  // audit detail counts as sans=1.
  EXPECT_EQ(csr.SubjectSANs, std::vector<std::string>{"shop.example"});
  EXPECT_NE(csr.CSRPEM.find("BEGIN CERTIFICATE REQUEST"), std::string::npos);
  EXPECT_FALSE(csr.GeneratedAt.IsZero());
  EXPECT_EQ(AuditActions(), std::vector<std::string>{"ssl.csr.create"});
  const auto entries = hierarchy().ListAudit(ctx_, std::nullopt, "", "", 5, 0).value();
  EXPECT_EQ(entries.front().Detail, "key=rsa2048 sans=1");
}

TEST_F(DomainSSLTest, CSRNamesAndReadBack) {
  const auto made = CreateCSR(alice_token_, shop_,
                              R"({"key_type":"ecdsa-p256","sans":["SHOP.example","www.Shop.example",)"
                              R"("WWW.shop.example"," "],"org":" Shop ","email":"ops@shop.example"})");
  EXPECT_EQ(made.SubjectSANs, (std::vector<std::string>{"shop.example", "www.Shop.example"}));

  const auto w = Do("GET", Path(shop_, "/csr"), alice_token_);
  ASSERT_EQ(w.Code(), 200) << w.Body();
  EXPECT_EQ(w.Body().find("PRIVATE KEY"), std::string::npos);  // the key never leaves
  const auto read = base::json::Unmarshal<CSRResponse>(w.Body()).value();
  EXPECT_EQ(read.CSRPEM, made.CSRPEM);
  EXPECT_EQ(read.KeyType, "ecdsa-p256");
  EXPECT_EQ(read.SubjectSANs, made.SubjectSANs);
  auto stored = certificates().GetSSLPendingCSR(ctx_, shop_).value();
  EXPECT_EQ(stored.SubjectOrg, " Shop ");  // kept as sent
  // The time shown is the one stored with the request, so reading it back does not renew it.
  EXPECT_EQ(read.GeneratedAt, stored.CreatedAt);
}

TEST_F(DomainSSLTest, CSRRefusals) {
  auto w = Do("POST", Path(shop_, "/csr"), alice_token_, R"({"key_type":"ed25519"})");
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(ErrorOf(w).Code, "csr_gen");
  EXPECT_EQ(ErrorOf(w).Message, R"(unsupported key_type "ed25519" (expected rsa2048, rsa4096, ecdsa-p256))");

  // The refused key type must not have left a request behind, so reading it back finds none.
  w = Do("GET", Path(shop_, "/csr"), alice_token_);
  EXPECT_EQ(w.Code(), 404);
  EXPECT_EQ(ErrorOf(w).Code, "no_csr");

  w = Do("POST", Path(shop_, "/csr"), alice_token_, "[");
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(ErrorOf(w).Message, "invalid json body");

  deps_->BackupKey = nullptr;
  // Dropping the handler makes the next request build one from the changed dependencies; otherwise
  // the old one would still have the key.
  handler_ = nullptr;
  w = Do("POST", Path(shop_, "/csr"), alice_token_, "{}");
  EXPECT_EQ(w.Code(), 503) << w.Body();
  // With no key to seal with, the route refuses rather than keep the private key in clear.
  EXPECT_FALSE(certificates().GetSSLPendingCSR(ctx_, shop_));
}

TEST_F(DomainSSLTest, TheRequestKeyIsStoredSealedAndOpensForTheUpload) {
  auto& agent = UseAgent();
  // The upload at the end asks the agent to rewrite the domain's vhost, so the answer is prepared
  // here.
  agent.Reply("CreateDomainConfig", rpc::CreateDomainConfigResp{});
  const auto csr = CreateCSR(alice_token_, shop_, R"({"key_type":"ecdsa-p256"})");

  // The table has a column for a clear key and one for a sealed key. A new request must fill only
  // the sealed one.
  const std::string clear = store::testing::QueryText(store().DB(), "SELECT key_pem FROM ssl_pending_csrs");
  const std::string sealed =
      store::testing::QueryText(store().DB(), "SELECT key_pem_enc FROM ssl_pending_csrs");
  EXPECT_EQ(clear, "");
  ASSERT_FALSE(sealed.empty());
  EXPECT_EQ(sealed.find("PRIVATE KEY"), std::string::npos);
  // The text is checked again after decoding, because a key that was merely base64-encoded would
  // pass the check above.
  EXPECT_EQ(base::AsText(base::Base64Decode(sealed).value()).find("PRIVATE KEY"), std::string::npos);

  // The CA signs the request; the upload brings no key and gets the sealed one.
  const auto signed_cert = ssl::testing::SignCSR(csr.CSRPEM, {.DNSNames = {"shop.example"}});
  const auto w = Do("POST", Path(shop_, "/upload"), alice_token_,
                    UploadBody(signed_cert.CertPEM, "", signed_cert.CAPEM));
  ASSERT_EQ(w.Code(), 200) << w.Body();
  const auto answer = base::json::Unmarshal<SSLUploadResponse>(w.Body()).value();
  EXPECT_EQ(answer.Status, "installed");
  EXPECT_EQ(answer.Issuer, "Vestrion Test CA");

  // The file must hold the key in opened form, since nginx reads it directly.
  auto key = base::ReadFile(cert_dir_.Join("shop.example/privkey.pem"));
  ASSERT_TRUE(key);
  EXPECT_NE(key->find("BEGIN EC PRIVATE KEY"), std::string::npos);
  auto leaf = acme::FirstPEMBlock(signed_cert.CertPEM);
  // Proves that the key opened from the store is the one the request was made with: it must match
  // the public key in the certificate the CA signed.
  EXPECT_TRUE(ssl::ValidatePrivateKeyMatch(*key, leaf->DER));
  EXPECT_FALSE(certificates().GetSSLPendingCSR(ctx_, shop_));  // used up
}

TEST_F(DomainSSLTest, AnUploadIsWrittenServedAndRecordedWithoutRenewal) {
  auto& agent = UseAgent();
  // The fake agent needs a reply ready, as the upload calls it before it answers.
  agent.Reply("CreateDomainConfig", rpc::CreateDomainConfigResp{});
  const auto minted = ssl::testing::Mint({.DNSNames = {"shop.example"}});
  const auto w = Do("POST", Path(shop_, "/upload"), alice_token_, UploadBody(minted.CertPEM, minted.KeyPEM));
  ASSERT_EQ(w.Code(), 200) << w.Body();

  const std::string dir = cert_dir_.Join("shop.example");
  // With no chain sent, the full chain is the certificate alone, trimmed and ended by exactly one
  // newline.
  EXPECT_EQ(base::ReadFile(dir + "/fullchain.pem").value(), std::string(base::Trim(minted.CertPEM)) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/privkey.pem").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. Only the owner may read the private key.
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  auto sent = agent.LastParams<rpc::CreateDomainConfigReq>("CreateDomainConfig").value();
  EXPECT_TRUE(sent.HasSSL);
  EXPECT_EQ(sent.Domain, "shop.example");
  // The agent is given the paths of the files just written, not their contents.
  EXPECT_EQ(sent.SSLCertPath, dir + "/fullchain.pem");
  EXPECT_EQ(sent.SSLKeyPath, dir + "/privkey.pem");

  const auto row = certificates().GetSSLCertificate(ctx_, shop_).value();
  EXPECT_EQ(row.Status, types::kSSLStatusIssued);
  // The panel has no order with a CA behind an uploaded certificate, so it must not be marked for
  // renewal. One issued through the job has AutoRenew set.
  EXPECT_FALSE(row.AutoRenew);
  EXPECT_EQ(row.Issuer, "Vestrion Test CA");
  const auto entries = hierarchy().ListAudit(ctx_, std::nullopt, "", "", 5, 0).value();
  EXPECT_EQ(entries.front().Action, "ssl.external.install");
  // The audit entry records the issuer and the size of the chain, here 0 because none was sent,
  // and no certificate or key text.
  EXPECT_EQ(entries.front().Detail, R"(issuer="Vestrion Test CA" chain_pem_bytes=0)");
}

// Installing a certificate sends the domain's whole configuration again, so everything not about
// TLS has to be carried along. If the suspension were left out, an upload would bring a suspended
// site back up, and a missing cache setting would switch the cache off. The administrator uploads,
// since the account itself is suspended.
TEST_F(DomainSSLTest, AnUploadKeepsASuspendedAccountsSiteDownAndItsSettings) {
  auto& agent = UseAgent();
  agent.Reply("CreateDomainConfig", rpc::CreateDomainConfigResp{});
  ASSERT_TRUE(domains().SetDomainCache(ctx_, shop_, true, 300));
  ASSERT_TRUE(accounts().SetAccountSuspended(ctx_, alice_.ID, true));
  const auto minted = ssl::testing::Mint({.DNSNames = {"shop.example"}});
  const auto w = Do("POST", Path(shop_, "/upload"), admin_token_, UploadBody(minted.CertPEM, minted.KeyPEM));
  ASSERT_EQ(w.Code(), 200) << w.Body();
  auto sent = agent.LastParams<rpc::CreateDomainConfigReq>("CreateDomainConfig").value();
  EXPECT_TRUE(sent.Suspended);
  EXPECT_TRUE(sent.CacheEnabled);
  EXPECT_EQ(sent.CacheTTL, 300);
  EXPECT_TRUE(sent.HasSSL);
}

TEST_F(DomainSSLTest, UploadRefusals) {
  auto& agent = UseAgent();
  const auto minted = ssl::testing::Mint({.DNSNames = {"shop.example"}});
  // Neither a key nor a pending request exists, so there is nothing to pair the certificate with
  // and the agent is not needed.
  auto w = Do("POST", Path(shop_, "/upload"), alice_token_, UploadBody(minted.CertPEM, ""));
  EXPECT_EQ(w.Code(), 400);
  EXPECT_EQ(ErrorOf(w).Code, "invalid_cert");
  EXPECT_EQ(
      ErrorOf(w).Message,
      "no private key supplied and no pending CSR on file — paste the private key or generate a CSR first");

  // The certificate and key are valid this time, so the refusal comes from the agent alone, as
  // when nginx rejects the new configuration.
  agent.Fail("CreateDomainConfig", "handler_error", "nginx -t failed");
  w = Do("POST", Path(shop_, "/upload"), alice_token_, UploadBody(minted.CertPEM, minted.KeyPEM));
  EXPECT_EQ(w.Code(), 500);
  EXPECT_EQ(ErrorOf(w).Code, "agent");
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // agent's own wording open.
  EXPECT_EQ(ErrorOf(w).Message.rfind("deploy cert: ", 0), 0U) << ErrorOf(w).Message;
  // The row is written only after the agent has accepted the configuration, so the status never
  // claims a certificate that is not being served.
  EXPECT_EQ(certificates().GetSSLCertificate(ctx_, shop_).error(), store::ErrNotFound);  // nothing recorded
}

// Every certificate of the upload goes into the served full chain: a chain beyond the
// bounds is refused before anything is written or sent to the agent.
TEST_F(DomainSSLTest, UploadedChainsAreBounded) {
  auto& agent = UseAgent();
  agent.Reply("CreateDomainConfig", rpc::CreateDomainConfigResp{});
  const auto minted = ssl::testing::Mint({.DNSNames = {"shop.example"}});
  // Repeats the CA certificate n times. Duplicates are counted, not merged, so n copies add n to
  // the total.
  const auto copies = [&](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += minted.CAPEM;
    return out;
  };
  // The leaf counts too: 1 and 10 copies make 11, one over the limit.
  const std::string eleven = "the certificate with its chain holds 11 certificates; at most 10 are accepted";
  // The size bound is 131072 bytes, or 128 times 1024, over both fields together. A thousand
  // certificates break both bounds and get the size message, so size is checked before the count.
  // The third case hides the chain in cert_pem and is counted all the same. The last holds just
  // two certificates, and its 131072 bytes of padding can be caught by size alone.
  const struct {
    const char* Name;
    std::string Cert, Chain;
    std::string Message;
  } refused[] = {
      {"eleven with the leaf", minted.CertPEM, copies(10), eleven},
      {"a thousand", minted.CertPEM, copies(1000), "cert_pem and chain_pem together exceed 131072 bytes"},
      {"the chain inside cert_pem", minted.CertPEM + copies(10), "", eleven},
      {"one certificate padded out", minted.CertPEM, minted.CAPEM + std::string(size_t{128} << 10, 'x'),
       "cert_pem and chain_pem together exceed 131072 bytes"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.Name);
    const auto w =
        Do("POST", Path(shop_, "/upload"), alice_token_, UploadBody(c.Cert, minted.KeyPEM, c.Chain));
    EXPECT_EQ(w.Code(), 400) << w.Body().substr(0, 300);
    EXPECT_EQ(ErrorOf(w).Code, "invalid_cert");
    EXPECT_EQ(ErrorOf(w).Message, c.Message);
  }
  // These three checks cover all the refused uploads at once: no file, no call to the agent and no
  // row.
  EXPECT_FALSE(base::ReadFile(cert_dir_.Join("shop.example") + "/fullchain.pem"));
  EXPECT_TRUE(agent.Requests("CreateDomainConfig").empty());
  EXPECT_EQ(certificates().GetSSLCertificate(ctx_, shop_).error(), store::ErrNotFound);

  // Ten, the leaf included, are served.
  const auto w =
      Do("POST", Path(shop_, "/upload"), alice_token_, UploadBody(minted.CertPEM, minted.KeyPEM, copies(9)));
  ASSERT_EQ(w.Code(), 200) << w.Body();
  const std::string served = base::ReadFile(cert_dir_.Join("shop.example") + "/fullchain.pem").value_or("");
  size_t certs = 0;
  // Counts the opening lines only, as the closing ones read END CERTIFICATE. Starting the next
  // search one past the last match keeps it from finding the same one again.
  for (size_t at = served.find("BEGIN CERTIFICATE"); at != std::string::npos;
       at = served.find("BEGIN CERTIFICATE", at + 1)) {
    ++certs;
  }
  EXPECT_EQ(certs, 10U);
}

TEST_F(DomainSSLTest, ExternalRoutesAdmitOnlyTheDirectReseller) {
  // Unlike the status and request routes, these answer 403 to an account without rights and keep
  // 404 for a missing domain. The direct reseller is let in, but not one two levels up: res may
  // act for alice and not for carol.
  const struct {
    const char* Name;
    std::string Token;
    int64_t Domain;
    int Status;
    std::string Message;
  } cases[] = {
      {"own account", alice_token_, shop_, 201, ""},
      {"administrator", admin_token_, shop_, 201, ""},
      {"direct reseller", res_token_, shop_, 201, ""},
      {"reseller two levels up", res_token_, carol_shop_, 403, "not your domain"},
      {"stranger", bob_token_, shop_, 403, "not your domain"},
      {"missing", admin_token_, 9999, 404, "domain not found"},
  };
  // Three cases post for the same domain and each gets 201, so a new signing request is accepted
  // while an earlier one is still waiting.
  for (const auto& c : cases) {
    const auto w = Do("POST", Path(c.Domain, "/csr"), c.Token, R"({"key_type":"ecdsa-p256"})");
    EXPECT_EQ(w.Code(), c.Status) << c.Name << ": " << w.Body();
    // A successful answer is no error object, so its message is not looked at.
    if (!c.Message.empty()) {
      EXPECT_EQ(ErrorOf(w).Message, c.Message) << c.Name;
    }
  }
  // With no session at all the answer is 401, before any question of whose domain it is.
  EXPECT_EQ(Do("POST", Path(shop_, "/csr"), "", "{}").Code(), 401);
}

TEST_F(DomainSSLTest, ARequestKeptInClearStillServesTheUpload) {
  auto& agent = UseAgent();
  agent.Reply("CreateDomainConfig", rpc::CreateDomainConfigResp{});
  const auto minted = ssl::testing::Mint({.DNSNames = {"shop.example"}});
  // Puts the key in the clear column and leaves the sealed one unset, which the route itself does
  // not do. The upload must still find it. The CSR text is a mere placeholder, so the upload
  // cannot depend on parsing it; what counts is that the key matches the certificate.
  ASSERT_TRUE(certificates().UpsertSSLPendingCSR(
      ctx_, {.DomainID = shop_, .KeyPEM = minted.KeyPEM, .CSRPEM = "csr", .SubjectCN = "shop.example"}));
  const auto w = Do("POST", Path(shop_, "/upload"), alice_token_, UploadBody(minted.CertPEM, ""));
  EXPECT_EQ(w.Code(), 200) << w.Body();
}

}  // namespace
}  // namespace vestrion::api::domains
