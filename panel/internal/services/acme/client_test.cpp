/*
 * Runs the ACME client against a CA held in memory, so its signed requests can be decoded and
 * compared without a network. A test queues answers by method and URL, calls the client, then
 * reads the recorded requests back and unpacks their JWS header and payload. The directory, the
 * first nonce and the account are scripted in advance, so a test adds only the answers it is
 * about. Queues keep their order and repeat their last entry, which lets one answer stand for a CA
 * that never changes its mind.
 */
#include "panel/internal/services/acme/client.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "pkg/base/crypto.h"
#include "pkg/base/json_codec.h"

namespace vestrion::acme {
namespace {

using std::chrono::milliseconds;

// The fake CA scripts its directory under this URL and Options() hands the same one to the client;
// if the two differed, discovery would get the unscripted 500.
constexpr const char* kDir = "https://ca.test/dir";

// ScriptedCA answers each "METHOD URL" with its queued responses in turn (the last one
// repeats) and keeps every request it was sent.
class ScriptedCA final : public httpclient::Client {
 public:
  // Answers what the client needs before its first real request: where to post, a nonce to sign
  // with, and an account URL in the Location header to sign as.
  ScriptedCA() {
    Script("GET", kDir,
           {200,
            {},
            R"({"newNonce":"https://ca.test/nonce","newAccount":"https://ca.test/acct",)"
            R"("newOrder":"https://ca.test/order","meta":{"termsOfService":"https://ca.test/tos"}})"});
    Script("HEAD", "https://ca.test/nonce", {200, {{"replay-nonce", "head-nonce"}}, ""});
    Script("POST", "https://ca.test/acct", {201, {{"location", "https://ca.test/acct/1"}}, "{}"});
  }

  // Appends to the queue, so an answer added for a URL the constructor already scripted is given
  // only after the built-in one. Call Reset first to replace it.
  void Script(const std::string& method, const std::string& url, httpclient::Response resp) {
    script_[method + " " + url].push_back(std::move(resp));
  }
  // Drops the whole queue of that URL; until Script fills it again, requests there get the
  // unscripted 500.
  void Reset(const std::string& method, const std::string& url) { script_.erase(method + " " + url); }

  base::Result<httpclient::Response> Do(const base::Context&, const httpclient::Request& req) override {
    // Recorded before the lookup, so unscripted requests count in Sent as well.
    Sent.push_back(req);
    auto it = script_.find(req.Method + " " + req.URL);
    // A 500 naming the URL makes a forgotten Script call show up in the client's error text.
    if (it == script_.end() || it->second.empty())
      return httpclient::Response{500, {}, "unscripted " + req.URL};
    httpclient::Response r = it->second.front();
    // With answers A and B queued, three requests get A, B, B: the last entry is never removed.
    if (it->second.size() > 1) it->second.pop_front();
    // POST answers supply the next nonce, as a real CA's do, so the client needs HEAD only for its
    // first one. A scripted replay-nonce is kept and does not advance the counter: the first POST
    // answer without one carries n1, the next n2.
    if (req.Method == "POST" && r.Header("replay-nonce").empty()) {
      r.Headers.emplace_back("replay-nonce", "n" + std::to_string(++nonce_seq_));
    }
    return r;
  }

  std::vector<httpclient::Request> Sent;

 private:
  std::map<std::string, std::deque<httpclient::Response>> script_;
  int nonce_seq_ = 0;
};

// The body of a signed request: three base64url strings in a JSON object, of which the first two
// hold the header and the payload.
struct JWS {
  std::string Protected, Payload, Signature;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("protected", &JWS::Protected), Field("payload", &JWS::Payload),
                              Field("signature", &JWS::Signature));
  }
};
// The protected header once decoded. A key absent from the JSON leaves its field empty, which is
// how the tests tell a request signed with jwk from one signed with kid.
struct Header {
  std::string Alg, Kid, Nonce, URL;
  // Kept as raw text so that it can be compared character for character with what ECKey::JWK
  // gives.
  base::json::RawJson JWK;
  static constexpr auto JsonFields() {
    using base::json::Field;
    return base::json::Fields(Field("alg", &Header::Alg), Field("kid", &Header::Kid),
                              Field("nonce", &Header::Nonce), Field("url", &Header::URL),
                              Field("jwk", &Header::JWK));
  }
};

Header HeaderOf(const httpclient::Request& req) {
  auto jws = base::json::Unmarshal<JWS>(req.Body);
  EXPECT_TRUE(jws);
  auto text = base::Base64Decode(jws->Protected, base::B64::kRawUrl);
  EXPECT_TRUE(text);
  auto h = base::json::Unmarshal<Header>(base::AsText(*text));
  EXPECT_TRUE(h);
  return *h;
}

// Gives the payload as the exact text that was signed, so expectations depend on field order and
// spacing. A POST-as-GET yields "", which differs from the "{}" of an empty object.
std::string PayloadOf(const httpclient::Request& req) {
  auto jws = base::json::Unmarshal<JWS>(req.Body);
  auto text = base::Base64Decode(jws->Payload, base::B64::kRawUrl);
  return std::string(base::AsText(*text));
}

// The type and detail are spliced into the JSON unescaped, so they must hold no quotes or
// backslashes. The body has no status member; the number is only the HTTP status.
httpclient::Response ProblemAnswer(int status, const std::string& type, const std::string& detail) {
  return {status,
          {{"content-type", "application/problem+json"}},
          R"({"type":"urn:ietf:params:acme:error:)" + type + R"(","detail":")" + detail + R"("})"};
}

class ACMEClientTest : public ::testing::Test {
 protected:
  ACMEClientTest() : key_(*ECKey::Generate()), client_(ca_, key_, Options()) {}
  static ClientOptions Options() {
    // Pauses of 1, 2, 4, 4... ms keep the polling tests quick. BadNonceRetries stays at its
    // default of 5, which the retry test counts on.
    return {.DirectoryURL = kDir, .PollFirst = milliseconds(1), .PollMax = milliseconds(4)};
  }
  // Returns copies in the order sent, so the result stays usable when later requests make Sent
  // grow.
  std::vector<httpclient::Request> Posts(const std::string& url) const {
    std::vector<httpclient::Request> out;
    for (const httpclient::Request& r : ca_.Sent) {
      if (r.Method == "POST" && r.URL == url) out.push_back(r);
    }
    return out;
  }

