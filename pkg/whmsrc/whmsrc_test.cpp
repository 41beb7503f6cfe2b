// The WHM API client against a fake WHM on loopback HTTPS: requests, the certificate pin,
// answers and their failures, and the size parser.
#include "pkg/whmsrc/whmsrc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <vector>

#include "pkg/base/fileutil.h"
#include "pkg/base/format.h"
#include "pkg/base/json_codec.h"
#include "pkg/whmsrc/whmtest/fakewhm.h"

namespace vestrion::whmsrc {
namespace {

// A one-letter suffix multiplies by a power of 1024 in either case, a missing suffix or B counts
// bytes, and the product is truncated, so 1.5G gives 1610612736 and 2.9B gives 2. Whatever gives
// no byte count yields 0, so a caller cannot tell "unlimited" or "12MB" from an empty account. The
// last row is the largest whole number of G that fits: (2^33 - 1) * 2^30 = 2^63 - 2^30.
TEST(ParseCPanelSizeTest, Table) {
  const struct {
    std::string in;
    int64_t want;
  } cases[] = {
      {"1024M", 1073741824},
      {"1.5G", 1610612736},
      {"512k", 524288},
      {"100", 100},
      {"100B", 100},
      {" 7 M ", 7340032},
      {"2.9B", 2},
      {"none", 0},
      {"unlimited", 0},
      {"", 0},
      {"12MB", 0},
      {"1e3K", 1024000},
      // No byte count: not numbers, and products int64 cannot hold.
      {"NaN", 0},
      {"nanM", 0},
      {"inf", 0},
      {"-infinityG", 0},
      {"1e300", 0},
      {"9e18G", 0},
      {"9223372036854775807", 0},  // rounds to 2^63 as a double
      {"8589934591G", 9223372035781033984},
  };
  // The streamed input names the row that failed, since EXPECT_EQ goes on to the next one.
  for (const auto& c : cases) EXPECT_EQ(parseCPanelSize(c.in), c.want) << c.in;
}

// Compares whole strings, so the order of the keys is fixed along with their names: Suspend
// travels as "suspended" and DiskUsedRaw as "diskused". DiskUsedBytes is set here but must not
// appear in the output.
TEST(RemoteRecordsTest, JSONUsesTheAPIKeys) {
  const RemoteAccount a{.User = "bob",
                        .Domain = "bob.example",
                        .Email = "b@bob.example",
                        .IP = "192.0.2.4",
                        .Plan = "gold",
                        .Owner = "root",
                        .Suspend = 1,
                        .DiskUsedRaw = "12M",
                        .DiskUsedBytes = 12582912};
  EXPECT_EQ(*base::json::Marshal(a),
            R"({"user":"bob","domain":"bob.example","email":"b@bob.example","ip":"192.0.2.4","plan":"gold",)"
            R"("owner":"root","suspended":1,"diskused":"12M"})");
  // Limits left unset are written as empty strings rather than dropped, so each key is present in
  // the object.
  const RemotePackage p{.Name = "gold", .DiskQuota = "unlimited", .MaxSQL = "5"};
  EXPECT_EQ(*base::json::Marshal(p),
            R"({"name":"gold","QUOTA":"unlimited","BWLIMIT":"","MAXADDON":"","MAXPARK":"","MAXSUB":"",)"
            R"("MAXPOP":"","MAXFTP":"","MAXSQL":"5"})");
}

// With Port untouched the URL uses 2087, and an IPv6 literal gets brackets so that its colons are
// not read as the port separator.
TEST(WHMClientURLTest, PortAndBrackets) {
  WHMClient c;
  c.Hostname = "2001:db8::5";
  EXPECT_EQ(c.URL("version", nullptr), "https://[2001:db8::5]:2087/json-api/version?api.version=1");
  c.Hostname = "whm.example";
  c.Port = 2088;
  // The caller's api.version of 7 must lose to the client's own 1. The search value shows the
  // query escaping: a space becomes + and & becomes %26, which keeps it from starting another
  // parameter.
  const Params p{{"search", {"a b&c"}}, {"api.version", {"7"}}};
  EXPECT_EQ(c.URL("listaccts", &p),
            "https://whm.example:2088/json-api/listaccts?api.version=1&search=a+b%26c");
}

// Gives each test its own server and a client whose credentials match it, so the list of recorded
// requests starts empty and answers set by one test do not reach another.
class WHMClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = whmtest::FakeWHM::Start("root", "TOKEN123");
    // A fatal failure here keeps the test body from running, so the tests can use fake_ without
    // checking it.
    ASSERT_TRUE(f) << f.error().Message();
    fake_ = std::move(*f);
    client_.Hostname = dasrc::datest::kHost;
    client_.Net = fake_->Reach();
    client_.Port = fake_->Port();
    client_.User = "root";
    client_.Token = "TOKEN123";
  }

