// The client sources against a fake WHM API on loopback: what an endpoint names reaches the
// client, the pin included.
#include <gtest/gtest.h>

#include "panel/internal/api/migrations/sources.h"
#include "pkg/base/context.h"
#include "pkg/dasrc/datest/fakeda.h"
#include "pkg/whmsrc/whmtest/fakewhm.h"

namespace vestrion::api::migrations {
namespace {

TEST(ClientSourcesTest, TheWHMEndpointReachesTheClientWithItsPin) {
  auto fake = whmsrc::whmtest::FakeWHM::Start("root", "tok");
  ASSERT_TRUE(fake) << fake.error().Message();
  (*fake)->SetAccounts({{.User = "carol", .Domain = "carol.example"}});
  const ClientSources sources({}, (*fake)->Reach());
  const base::Context ctx = base::Context::Background();
  Endpoint e{.Hostname = dasrc::datest::kHost, .Port = (*fake)->Port(), .User = "root", .Credential = "tok"};

  auto first = sources.WHM(e);
  auto probed = first->Probe(ctx);
  ASSERT_TRUE(probed) << probed.error().Message();
  EXPECT_EQ(probed->WHMTLSFingerprint, (*fake)->Fingerprint());
  auto accounts = first->ListAccounts(ctx);
  ASSERT_TRUE(accounts) << accounts.error().Message();
  ASSERT_EQ(accounts->size(), 1U);
  EXPECT_EQ((*accounts)[0].User, "carol");
  EXPECT_EQ(first->SeenTLSFingerprint(), (*fake)->Fingerprint());

  struct Case {
    std::string Pin, Token;
    bool OK;
  };
  for (const Case& c : {Case{(*fake)->Fingerprint(), "tok", true}, Case{std::string(64, 'a'), "tok", false},
                        Case{(*fake)->Fingerprint(), "wrong", false}}) {
    e.PinnedTLSFingerprint = c.Pin;
    e.Credential = c.Token;
    EXPECT_EQ(static_cast<bool>(sources.WHM(e)->Probe(ctx)), c.OK) << c.Pin << " " << c.Token;
  }
}

// The sources the panel builds refuse a server whose address leads into the panel's host or its
// network, over either API, before anything is sent (the SSH side: pkg/sshexec's tests).
TEST(ClientSourcesTest, InternalAddressesAreRefused) {
  const ClientSources sources;
  const base::Context ctx = base::Context::Background();
  for (const std::string host : {"127.0.0.1", "10.20.30.40", "169.254.169.254", "::1", "fd00::1"}) {
    const Endpoint e{.Hostname = host, .Port = 2087, .User = "root", .Credential = "tok"};
    const std::string want = "refusing to connect to private/link-local " + host + " (" + host + ")";
    auto whm = sources.WHM(e)->Probe(ctx);
    ASSERT_FALSE(whm) << host;
    EXPECT_NE(whm.error().Message().find(want), std::string::npos) << whm.error().Message();
    auto da = sources.DA(e)->Probe(ctx);
    ASSERT_FALSE(da) << host;
    EXPECT_NE(da.error().Message().find(want), std::string::npos) << da.error().Message();
  }
}

}  // namespace
}  // namespace vestrion::api::migrations
