/*
 * Runs the client against a FakeNode, which records the requests it gets, and checks both what
 * comes back and what went out. The fixture's tests cover the pin, the headers, the signature,
 * error texts and file transfers. Signatures are checked after the fact, by handing a recorded
 * request to VerifyAsNode. The remaining tests need no server: they create, reload and refuse
 * signing keys in a temporary directory and decode public keys.
 */
#include "pkg/nodeauth/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <vector>

#include "pkg/base/fileutil.h"
#include "pkg/base/strings.h"
#include "pkg/base/timeutil.h"
#include "pkg/nodeauth/nodeauth.h"
#include "pkg/nodeauth/nodetest/fake_node.h"
#include "pkg/testutil/tempdir.h"

namespace vestrion::nodeauth {
namespace {

using nodetest::FakeNode;
using nodetest::Reply;
using nodetest::Seen;

class NodeAuthClientTest : public ::testing::Test {
 protected:
  // Declared before server_, which is built from its path: members are destroyed in reverse order,
  // so the directory outlasts the server.
  testutil::TempDir dir_;
  FakeNode server_{dir_.path()};
  base::Context ctx_ = base::Context::Background();
};

TEST_F(NodeAuthClientTest, PinDecidesTheHandshake) {
  struct Case {
    std::string Name;
    std::string Pin;
    bool Accepted;
  };
  // 64 characters, as long as a SHA-256 in hex, so the refusal comes from the content and not from
  // the length.
  const std::string other(64, 'a');
  std::string upper = server_.Pin;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<Case> cases = {
      {"the pin", server_.Pin, true},
      {"the pin in capitals", upper, true},
      {"another certificate", other, false},
      {"no pin", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // The cases share one server, so only the change in the count says whether this request
    // arrived.
    const size_t before = server_.Requests().size();
    // New makes a transport with an empty pool, so each case has its own handshake. A shared
    // client could reuse the connection opened for an earlier case and skip the pin check.
    auto got = New(server_.URL, "tok", c.Pin).Do(ctx_, "GET", "/api/node/info", std::nullopt);
    EXPECT_EQ(got.has_value(), c.Accepted);
    if (c.Accepted) {
      EXPECT_EQ(server_.Requests().size(), before + 1);
      continue;
    }
    // Refused in the handshake: the node saw nothing of the request.
    EXPECT_EQ(server_.Requests().size(), before);
    const std::string text = got.error().Message();
    EXPECT_TRUE(text.starts_with("nodeauth: GET /api/node/info: ")) << text;
    // The wanted pin appears in lower case, as Transport stores it; for the empty pin nothing
    // follows "want ".
    EXPECT_NE(text.find("cert fingerprint mismatch: got " + server_.Pin + " want " + base::AsciiLower(c.Pin)),
              std::string::npos)
        << text;
  }
}

TEST_F(NodeAuthClientTest, UnverifiedDialerLearnsAnyCertificate) {
  // New's transport, with its empty pin, would refuse the certificate, so success shows that the
  // one put in its place decides.
  Client c = New(server_.URL, "", "");
  c.HTTP = UnverifiedDialer(std::chrono::seconds(10));
  EXPECT_TRUE(c.Do(ctx_, "GET", "/api/node/info", std::nullopt).has_value());
}

TEST_F(NodeAuthClientTest, HeadersFollowTokenAndKey) {
  testutil::TempDir keys;
  // Neither file exists yet, so this call makes a new pair.
  auto pair = EnsureSigningKey(keys.Join("k"), keys.Join("k.pub"));
  ASSERT_TRUE(pair.has_value());
  struct Case {
    std::string Token;
    bool Sign;
  };
  for (const Case& c : {Case{"", false}, Case{"tok", false}, Case{"", true}, Case{"tok", true}}) {
    SCOPED_TRACE(c.Token + (c.Sign ? " signed" : " unsigned"));
    // The two added slashes have to be stripped, or the recorded target below would not start with
    // a single one.
    Client client = New(server_.URL + "//", c.Token, server_.Pin);
    if (c.Sign) client.SigningKey = pair->Private;
    ASSERT_TRUE(client.Do(ctx_, "POST", "/api/mail/mailboxes", R"({"a":1})").has_value());
    const Seen seen = server_.Requests().back();
    EXPECT_EQ(seen.Target, "/api/mail/mailboxes");
    EXPECT_EQ(seen.Headers.contains("authorization"), !c.Token.empty());
    if (!c.Token.empty()) {
      EXPECT_EQ(seen.Headers.at("authorization"), "Bearer tok");
    }
    EXPECT_EQ(seen.Headers.at("content-type"), "application/json");
    // The four signature headers come together or not at all, whether or not there is a token. The
    // record holds names in lower case, hence the conversion.
    for (std::string_view name : {kHeaderPubkey, kHeaderTimestamp, kHeaderNonce, kHeaderSig}) {
      EXPECT_EQ(seen.Headers.contains(base::AsciiLower(name)), c.Sign) << name;
    }
  }
}

// VerifyAsNode checks a recorded request the way the node does, with its URL path decoded.
Verdict VerifyAsNode(const Seen& seen, std::string_view path, const base::Bytes& pub) {
  const auto header = [&seen](std::string_view name) {
    // A header the request did not carry reads as an empty string, where at() would throw.
    auto it = seen.Headers.find(base::AsciiLower(name));
    return it == seen.Headers.end() ? std::string() : it->second;
  };
  const base::SystemClock clock;
  return VerifyRequest(SignedRequest{.Method = seen.Method, .Path = path, .Header = header}, pub, seen.Body,
                       nullptr, clock);
}

TEST_F(NodeAuthClientTest, SignatureCoversTheDecodedPathNotTheQuery) {
  testutil::TempDir keys;
  auto pair = EnsureSigningKey(keys.Join("k"), keys.Join("k.pub"));
  ASSERT_TRUE(pair.has_value());
  Client client = New(server_.URL + "/pre", "tok", server_.Pin);
  client.SigningKey = pair->Private;
  // The two targets differ only in the query, and both signatures must hold for the same path
  // below.
  ASSERT_TRUE(
      client.Do(ctx_, "GET", "/api/mail/mailboxes/ex%2Bample.com/a%20b?x=1", std::nullopt).has_value());
  ASSERT_TRUE(
      client.Do(ctx_, "GET", "/api/mail/mailboxes/ex%2Bample.com/a%20b?x=2", std::nullopt).has_value());
  const auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 2U);
  // On the wire the escapes stay as written; only the signed form is decoded.
  EXPECT_EQ(seen[0].Target, "/pre/api/mail/mailboxes/ex%2Bample.com/a%20b?x=1");
  for (const Seen& s : seen) {
    // The prefix /pre belongs to the signed path, %2B is signed as "+" and %20 as a space.
    EXPECT_EQ(VerifyAsNode(s, "/pre/api/mail/mailboxes/ex+ample.com/a b", pair->Public).Code, Reason::kOK);
    // The node refuses the same signature for another path.
    EXPECT_EQ(VerifyAsNode(s, "/pre/api/mail/mailboxes/other", pair->Public).Code, Reason::kBadSignature);
    // A request without a body signs the digest of no bytes.
    EXPECT_TRUE(s.Body.empty());
  }
  // The nonce is drawn anew for each request, even when the path is the same.
  EXPECT_NE(seen[0].Headers.at("x-vestrion-nonce"), seen[1].Headers.at("x-vestrion-nonce"));
  EXPECT_EQ(seen[0].Headers.at("x-vestrion-nonce").size(), 32U);
  // 64 signature bytes fill 22 groups of 4 base64 characters, padding included: 88.
  EXPECT_EQ(seen[0].Headers.at("x-vestrion-sig").size(), 88U);
  EXPECT_EQ(*CanonicalPathOf("https://h:1/a%2Fb/c?d=%20"), "/a/b/c");
}

TEST_F(NodeAuthClientTest, ErrorAnswersCarryTheTrimmedBody) {
  server_.Answer([](const Seen& s) {
    if (s.Target == "/empty") return Reply{.Status = 204, .Body = ""};
    return Reply{.Status = 404, .Body = "  mailbox not found\n"};
  });
  const Client c = New(server_.URL, "tok", server_.Pin);
  auto missing = c.Do(ctx_, "DELETE", "/gone", std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "nodeauth: DELETE /gone: status 404: mailbox not found");

  struct Info {
    std::string Fingerprint;
    static constexpr auto JsonFields() {
      return base::json::Fields(base::json::Field("fingerprint", &Info::Fingerprint));
    }
  };
  // Both types are spelled out because nullopt gives the compiler nothing to deduce Body from. The
  // empty body of the 204 passes Do, as the last check shows, but it is not JSON, so decoding
  // fails.
  auto decoded = c.DoJSON<Info, Info>(ctx_, "GET", "/empty", std::nullopt);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_TRUE(decoded.error().Message().starts_with("nodeauth: decode: ")) << decoded.error().Message();
  EXPECT_TRUE(c.Do(ctx_, "GET", "/empty", std::nullopt).has_value());
}

TEST_F(NodeAuthClientTest, FilesGoBothWays) {
  server_.Answer([](const Seen& s) {
    // Tested before the method, so a GET of /fail gets the error and not the large body.
    if (s.Target == "/fail") return Reply{.Status = 500, .Body = "disk full\n"};
    // More than libcurl hands over in one piece, so the sink has to append to the file over
    // several calls.
    if (s.Method == "GET") return Reply{.Status = 200, .Body = std::string(100000, 'm')};
    return Reply{.Status = 201, .Body = "{}"};
  });
  testutil::TempDir keys;
  auto pair = EnsureSigningKey(keys.Join("k"), keys.Join("k.pub"));
  ASSERT_TRUE(pair.has_value());
  Client c = New(server_.URL, "tok", server_.Pin);
  c.SigningKey = pair->Private;

  const std::string out = dir_.Join("out.tar");
  auto failed = c.DownloadFile(ctx_, "/fail", out, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "nodeauth: GET /fail: status 500: disk full");
  EXPECT_FALSE(base::ReadFile(out).has_value()) << "no file for a refused download";

  // The path is the one the refused download left absent, so this call creates the file.
  auto got = c.DownloadFile(ctx_, "/export", out, {{"X-Extra", "1"}});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, 100000);
  EXPECT_EQ(base::ReadFile(out)->size(), 100000U);