  std::unique_ptr<whmtest::FakeWHM> fake_;
  WHMClient client_;
  base::Context ctx_;
};

TEST_F(WHMClientTest, RequestCarriesTokenAndOnlyTheAPIVersion) {
  auto v = client_.Probe(ctx_);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, "11.110.0.15");
  const auto reqs = fake_->Requests();
  // Must be fatal: the lines below index reqs[0].
  ASSERT_EQ(reqs.size(), 1U);
  EXPECT_EQ(reqs[0].Method, "GET");
  EXPECT_EQ(reqs[0].Path, "/json-api/version");
  // The whole form is compared, so a token or user added to the query would fail here; the
  // credentials belong in the Authorization header alone.
  EXPECT_EQ(reqs[0].Form, (Params{{"api.version", {"1"}}}));
  EXPECT_EQ(reqs[0].Headers.at("authorization"), "whm root:TOKEN123");
  EXPECT_EQ(reqs[0].Headers.at("accept"), "application/json");
  EXPECT_EQ(reqs[0].Headers.at("user-agent"), "Vestrion-WHMClient/1.0");
}

// A source's host name that leads into the panel's host or its network is refused before any
// connection; a public one is dialled at the address it resolved to.
TEST_F(WHMClientTest, InternalHostsAreRefused) {
  const std::map<std::string, std::vector<std::string>> names = {{"loopback.test", {"127.0.0.1"}},
                                                                 {"private.test", {"10.1.1.1"}},
                                                                 {"metadata.test", {"169.254.169.254"}},
                                                                 {"v6-loopback.test", {"::1"}},
                                                                 {"ula.test", {"fd00::1"}},
                                                                 {"public.test", {"203.0.113.60"}}};
  std::vector<std::pair<std::string, int>> dialled;
  // The lookup throws for a host outside the table, so a name the test does not list cannot pass
  // as resolved.
  client_.Net.Resolve = [&](const std::string& host) -> base::Result<std::vector<std::string>> {
    return names.at(host);
  };
  // Keeps a copy of the fixture's redirect before Dial is replaced. The wrapper below records the
  // address the client chose and then hands over to this copy, which leads to the fake server.
  const netguard::Redirect reach = client_.Net.Dial;
  client_.Net.Dial = [&](const std::string& addr, int port) {
    dialled.emplace_back(addr, port);
    return reach(addr, port);
  };
  for (const auto& [host, addrs] : names) {
    client_.Hostname = host;
    auto v = client_.Probe(ctx_);
    // The map iterates in name order, so this success falls between refusals, and the totals after
    // the loop also cover hosts tried once a connection has worked.
    if (host == "public.test") {
      EXPECT_TRUE(v) << v.error().Message();
      continue;
    }
    ASSERT_FALSE(v) << host;
    EXPECT_EQ(v.error().Message(),
              base::Format("whmapi: version: refusing to connect to private/link-local %s (%s)", host,
                           addrs.front()));
  }
  // The recorded pair is the address before redirection. A single entry proves that the five
  // internal names were refused before Dial was called, not merely that their connections failed.
  EXPECT_EQ(dialled, (std::vector<std::pair<std::string, int>>{{"203.0.113.60", fake_->Port()}}));
  EXPECT_EQ(fake_->Requests().size(), 1U) << "only the public name was asked";
}