  // The order of these members matters: client_ keeps a reference to ca_ and is built from key_,
  // so both must be declared, and thus constructed, before it.
  ScriptedCA ca_;
  ECKey key_;
  Client client_;
};

TEST_F(ACMEClientTest, RegistersWithJWKThenSignsWithKid) {
  auto url = client_.Register(base::Context(), {"mailto:admin@example.com"});
  ASSERT_TRUE(url) << url.error().Message();
  EXPECT_EQ(*url, "https://ca.test/acct/1");
  ca_.Script(
      "POST", "https://ca.test/order",
      {201,
       {{"location", "https://ca.test/order/7"}},
       R"({"status":"pending","identifiers":[{"type":"dns","value":"example.com"}],)"
       R"("authorizations":["https://ca.test/authz/1"],"finalize":"https://ca.test/order/7/finalize"})"});
  auto order = client_.AuthorizeOrder(base::Context(), {{.Type = "dns", .Value = "example.com"}});
  ASSERT_TRUE(order) << order.error().Message();
  EXPECT_EQ(order->URL, "https://ca.test/order/7");
  EXPECT_EQ(order->Authorizations, std::vector<std::string>{"https://ca.test/authz/1"});

  // Copied, not bound by reference: the vector Posts returns is a temporary and is gone after this
  // statement.
  const httpclient::Request reg = Posts("https://ca.test/acct").at(0);
  const Header reg_header = HeaderOf(reg);
  EXPECT_EQ(reg.Header("Content-Type"), "application/jose+json");
  EXPECT_EQ(reg_header.Alg, "ES256");
  EXPECT_EQ(reg_header.JWK.Text, *key_.JWK());
  // A JWS for ACME carries either jwk or kid, not both. Registration has no account URL yet, so it
  // must send the key itself.
  EXPECT_TRUE(reg_header.Kid.empty());
  EXPECT_EQ(reg_header.Nonce, "head-nonce");
  EXPECT_EQ(reg_header.URL, "https://ca.test/acct");
  EXPECT_EQ(PayloadOf(reg), R"({"contact":["mailto:admin@example.com"],"termsOfServiceAgreed":true})");

  const httpclient::Request new_order = Posts("https://ca.test/order").at(0);
  const Header order_header = HeaderOf(new_order);
  EXPECT_EQ(order_header.Kid, "https://ca.test/acct/1");
  EXPECT_TRUE(order_header.JWK.empty());
  EXPECT_EQ(order_header.Nonce, "n1");  // the nonce the registration's answer carried
  EXPECT_EQ(PayloadOf(new_order), R"({"identifiers":[{"type":"dns","value":"example.com"}]})");
}

TEST_F(ACMEClientTest, FindsAnExistingAccountBeforeItsFirstRequest) {
  // Without this the constructor's 201 for acct/1 would be answered first and the kid below would
  // not be acct/9.
  ca_.Reset("POST", "https://ca.test/acct");
  ca_.Script("POST", "https://ca.test/acct", {200, {{"location", "https://ca.test/acct/9"}}, "{}"});
  ca_.Script("POST", "https://ca.test/authz/1",
             {200, {}, R"({"status":"valid","identifier":{"type":"dns","value":"a.test"},"challenges":[]})"});
  // No Register call came before, so the client has no account URL yet and must look the account
  // up by its key before it can sign this request.
  auto authz = client_.GetAuthorization(base::Context(), "https://ca.test/authz/1");
  ASSERT_TRUE(authz) << authz.error().Message();
  EXPECT_EQ(PayloadOf(Posts("https://ca.test/acct").at(0)), R"({"onlyReturnExisting":true})");
  EXPECT_EQ(HeaderOf(Posts("https://ca.test/authz/1").at(0)).Kid, "https://ca.test/acct/9");
  EXPECT_EQ(PayloadOf(Posts("https://ca.test/authz/1").at(0)), "");  // POST-as-GET
}

TEST_F(ACMEClientTest, RetriesBadNonceWithTheFreshNonceThenGivesUp) {
  ca_.Reset("POST", "https://ca.test/acct");
  httpclient::Response bad = ProblemAnswer(400, "badNonce", "JWS has an invalid anti-replay nonce");
  // Set by hand so that the retry's nonce can be traced to the error answer; the first attempt
  // used head-nonce.
  bad.Headers.emplace_back("replay-nonce", "fresh-from-error");
  ca_.Script("POST", "https://ca.test/acct", bad);
  ca_.Script("POST", "https://ca.test/acct", {201, {{"location", "https://ca.test/acct/1"}}, "{}"});
  auto url = client_.Register(base::Context(), {"mailto:a@b.test"});
  ASSERT_TRUE(url) << url.error().Message();
  const auto posts = Posts("https://ca.test/acct");
  ASSERT_EQ(posts.size(), 2U);
  EXPECT_EQ(HeaderOf(posts[1]).Nonce, "fresh-from-error");

  // A CA that never takes a nonce: the retries are bounded and the error says why.
  ScriptedCA stubborn;
  // Leaves badNonce as the sole entry of the queue, so it is repeated for every attempt.
  stubborn.Reset("POST", "https://ca.test/acct");
  stubborn.Script("POST", "https://ca.test/acct", ProblemAnswer(400, "badNonce", "stale"));
  Client client(stubborn, key_, Options());
  auto failed = client.Register(base::Context(), {"mailto:a@b.test"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrBadNonce));
  // 2 + 1 + 5 = 8 requests: the directory, one HEAD, the first POST and five retries. There is no
  // second HEAD because each refusal brings a nonce (n1, n2...) for the next attempt.
  EXPECT_EQ(stubborn.Sent.size(),
            2U + 1U + static_cast<size_t>(Options().BadNonceRetries));  // dir, HEAD, posts
}

TEST_F(ACMEClientTest, ProblemDocumentsBecomeClearErrors) {
  struct Case {
    std::string Type;
    base::Error Sentinel;
    std::string Meaning;
  };
  // The last row is a type the client does not know, which falls back to ErrCA. The two
  // ErrValidation rows share a sentinel, so only their wording tells them apart.
  const std::vector<Case> cases = {
      {"rateLimited", ErrRateLimited, "rate limit"},
      {"rejectedIdentifier", ErrRejectedIdentifier, "will not issue for this name"},
      {"unauthorized", ErrUnauthorized, "did not authorize"},
      {"accountDoesNotExist", ErrAccountDoesNotExist, "no account for this key"},
      {"malformed", ErrMalformed, "could not read"},
      {"badCSR", ErrBadCSR, "certificate request"},
      {"serverInternal", ErrServerInternal, "failed internally"},
      {"connection", ErrValidation, "could not connect"},
      {"incorrectResponse", ErrValidation, "wrong challenge response"},
      {"somethingNew", ErrCA, "refused the request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Type);
    // A new CA and client for each row, so no queued answer, account or nonce carries over. The
    // account lookup succeeds with the built-in answer, and the problem comes from the order
    // request.
    ScriptedCA ca;
    ca.Script("POST", "https://ca.test/order", ProblemAnswer(403, c.Type, "the CA's own words"));
    Client client(ca, key_, Options());
    auto order = client.AuthorizeOrder(base::Context(), {{.Type = "dns", .Value = "x.test"}});
    ASSERT_FALSE(order);
    const base::Error& err = order.error();
    EXPECT_TRUE(err.Is(c.Sentinel)) << err.Message();
    // Holds for every row: a specific problem matches its own sentinel and the general one too.
    EXPECT_TRUE(err.Is(ErrCA));
    EXPECT_NE(err.Message().find(c.Meaning), std::string::npos) << err.Message();
    EXPECT_NE(err.Message().find("urn:ietf:params:acme:error:" + c.Type), std::string::npos) << err.Message();
    EXPECT_NE(err.Message().find("the CA's own words"), std::string::npos) << err.Message();
    ASSERT_NE(err.As<ProblemDetail>(), nullptr);
    // The document carried no status, so the 403 must have been filled in from the HTTP answer.
    EXPECT_EQ(err.As<ProblemDetail>()->problem().Status, 403);
  }

  // An answer that is no problem document: the status and the start of the body.
  ScriptedCA ca;
  ca.Script("POST", "https://ca.test/order", {502, {}, "<html>Bad Gateway</html>"});
  Client client(ca, key_, Options());
  auto order = client.AuthorizeOrder(base::Context(), {{.Type = "dns", .Value = "x.test"}});
  ASSERT_FALSE(order);
  // ErrCA is kept for refusals with a problem document; a gateway's HTML page is not one.
  EXPECT_FALSE(order.error().Is(ErrCA));
  EXPECT_NE(order.error().Message().find("status 502"), std::string::npos) << order.error().Message();
  EXPECT_NE(order.error().Message().find("Bad Gateway"), std::string::npos) << order.error().Message();
}

TEST_F(ACMEClientTest, WaitsForAuthorizationAndReportsTheFailedChallenge) {
  const std::string url = "https://ca.test/authz/1";
  const std::string pending =
      R"({"status":"pending","identifier":{"type":"dns","value":"a.test"},"challenges":[]})";
  // A Retry-After of zero must neither fail the wait nor end it; the second answer has no such
  // header and leaves the pause to the client's own backoff.
  ca_.Script("POST", url, {200, {{"retry-after", "0"}}, pending});
  ca_.Script("POST", url, {200, {}, pending});
  ca_.Script("POST", url, {200, {}, R"({"status":"valid","identifier":{"type":"dns","value":"a.test"}})"});
  auto authz = client_.WaitAuthorization(base::Context(), url);
  ASSERT_TRUE(authz) << authz.error().Message();
  EXPECT_EQ(authz->Status, "valid");
  // Two pending looks and the valid one; polling stops there.
  EXPECT_EQ(Posts(url).size(), 3U);

  ScriptedCA ca;
  ca.Script(
      "POST", url,
      {200,
       {},
       R"({"status":"invalid","identifier":{"type":"dns","value":"a.test"},"challenges":[)"
       R"({"type":"http-01","url":"https://ca.test/chal/1","status":"invalid","token":"t",)"
       R"("error":{"type":"urn:ietf:params:acme:error:incorrectResponse","detail":"got 404","status":403}}]})"});
  Client client(ca, key_, Options());
  auto invalid = client.WaitAuthorization(base::Context(), url);
  ASSERT_FALSE(invalid);
  // One error matches both sentinels: the state the authorization ended in, and the cause taken
  // from its failed challenge, where incorrectResponse maps to ErrValidation.
  EXPECT_TRUE(invalid.error().Is(ErrInvalidState));
  EXPECT_TRUE(invalid.error().Is(ErrValidation));
  EXPECT_NE(invalid.error().Message().find("a.test is invalid"), std::string::npos)
      << invalid.error().Message();
  EXPECT_NE(invalid.error().Message().find("got 404"), std::string::npos) << invalid.error().Message();
}

TEST_F(ACMEClientTest, AWaitThatNeverSettlesEndsWithTheContext) {
  const std::string url = "https://ca.test/order/7";
  // A single pending answer repeats for as long as the client asks, so only the deadline can end
  // the wait.
  ca_.Script("POST", url,
             {200, {}, R"({"status":"pending","identifiers":[],"authorizations":[],"finalize":""})"});
  auto [ctx, cancel] = base::WithTimeout(base::Context(), milliseconds(100));
  auto order = client_.WaitOrder(ctx, url);
  ASSERT_FALSE(order);
  EXPECT_TRUE(order.error().Is(base::ErrDeadlineExceeded)) << order.error().Message();
  // The pause doubles up to its bound, so a long wait stays a modest number of requests.
  EXPECT_LT(Posts(url).size(), 100U);
}

TEST_F(ACMEClientTest, FinalizeFollowsTheOrderToItsCertificate) {
  // CreateOrderCert is given only the finalize URL, so the Location here is what tells it which
  // order to poll while the status is processing.
  ca_.Script("POST", "https://ca.test/order/7/finalize",
             {200,
              {{"location", "https://ca.test/order/7"}},
              R"({"status":"processing","identifiers":[],"authorizations":[],"finalize":""})"});
  ca_.Script("POST", "https://ca.test/order/7",
             {200, {}, R"({"status":"processing","identifiers":[],"authorizations":[],"finalize":""})"});
  ca_.Script("POST", "https://ca.test/order/7",
             {200,
              {},
              R"({"status":"valid","identifiers":[],"authorizations":[],"finalize":"",)"
              R"("certificate":"https://ca.test/cert/7"})"});
  // An empty body parses to an empty chain, so the path up to the download is tested without a
  // real certificate.
  ca_.Script("POST", "https://ca.test/cert/7",
             {200, {{"content-type", "application/pem-certificate-chain"}}, ""});
  auto chain = client_.CreateOrderCert(base::Context(), "https://ca.test/order/7/finalize", "csr-der");
  ASSERT_TRUE(chain) << chain.error().Message();
  EXPECT_TRUE(chain->empty());
  EXPECT_EQ(PayloadOf(Posts("https://ca.test/order/7/finalize").at(0)),
            R"({"csr":")" + base::Base64Encode(std::string("csr-der"), base::B64::kRawUrl) + R"("})");
  EXPECT_EQ(Posts("https://ca.test/cert/7").at(0).Header("Accept"), "application/pem-certificate-chain");
}

TEST_F(ACMEClientTest, KeyAuthorizationIsTokenAndThumbprint) {
  auto ka = client_.HTTP01KeyAuthorization("evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA");
  ASSERT_TRUE(ka);
  // The thumbprint comes from the fixture's key, which the client was built with. No request is
  // needed for this value.
  EXPECT_EQ(*ka, "evaGxfADs6pSRb2LAv9IZf17Dt3juxGJ-PCt92wr-oA." + *key_.Thumbprint());
  // The token names a file of the web root: nothing outside base64url is taken.
  for (const std::string& bad : {std::string(""), std::string("../../etc/passwd"), std::string("a/b"),
                                 std::string("tok en"), std::string("tok.en")}) {
    // The last bad token holds a full stop, the character that separates token from thumbprint.
    EXPECT_FALSE(client_.HTTP01KeyAuthorization(bad)) << bad;
  }
}

}  // namespace
}  // namespace vestrion::acme