  const std::string src = dir_.Join("src.tar");
  // Larger than libcurl's default upload buffer, so the file is read in several rounds and the
  // size check below would notice a lost piece.
  ASSERT_TRUE(base::WriteFileAtomic(src, std::string(300000, 's')).has_value());
  auto sent = c.UploadFile(ctx_, "POST", "/import", src,
                           {{"X-Mailbox-Quota-Bytes", "5"}, {"Authorization", "Bearer other"}});
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  const Seen up = server_.Requests().back();
  EXPECT_EQ(up.Method, "POST");
  EXPECT_EQ(up.Body.size(), 300000U);
  EXPECT_EQ(up.Headers.at("content-type"), "application/octet-stream");
  EXPECT_EQ(up.Headers.at("x-mailbox-quota-bytes"), "5");
  EXPECT_EQ(up.Headers.at("authorization"), "Bearer other");  // the extra header wins
  EXPECT_FALSE(up.Headers.contains("expect"));
  // The file's bytes are not covered: the signature is over an empty body.
  Seen as_empty = up;
  // With the 300000 bytes left in, the digest would not be the one that was signed.
  as_empty.Body.clear();
  EXPECT_EQ(VerifyAsNode(as_empty, "/import", pair->Public).Code, Reason::kOK);

  auto no_src = c.UploadFile(ctx_, "POST", "/import", dir_.Join("missing"), {});
  ASSERT_FALSE(no_src.has_value());
  EXPECT_TRUE(no_src.error().Message().starts_with("nodeauth: open src: "));
}

TEST(SigningKeyFileTest, ModesAndALoadedKeyWritesNoPublicFile) {
  testutil::TempDir dir;
  const std::string priv = dir.Join("keys/node-signing.key");
  const std::string pub = dir.Join("keys/node-signing.pub");
  // The public key's directory is the private key's here, which the first call makes.
  auto made = EnsureSigningKey(priv, pub);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(made->Private.size(), 64U);
  // The private key is the 32-byte seed followed by the public key, the layout SignRequest splits
  // at byte 32.
  EXPECT_EQ(made->Public, base::Bytes(made->Private.begin() + 32, made->Private.end()));
  struct stat st {};
  ASSERT_EQ(::stat(priv.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  ASSERT_EQ(::stat(dir.Join("keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  ASSERT_EQ(::stat(pub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644U);
  const std::string pub_text = *base::ReadFile(pub);
  EXPECT_EQ(pub_text, base::Base64Encode(made->Public) + "\n");
  EXPECT_EQ(*DecodePublicKey(pub_text), made->Public);
  EXPECT_TRUE(base::ReadFile(priv)->starts_with("-----BEGIN ED25519 PRIVATE KEY-----\n"));

  // With the public file gone, the second call must get both halves from the private file: equal
  // keys show that it was loaded and not made anew.
  ASSERT_EQ(::unlink(pub.c_str()), 0);
  auto again = EnsureSigningKey(priv, pub);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Private, made->Private);
  EXPECT_EQ(again->Public, made->Public);
  EXPECT_FALSE(base::ReadFile(pub).has_value()) << "a loaded key writes no public key file";
  // 16 hex characters are the first 8 bytes of the digest.
  EXPECT_EQ(PublicKeyFingerprint(made->Public), base::Sha256Hex(base::AsText(made->Public)).substr(0, 16));
}

TEST(SigningKeyFileTest, RefusalsChangeNoFile) {
  testutil::TempDir dir;
  // Builds a complete PEM block, so that a case can break one thing at a time: the wrong label
  // comes with the right length of 64, and the short key with the right label.
  const auto pem = [](std::string_view label, size_t n) {
    return "-----BEGIN " + std::string(label) + "-----\n" + base::Base64Encode(std::string(n, 'k')) +
           "\n-----END " + std::string(label) + "-----\n";
  };
  struct Case {
    std::string Name;
    std::string Text;
    std::string Want;
  };
  const std::string path = dir.Join("k");
  const std::vector<Case> cases = {
      {"another label", pem("PRIVATE KEY", 64), "nodeauth: " + path + ": not a PEM ED25519 private key"},
      {"no PEM at all", "garbage", "nodeauth: " + path + ": not a PEM ED25519 private key"},
      {"32 bytes", pem("ED25519 PRIVATE KEY", 32), "nodeauth: " + path + ": bad key length 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(base::WriteFileAtomic(path, c.Text).has_value());
    auto got = EnsureSigningKey(path, dir.Join("k.pub"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.Want);
    // A refused file keeps its content; it is not overwritten with a new key.
    EXPECT_EQ(*base::ReadFile(path), c.Text);
    EXPECT_FALSE(base::ReadFile(dir.Join("k.pub")).has_value());
  }
}

TEST(DecodePublicKeyTest, LengthsAndLineFeed) {
  EXPECT_TRUE(DecodePublicKey(base::Base64Encode(std::string(32, 'p')) + "\n").has_value());
  // One byte too few and one too many, on either side of the 32 accepted above with a line feed at
  // the end.
  for (size_t n : {31U, 33U}) {
    auto got = DecodePublicKey(base::Base64Encode(std::string(n, 'p')));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "nodeauth: bad pubkey length " + std::to_string(n));
  }
}

}  // namespace
}  // namespace vestrion::nodeauth