// Each half of the credentials is left empty in turn. Both give the same error, and the check has
// to come before any traffic, as the empty request list shows.
TEST_F(WHMClientTest, MissingCredentialsSendNothing) {
  for (auto [user, token] : {std::pair{"root", ""}, std::pair{"", "TOKEN123"}}) {
    client_.User = user;
    client_.Token = token;
    EXPECT_EQ(base::ErrorOf(client_.Probe(ctx_)).Message(), "whmapi: user + token required");
  }
  EXPECT_TRUE(fake_->Requests().empty());
}

// An empty pin accepts the certificate and only records its fingerprint, a set pin is compared
// without regard to case, and a wrong one fails the probe.
TEST_F(WHMClientTest, CertificatePin) {
  std::string upper = fake_->Fingerprint();
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // 64 characters is the length of a SHA-256 in hexadecimal, so this pin is well formed and fails
  // only by its value.
  const std::string other(64, 'a');
  const struct {
    std::string name, pin;
    bool ok;
  } cases[] = {
      {"capture mode", "", true},
      {"lower-case pin", fake_->Fingerprint(), true},
      {"upper-case pin", upper, true},
      {"other certificate's pin", other, false},
  };
  for (const auto& c : cases) {
    // A fresh client for each row, so a fingerprint captured by an earlier row cannot satisfy the
    // check below.
    WHMClient cl;
    cl.Hostname = dasrc::datest::kHost;
    cl.Net = fake_->Reach();
    cl.Port = fake_->Port();
    cl.User = "root";
    cl.Token = "TOKEN123";
    cl.PinnedTLSFingerprint = c.pin;
    // The server is shared by the rows and its request list keeps growing, so the mismatch row
    // compares against the count taken just before its probe.
    const size_t before = fake_->Requests().size();
    auto v = cl.Probe(ctx_);
    EXPECT_EQ(v.has_value(), c.ok) << c.name << ": " << base::ErrorOf(v).Message();
    // Holds for the mismatch too: the fingerprint is captured even when the connection is
    // rejected, which is what makes a new pin possible.
    EXPECT_EQ(cl.CapturedTLSFingerprint(), fake_->Fingerprint()) << c.name;
    if (!c.ok) {
      EXPECT_EQ(
          base::ErrorOf(v).Message(),
          base::Format("whmapi: version: whmapi: TLS fingerprint mismatch (got %s, want %s) — re-pin from "
                       "the panel UI to accept",
                       fake_->Fingerprint(), other));
      // The token never reached the server.
      EXPECT_EQ(fake_->Requests().size(), before);
    }
  }
}

// Takes records through the fake's JSON and back. DiskUsedBytes is not part of that JSON, so the
// client has to work it out from DiskUsedRaw: "1.5G" becomes 1610612736 and "none" becomes 0.
TEST_F(WHMClientTest, Answers) {
  fake_->SetAccounts({{.User = "bob", .Domain = "bob.example", .Suspend = 1, .DiskUsedRaw = "1.5G"},
                      {.User = "amy", .DiskUsedRaw = "none"}});
  fake_->SetPackages({{.Name = "gold", .DiskQuota = "1000", .MaxPOP = "10"}});
  auto accts = client_.ListAccounts(ctx_);
  ASSERT_TRUE(accts) << accts.error().Message();
  ASSERT_EQ(accts->size(), 2U);
  EXPECT_EQ((*accts)[0].User, "bob");
  EXPECT_EQ((*accts)[0].Suspend, 1);
  EXPECT_EQ((*accts)[0].DiskUsedBytes, 1610612736);
  EXPECT_EQ((*accts)[1].User, "amy");
  EXPECT_EQ((*accts)[1].DiskUsedBytes, 0);
  auto pkgs = client_.ListPackages(ctx_);
  ASSERT_TRUE(pkgs) << pkgs.error().Message();
  ASSERT_EQ(pkgs->size(), 1U);
  EXPECT_EQ((*pkgs)[0].Name, "gold");
  EXPECT_EQ((*pkgs)[0].MaxPOP, "10");
}

// Shows how the client judges an answer: a status of 403 or 500 fails with the body as its text,
// and a result of 0 fails only when a reason comes with it. A missing list or version counts as an
// empty one.
TEST_F(WHMClientTest, AnswerTable) {
  // Longer than the 200 characters the client quotes from an error body, so the expected message
  // ends in an ellipsis.
  const std::string long_body(300, 'x');
  const struct {
    std::string name, function;
    int status;
    std::string body;
    std::string wantErr;  // empty: success
    size_t wantAccounts = 0;
  } cases[] = {
      {"result 0 without reason is success", "listaccts", 200,
       R"({"data":{"acct":[{"user":"bob"}]},"metadata":{"result":0,"reason":""}})", "", 1},
      {"result 0 with reason", "listaccts", 200,
       R"({"data":{"acct":[]},"metadata":{"result":0,"reason":"denied"}})", "whmapi: listaccts: denied"},
      {"no list", "listaccts", 200, R"({"metadata":{"result":1}})", "", 0},
      {"not JSON", "listaccts", 200, "<html>", "whmapi: parse listaccts: "},
      {"status 500 with a long body", "listaccts", 500, long_body,
       "whmapi: listaccts: HTTP 500: " + std::string(200, 'x') + "…"},
      {"status 403", "listpkgs", 403, "Access denied", "whmapi: listpkgs: HTTP 403: Access denied"},
      {"listpkgs failure reason", "listpkgs", 200, R"({"metadata":{"result":0,"reason":"no"}})",
       "whmapi: listpkgs: no"},
      {"version without version", "version", 200, R"({"metadata":{"result":0}})", ""},
  };
  for (const auto& c : cases) {
    // Replaces whatever the previous row set for the same function, so rows do not depend on each
    // other.
    fake_->SetAnswer(c.function, c.status, c.body);
    base::Error err;
    // Stays 0 for the functions that return no accounts, which matches the default of
    // wantAccounts.
    size_t accounts = 0;
    if (c.function == "listaccts") {
      auto r = client_.ListAccounts(ctx_);
      err = base::ErrorOf(r);
      if (r) accounts = r->size();
    } else if (c.function == "listpkgs") {
      err = base::ErrorOf(client_.ListPackages(ctx_));
    } else {
      auto r = client_.Probe(ctx_);
      err = base::ErrorOf(r);
      if (r) {
        EXPECT_EQ(*r, "") << c.name;
      }
    }
    // Success needs its own branch: every string starts with the empty string, so the prefix check
    // below would accept any error.
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(accounts, c.wantAccounts) << c.name;
    } else {
      EXPECT_TRUE(err.Message().starts_with(c.wantErr)) << c.name << ": " << err.Message();
    }
  }
}

TEST_F(WHMClientTest, OversizedAnswerIsCutAndSaysSo) {
  // The user name alone is kMaxAnswerBytes long, so the JSON around it pushes the body over the
  // limit. The body is valid as sent; only the cut makes it fail to parse.
  std::string body = R"({"data":{"acct":[{"user":")" + std::string(kMaxAnswerBytes, 'a') + R"("}]}})";
  fake_->SetAnswer("listaccts", 200, std::move(body));
  auto r = client_.ListAccounts(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("whmapi: parse listaccts: "))
      << r.error().Message().substr(0, 200);
  // Without this hint the parse error would look like a malformed answer from the server. The
  // printed text is limited to 200 characters because the body is huge.
  EXPECT_NE(r.error().Message().find("was cut"), std::string::npos) << r.error().Message().substr(0, 200);
}

TEST_F(WHMClientTest, UnreachableServer) {
  // Destroys the server while client_ keeps the port and seams it took in SetUp, so the probe
  // heads for a port where the fake no longer listens.
  fake_.reset();
  auto r = client_.Probe(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("whmapi: version: ")) << r.error().Message();
}

// LoopbackSocket is a TCP socket bound on loopback: listening, it completes connections and
// never answers; not listening, it refuses them.
struct LoopbackSocket {
  // Owns the descriptor, so the port stays taken for as long as the struct lives.
  base::UniqueFd Fd;
  int Port = 0;
};

LoopbackSocket BindLoopback(bool listen) {
  LoopbackSocket out{.Fd = base::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  // The zeroed port asks the kernel for any free one; getsockname below reads back which it chose,
  // in network byte order.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  EXPECT_EQ(::bind(out.Fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);  // NOLINT
  if (listen) {
    // The kernel completes handshakes for a listening socket by itself, so a client connects
    // although nothing here calls accept.
    EXPECT_EQ(::listen(out.Fd.get(), 4), 0);
  }
  EXPECT_EQ(::getsockname(out.Fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);  // NOLINT
  out.Port = ntohs(addr.sin_port);
  return out;
}

// Each way a probe fails carries the cause a page words, under the request's own text.
TEST_F(WHMClientTest, FailureCauses) {
  // Both sockets stay open until the test ends. Were the closed one released, another process
  // could take its port and the connection might not be refused.
  const LoopbackSocket closed = BindLoopback(false);
  const LoopbackSocket silent = BindLoopback(true);
  const netguard::Seams reach = client_.Net;
  // Builds a Dial that ignores the address the client chose and sends the connection to one
  // loopback port. The port is captured by value, so the returned function outlives this call.
  const auto land_on = [](int port) {
    return [port](const std::string& /*addr*/, int /*port*/) {
      return std::pair<std::string, int>{"127.0.0.1", port};
    };
  };
  struct Case {
    std::string Name;
    std::function<void(WHMClient&)> Set;
    base::Error Want;
  };
  const std::vector<Case> cases = {
      {"unresolvable host",
       [](WHMClient& c) {
         c.Net.Resolve = [](const std::string&) -> base::Result<std::vector<std::string>> {
           return base::New("Name or service not known");
         };
       },
       netguard::ErrNoAddress},
      {"internal address",
       [](WHMClient& c) {
         c.Net.Resolve = [](const std::string&) -> base::Result<std::vector<std::string>> {
           return std::vector<std::string>{"10.0.0.7"};
         };
       },
       netguard::ErrInternalAddress},
      {"connection refused", [&](WHMClient& c) { c.Net.Dial = land_on(closed.Port); }, ErrRefused},
      {"no answer",
       [&](WHMClient& c) {
         c.Net.Dial = land_on(silent.Port);
         c.Timeout = std::chrono::milliseconds(300);
       },
       ErrTimedOut},
      {"wrong token", [](WHMClient& c) { c.Token = "WRONG"; }, ErrDenied},
      {"other certificate", [](WHMClient& c) { c.PinnedTLSFingerprint = std::string(64, 'a'); },
       ErrCertificateChanged},
  };
  // Each row is checked against this whole list, so a new cause has to be added here as well as
  // given a row.
  const base::Error all[] = {
      netguard::ErrNoAddress, netguard::ErrInternalAddress, ErrRefused, ErrTimedOut, ErrDenied,
      ErrCertificateChanged};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Rows share client_, so whatever an earlier Set may have changed is put back first; otherwise
    // a replaced Dial or short timeout would leak into the next row.
    client_.Net = reach;
    client_.Token = "TOKEN123";
    client_.PinnedTLSFingerprint.clear();
    client_.Timeout = std::chrono::milliseconds(0);
    c.Set(client_);
    auto v = client_.Probe(ctx_);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().Message().starts_with("whmapi: version")) << v.error().Message();
    for (const base::Error& cause : all) {
      // Checks both directions: the refused connection must match ErrRefused and must not match
      // ErrTimedOut or another unrelated cause.
      EXPECT_EQ(v.error().Is(cause), cause.Is(c.Want)) << cause.Message();
    }
  }
}

}  // namespace
}  // namespace vestrion::whmsrc
